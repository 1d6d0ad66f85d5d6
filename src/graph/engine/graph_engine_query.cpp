// The `graph_query` command: its own option reader, the operation table and the output framing.

#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/fsutil.h"
#include "core/argparse.h"
#include "core/common_json.h"
#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/graph_db.h"

namespace tessary::graph_engine {

namespace {

constexpr std::string_view kUsage =
    "usage: graph_query [-h] <op> --repo REPO [--files FILES] [--leiden] [--seed N] [--depth N] [--limit N] "
    "[--max-results N] [--task TASK] [--base BASE] [--query QUERY] [--include-source] [--max-lines N] "
    "[--max-nodes N]\n"
    "ops: impact_radius detect_changes hub bridge communities arch_overview flows affected_flows review_context "
    "minimal_context search symbols\n";

// One line per operation, in the order of the usage text. An analysis joins `graph_query` by
// replacing its "slot" line with its entry; the "//" lines between slots keep each change apart
// from its neighbours when branches are merged.
constexpr std::array kOperations{
    Operation{"impact_radius", op_impact_radius},
    Operation{"detect_changes", op_detect_changes},
    //
    Operation{"hub", op_hub},
    Operation{"bridge", op_bridge},
    //
    Operation{"communities", op_communities},
    //
    Operation{"arch_overview", op_arch_overview},
    //
    Operation{"flows", op_flows},
    //
    Operation{"affected_flows", op_affected_flows},
    //
    Operation{"review_context", op_review_context},
    //
    Operation{"minimal_context", op_minimal_context},
    //
    Operation{"search", op_search},
};

// The names as people type them: "a.py, b.py" is two files.
std::vector<std::string> split_files(std::string_view value) {
    // Without a comma the whole rest is the last name, so the result has at least one entry.
    // "a.py," gives "a.py" and an empty name, which run() refuses.
    std::vector<std::string> files;
    while (true) {
        const auto comma = value.find(',');
        files.emplace_back(common::trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return files;
}

// The operations that read "--files".
bool reads_files(std::string_view op) {
    // For other operations stored_files stays empty and no warning about unmatched names is given,
    // though run() still refuses empty names.
    for (std::string_view word :
         {"impact_radius", "detect_changes", "affected_flows", "review_context", "minimal_context"})
        if (op == word) return true;
    return false;
}

// The counts stay optional until run() fills in the defaults, so an option given without a value
// can fall back to its default.
struct Parsed {
    QueryArgs args;
    std::optional<std::string> repo;
    std::optional<std::uint64_t> depth, max_results, max_lines, max_nodes;
    bool help = false;
};

// Needs at least two entries in argv, which run() checks first; the options start at index 2. When
// an option is repeated, the last one counts.
std::expected<Parsed, std::string> read_options(const std::vector<std::string>& argv) {
    Parsed p;
    p.args.op = argv[1];
    std::optional<std::string> detail;
    const std::size_t n = argv.size();
    for (std::size_t i = 2; i < n; ++i) {
        const std::string& tok = argv[i];
        const bool has_value = i + 1 < n;
        // The next token is the value whatever it looks like: "--task --leiden" makes "--leiden"
        // the task text and leaves the flag unset. It is null only when the option is the last
        // token.
        const std::string* value = has_value ? &argv[i + 1] : nullptr;
        // Steps i past the value itself, so branches that use it must not add has_value as well.
        // As the last token an option clears its slot: "--depth 5 --depth" ends at the default
        // depth of 2.
        auto count_option = [&](std::optional<std::uint64_t>& slot) -> std::expected<void, std::string> {
            if (!value) {
                slot.reset();
                return {};
            }
            auto v = argparse::parse_count(*value);
            if (!v) return std::unexpected(fmt::format("{} 非非負整數：{}", tok, *value));
            slot = *v;
            ++i;
            return {};
        };
        std::expected<void, std::string> ok;
        if (tok == "-h" || tok == "--help") {
            // Returns at once, so tokens after the help flag are not checked, while a bad one
            // before it has already failed.
            p.help = true;
            return p;
        } else if (tok == "--union") {
            return std::unexpected(
                "--union 已退休（v1+ S4）：聯集邊於 graph_db build 時物化進 .tessary/graph.db，查詢預設全量");
        } else if (tok == "--repo") {
            p.repo = value ? std::optional<std::string>(common::absolute_repo_text(*value)) : std::nullopt;
            // Adds 1 when a value was consumed and 0 when the option was the last token.
            i += has_value;
        } else if (tok == "--files") {
            if (value) p.args.files = split_files(*value);
            i += has_value;
        } else if (tok == "--leiden") {
            p.args.leiden = true;
        } else if (tok == "--include-source") {
            p.args.include_source = true;
        } else if (tok == "--seed") {
            // Goes through a local slot because args.seed is a plain number; a missing value
            // brings back 42.
            std::optional<std::uint64_t> seed;
            ok = count_option(seed);
            p.args.seed = seed.value_or(42);
        } else if (tok == "--depth") {
            ok = count_option(p.depth);
        } else if (tok == "--limit") {
            ok = count_option(p.args.limit);
        } else if (tok == "--max-results") {
            ok = count_option(p.max_results);
        } else if (tok == "--max-lines") {
            ok = count_option(p.max_lines);
        } else if (tok == "--max-nodes") {
            ok = count_option(p.max_nodes);
        } else if (tok == "--task") {
            p.args.task = value ? *value : std::string();
            i += has_value;
        } else if (tok == "--base") {
            p.args.base = value ? std::optional<std::string>(*value) : std::nullopt;
            i += has_value;
        } else if (tok == "--query") {
            p.args.query = value ? *value : std::string();
            i += has_value;
        } else if (tok == "--detail-level") {
            const std::string level = value ? *value : std::string();
            i += has_value;
            // A missing value leaves level empty and is refused here, unlike the other options,
            // which fall back to a default or an empty text.
            if (level != "minimal" && level != "standard")
                return std::unexpected(fmt::format("--detail-level 須為 minimal|standard，收到：{}", level));
            p.args.minimal = level == "minimal";
        } else {
            return std::unexpected(fmt::format("unrecognized arguments: {}", tok));
        }
        // ok starts out as success, so only a count that could not be read stops the loop here.
        if (!ok) return std::unexpected(ok.error());
    }
    return p;
}

}  // namespace

// The span views a constant with static lifetime, so pointers to its entries stay valid for the
// whole run.
std::span<const Operation> operations() { return kOperations; }

// Checks come first, then the graph is opened, the file names are matched and the operation runs;
// the first failure is the answer. Warnings do not fail a call and travel beside the answer.
ToolOutput run(const std::vector<std::string>& argv) {
    if (argv.empty()) return ToolOutput::fail("需提供子命令 graph_query");
    if (argv.size() == 1)
        return ToolOutput::fail(
            "需提供操作名（impact_radius/detect_changes/hub/bridge/communities/arch_overview/flows/affected_flows/"
            "review_context/minimal_context/search）");
    auto parsed = read_options(argv);
    if (!parsed) return ToolOutput::fail(parsed.error());
    // Comes before the "--repo" check, so help works without a repository.
    if (parsed->help) return ToolOutput::ok(std::string(kUsage));

    QueryArgs& args = parsed->args;
    args.depth = parsed->depth.value_or(2);
    args.max_lines = parsed->max_lines.value_or(200);
    args.max_results = parsed->max_results.value_or(100);
    args.max_nodes = parsed->max_nodes.value_or(500);
    // An empty repository text would silently mean the current directory.
    if (!parsed->repo || parsed->repo->empty()) return ToolOutput::fail("--repo 為必要參數（graph_query 不猜 cwd）");
    args.repo = *parsed->repo;
    common::note_command_repo(args.repo);
    // The position in the message counts from 0: "a.py,,b.py" reports 1.
    for (std::size_t i = 0; i < args.files.size(); ++i)
        if (args.files[i].empty())
            return ToolOutput::fail(
                fmt::format("--files 第 {} 個路徑為空（逗號分隔編碼限制）——改傳單一路徑或多次呼叫", i));

    // The file to outline comes from "--query", not "--files". This must stay ahead of open(),
    // since the outline needs no graph, and the table has no such entry to find below.
    if (args.op == "symbols") {
        auto outline = document_symbols(args.repo, args.query);
        if (!outline) return ToolOutput::fail(outline.error());
        const common::JsonRelease release(*outline);
        return ToolOutput::ok("[OK] graph_query symbols\n" + common::to_json_indent1(*outline));
    }

    auto db = open(args.repo);
    if (!db) return ToolOutput::fail(db.error());
    const Operation* op = nullptr;
    for (const auto& candidate : operations())
        if (candidate.word == args.op) op = &candidate;
    if (!op) return ToolOutput::fail(fmt::format("未知操作：{}", args.op));
    if (args.minimal && (args.op == "hub" || args.op == "flows"))
        return ToolOutput::fail("--detail-level 僅作用於 communities/arch_overview");
    // A name that matches no node would otherwise answer as if that file held nothing.
    std::string unmatched_warning;
    if (reads_files(args.op)) {
        auto matched = match_files(*db, args.repo, args.files);
        if (!matched) return ToolOutput::fail(matched.error());
        // The names as typed stay in args.files beside the stored forms. Names that match nothing
        // only add a warning, so the operation still runs with the rest.
        args.stored_files = std::move(matched->stored);
        if (!matched->not_in_repository.empty())
            unmatched_warning += fmt::format(
                "[WARN] --files 有 {} 個路徑不在 repo 中：{}——graph 存絕對路徑；相對路徑先依 repo "
                "根解析，不是 repo 路徑時再以 '/'+後綴比對\n",
                matched->not_in_repository.size(), fmt::join(matched->not_in_repository, ", "));
        if (!matched->without_nodes.empty())
            unmatched_warning += fmt::format("[WARN] --files 有 {} 個檔案在 repo 中但沒有任何函式或類別：{}\n",
                                             matched->without_nodes.size(), fmt::join(matched->without_nodes, ", "));
    }
    std::string drift;
    // Points at a local, so an operation may write to it only while it runs and must not keep the
    // pointer.
    args.drift_warning = &drift;
    // A graph built before the latest commit answers for the code of its own commit: say so. That
    // already says what a drift of the files since the build would: one line is enough.
    const auto stale_warning = [&] {
        auto stale = graph_db::stale_head_warn(graph_db::db_path(args.repo), args.repo);
        return unmatched_warning + (stale ? *stale + "\n" : drift);
    };
    // An entry has exactly one of the two functions set, by its constructor, so without a stream
    // fn can be called.
    if (op->stream) {
        auto stream = op->stream(*db, args);
        if (!stream) return ToolOutput::fail(stream.error());
        ToolOutput output = ToolOutput::ok(fmt::format("[OK] graph_query {}\n", args.op), stale_warning());
        // Runs after this function has returned, when db, args and drift are gone: the stream must
        // own all it writes and must have reported drift before it was handed back. The function
        // is moved in so that its data is not copied.
        output.out_stream = [write = std::move(*stream)](common::OutputSink& sink) {
            common::JsonWriter out(sink);
            write(out);
            out.flush();
        };
        return output;
    }
    auto result = op->fn(*db, args);
    if (!result) return ToolOutput::fail(result.error());
    const common::JsonRelease release(*result);
    // Built in place: a large answer is not copied once more.
    std::string text = fmt::format("[OK] graph_query {}\n", args.op);
    common::append_json_indent(text, *result, 0, 1);
    return ToolOutput::ok(std::move(text), stale_warning());
}

}  // namespace tessary::graph_engine

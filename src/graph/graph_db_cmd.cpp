// The `graph_db` subcommand: build the code graph on demand, or add the read indexes that an
// older graph.db lacks.

#include <span>
#include <variant>

#include <fmt/format.h>

#include "core/argparse.h"
#include "core/common.h"
#include "core/command_scope.h"
#include "core/common_json.h"
#include "core/fsutil.h"
#include "graph/graph_db.h"
#include "graph/graph_db_build.h"

namespace tessary::graph_db {

namespace {

// Takes one command line apart, runs the operation it names on a repository's graph, and answers
// in text or JSON. The operation is read by position, and only the arguments after it go through
// the parser with the shared option table. A build runs through build_from_cache and its report is
// worded by build_answer, while ensure_indexes words its own short answer. Wrong usage is answered
// with fail and an error from the work itself with crash, so a caller can tell them apart.
constexpr std::string_view kUsage =
    "usage: graph_db [-h] <build|ensure_indexes> --repo REPO [--json]\n"
    "\n"
    "自有格式 graph.db 面（v1+ S4；.tessary/graph.db——producer symbol\n"
    "鍵＋單一邊本體，取代 QGX 相容格式的角色）。\n"
    "\n"
    "ops:\n"
    "  build            cache index（任何 producer）→ nodes+edges+derived 物化\n"
    "  ensure_indexes   引擎讀鏈索引（edges 端點/flow node/nodes anchor）\n"
    "                   IF NOT EXISTS，冪等，不動資料——補舊版 build 的庫\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --repo REPO           repo root（解析 in-repo 預設 index slot）\n"
    "  --json                報告 JSON 面\n";

const argparse::ArgSpec& spec() {
    // Built once, on the first call, and shared afterwards. A missing --repo is caught by run
    // itself, after parsing.
    static const argparse::ArgSpec s{{{"--repo", "REPO", std::nullopt}, {"--json", std::nullopt, std::nullopt}}, {}};
    return s;
}

std::string build_answer(const GraphBuildReport& r, bool json) {
    if (json) {
        common::Json obj = common::Json::object();
        obj["nodes"] = r.nodes;
        obj["edges"] = r.edges;
        obj["calls_edges"] = r.calls_edges;
        obj["item_level_refs"] = r.item_level_refs;
        obj["self_ref_skipped"] = r.self_ref_skipped;
        obj["non_fn_defs_skipped"] = r.non_fn_defs_skipped;
        obj["external_skipped"] = r.external_skipped;
        // Both raw counts are given rather than a ratio, so a graph without function definitions
        // needs no division by zero.
        common::Json coverage = common::Json::object();
        coverage["spanned"] = r.fn_defs_spanned;
        coverage["total"] = r.fn_defs_total;
        obj["fn_def_coverage"] = std::move(coverage);
        obj["flows"] = r.flows;
        obj["communities"] = r.communities;
        obj["db"] = common::path_text(r.db);
        return common::to_json_indent1(obj) + "\n";
    }
    // REFERENCES is what remains after CALLS: 500 edges with 120 calls print 380. The counts are
    // unsigned, so calls_edges must not exceed edges. Flows, communities and span coverage appear
    // in the JSON form alone.
    return fmt::format(
        "[OK] graph_db build：{} 節點 / {} 邊（CALLS {} / REFERENCES {}） / item-level refs 略過 {} / self-ref 略過 {} / "
        "external 略過 {} → {}\n",
        r.nodes, r.edges, r.calls_edges, r.edges - r.calls_edges, r.item_level_refs, r.self_ref_skipped,
        r.external_skipped, common::terminal_safe(common::path_text(r.db)));
}

}  // namespace

ToolOutput run(const std::vector<std::string>& args) {
    if (args.size() < 2) return ToolOutput::fail("需提供操作（graph_db build / ensure_indexes）");
    const std::string& op = args[1];
    if (op == "-h" || op == "--help") return ToolOutput::ok(std::string(kUsage));
    // With exactly two arguments the rest is an empty span, which is valid; the run then ends at
    // the missing --repo.
    auto outcome = argparse::parse(spec(), std::span<const std::string>(args).subspan(2));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* error = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(error->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);
    // Checked after parsing, so help asked for behind an unknown operation still prints the usage,
    // and a bad option is reported before the bad operation.
    if (op != "build" && op != "ensure_indexes")
        return ToolOutput::fail(fmt::format("未知操作：{}（支援 build / ensure_indexes）", op));
    auto repo = parsed.value("--repo");
    if (!repo) return ToolOutput::fail("需 --repo");
    repo = common::absolute_repo_text(*repo);
    const bool json = parsed.has("--json");

    if (op == "build") {
        // A stop leaves graph.db as it was and takes the unpublished file away.
        const common::DeferTermination stop_between_steps;
        auto built = build_from_cache(*repo);
        if (!built) return ToolOutput::crash(built.error());
        // Starved files do not fail the build. Their references lose the CALLS type, so the user
        // is warned, outside the returned answer, which keeps the JSON whole.
        if (const auto starved = common::take_starved_files(); !starved.empty()) {
            common::warn(fmt::format("[WARN] call site 偵測 {} 個檔案剖析時記憶體不足，其 refs 全標 REFERENCES（例：{}）",
                                     starved.size(), common::first_three_names(starved)));
        }
        return ToolOutput::ok(build_answer(*built, json));
    }
    // Only ensure_indexes can reach this point, since other operations were refused above and
    // build has returned.
    auto ensured = ensure_indexes(*repo);
    if (!ensured) return ToolOutput::crash(ensured.error());
    if (json) {
        common::Json obj = common::Json::object();
        obj["created"] = ensured->created;
        obj["skipped"] = ensured->skipped;
        obj["db"] = common::path_text(ensured->path);
        return ToolOutput::ok(common::to_json_indent1(obj) + "\n");
    }
    return ToolOutput::ok(fmt::format("[OK] graph_db ensure_indexes：created={} skipped={} → {}\n", ensured->created,
                                      ensured->skipped, common::terminal_safe(common::path_text(ensured->path))));
}

}  // namespace tessary::graph_db

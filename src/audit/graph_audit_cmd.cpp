// The `graph_audit` subcommand: the completeness audit as text for a person or JSON for a hook,
// with the verdict in the exit code.

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audit/graph_audit.h"
#include "core/fsutil.h"
#include "core/argparse.h"
#include "core/common.h"
#include "core/common_json.h"
#include "graph/graph_db.h"

namespace tessary::graph_audit {

namespace fs = std::filesystem;

namespace {

// The text is written by hand and returned as it stands, so a change to the options in spec() has
// to be made here too.
constexpr std::string_view kHelp =
    "usage: graph_audit [-h] --repo REPO [--all] [--json] [--graph GRAPH]\n"
    "\n"
    "QGX graph.db Rust 完整度稽核\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help message and exit\n"
    "  --repo REPO    掃描目標 repo 根\n"
    "  --all          對帳全部 .rs（預設僅風險檔）\n"
    "  --json         機器可讀輸出（治理鉤子契約）\n"
    "  --graph GRAPH  覆寫 graph.db 路徑（預設 <repo>/.tessary/graph.db）\n";

// Entries with a second text take a value, and run() reads them by value; the others are switches
// that it tests with has().
const argparse::ArgSpec& spec() {
    static const argparse::ArgSpec s{{
        {"--repo", "REPO", std::nullopt},
        {"--all", std::nullopt, std::nullopt},
        {"--json", std::nullopt, std::nullopt},
        {"--graph", "GRAPH", std::nullopt},
    }, {}};
    return s;
}

// Puts the final line after the warnings gathered so far, so an early exit does not lose them.
// `out` is filled only when a failure still owes the caller a JSON report.
ToolOutput with_err(std::string err, std::string line, int code, std::string out = {}) {
    return ToolOutput{std::move(out), std::move(err) + line, code};
}

// The two language pointers tell an absent key from an empty list: null leaves the key out, while
// a pointer to an empty vector writes []. A full audit has neither key, a partial one names "rust"
// and the unsupported languages, and an inapplicable graph gets an empty audited list.
common::Json report_object(const std::vector<RiskEntry>& risk, std::uint64_t audited, const std::vector<MissingItem>& missing,
                           const std::vector<std::string>& errors, const std::vector<std::string>* audited_langs,
                           const std::vector<std::string>* unsupported) {
    common::HeldJson o = common::Json::object();
    common::HeldJson rf = common::Json::array();
    for (const auto& r : risk) {
        common::HeldJson e = common::Json::object();
        e["file"] = common::path_text(r.file);
        e["type"] = r.type;
        e["overlap"] = r.overlap;
        rf.push_back(std::move(e));
    }
    o["risk_files"] = std::move(rf);
    o["audited_files"] = audited;
    common::HeldJson ms = common::Json::array();
    for (const auto& m : missing) {
        common::HeldJson e = common::Json::object();
        e["file"] = m.file;
        e["symbol"] = m.symbol;
        e["ra_count"] = m.ra_count;
        e["db_count"] = m.db_count;
        ms.push_back(std::move(e));
    }
    o["missing"] = std::move(ms);
    o["errors"] = errors;
    if (audited_langs != nullptr) o["audited_languages"] = *audited_langs;
    if (unsupported != nullptr) o["unsupported_languages"] = *unsupported;
    return o;
}

// Builds the report for a person: two summary lines, the errors, the gaps grouped by file, and a
// closing line when the graph holds languages that were not audited.
std::string text_report(const AuditResult& r, const std::vector<std::string>& unsupported) {
    std::string out = fmt::format("[OK] D1 風險掃描：{} 檔（同名方法 ≥2 impl 塊）\n", r.risk_files.size());
    out += fmt::format("[OK] D2 對帳：{} 檔（rust-analyzer vs graph.db，{} 符號）\n", r.audited_files, r.total_symbols);
    for (const auto& e : r.errors) out += fmt::format("[WARN] {}\n", common::terminal_safe(e));
    if (r.missing.empty()) {
        out += "[OK] 無缺差\n";
    } else {
        out += fmt::format("[WARN] DB 缺差 {} 項（同鍵去重吃掉——head_matches_build 不反映此項）：\n", r.missing.size());
        std::vector<std::pair<std::string, std::vector<std::string>>> groups;
        for (const auto& m : r.missing) {
            // Grouping compares the raw path. The text goes through terminal_safe only when
            // printed, so two files that would print alike still form separate groups.
            auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == m.file; });
            if (g == groups.end()) {
                groups.emplace_back(m.file, std::vector<std::string>{});
                // emplace_back may move the vector's storage, so the iterator is taken anew
                // instead of being reused.
                g = groups.end() - 1;
            }
            // The graph's count comes first: "new(1/3)" means one node for three listed
            // definitions.
            g->second.push_back(fmt::format("{}({}/{})", common::terminal_safe(m.symbol), m.db_count, m.ra_count));
        }
        std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [file, items] : groups)
            out += fmt::format("  {}: {}\n", common::terminal_safe(file), fmt::join(items, ", "));
    }
    if (!unsupported.empty())
        out += fmt::format(
            "[PARTIAL] 完整度覆蓋僅 Rust——graph 另含 {}（本弧無 JS/TS 完整度 oracle）；JS/TS 結構事實用 scip_refs --callers / graph_query\n",
            fmt::join(unsupported, ", "));
    return out;
}

}  // namespace

// Checks the arguments, then the tool, the graph and its languages, and only then starts the
// audit. Exit code 2 stands for bad usage, a missing requirement or limited coverage, 1 for an
// internal failure or gaps, and 0 for full coverage without gaps.
ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 graph_audit");
    // The first argument is the subcommand's own name and is not parsed.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    auto outcome = argparse::parse(spec(), rest);
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kHelp));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput{{}, msg_line("FAIL", e->message), 2};
    const auto& parsed = std::get<argparse::Parsed>(outcome);

    auto repo = argparse::required(parsed.options, "--repo");
    if (!repo) return ToolOutput{{}, msg_line("FAIL", repo.error()), 2};
    repo = common::absolute_repo_text(*repo);
    const bool json = parsed.has("--json");

    // Collects warnings from here on; the later returns pass it along, so they reach standard
    // error whatever the outcome.
    std::string err;
    fs::path graph;
    // An explicit --graph is taken as given and skips the lookup in the repository together with
    // its warnings.
    if (auto g = parsed.value("--graph")) {
        graph = *g;
    } else {
        auto found = graph_db::consumer_db(*repo);
        for (const auto& w : found.warnings) err += w;
        if (!found.path)
            return with_err(std::move(err), msg_line("FAIL", "無可用 graph.db（.tessary/graph.db）——見上方 WARN 指引"), 2);
        graph = *found.path;
    }
    if (graph.empty()) graph = ".";

    // Tested before the graph file, so when both are absent the user is told about rust-analyzer
    // first. Without this check audit() would fall back to the bare program name.
    if (!which(fs::path(*repo))) return with_err(std::move(err), msg_line("FAIL", kNoRustAnalyzer), 2);
    struct stat st;
    // stat follows links, so a link whose target is gone is reported as a missing graph as well.
    if (::stat(graph.c_str(), &st) != 0) return with_err(std::move(err), msg_line("FAIL", missing_graph_message(graph)), 2);

    std::vector<std::string> unsupported;
    const auto decision = coverage_decision(graph);
    if (const auto* e = std::get_if<CoverageError>(&decision))
        return with_err(std::move(err), ToolOutput::crash(e->message).err, 1);
    if (const auto* na = std::get_if<NotApplicable>(&decision)) {
        std::string out;
        if (json) {
            const std::vector<std::string> none;
            // A hook asking for JSON still gets a well-formed report on standard output, with zero
            // files and the languages found, while the explanation goes to standard error.
            out = common::to_json_indent1(report_object({}, 0, {}, {}, &none, &na->names)) + "\n";
        }
        return with_err(std::move(err),
                        msg_line("FAIL", fmt::format("graph 僅含 {} 節點——graph_audit 的完整度 oracle 僅支援 Rust（rust-analyzer "
                                                     "對帳）；JS/TS 結構事實請用 scip_refs --callers / graph_query（本弧無 "
                                                     "JS/TS 完整度 oracle）",
                                                     fmt::join(na->names, ", "))),
                        2, std::move(out));
    }
    if (const auto* p = std::get_if<Partial>(&decision)) unsupported = p->names;

    auto result = audit(*repo, graph, parsed.has("--all"));
    if (!result) return with_err(std::move(err), ToolOutput::crash(result.error()).err, 1);
    for (const auto& w : result->warnings) err += w;
    // Zero symbols over one or more files says nothing about the graph, so it must not pass as "no
    // gaps". This also catches a run in which the listings all timed out or failed. With no files
    // selected, zero is a normal result.
    if (result->audited_files > 0 && result->total_symbols == 0)
        return with_err(std::move(err), msg_line("FAIL", kZeroSymbols), 2);

    std::string out;
    if (json) {
        const std::vector<std::string> rust{"rust"};
        const bool partial = !unsupported.empty();
        out = common::to_json_indent1(report_object(result->risk_files, result->audited_files, result->missing,
                                                    result->errors, partial ? &rust : nullptr,
                                                    partial ? &unsupported : nullptr)) +
              "\n";
    } else {
        out = text_report(*result, unsupported);
    }
    // Limited coverage outranks gaps: a graph of Rust and TypeScript with three missing items
    // exits with 2, not 1, and the items are found in the report. Errors about skipped files do
    // not change the code.
    const int code = !unsupported.empty() ? 2 : !result->missing.empty() ? 1 : 0;
    return ToolOutput{std::move(out), std::move(err), code};
}

}  // namespace tessary::graph_audit

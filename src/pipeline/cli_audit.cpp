/*
 * Audits a repository's graph for missing symbols and counts, for each one, the references held by
 * the SCIP index. Prerequisites and language coverage are settled first, then the audit runs, and
 * only then is the index opened. The missing items become symbol and file targets, the index
 * resolves these to its own symbols, and the references of all of them are fetched together and
 * counted back per item. The status is 0 when the audit covers the whole graph and 2 when the
 * graph also holds languages it does not cover.
 */
#include "pipeline/cli_audit.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audit/graph_audit.h"
#include "core/common.h"
#include "graph/graph_db.h"
#include "index/cache.h"

namespace tessary::cli {

namespace fs = std::filesystem;

namespace {

// Marks a missing prerequisite or an unusable setup, whereas abnormal reports that the coverage
// check or the audit itself failed.
ToolOutput env_failure(std::string_view text) {
    return ToolOutput::fail(fmt::format("graph_audit 環境錯誤：[FAIL] {}", text));
}
ToolOutput abnormal(std::string_view text) { return ToolOutput::fail(fmt::format("graph_audit 異常退出：{}", text)); }

}  // namespace

ToolOutput audit_mode(const fs::path& index, std::string_view repo, const std::optional<std::string>& provenance,
                      std::string err) {
    const fs::path root = common::resolve(fs::path(repo));
    const fs::path graph = graph_db::db_path(repo);

    if (!graph_audit::which(root)) return env_failure(graph_audit::kNoRustAnalyzer);
    struct stat st;
    if (::stat(graph.c_str(), &st) != 0) return env_failure(graph_audit::missing_graph_message(graph));

    std::vector<std::string> unsupported;
    const auto decision = graph_audit::coverage_decision(graph);
    if (const auto* e = std::get_if<graph_audit::CoverageError>(&decision)) return abnormal(e->message);
    // A graph with nothing the audit supports ends here, while a partly supported one goes on and
    // keeps the uncovered names for the closing line and the status.
    if (const auto* na = std::get_if<graph_audit::NotApplicable>(&decision))
        return ToolOutput::fail(fmt::format(
            "graph_audit 能力邊界：graph 僅含 {} 節點——完整度 oracle 僅支援 Rust；JS/TS 結構事實請用 scip_refs --callers / graph_query",
            fmt::join(na->names, ", ")));
    if (const auto* p = std::get_if<graph_audit::Partial>(&decision)) unsupported = p->names;

    auto result = graph_audit::audit(common::path_text(root), graph, false);
    if (!result) return abnormal(result.error());
    // Files were audited yet no symbol was seen, so an empty list of missing items would say
    // nothing about the graph. A run with zero audited files passes this check.
    if (result->audited_files > 0 && result->total_symbols == 0) return env_failure(graph_audit::kZeroSymbols);
    for (const auto& e : result->errors) err += fmt::format("[WARN] {}\n", common::terminal_safe(e));

    std::string out;
    if (provenance) out += *provenance + "\n";
    out += fmt::format("[OK] graph_audit 缺差 {} 項 → 逐項 SCIP refs 對照：\n", result->missing.size());

    auto opened = cache::open_face(index);
    if (!opened) return ToolOutput::fail(opened.error());
    for (const auto& w : opened->warnings) err += w;

    cache::Targets targets;
    // The pointers lead into result->missing, which must not be changed or moved while pairs is in
    // use.
    std::vector<std::pair<std::string, const graph_audit::MissingItem*>> pairs;
    for (const auto& item : result->missing) {
        std::string rel;
        if (auto r = common::path_remainder(fs::path(item.file), root)) {
            rel = common::path_text(r->generic_string());
        } else {
            err += fmt::format("[WARN] 缺差項路徑不在 repo 下（歸屬失敗，refs 將報 0）：{}\n", common::terminal_safe(item.file));
            // An item outside the repository keeps its full path, with forward slashes, so it
            // still gets its own line in the report.
            rel = item.file;
            std::replace(rel.begin(), rel.end(), '\\', '/');
        }
        // The path is copied into targets before the next line moves it into pairs. Items with the
        // same symbol name in two files share one entry that holds both paths.
        targets[item.symbol].insert(rel);
        pairs.emplace_back(std::move(rel), &item);
    }

    auto audit_map = opened->face.audit_targets(targets);
    if (!audit_map) return ToolOutput::fail(audit_map.error());
    engine::SymbolSet symbols;
    for (const auto& [sym, _] : *audit_map) symbols.insert(sym);
    auto refs = opened->face.refs(symbols);
    if (!refs) return ToolOutput::fail(refs.error());

    std::size_t with_refs = 0;
    for (const auto& [rel, item] : pairs) {
        std::size_t count = 0;
        // Several index symbols can stand for one file and name, so their counts are added: two
        // symbols with 3 and 1 references give 4. A symbol absent from refs adds nothing.
        for (const auto& [sym, where] : *audit_map) {
            if (where.first != rel || where.second != item->symbol) continue;
            if (auto hit = refs->find(sym); hit != refs->end()) count += hit->second.size();
        }
        // Counts items, not references: three items with 4, 0 and 1 references are reported as
        // 2/3.
        if (count != 0) ++with_refs;
        out += fmt::format("  {}: {}({}/{}) → SCIP refs {}\n", rel, item->symbol, item->db_count, item->ra_count, count);
    }
    out += fmt::format("[OK] {}/{} 項在 SCIP 有 refs（非零 callers）\n", with_refs, result->missing.size());
    if (unsupported.empty()) return ToolOutput{std::move(out), std::move(err), 0};
    out += fmt::format("[PARTIAL] 完整度覆蓋僅 Rust——graph 另含 {}（本弧無 JS/TS 完整度 oracle）\n", fmt::join(unsupported, ", "));
    return ToolOutput{std::move(out), std::move(err), 2};
}

}  // namespace tessary::cli

// Impact radius: a decaying score spread from the nodes of the changed files over the edges in
// both directions.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/common.h"

#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

namespace {

constexpr double kDecay = 0.6;
constexpr double kCut = 0.05;

bool file_matches(std::string_view stored, std::string_view given) {
    if (stored == given) return true;
    return stored.size() > given.size() && stored.ends_with(given) && stored[stored.size() - given.size() - 1] == '/';
}

std::expected<std::string, std::string> strict_text(const common::Stmt& row, int col) {
    if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT)
        return std::unexpected(fmt::format("column {}: expected TEXT", col));
    std::string_view v = row.text_view(col);
    if (common::lossy_utf8(v) != v) return std::unexpected(fmt::format("column {}: invalid UTF-8", col));
    return std::string(v);
}

Json nullable_text(const common::Stmt& row, int col, std::expected<std::string, std::string>& err) {
    if (row.is_null(col)) return nullptr;
    auto v = strict_text(row, col);
    if (!v) {
        err = std::unexpected(v.error());
        return nullptr;
    }
    return *v;
}

// The edges whose both ends lie in `symbols`, in the order the database returns them.
std::expected<Json, std::string> edges_among(common::Db& db, const std::vector<std::string_view>& symbols) {
    Json list = Json::array();
    for (auto s : symbols) list.push_back(std::string(s));
    auto st = db.prepare(
        "SELECT id, kind, caller_symbol, callee_symbol, file_path, line, confidence, confidence_tier FROM edges "
        "WHERE caller_symbol IN (SELECT value FROM json_each(?1))");
    if (!st) return std::unexpected(fmt::format("edges among 查詢失敗：{}", st.error()));
    st->bind(1, list.dump());
    const std::unordered_set<std::string_view> members(symbols.begin(), symbols.end());
    Json edges = Json::array();
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("edges among 讀取失敗：{}", more.error()));
        if (!*more) break;
        if (sqlite3_column_type(st->raw(), 0) != SQLITE_INTEGER)
            return std::unexpected("edges among 讀取失敗：column 0: expected INTEGER");
        auto kind = strict_text(*st, 1);
        auto caller = kind ? strict_text(*st, 2) : kind;
        auto callee = caller ? strict_text(*st, 3) : caller;
        auto file = callee ? strict_text(*st, 4) : callee;
        if (!file) return std::unexpected(fmt::format("edges among 讀取失敗：{}", file.error()));
        if (!members.contains(*callee)) continue;
        std::expected<std::string, std::string> err{};
        Json e = Json::object();
        e["id"] = st->int64(0);
        e["kind"] = std::move(*kind);
        e["source"] = sanitize_name(*caller);
        e["target"] = sanitize_name(*callee);
        e["file_path"] = std::move(*file);
        const int line_type = sqlite3_column_type(st->raw(), 5);
        e["line"] = line_type == SQLITE_NULL ? Json(nullptr) : Json(st->int64(5));
        const int conf_type = sqlite3_column_type(st->raw(), 6);
        e["confidence"] = conf_type == SQLITE_NULL ? Json(nullptr) : Json(st->real(6));
        e["confidence_tier"] = nullable_text(*st, 7, err);
        if (!err) return std::unexpected(fmt::format("edges among 讀取失敗：{}", err.error()));
        edges.push_back(std::move(e));
    }
    return edges;
}

}  // namespace

namespace {

std::expected<Json, std::string> impact_of(common::Db& db, const EdgeTable& table,
                                           const std::vector<std::string>& files, std::uint64_t max_depth,
                                           std::uint64_t max_nodes) {
    Json result = Json::object();
    result["changed_nodes"] = Json::array();
    result["impacted_nodes"] = Json::array();
    result["impacted_files"] = Json::array();
    result["edges"] = Json::array();
    result["truncated"] = false;
    result["total_impacted"] = 0;
    result["impact_scores"] = Json::object();
    if (files.empty()) {
        result["note"] = "changed_files is empty — vacuous query (distinct from a path miss)";
        return result;
    }

    // One pass over the nodes: the seeds (in load order) and, per symbol of the edge table, the
    // last node carrying it and whether that node may be listed.
    const std::size_t n = table.symbols.size();
    constexpr std::int64_t kNone = -1;
    std::vector<std::int64_t> node_id(n, kNone);
    std::vector<char> listable(n, 0);
    std::vector<std::int64_t> seed_ids;
    std::vector<std::string> seed_symbols;
    auto scanned = scan_nodes(db, false, [&](const NodeView& v) {
        if (std::any_of(files.begin(), files.end(), [&](const std::string& f) { return file_matches(v.file_path, f); })) {
            seed_ids.push_back(v.id);
            seed_symbols.emplace_back(v.symbol);
        }
        if (auto sym = table.find_symbol(v.symbol)) {
            node_id[*sym] = v.id;
            listable[*sym] = !extra_has_key(v.extra, "verilog_kind");
        }
    });
    if (!scanned) return std::unexpected(scanned.error());
    if (seed_ids.empty()) {
        result["note"] =
            "changed_files matched no node file_path in this graph — verify repo_root/files (graph stores absolute "
            "paths; '/'+suffix matching was tried)";
        return result;
    }

    std::vector<char> is_seed(n, 0);
    std::vector<double> score(n, 0.0);  // every recorded score is above the 0.05 cut, so 0 means none
    std::vector<std::uint32_t> frontier;
    for (const auto& sym : seed_symbols) {
        if (auto id = table.find_symbol(sym); id && !is_seed[*id]) {
            is_seed[*id] = 1;
            score[*id] = 1.0;
            frontier.push_back(*id);
        }
    }

    // Both directions in one adjacency: the neighbours of a symbol with the weight of the edge.
    std::vector<double> kind_weight(table.kinds.size());
    for (std::size_t k = 0; k < kind_weight.size(); ++k) kind_weight[k] = impact_weight(table.kinds[k]);
    std::vector<std::uint32_t> offsets(n + 1, 0);
    for (const auto& e : table.edges) {
        ++offsets[e.caller + 1];
        ++offsets[e.callee + 1];
    }
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::pair<std::uint32_t, double>> adj(offsets[n]);
    {
        std::vector<std::uint32_t> pos(offsets.begin(), offsets.end() - 1);
        for (const auto& e : table.edges) {
            const double w = kind_weight[e.kind];
            adj[pos[e.caller]++] = {e.callee, w};
            adj[pos[e.callee]++] = {e.caller, w};
        }
    }

    std::vector<double> next(n, 0.0);
    std::vector<std::uint32_t> touched;
    for (std::uint64_t layer = 0; layer < max_depth && !frontier.empty(); ++layer) {
        touched.clear();
        for (const std::uint32_t sym : frontier) {
            const double s = score[sym];
            for (std::uint32_t k = offsets[sym]; k < offsets[sym + 1]; ++k) {
                const auto& [nb, w] = adj[k];
                const double p = s * w * kDecay;
                if (p <= kCut) continue;
                if (next[nb] == 0.0) touched.push_back(nb);
                if (p > next[nb]) next[nb] = p;
            }
        }
        frontier.clear();
        for (const std::uint32_t sym : touched) {
            if (next[sym] > score[sym]) frontier.push_back(sym);
        }
        for (const std::uint32_t sym : frontier) score[sym] = next[sym];
        for (const std::uint32_t sym : touched) next[sym] = 0.0;
    }

    struct Candidate {
        std::uint32_t symbol;
        double score;
    };
    std::vector<Candidate> kept;
    for (std::uint32_t sym = 0; sym < n; ++sym)
        if (score[sym] > 0.0 && !is_seed[sym] && node_id[sym] != kNone && listable[sym]) kept.push_back({sym, score[sym]});
    std::sort(kept.begin(), kept.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return table.symbols[a.symbol] < table.symbols[b.symbol];
    });
    result["total_impacted"] = kept.size();
    result["truncated"] = kept.size() > max_nodes;
    if (kept.size() > max_nodes) kept.resize(static_cast<std::size_t>(max_nodes));

    std::vector<std::int64_t> wanted(seed_ids);
    for (const auto& c : kept) wanted.push_back(node_id[c.symbol]);
    auto nodes = nodes_by_id(db, wanted);
    if (!nodes) return std::unexpected(nodes.error());

    // Report order: score, then qualified name; the score of a name is that of its last kept node.
    std::vector<Json> impacted;
    impacted.reserve(kept.size());
    std::unordered_map<std::string, double> score_of_name;
    for (const auto& c : kept) {
        impacted.push_back(node_dict(nodes->at(node_id[c.symbol])));
        score_of_name.insert_or_assign(impacted.back()["qualified_name"].get<std::string>(), c.score);
    }
    std::stable_sort(impacted.begin(), impacted.end(), [&](const Json& a, const Json& b) {
        const auto& qa = a["qualified_name"].get_ref<const std::string&>();
        const auto& qb = b["qualified_name"].get_ref<const std::string&>();
        const double sa = score_of_name.at(qa), sb = score_of_name.at(qb);
        if (sa != sb) return sa > sb;
        return qa < qb;
    });
    result["impacted_nodes"] = Json(std::move(impacted));

    Json files_out = Json::array();
    std::unordered_set<std::string_view> seen_files;
    for (const auto& c : kept) {
        const std::string& path = nodes->at(node_id[c.symbol]).file_path;
        if (seen_files.insert(path).second) files_out.push_back(path);
    }
    result["impacted_files"] = std::move(files_out);

    Json scores_out = Json::object();
    for (const auto& c : kept) scores_out[std::string(table.symbols[c.symbol])] = py_round(c.score, 4);
    result["impact_scores"] = std::move(scores_out);

    std::vector<std::string_view> involved;
    involved.reserve(seed_symbols.size() + kept.size());
    for (const auto& s : seed_symbols) involved.push_back(s);
    for (const auto& c : kept) involved.push_back(table.symbols[c.symbol]);
    auto among = edges_among(db, involved);
    if (!among) return std::unexpected(among.error());
    result["edges"] = std::move(*among);

    Json changed = Json::array();
    for (const auto id : seed_ids) changed.push_back(node_dict(nodes->at(id)));
    result["changed_nodes"] = std::move(changed);
    return result;
}

}  // namespace

std::expected<Json, std::string> impact_radius_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                    const std::vector<std::string>& files, std::uint64_t max_depth,
                                                    std::uint64_t max_nodes) {
    return impact_of(db, edge_table(edges), files, max_depth, max_nodes);
}

std::expected<Json, std::string> impact_radius_on(common::Db& db, const EdgeTable& edges,
                                                  const std::vector<std::string>& files, std::uint64_t max_depth,
                                                  std::uint64_t max_nodes) {
    return impact_of(db, edges, files, max_depth, max_nodes);
}

std::expected<Json, std::string> impact_radius(common::Db& db, const std::vector<std::string>& files,
                                               std::uint64_t max_depth, std::uint64_t max_nodes) {
    auto table = load_edge_table(db);
    if (!table) return std::unexpected(table.error());
    return impact_of(db, *table, files, max_depth, max_nodes);
}

std::expected<Json, std::string> op_impact_radius(common::Db& db, const QueryArgs& args) {
    return impact_radius(db, resolve_files(args.repo, args.files), args.depth, args.max_nodes);
}

}  // namespace tessary::graph_engine

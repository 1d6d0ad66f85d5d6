// Impact radius: a decaying score spread from the nodes of the changed files over the edges in
// both directions.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/common.h"

#include "graph/graph_engine.h"
#include "graph/graph_engine_ops.h"

namespace tessary::graph_engine {

namespace {

// Each hop multiplies the score by the edge weight and by this factor, and results at or below
// kCut are dropped. With weight 1 the scores run 0.6, 0.36, 0.216, 0.1296, 0.0778, and the sixth
// hop, 0.0467, is cut.
constexpr double kDecay = 0.6;
constexpr double kCut = 0.05;

// Accepts a full match or a suffix that begins right after a slash. Stored "/r/src/a.cpp" matches
// "src/a.cpp" but not "c/a.cpp", where the preceding character is 'r'. The size test comes first
// so that the index cannot wrap.
bool file_matches(std::string_view stored, std::string_view given) {
    if (stored == given) return true;
    return stored.size() > given.size() && stored.ends_with(given) && stored[stored.size() - given.size() - 1] == '/';
}

// The presence of the key decides; its value is not looked at.
bool is_verilog(const Json& extra) { return extra.is_object() && extra.contains("verilog_kind"); }

using Adjacency = std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, double>>>;

// Refuses values that are not stored as text or not valid UTF-8 instead of converting them. The
// type is checked first because reading a column as text can convert it in SQLite. The result is a
// copy, since column memory does not survive the next step.
std::expected<std::string, std::string> strict_text(const common::Stmt& row, int col) {
    if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT)
        return std::unexpected(fmt::format("column {}: expected TEXT", col));
    std::string_view v = row.text_view(col);
    if (common::lossy_utf8(v) != v) return std::unexpected(fmt::format("column {}: invalid UTF-8", col));
    return std::string(v);
}

// SQL NULL is a valid answer and leaves err alone. A bad value also returns null but sets err, so
// the caller must check err to tell the two apart.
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
    // The symbols travel as one JSON array in a single bound parameter, so their number is not
    // held down by SQLite's parameter limit and no quoting is needed.
    Json list = Json::array();
    for (auto s : symbols) list.push_back(std::string(s));
    auto st = db.prepare(
        "SELECT id, kind, caller_symbol, callee_symbol, file_path, line, confidence, confidence_tier FROM edges "
        "WHERE caller_symbol IN (SELECT value FROM json_each(?1))");
    if (!st) return std::unexpected(fmt::format("edges among 查詢失敗：{}", st.error()));
    st->bind(1, list.dump());
    // The query restricts only the caller; this set is for testing the callee of each row.
    const std::unordered_set<std::string_view> members(symbols.begin(), symbols.end());
    Json edges = Json::array();
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("edges among 讀取失敗：{}", more.error()));
        if (!*more) break;
        if (sqlite3_column_type(st->raw(), 0) != SQLITE_INTEGER)
            return std::unexpected("edges among 讀取失敗：column 0: expected INTEGER");
        auto kind = strict_text(*st, 1);
        // Each read runs only if the one before succeeded, otherwise the earlier error is passed
        // along. Checking file alone therefore covers all four columns and reports the first bad
        // one.
        auto caller = kind ? strict_text(*st, 2) : kind;
        auto callee = caller ? strict_text(*st, 3) : caller;
        auto file = callee ? strict_text(*st, 4) : callee;
        if (!file) return std::unexpected(fmt::format("edges among 讀取失敗：{}", file.error()));
        // Rows leaving the set are skipped only after their required texts were checked, so a
        // malformed row fails the call even if its callee lies outside.
        if (!members.contains(*callee)) continue;
        // Starts out holding an empty string, which counts as success until nullable_text replaces
        // it with an error.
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

std::expected<Json, std::string> impact_radius_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                    const std::vector<std::string>& files, std::uint64_t max_depth,
                                                    std::uint64_t max_nodes) {
    // Every key is filled in up front, so the early returns below have the same shape as a full
    // answer.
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

    // The seeds, maps and candidates below hold pointers and views into these nodes, which
    // therefore must not be changed until the result is complete.
    auto loaded = load_nodes(db, false);
    if (!loaded) return std::unexpected(loaded.error());
    const std::vector<GraphNodeLite>& nodes = *loaded;

    std::vector<const GraphNodeLite*> seeds;
    // Every node in a matching file becomes a seed, so one changed file can start the spread from
    // many symbols.
    for (const auto& n : nodes)
        if (std::any_of(files.begin(), files.end(), [&](const std::string& f) { return file_matches(n.file_path, f); }))
            seeds.push_back(&n);
    if (seeds.empty()) {
        result["note"] =
            "changed_files matched no node file_path in this graph — verify repo_root/files (graph stores absolute "
            "paths; '/'+suffix matching was tried)";
        return result;
    }

    std::unordered_set<std::string_view> seed_set;
    for (const auto* s : seeds) seed_set.insert(s->symbol);
    Adjacency forward, backward;
    for (const auto& e : edges) {
        const double w = impact_weight(e.kind);
        // Each edge is entered in both directions with the same weight, so a change reaches
        // callees as well as callers.
        forward[e.caller_symbol].emplace_back(e.callee_symbol, w);
        backward[e.callee_symbol].emplace_back(e.caller_symbol, w);
    }

    std::unordered_map<std::string_view, double> scores;
    std::vector<std::pair<std::string_view, double>> frontier;
    for (const auto* s : seeds) {
        // Nodes that share a symbol put it on the frontier only once.
        if (scores.emplace(s->symbol, 1.0).second) frontier.emplace_back(s->symbol, 1.0);
    }
    std::unordered_map<std::string_view, double> next;
    // One round is one hop from the current frontier. A max_depth of 0 leaves only the seeds
    // scored, so nothing is reported as impacted.
    for (std::uint64_t layer = 0; layer < max_depth; ++layer) {
        next.clear();
        auto spread = [&](const Adjacency& adj, std::string_view from, double score) {
            auto it = adj.find(from);
            if (it == adj.end()) return;
            for (const auto& [nb, w] : it->second) {
                const double p = score * w * kDecay;
                if (p <= kCut) continue;
                // A new entry starts at 0.0 and is replaced at once, as p is above kCut here.
                // Keeping the maximum rather than a sum means that many weak paths do not add up
                // to a strong one.
                double& best = next[nb];
                if (p > best) best = p;
            }
        };
        for (const auto& [sym, score] : frontier) {
            spread(forward, sym, score);
            spread(backward, sym, score);
        }
        frontier.clear();
        for (const auto& [sym, value] : next) {
            auto it = scores.find(sym);
            // Only symbols that beat their best score so far spread again, so a cycle bringing
            // back an equal or lower score dies out. A longer path can still win: a direct edge of
            // weight 0.2 gives 0.12, while two hops of weight 1 give 0.36.
            if (value > (it == scores.end() ? 0.0 : it->second)) frontier.emplace_back(sym, value);
        }
        if (frontier.empty()) break;
        for (const auto& [sym, value] : frontier) scores[sym] = value;
    }

    std::unordered_map<std::string_view, const GraphNodeLite*> by_symbol;
    by_symbol.reserve(nodes.size());
    for (const auto& n : nodes) by_symbol[n.symbol] = &n;

    struct Candidate {
        std::string_view symbol;
        double score;
        const GraphNodeLite* node;
    };
    std::vector<Candidate> kept;
    for (const auto& [sym, score] : scores) {
        // Seeds, symbols without a node and Verilog nodes are left out of the report only here.
        // They did take part in the spread, so symbols reached through them keep their scores.
        if (seed_set.contains(sym)) continue;
        auto it = by_symbol.find(sym);
        if (it == by_symbol.end() || is_verilog(it->second->extra)) continue;
        kept.push_back({sym, score, it->second});
    }
    // The scores come out of a hash map in no fixed order. Symbols are unique keys there, so the
    // tie-break on them makes the order, and the cut below, repeatable.
    std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.symbol < b.symbol;
    });
    // Taken before the cut, so the total tells how many nodes were found even when fewer are
    // returned.
    result["total_impacted"] = kept.size();
    result["truncated"] = kept.size() > max_nodes;
    if (kept.size() > max_nodes) kept.resize(static_cast<std::size_t>(max_nodes));

    // Report order: score, then qualified name; the score of a name is that of its last kept node.
    std::vector<Json> impacted;
    impacted.reserve(kept.size());
    std::unordered_map<std::string, double> score_of_name;
    for (const auto& c : kept) {
        impacted.push_back(node_dict(*c.node));
        // Kept nodes run from high to low score, so a shared name ends up with the lowest of its
        // scores. The key is read from the built JSON because the comparator looks it up by that
        // same text, and at() throws on a missing name.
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
    // Files appear in the order of their best-scored kept node, and only for nodes that survived
    // the cut.
    for (const auto& c : kept)
        if (seen_files.insert(c.node->file_path).second) files_out.push_back(c.node->file_path);
    result["impacted_files"] = std::move(files_out);

    Json scores_out = Json::object();
    // Rounding is left to the output; sorting and cutting used the full values.
    for (const auto& c : kept) scores_out[std::string(c.symbol)] = py_round(c.score, 4);
    result["impact_scores"] = std::move(scores_out);

    // Built from the shortened list, so edges to nodes dropped by max_nodes are not reported.
    std::vector<std::string_view> involved;
    involved.reserve(seeds.size() + kept.size());
    for (const auto* s : seeds) involved.push_back(s->symbol);
    for (const auto& c : kept) involved.push_back(c.symbol);
    auto among = edges_among(db, involved);
    if (!among) return std::unexpected(among.error());
    result["edges"] = std::move(*among);

    Json changed = Json::array();
    // The seeds are listed in full; max_nodes limits only the impacted nodes.
    for (const auto* s : seeds) changed.push_back(node_dict(*s));
    result["changed_nodes"] = std::move(changed);
    return result;
}

std::expected<Json, std::string> impact_radius(common::Db& db, const std::vector<std::string>& files,
                                               std::uint64_t max_depth, std::uint64_t max_nodes) {
    auto edges = load_edges(db);
    if (!edges) return std::unexpected(edges.error());
    return impact_radius_with(db, *edges, files, max_depth, max_nodes);
}

std::expected<Json, std::string> op_impact_radius(common::Db& db, const QueryArgs& args) {
    return impact_radius(db, args.files, args.depth, args.max_nodes);
}

}  // namespace tessary::graph_engine

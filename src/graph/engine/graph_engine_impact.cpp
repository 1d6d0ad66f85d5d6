// Impact radius: a decaying score spread from the nodes of the changed files over the edges in
// both directions.

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/parallel.h"

#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/engine/graph_engine_extra.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

namespace {

constexpr double kDecay = 0.6;
constexpr double kCut = 0.05;

// The changed files, asked whether a node's stored path is one of them or ends with one after a
// "/". Each node costs a lookup per "/" of its path, whatever the number of files, and a lookup
// is skipped when no file has the length of that ending.
class ChangedFiles {
public:
    explicit ChangedFiles(const std::vector<std::string>& files) : files_(files.begin(), files.end()) {
        for (const auto& f : files) {
            if (f.size() >= has_length_.size()) has_length_.resize(f.size() + 1);
            has_length_[f.size()] = true;
        }
    }
    bool match(std::string_view stored) const {
        if (holds(stored)) return true;
        for (std::size_t i = stored.find('/'); i != std::string_view::npos; i = stored.find('/', i + 1))
            if (holds(stored.substr(i + 1))) return true;
        return false;
    }

private:
    bool holds(std::string_view path) const {
        return path.size() < has_length_.size() && has_length_[path.size()] && files_.contains(path);
    }
    common::ViewSet files_;
    std::vector<bool> has_length_;
};

std::expected<std::string_view, std::string> strict_text(const common::Stmt& row, int col) {
    if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT)
        return std::unexpected(fmt::format("column {}: expected TEXT", col));
    std::string_view v = row.text_view(col);
    if (!valid_utf8(v)) return std::unexpected(fmt::format("column {}: invalid UTF-8", col));
    return v;
}

constexpr std::string_view kEdgeColumns =
    "SELECT id, kind, caller_symbol, callee_symbol, file_path, line, confidence, confidence_tier FROM edges ";
// The same columns and the row id last, over the whole table in row id order.
constexpr std::string_view kEdgePass =
    "SELECT id, kind, caller_symbol, callee_symbol, file_path, line, confidence, confidence_tier, rowid FROM edges "
    "ORDER BY rowid";

// The texts of the answer's edges: their ends, printed as sanitized names, kept once per symbol
// of the edge table when its number is known.
class EdgeTexts {
public:
    // `symbols`: how many the edge table numbers.
    explicit EdgeTexts(common::TextArena& arena, std::size_t symbols = 0) : texts_(arena), symbols_(symbols) {}

    std::string_view keep(ListedTexts::Field field, std::string_view text) { return texts_.keep(field, text); }
    std::string_view symbol(std::string_view text, std::optional<std::uint32_t> number) {
        if (!number) return texts_.name(text);
        if (*number >= symbols_.size()) symbols_.resize(*number + 1);
        std::string_view& kept = symbols_[*number];
        if (!kept.data()) kept = texts_.name(text);
        return kept;
    }

private:
    ListedTexts texts_;
    std::vector<std::string_view> symbols_;
};

// One row of kEdgeColumns as the answer lists it; nothing (and no error) when its callee is not
// in `members`. Given `table`, the row was chosen from it with the numbers of its ends (a row
// whose texts disagree with them is printed as read).
std::expected<std::optional<ImpactEdge>, std::string> edge_entry(const common::Stmt& row,
                                                                 const common::ViewSet* members, EdgeTexts& texts,
                                                                 const EdgeTable* table = nullptr,
                                                                 std::uint32_t caller_number = 0,
                                                                 std::uint32_t callee_number = 0) {
    if (sqlite3_column_type(row.raw(), 0) != SQLITE_INTEGER) return std::unexpected("column 0: expected INTEGER");
    auto kind = strict_text(row, 1);
    auto caller = kind ? strict_text(row, 2) : kind;
    auto callee = caller ? strict_text(row, 3) : caller;
    auto file = callee ? strict_text(row, 4) : callee;
    if (!file) return std::unexpected(file.error());
    if (members && !members->contains(*callee)) return std::optional<ImpactEdge>{};
    auto number = [&](std::string_view text, std::uint32_t n) -> std::optional<std::uint32_t> {
        if (table && table->symbols[n] == text) return n;
        return std::nullopt;
    };
    ImpactEdge e;
    e.id = row.int64(0);
    e.kind = texts.keep(ListedTexts::kind, *kind);
    e.source = texts.symbol(*caller, number(*caller, caller_number));
    e.target = texts.symbol(*callee, number(*callee, callee_number));
    e.file_path = texts.keep(ListedTexts::file, *file);
    if (sqlite3_column_type(row.raw(), 5) != SQLITE_NULL) e.line = row.int64(5);
    if (sqlite3_column_type(row.raw(), 6) != SQLITE_NULL) e.confidence = row.real(6);
    if (!row.is_null(7)) {
        auto tier = strict_text(row, 7);
        if (!tier) return std::unexpected(tier.error());
        e.confidence_tier = texts.keep(ListedTexts::tier, *tier);
    }
    return std::optional<ImpactEdge>(e);
}

// The edges whose both ends lie in `symbols`, in the order the database returns them: the
// caller index's, caller text first, then row id.
std::expected<std::vector<ImpactEdge>, std::string> edges_among(common::Db& db,
                                                                const std::vector<std::string_view>& symbols,
                                                                common::TextArena& arena) {
    common::HeldJson list = Json::array();
    for (auto s : symbols) list.push_back(std::string(s));
    auto st = db.prepare(std::string(kEdgeColumns) + "WHERE caller_symbol IN (SELECT value FROM json_each(?1))");
    if (!st) return std::unexpected(fmt::format("edges among 查詢失敗：{}", st.error()));
    st->bind(1, list.dump());
    const common::ViewSet members(symbols.begin(), symbols.end());
    EdgeTexts texts(arena);
    std::vector<ImpactEdge> edges;
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("edges among 讀取失敗：{}", more.error()));
        if (!*more) break;
        auto entry = edge_entry(*st, &members, texts);
        if (!entry) return std::unexpected(fmt::format("edges among 讀取失敗：{}", entry.error()));
        if (*entry) edges.push_back(**entry);
    }
    return edges;
}

// Whether the caller index is the one this system creates, (caller_symbol, kind) in byte order:
// the order edges_among returns its rows in.
bool caller_index_as_built(common::Db& db) {
    auto st = db.prepare("SELECT seqno, name, desc, coll FROM pragma_index_xinfo('idx_edges_caller') WHERE key = 1");
    if (!st) return false;
    const std::string_view expected[] = {"caller_symbol", "kind"};
    std::size_t n = 0;
    while (true) {
        auto more = st->step();
        if (!more) return false;
        if (!*more) break;
        if (n == 2 || st->int64(0) != static_cast<std::int64_t>(n) || st->text_view(1) != expected[n] ||
            st->int64(2) != 0 || st->text_view(3) != "BINARY")
            return false;
        ++n;
    }
    return n == 2;
}

// The same list from a table read with its row ids: the edges are chosen in memory, put in the
// caller index's order (symbol numbers follow the texts' byte order) and only they are read.
std::expected<std::vector<ImpactEdge>, std::string> edges_among_rows(common::Db& db, const EdgeTable& table,
                                                                     const std::vector<char>& member,
                                                                     common::TextArena& arena) {
    std::vector<std::uint32_t> kind_rank(table.kinds.size());
    for (std::size_t k = 0; k < kind_rank.size(); ++k)
        kind_rank[k] = static_cast<std::uint32_t>(std::count_if(
            table.kinds.begin(), table.kinds.end(), [&](const std::string& other) { return other < table.kinds[k]; }));
    struct Chosen {
        std::uint32_t caller, kind_rank;
        std::int64_t rowid;
        std::uint32_t callee;
    };
    std::vector<Chosen> chosen;
    for (std::size_t i = 0; i < table.edges.size(); ++i) {
        const auto& e = table.edges[i];
        if (member[e.caller] && member[e.callee]) chosen.push_back({e.caller, kind_rank[e.kind], table.rowids[i], e.callee});
    }
    std::sort(chosen.begin(), chosen.end(), [](const Chosen& a, const Chosen& b) {
        return std::tie(a.caller, a.kind_rank, a.rowid) < std::tie(b.caller, b.kind_rank, b.rowid);
    });
    EdgeTexts texts(arena, table.symbols.size());
    std::vector<ImpactEdge> edges(chosen.size());
    auto take = [&](const common::Stmt& row, std::size_t at) -> std::expected<void, std::string> {
        auto entry = edge_entry(row, nullptr, texts, &table, chosen[at].caller, chosen[at].callee);
        if (!entry) return std::unexpected(fmt::format("edges among 讀取失敗：{}", entry.error()));
        edges[at] = **entry;
        return {};
    };
    const std::string vanished = "edges among 讀取失敗：edge row vanished";
    // Rows are read in row id order, page after page; the answer keeps the index's order.
    std::vector<std::uint32_t> by_row(chosen.size());
    for (std::uint32_t i = 0; i < by_row.size(); ++i) by_row[i] = i;
    std::sort(by_row.begin(), by_row.end(), [&](std::uint32_t a, std::uint32_t b) { return chosen[a].rowid < chosen[b].rowid; });

    // A quarter of the table or more is read in one pass over it, less row by row (a lookup costs
    // about four rows of a pass).
    constexpr std::size_t kPassShare = 4;
    if (chosen.size() * kPassShare >= table.edges.size()) {
        auto st = db.prepare(kEdgePass);
        if (!st) return std::unexpected(fmt::format("edges among 查詢失敗：{}", st.error()));
        std::size_t k = 0;
        while (k < by_row.size()) {
            auto more = st->step();
            if (!more) return std::unexpected(fmt::format("edges among 讀取失敗：{}", more.error()));
            if (!*more) break;
            const std::int64_t rowid = st->int64(8);
            if (chosen[by_row[k]].rowid < rowid) return std::unexpected(vanished);
            for (; k < by_row.size() && chosen[by_row[k]].rowid == rowid; ++k)
                if (auto r = take(*st, by_row[k]); !r) return std::unexpected(r.error());
        }
        if (k < by_row.size()) return std::unexpected(vanished);
        return edges;
    }
    auto st = db.prepare(std::string(kEdgeColumns) + "WHERE rowid = ?1");
    if (!st) return std::unexpected(fmt::format("edges among 查詢失敗：{}", st.error()));
    for (const auto at : by_row) {
        st->bind(1, chosen[at].rowid);
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("edges among 讀取失敗：{}", more.error()));
        if (!*more) return std::unexpected(vanished);
        if (auto r = take(*st, at); !r) return std::unexpected(r.error());
        st->reset();
    }
    return edges;
}

}  // namespace

namespace {

// What the impact needs of every node row: its id, symbol and whether it may be listed, and
// the rows of the changed files (in load order) as the answer lists them.
struct ScannedNodes {
    struct Node {
        std::int64_t id;
        std::size_t symbol_at;
        std::size_t symbol_size;
        bool listable;
    };
    std::vector<Node> nodes;
    std::string symbols;  // every node's symbol, one after another
    std::vector<std::size_t> seeds;   // the changed files' rows, as places in `nodes`
    std::vector<ListedNode> seed_rows;  // the same rows, texts in `texts`
    common::TextArena texts;
    std::string_view symbol(const Node& node) const { return {symbols.data() + node.symbol_at, node.symbol_size}; }
};

std::expected<ScannedNodes, std::string> scan_for_impact(common::Db& db, const std::vector<std::string>& files) {
    ScannedNodes out;
    const ChangedFiles changed(files);
    ListedTexts texts(out.texts);
    auto scanned = scan_nodes(db, false, [&](const NodeView& v) {
        if (changed.match(v.file_path)) {
            out.seeds.push_back(out.nodes.size());
            out.seed_rows.push_back(listed_node(v, texts));
        }
        out.nodes.push_back({v.id, out.symbols.size(), v.symbol.size(), !extra_has_key(v.extra, "verilog_kind")});
        out.symbols.append(v.symbol);
    });
    if (!scanned) return std::unexpected(scanned.error());
    return out;
}

std::expected<ImpactAnswer, std::string> impact_of(common::Db& db, const EdgeTable& table, ScannedNodes&& scanned,
                                                   const std::vector<std::string>& files, std::uint64_t max_depth,
                                                   std::uint64_t max_nodes) {
    ImpactAnswer result;
    if (files.empty()) {
        result.note = "changed_files is empty — vacuous query (distinct from a path miss)";
        return result;
    }

    // Per symbol of the edge table, the last node carrying it and whether that node may be listed.
    const std::size_t n = table.symbols.size();
    constexpr std::int64_t kNone = -1;
    std::vector<std::int64_t> node_id(n, kNone);
    std::vector<char> listable(n, 0);
    for (const auto& node : scanned.nodes) {
        if (auto sym = table.find_symbol(scanned.symbol(node))) {
            node_id[*sym] = node.id;
            listable[*sym] = node.listable;
        }
    }
    if (scanned.seeds.empty()) {
        result.note =
            "changed_files matched no node file_path in this graph — verify repo_root/files (graph stores absolute "
            "paths; '/'+suffix matching was tried)";
        return result;
    }
    auto seed_symbol = [&](std::size_t at) { return scanned.symbol(scanned.nodes[at]); };

    std::vector<char> is_seed(n, 0);
    std::vector<double> score(n, 0.0);  // every recorded score is above the 0.05 cut, so 0 means none
    std::vector<std::uint32_t> frontier;
    for (const auto at : scanned.seeds) {
        if (auto id = table.find_symbol(seed_symbol(at)); id && !is_seed[*id]) {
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
    result.total_impacted = kept.size();
    result.truncated = kept.size() > max_nodes;
    if (kept.size() > max_nodes) kept.resize(static_cast<std::size_t>(max_nodes));

    std::vector<std::int64_t> wanted;
    wanted.reserve(kept.size());
    for (const auto& c : kept) wanted.push_back(node_id[c.symbol]);
    ListedTexts node_texts(result.texts);
    auto nodes = listed_nodes_by_id(db, wanted, node_texts);
    if (!nodes) return std::unexpected(nodes.error());

    // Report order: score, then qualified name as printed; the score of a name is that of its last
    // kept node.
    std::vector<const ListedNode*> impacted;
    impacted.reserve(kept.size());
    common::ViewMap<double> score_of_name;
    for (const auto& c : kept) {
        impacted.push_back(&nodes->at(node_id[c.symbol]));
        score_of_name.insert_or_assign(impacted.back()->qname, c.score);
    }
    std::stable_sort(impacted.begin(), impacted.end(), [&](const ListedNode* a, const ListedNode* b) {
        const double sa = score_of_name.at(a->qname), sb = score_of_name.at(b->qname);
        if (sa != sb) return sa > sb;
        return a->qname < b->qname;
    });
    result.impacted.reserve(impacted.size());
    for (const auto* node : impacted) result.impacted.push_back(*node);

    common::ViewSet seen_files;
    for (const auto& c : kept) {
        const std::string_view path = nodes->at(node_id[c.symbol]).file_path;
        if (seen_files.insert(path).second) result.impacted_files.push_back(path);
    }

    result.scores.reserve(kept.size());
    for (const auto& c : kept) result.scores.emplace_back(result.texts.store(table.symbols[c.symbol]), py_round(c.score, 4));

    std::expected<std::vector<ImpactEdge>, std::string> among;
    if (!table.rowids.empty() && caller_index_as_built(db)) {
        std::vector<char> member(is_seed);
        for (const auto& c : kept) member[c.symbol] = 1;
        among = edges_among_rows(db, table, member, result.texts);
    } else {
        std::vector<std::string_view> involved;
        involved.reserve(scanned.seeds.size() + kept.size());
        for (const auto at : scanned.seeds) involved.push_back(seed_symbol(at));
        for (const auto& c : kept) involved.push_back(table.symbols[c.symbol]);
        among = edges_among(db, involved, result.texts);
    }
    if (!among) return std::unexpected(among.error());
    result.edges = std::move(*among);
    result.changed = std::move(scanned.seed_rows);
    result.texts.adopt(std::move(scanned.texts));
    return result;
}

// The answer's one layout, for the writer and for the tree.
template <typename Out>
void emit_impact(const ImpactAnswer& a, Out& out) {
    out.begin_object();
    out.key("changed_nodes");
    out.begin_array();
    for (const auto& node : a.changed) put_node_dict(node, out);
    out.end_array();
    out.key("impacted_nodes");
    out.begin_array();
    for (const auto& node : a.impacted) put_node_dict(node, out);
    out.end_array();
    out.key("impacted_files");
    out.begin_array();
    for (const auto& f : a.impacted_files) out.string(f);
    out.end_array();
    out.key("edges");
    out.begin_array();
    for (const auto& e : a.edges) {
        out.begin_object();
        out.key("id");
        out.integer(e.id);
        out.key("kind");
        out.string(e.kind);
        out.key("source");
        out.string(e.source);
        out.key("target");
        out.string(e.target);
        out.key("file_path");
        out.string(e.file_path);
        out.key("line");
        if (e.line) out.integer(*e.line); else out.null();
        out.key("confidence");
        if (e.confidence) out.number(*e.confidence); else out.null();
        out.key("confidence_tier");
        if (e.confidence_tier) out.string(*e.confidence_tier); else out.null();
        out.end_object();
    }
    out.end_array();
    out.key("truncated");
    out.boolean(a.truncated);
    out.key("total_impacted");
    out.unsigned_integer(a.total_impacted);
    out.key("impact_scores");
    out.begin_object();
    for (const auto& [symbol, score] : a.scores) {
        out.key(symbol);
        out.number(score);
    }
    out.end_object();
    if (a.note) {
        out.key("note");
        out.string(*a.note);
    }
    out.end_object();
}

}  // namespace

void ImpactAnswer::write(common::JsonWriter& out) const { emit_impact(*this, out); }

Json ImpactAnswer::to_json() const {
    common::JsonTreeWriter tree;
    emit_impact(*this, tree);
    return tree.take();
}


std::expected<Json, std::string> impact_radius_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                    const std::vector<std::string>& files, std::uint64_t max_depth,
                                                    std::uint64_t max_nodes) {
    ScannedNodes scanned;
    if (!files.empty()) {
        auto nodes = scan_for_impact(db, files);
        if (!nodes) return std::unexpected(nodes.error());
        scanned = std::move(*nodes);
    }
    auto answer = impact_of(db, edge_table(edges), std::move(scanned), files, max_depth, max_nodes);
    if (!answer) return std::unexpected(answer.error());
    return answer->to_json();
}

namespace {

struct ImpactInput {
    EdgeTable table;
    ScannedNodes nodes;
};

// The edge table and, for a change that names files, the node rows, read side by side on a
// second connection when one opens.
std::expected<ImpactInput, std::string> load_for_impact(common::Db& db, const std::vector<std::string>& files) {
    std::optional<std::expected<EdgeTable, std::string>> table;
    std::optional<std::expected<ScannedNodes, std::string>> scanned;
    std::optional<common::Db> beside;
    if (!files.empty()) beside = open_beside(db);
    if (beside) {
        common::parallel_for(2, 2, [&](std::size_t task, unsigned) {
            if (task == 0) {
                table = load_edge_table(db);
            } else {
                scanned = scan_for_impact(*beside, files);
            }
        });
    } else {
        table = load_edge_table(db);
        if (*table && !files.empty()) scanned = scan_for_impact(db, files);
    }
    if (!*table) return std::unexpected(table->error());
    if (!scanned) scanned = ScannedNodes{};
    if (!*scanned) return std::unexpected(scanned->error());
    return ImpactInput{std::move(**table), std::move(**scanned)};
}

}  // namespace

std::expected<ImpactAnswer, std::string> impact_answer_keeping_table(common::Db& db,
                                                                     const std::vector<std::string>& files,
                                                                     std::uint64_t max_depth, std::uint64_t max_nodes,
                                                                     EdgeTable& table) {
    auto input = load_for_impact(db, files);
    if (!input) return std::unexpected(input.error());
    auto impact = impact_of(db, input->table, std::move(input->nodes), files, max_depth, max_nodes);
    table = std::move(input->table);
    return impact;
}

namespace {

std::expected<ImpactAnswer, std::string> impact_answer(common::Db& db, const std::vector<std::string>& files,
                                                       std::uint64_t max_depth, std::uint64_t max_nodes) {
    EdgeTable unused;
    return impact_answer_keeping_table(db, files, max_depth, max_nodes, unused);
}

}  // namespace

std::expected<Json, std::string> impact_radius(common::Db& db, const std::vector<std::string>& files,
                                               std::uint64_t max_depth, std::uint64_t max_nodes) {
    auto answer = impact_answer(db, files, max_depth, max_nodes);
    if (!answer) return std::unexpected(answer.error());
    return answer->to_json();
}

std::expected<JsonStream, std::string> op_impact_radius(common::Db& db, const QueryArgs& args) {
    auto answer = impact_answer(db, args.stored_files, args.depth, args.max_nodes);
    if (!answer) return std::unexpected(answer.error());
    // Written as it is delivered: the answer is never held as a tree as well.
    return [answer = std::make_shared<const ImpactAnswer>(std::move(*answer))](common::JsonWriter& out) {
        answer->write(out);
    };
}

}  // namespace tessary::graph_engine

#pragma once
// Whole-graph reading for the analyses that walk every edge: edges with interned symbols, and a
// node scan that checks every row as `row_to_node` does but materialises only the nodes an
// answer prints. Failures carry the texts of load_edges / load_nodes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_writer.h"
#include "core/keyed_hash.h"
#include "core/text_arena.h"
#include "graph/engine/graph_engine.h"

namespace tessary::graph_engine {

// How a node read takes `extra`: parsed whole (row_to_node, load_nodes), or not read at all (left
// null) by a reader that needs nothing of it or reads the few facts it needs from the text
// (graph_engine_extra.h). A graph may give one node millions of values there.
enum class ExtraRead { parse, skip };
std::expected<GraphNodeLite, std::string> row_to_node(const common::Stmt& row, ExtraRead extra);
std::expected<std::vector<GraphNodeLite>, std::string> load_nodes(common::Db& db, bool exclude_file_nodes,
                                                                  ExtraRead extra);
// The `extra` text of a node row: "null" where it is unreadable (said once per command).
std::string_view extra_text(const common::Stmt& row);

class EdgeTable {
public:
    struct Edge {
        std::uint32_t kind;
        std::uint32_t caller;
        std::uint32_t callee;
    };

    // Ids are given in order of first appearance (caller before callee within a row), until
    // sort_by_text renumbers them.
    std::uint32_t intern_symbol(std::string_view text);
    std::uint32_t intern_kind(std::string_view text);
    std::optional<std::uint32_t> find_symbol(std::string_view text) const;
    // Room for about this many edges (a hint; more still fit).
    void reserve(std::size_t edge_count);
    // Renumbers the symbols in byte order of their texts (the order every loaded table has);
    // interning is over afterwards.
    void sort_by_text();

    std::vector<std::string_view> symbols;  // id -> text
    std::vector<std::string> kinds;         // id -> edge kind, in order of first appearance
    std::vector<Edge> edges;                // table order, duplicates kept
    // The row id of each edge, when the table was read with them (else empty).
    std::vector<std::int64_t> rowids;

    // A copy of `text` that lives as long as the table; loaders keep symbol texts here.
    std::string_view store(std::string_view text);
    // Keeps the texts another table stored (their views stay valid).
    void adopt_texts(EdgeTable&& other);

private:
    friend std::optional<EdgeTable> edge_table_from_indexes(common::Db& db);
    common::TextArena texts_;
    bool sorted_ = false;
    // Open addressing over (hash, id): one probe touches one slot, and the text is compared only
    // when the full hashes agree.
    struct Slot {
        std::uint64_t hash;
        std::uint32_t id;  // kEmpty when unused
    };
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    std::vector<Slot> slots_;
    std::size_t find_slot(std::string_view text, std::uint64_t hash) const;
    void grow();
    // The lookup slots rebuilt for the current ids (texts are distinct).
    void index_symbols();
};

// Another connection to the graph file `db` reads (see common::connect_ro_beside), set up as open()
// sets up its own, for a part of one answer read side by side.
std::optional<common::Db> open_beside(const common::Db& db);

// "SELECT kind, caller_symbol, callee_symbol FROM edges", as a table whose symbol ids follow the
// byte order of the texts. Read from the two read indexes of the edges when they serve (no text
// is hashed, and each distinct text is checked once), else row by row.
std::expected<EdgeTable, std::string> load_edge_table(common::Db& db);
EdgeTable edge_table(std::span<const GraphEdgeLite> edges);
// The rows of `sql` (which selects kind, caller_symbol, callee_symbol) read one by one, checked as
// row_to_edge checks them, as a table in byte order; failures name `what`. `edge_hint` is the
// expected number of rows (0: unknown).
std::expected<EdgeTable, std::string> edge_table_of_rows(common::Db& db, const std::string& sql, std::string_view what,
                                                        std::size_t edge_hint = 0);
// The table from the indexes alone; nothing when they are missing or do not give exactly the
// rows of the table with text that the row reader accepts (the row reader then decides).
std::optional<EdgeTable> edge_table_from_indexes(common::Db& db);

// A node as an answer lists it: the fields of its node dictionary, with name, qualified name and
// parent already sanitized. The texts belong to the answer that holds the node.
struct ListedNode {
    std::int64_t id = 0;
    std::string_view kind, name, qname, file_path;
    std::optional<std::int64_t> line_start, line_end;
    std::optional<std::string_view> language, parent_name;
    bool is_test = false;
};

// The node dictionary of `node`, through a JsonWriter or a JsonTreeWriter.
template <typename Out>
void put_node_dict(const ListedNode& node, Out& out) {
    auto opt_int = [&](const std::optional<std::int64_t>& v) {
        if (v) out.integer(*v); else out.null();
    };
    auto opt_text = [&](const std::optional<std::string_view>& v) {
        if (v) out.string(*v); else out.null();
    };
    out.begin_object();
    out.key("id");
    out.integer(node.id);
    out.key("kind");
    out.string(node.kind);
    out.key("name");
    out.string(node.name);
    out.key("qualified_name");
    out.string(node.qname);
    out.key("file_path");
    out.string(node.file_path);
    out.key("line_start");
    opt_int(node.line_start);
    out.key("line_end");
    opt_int(node.line_end);
    out.key("language");
    opt_text(node.language);
    out.key("parent_name");
    opt_text(node.parent_name);
    out.key("is_test");
    out.boolean(node.is_test);
    out.end_object();
}

// One edge of the impact answer's "edges", as read; the texts belong to the answer.
struct ImpactEdge {
    std::int64_t id = 0;
    std::string_view kind, source, target, file_path;  // source and target as printed
    std::optional<std::int64_t> line;
    std::optional<double> confidence;
    std::optional<std::string_view> confidence_tier;
};

// The answer of impact_radius as records, to be written or made a tree. Its thousands of texts
// live in one arena: an answer for a large change lists tens of thousands of nodes and edges.
struct ImpactAnswer {
    common::TextArena texts;
    std::vector<ListedNode> changed, impacted;  // in report order
    std::vector<std::string_view> impacted_files;
    std::vector<ImpactEdge> edges;
    bool truncated = false;
    std::size_t total_impacted = 0;
    std::vector<std::pair<std::string_view, double>> scores;  // symbol -> rounded score, in report order
    std::optional<std::string> note;

    void write(common::JsonWriter& out) const;
    Json to_json() const;
    std::size_t changed_count() const { return changed.size(); }
    std::size_t impacted_count() const { return impacted.size(); }
};

// impact_radius as records, handing over the edge table it loaded, for callers that walk it further.
std::expected<ImpactAnswer, std::string> impact_answer_keeping_table(common::Db& db,
                                                                     const std::vector<std::string>& files,
                                                                     std::uint64_t max_depth, std::uint64_t max_nodes,
                                                                     EdgeTable& table);

// One node row as the scan sees it; the views are valid during the callback only.
struct NodeView {
    std::int64_t id;
    std::string_view kind;
    std::string_view name;
    std::string_view qname;
    std::string_view symbol;
    std::string_view file_path;
    std::optional<std::int64_t> line_start, line_end;
    std::optional<std::string_view> language, parent_name;
    bool is_test;
    std::string_view extra;
};

// Where the texts of listed rows go: an arena, where a text equal to the last one kept for its
// field is not kept again. Rows come grouped (nodes by file, edges by caller), so their kinds,
// files and languages repeat from one row to the next.
class ListedTexts {
public:
    enum Field : std::size_t { kind, file, language, tier, fields };
    explicit ListedTexts(common::TextArena& arena) : arena_(arena) {}
    std::string_view keep(Field field, std::string_view text) {
        std::string_view& last = last_[field];
        if (!last.data() || last != text) last = arena_.store(text);
        return last;
    }
    // A name as printed: sanitized.
    std::string_view name(std::string_view text);

private:
    common::TextArena& arena_;
    std::string_view last_[fields];
};

// The listed form of a viewed row, its texts kept in `texts`.
ListedNode listed_node(const NodeView& v, ListedTexts& texts);

// The current row of a statement that selects kNodeColumns, checked as row_to_node checks it.
std::expected<NodeView, std::string> view_node_row(const common::Stmt& row);

// The texts of one "kind, caller_symbol, callee_symbol" row, checked as row_to_edge checks
// them; the views are valid until the statement steps again.
struct EdgeView {
    std::string_view kind;
    std::string_view caller;
    std::string_view callee;
};
std::expected<EdgeView, std::string> view_edge_row(const common::Stmt& row);

// Every row of the node query (without File nodes when asked), in table order.
std::expected<void, std::string> scan_nodes(common::Db& db, bool exclude_file_nodes,
                                            const std::function<void(const NodeView&)>& visit);

// The full records of the given row ids, every one of them: an id a scan of the table met that a
// lookup does not find (a damaged file) fails the read.
std::expected<common::IdMap<GraphNodeLite>, std::string> nodes_by_id(
    common::Db& db, std::span<const std::int64_t> ids);
// The same rows in their listed form, checked as row_to_node checks them, texts kept in `texts`.
std::expected<common::IdMap<ListedNode>, std::string> listed_nodes_by_id(common::Db& db,
                                                                         std::span<const std::int64_t> ids,
                                                                         ListedTexts& texts);


}  // namespace tessary::graph_engine

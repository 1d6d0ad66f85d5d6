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
#include "graph/engine/graph_engine.h"

namespace tessary::graph_engine {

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
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_left_ = 0;
    char* block_pos_ = nullptr;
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

// One edge of the impact answer's "edges", as read.
struct ImpactEdge {
    std::int64_t id = 0;
    std::string kind, source, target, file_path;  // source and target as printed
    std::optional<std::int64_t> line;
    std::optional<double> confidence;
    std::optional<std::string> confidence_tier;
};

// The answer of impact_radius as records, to be written or made a tree.
struct ImpactAnswer {
    common::IdMap<GraphNodeLite> nodes;  // the listed nodes by id
    std::vector<std::int64_t> changed_ids, impacted_ids;  // in report order
    std::vector<std::string> impacted_files;
    std::vector<ImpactEdge> edges;
    bool truncated = false;
    std::size_t total_impacted = 0;
    std::vector<std::pair<std::string, double>> scores;  // symbol -> rounded score, in report order
    std::optional<std::string> note;

    void write(common::JsonWriter& out) const;
    Json to_json() const;
    std::size_t changed_count() const;
    std::size_t impacted_count() const;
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
    std::string_view symbol;
    std::string_view file_path;
    std::string_view extra;
};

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

// Whether an `extra` text is a JSON object holding `key`.
bool extra_has_key(std::string_view extra, std::string_view key);

}  // namespace tessary::graph_engine

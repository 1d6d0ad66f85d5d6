#pragma once
// The graph analytics over graph.db: loading nodes and edges, the shared helpers of the analyses,
// and the `graph_query` command that runs one analysis and prints it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common_json.h"
#include "core/keyed_hash.h"
#include "core/sqlite.h"
#include "core/tool_output.h"

namespace tessary::graph_engine {

using common::Json;

// ---- Records ------------------------------------------------------------------------------------

struct GraphNodeLite {
    std::int64_t id = 0;
    std::string kind;
    std::string name;
    std::string qname;
    std::string symbol;
    std::string file_path;
    std::optional<std::int64_t> line_start;
    std::optional<std::int64_t> line_end;
    std::optional<std::string> language;
    std::optional<std::string> parent_name;
    bool is_test = false;
    std::optional<std::int64_t> community_id;
    // Released without allocating: maps of thousands of nodes go away when memory has run out.
    common::HeldJson extra;  // null when the stored text is not JSON
};

struct GraphEdgeLite {
    std::string kind;
    std::string caller_symbol;
    std::string callee_symbol;
};

// The thirteen node columns every node query selects, bare and with the table prefix "n.".
inline constexpr std::string_view kNodeColumns =
    "id, kind, name, qname, symbol, file_path, line_start, line_end, language, parent_name, is_test, "
    "community_id, extra";
inline constexpr std::string_view kNodeColumnsN =
    "n.id, n.kind, n.name, n.qname, n.symbol, n.file_path, n.line_start, n.line_end, n.language, "
    "n.parent_name, n.is_test, n.community_id, n.extra";

// ---- Loading ------------------------------------------------------------------------------------

// Reads the current row of a statement that selects kNodeColumns (or kNodeColumnsN) in order.
// Storage classes are strict: a text column must hold valid UTF-8 TEXT, an integer column INTEGER.
std::expected<GraphNodeLite, std::string> row_to_node(const common::Stmt& row);
// Columns 0, 1, 2 of the current row as kind, caller symbol, callee symbol.
std::expected<GraphEdgeLite, std::string> row_to_edge(const common::Stmt& row);

std::expected<std::vector<GraphNodeLite>, std::string> load_nodes(common::Db& db, bool exclude_file_nodes);
std::expected<std::vector<GraphEdgeLite>, std::string> load_edges(common::Db& db);

// ---- Shared helpers -----------------------------------------------------------------------------

bool valid_utf8(std::string_view text);

// Control characters other than tab and line feed removed, cut to 256 characters.
std::string sanitize_name(std::string_view text);
// Whether sanitize_name gives `text` back unchanged: no control byte to drop, and few enough
// bytes that it cannot hold more than 256 characters.
bool name_is_clean(std::string_view text);
// Words of an identifier: split at lower→upper ASCII steps, white space, "_", "-" and ".".
std::vector<std::string> split_name(std::string_view text);
// The text split at Unicode white space (the characters Python's str.isspace accepts), empty
// pieces dropped.
std::vector<std::string> split_whitespace(std::string_view text);
// Full Unicode lower-casing (as the analyses compare words).
std::string unicode_lower(std::string_view text);
// Up to five keywords of the Function/Class/Type/Test node names, most frequent first.
std::vector<std::string> extract_keywords(std::span<const GraphNodeLite> nodes);
std::vector<std::string> extract_keywords(std::span<const GraphNodeLite* const> nodes);
// Weight of an edge kind in the impact radius.
double impact_weight(std::string_view kind);

// A counter of texts that remembers the order of first appearance.
class OrderedCounter {
public:
    void bump(std::string_view key);
    // Up to n keys, highest count first, equal counts in first-seen order.
    std::vector<std::string> most_common(std::size_t n) const;
    // The same ranking with each key's count.
    std::vector<std::pair<std::string, std::uint64_t>> most_common_counted(std::size_t n) const;
    std::uint64_t total() const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string key;
        std::uint64_t count;
    };
    std::vector<Entry> entries_;
    common::TextMap<std::size_t> index_;
};

// ---- Graph access, node dictionaries, rounding ---------------------------------------------------

// Read-only connection to <repo>/.tessary/graph.db (the repository text used as given). A graph
// that is empty, of another schema version or not a database is refused with one message.
std::expected<common::Db, std::string> open(std::string_view repo);

// The files of a change in the form graph.db stores, and the given names that match no node.
struct FileMatch {
    std::vector<std::string> stored;  // each path once, in the order first matched
    // Given names that match no node, as given, each once: those that name no file of the
    // repository, and those that name a file of it that holds no node.
    std::vector<std::string> not_in_repository;
    std::vector<std::string> without_nodes;
};

// A repository-relative path (what `git diff --name-only` prints) is joined to the resolved
// repository root the way the builder joins it, an absolute path is kept (or resolved when only
// that form has nodes). A relative name that is no stored path stands for every stored path that
// ends with "/" and the name (`inventory.py` for <root>/py/inventory.py). A name that matches no
// node keeps its joined form. A name given again, or a path matched again, adds nothing: the
// work and the answer grow with the distinct names and their matches.
std::expected<FileMatch, std::string> match_files(common::Db& db, std::string_view repo,
                                                  const std::vector<std::string>& files);

// "id", "kind", "name", "qualified_name", "file_path", "line_start", "line_end", "language",
// "parent_name", "is_test".
Json node_dict(const GraphNodeLite& node);

// Decimal rounding of the exact binary value, ties to even (the rounding of Python's round).
double py_round(double value, unsigned digits);

// ---- Analyses -----------------------------------------------------------------------------------

// Weighted blast radius of the nodes of `files`, spread over the edges in both directions.
std::expected<Json, std::string> impact_radius(common::Db& db, const std::vector<std::string>& files,
                                               std::uint64_t max_depth, std::uint64_t max_nodes);
std::expected<Json, std::string> impact_radius_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                    const std::vector<std::string>& files, std::uint64_t max_depth,
                                                    std::uint64_t max_nodes);

// Nodes ranked by degree / by (sampled) betweenness, best first, cut to `limit`.
std::expected<Json, std::string> find_hub_nodes(common::Db& db, std::uint64_t limit);
std::expected<Json, std::string> find_hub_nodes_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                     std::uint64_t limit);
std::expected<Json, std::string> find_bridge_nodes(common::Db& db, std::uint64_t limit);
std::expected<Json, std::string> find_bridge_nodes_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                        std::uint64_t limit);

enum class SearchMode { Fts5, Like, Empty };
std::string_view search_mode_name(SearchMode mode);

struct SearchResult {
    common::HeldJson nodes = Json::array();  // node dictionaries in database row order
    SearchMode mode = SearchMode::Empty;
};

// Full-text search over node names, falling back to a LIKE match over names and qualified names.
std::expected<SearchResult, std::string> search_nodes(common::Db& db, std::string_view query, std::uint64_t limit);
std::expected<Json, std::string> semantic_search(common::Db& db, std::string_view query, std::uint64_t limit);

// The definitions of one repository-relative file from the definitions-and-references database,
// built first when it is absent or older than the index.
std::expected<Json, std::string> document_symbols_at(const std::filesystem::path& index, std::string_view file);
std::expected<Json, std::string> document_symbols(std::string_view repo, std::string_view file);

// ---- The command --------------------------------------------------------------------------------

// `graph_query`: args[0] is the subcommand word, args[1] the operation word, then options.
ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::graph_engine

#pragma once
// Small graph.db files for the graph tests: the real schema, rows given as records or SQL.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::testing {

struct NodeRow {
    std::string symbol;
    std::string name;
    std::string file_path;  // absolute, as the builder stores it
    std::optional<std::int64_t> line_start = 1;
    std::optional<std::int64_t> line_end;  // defaults to line_start
    std::string kind = "Function";
    std::optional<std::string> qname;  // defaults to "{file_path}::{name}"
    std::optional<std::string> language = "Python";
    std::optional<std::string> parent_name;
    std::int64_t is_test = 0;
    std::optional<std::int64_t> community_id;
    std::optional<std::string> extra = std::string(R"({"producer":"graph_db"})");
    std::string provenance = "scip";
};

struct EdgeRow {
    EdgeRow(std::string caller_, std::string callee_, std::string kind_ = "CALLS")
        : caller(std::move(caller_)), callee(std::move(callee_)), kind(std::move(kind_)) {}
    std::string caller;
    std::string callee;
    std::string kind = "CALLS";
    std::string file_path;  // defaults to "/unknown"
    std::int64_t line = 1;
    double confidence = 1.0;
    std::string confidence_tier = "EXTRACTED";
};

struct GraphSpec {
    std::vector<NodeRow> nodes;  // inserted in order: ids 1, 2, ... unless `sql` says otherwise
    std::vector<EdgeRow> edges;
    std::vector<std::pair<std::string, std::string>> metadata;
    // Statements run after the rows and before the full-text rebuild (e.g. odd storage classes).
    std::vector<std::string> sql;
    bool read_indexes = true;
    bool rebuild_fts = true;
};

// Writes <repo>/.tessary/graph.db (replacing any) with the system's schema and the given rows,
// closes it, and returns its path. Fails the current test on any database error.
std::filesystem::path write_graph_db(const std::filesystem::path& repo, const GraphSpec& spec);

// A node of a Python function `name` in `abs_file` with symbol "py {abs_file} {name}().".
NodeRow fn_node(const std::filesystem::path& abs_file, const std::string& name, std::int64_t line = 1);

// Writes <repo>/.tessary/graph.db with `count` flows: entry functions "start{i}" in app/entry.py, each
// calling its own helper "work{i}" in app/work.py.
std::filesystem::path write_flow_graph(const std::filesystem::path& repo, int count);

// `nodes` functions "f{i}" spread over `files` files "src/m{j}.py" of `repo` (node i in file
// i % files), each calling three others; the callees lean towards the first nodes, as calls
// gather on a few hubs in real code. The same arguments give the same graph.
GraphSpec call_graph(const std::filesystem::path& repo, int nodes, int files);

// A graph shaped like real code, over 13 files "pkg{i % 5}/m{i % 13}.py" of `repo`: 3,000
// functions with a chain of 40 calls (deeper than the flow walk), 2,400 random calls with cycles,
// 150 calls out of the graph and 60 "TESTED_BY" rows; names mix security words in. Several
// batches of entry points. The same seed gives the same graph.
GraphSpec seeded_flow_graph(const std::filesystem::path& repo, unsigned seed);

// The --files value naming every file of call_graph: "src/m0.py,src/m1.py,...".
std::string call_graph_files(int files);

}  // namespace tessary::testing

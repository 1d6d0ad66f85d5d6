#pragma once
// Execution flows: entry points, the in-memory call adjacency, and the flows walked from them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common_json.h"
#include "core/json_writer.h"
#include "core/keyed_hash.h"
#include "core/sqlite.h"
#include "graph/engine/graph_engine.h"

namespace tessary::graph_engine {

// Every node of the graph plus the "CALLS" and "TESTED_BY" structure the flow walk needs, by
// node position. `nodes` is never changed after loading.
struct FlowAdjacency {
    std::vector<GraphNodeLite> nodes;  // `extra` not read
    std::vector<std::uint8_t> entry_facts;  // entry_facts of each node's `extra`; 0 but for candidates
    common::IdMap<std::size_t> by_id;  // later row wins

    // Callee positions in row order (kNone for a callee without a node); whether a "TESTED_BY"
    // row starts at the symbol; whether a "CALLS" row that no File node makes ends there;
    // whether there is any "CALLS" row at all. A symbol's facts sit at its symbol_position.
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::vector<std::uint32_t>> callees;
    std::vector<char> tested_at;
    std::vector<char> called_at;
    bool any_calls = false;

    // Node positions in byte order of their symbols, a repeated symbol's rows in row order; and
    // how many symbols differ. Symbols are found by search, so no text of the graph is hashed.
    std::vector<std::uint32_t> by_symbol;
    std::size_t distinct_symbols = 0;

    // The position a symbol stands for: its last row.
    std::optional<std::size_t> symbol_position(std::string_view symbol) const;
    const GraphNodeLite* node_by_id(std::int64_t id) const;
    const GraphNodeLite* node_by_symbol(std::string_view symbol) const;
};

std::expected<std::vector<GraphNodeLite>, std::string> detect_entry_points(common::Db& db, bool include_tests);
std::expected<FlowAdjacency, std::string> load_flow_adjacency(common::Db& db);

// The flows of the whole graph, most critical first.
std::expected<common::Json, std::string> trace_flows(common::Db& db, unsigned max_depth, bool include_tests);
// The flows of trace_flows that pass a node of one of `files` (paths compared as stored).
std::expected<common::Json, std::string> affected_flows(common::Db& db, const std::vector<std::string>& files,
                                                        unsigned max_depth, bool include_tests);

// One flow as the derived tables store it; `path` is valid during the call that hands it over.
struct StoredFlow {
    std::string name;  // the entry point's name, sanitized
    std::int64_t entry_point_id = 0;
    std::int64_t depth = 0;
    std::size_t file_count = 0;
    double criticality = 0.0;
    std::span<const std::int64_t> path;
};

// How many flow memberships the derived tables may hold: the greater of `floor` and `per_node`
// times the graph's nodes. Each flow holds every node its entry point reaches, so a graph where
// thousands of entry points each reach thousands of nodes would otherwise store their product.
struct FlowBudget {
    std::uint64_t floor = 0;
    std::uint64_t per_node = 0;
    std::uint64_t limit(std::size_t nodes) const;
};

struct StoredFlows {
    std::size_t stored = 0;  // flows handed over
    std::size_t total = 0;   // flows of the graph
    std::uint64_t memberships = 0;
    std::uint64_t limit = 0;
    std::size_t nodes = 0;
};

// The flows of trace_flows in its order (most critical first), handed to `store` one at a time
// while their paths fit the budget together; the first flow that does not fit ends the list, so
// what is stored is always the head of the full list. Only one flow is held at a time.
std::expected<StoredFlows, std::string> store_flows(
    common::Db& db, unsigned max_depth, bool include_tests, const FlowBudget& budget,
    const std::function<std::expected<void, std::string>(const StoredFlow&)>& store);

struct FlowListState;

// A ranked list of flows that holds the graph and the order of its flows, not the flows: each
// is walked again when the list is written, so a list of hundreds of megabytes is never held.
// Copies share one state.
class FlowList {
public:
    FlowList() = default;
    explicit FlowList(std::shared_ptr<const FlowListState> state);
    std::size_t size() const;
    // The list as one JSON array at the writer's position; it stops early once the writer's
    // sink takes nothing more.
    void write(common::JsonWriter& out) const;
    common::Json to_json() const;

private:
    std::shared_ptr<const FlowListState> state_;
};

// The list of affected_flows, to be written.
std::expected<FlowList, std::string> affected_flow_list(common::Db& db, const std::vector<std::string>& files,
                                                        unsigned max_depth, bool include_tests);

// The repository a graph describes: the folder holding ".tessary/graph.db", resolved. Empty when
// the database lies anywhere else.
std::string graph_repo_root(common::Db& db);

// True when the text holds one of the words that mark code as security-relevant; `lowered` must
// already be lower-cased.
bool has_security_word(std::string_view lowered);

// The qualified name without the checkout's own location: a repository under a folder called
// "auth-service" must not make every function look security-relevant. `root` is the repository
// root ("" when unknown); without it the qualified name is returned unchanged.
std::string_view repo_relative_qname(std::string_view qname, std::string_view root);

}  // namespace tessary::graph_engine

#pragma once
// What the flow modules share: the per-node facts a walk reads, the one-by-one walk with its
// criticality, and the ranking of every flow at once. Internal to graph_engine_flow_*.cpp and
// graph_engine_flows.cpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common_json.h"
#include "core/json_writer.h"
#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_flows.h"

namespace tessary::graph_engine {

inline constexpr double kNoCriticality = 0.0;
// The walk depth of every flow this system lists or stores.
inline constexpr unsigned kFlowDepth = 15;
inline constexpr std::uint32_t kNoNode = FlowAdjacency::kNone;

// The criticality of a flow from its counts over P (the path's nodes found by id); `external`
// only matters up to 5.
double criticality_of(std::size_t n, std::size_t files, std::size_t external, std::size_t security,
                      std::size_t tested, std::int64_t flow_depth, bool any_calls);

struct FlowWalk {
    std::vector<std::int64_t> path_ids;
    std::vector<std::size_t> path_nodes;  // positions in the adjacency's node list
    std::int64_t depth = 0;
};

// Per-node facts of the criticality, computed once per call instead of once per flow.
struct NodeFacts {
    std::vector<std::uint32_t> file_no;    // interned file_path
    std::vector<std::uint32_t> external;   // callees without a node, repeats counted
    std::vector<char> security;
    std::vector<char> tested;
    std::vector<std::vector<std::uint32_t>> callees;  // callee positions; kNoNode for a missing node
    // The callees that have a node, in one array (those of position i start at reach_at[i]): a
    // walk then reads memory in order instead of one allocation per node.
    std::vector<std::uint32_t> reach_at, reach;
    std::vector<std::int64_t> id;
    std::size_t file_count = 0;
};

NodeFacts node_facts(const FlowAdjacency& adj, std::string_view root);

// Without a known root, the deepest folder that holds every node's file stands in for it: at
// or below the checkout, so the checkout's own location never counts.
std::string common_file_dir(const std::vector<GraphNodeLite>& nodes);

// What the entry-point rules read of a node's `extra` text: whether it names a "verilog_kind",
// and whether one of its decorators is an entry point's.
enum EntryFact : std::uint8_t { kVerilog = 1, kEntryDecorator = 2 };
std::uint8_t entry_facts(std::string_view extra);

// Whether a candidate node (a function or test) starts a flow; `called` when some call that is
// not made by a File node targets it; `facts` those of its `extra`.
bool is_entry_point(const GraphNodeLite& node, std::uint8_t facts, bool called, bool include_tests);

common::Json flow_json(const GraphNodeLite& entry, const FlowWalk& w, double criticality, common::Json files);

struct Tracer {
    const FlowAdjacency& adj;
    const NodeFacts& facts;
    unsigned max_depth;
    // Stamps instead of fresh sets: one walk per entry point over the same positions.
    std::vector<std::uint32_t> seen;
    std::vector<std::uint32_t> file_seen;
    std::uint32_t stamp = 0;
    FlowWalk walk_;

    // With unique ids and symbols a path position is its own node found by id.
    bool keyed;

    Tracer(const FlowAdjacency& a, const NodeFacts& f, unsigned depth)
        : adj(a), facts(f), max_depth(depth), seen(a.nodes.size(), 0), file_seen(f.file_count, 0),
          keyed(is_keyed(a)) {}

    static bool is_keyed(const FlowAdjacency& a) {
        return a.by_id.size() == a.nodes.size() && a.distinct_symbols == a.nodes.size();
    }

    // `start` is the entry point's position in the adjacency, absent when its symbol has no node
    // there (it then has no callees to follow). The walk is breadth-first: the path in visiting
    // order is its own queue, taken level by level. The answer is valid until the next walk.
    const FlowWalk& walk(const GraphNodeLite& entry, std::optional<std::size_t> start) {
        ++stamp;
        FlowWalk& w = walk_;
        w.path_ids.clear();
        w.path_nodes.clear();
        w.depth = 0;
        w.path_ids.push_back(entry.id);
        if (!start) return w;
        seen[*start] = stamp;
        w.path_nodes.push_back(*start);
        if (!adj.any_calls) return w;
        std::size_t level_end = 1;
        std::int64_t d = 0;
        for (std::size_t head = 0; head < w.path_nodes.size(); ++head) {
            if (head == level_end) {
                ++d;
                level_end = w.path_nodes.size();
            }
            w.depth = d;
            if (d >= static_cast<std::int64_t>(max_depth)) break;
            const std::size_t pos = w.path_nodes[head];
            for (std::uint32_t k = facts.reach_at[pos]; k < facts.reach_at[pos + 1]; ++k) {
                const std::uint32_t callee = facts.reach[k];
                if (seen[callee] == stamp) continue;
                seen[callee] = stamp;
                w.path_ids.push_back(facts.id[callee]);
                w.path_nodes.push_back(callee);
            }
        }
        return w;
    }

    double criticality(const FlowWalk& w) {
        // P: the path's nodes found by id.
        std::size_t n = 0, files = 0, external = 0, security = 0, tested = 0;
        ++stamp;
        auto count = [&](std::size_t pos) {
            ++n;
            if (file_seen[facts.file_no[pos]] != stamp) {
                file_seen[facts.file_no[pos]] = stamp;
                ++files;
            }
            external += facts.external[pos];
            security += facts.security[pos] ? 1 : 0;
            tested += facts.tested[pos] ? 1 : 0;
        };
        if (keyed) {
            for (std::size_t pos : w.path_nodes) count(pos);
        } else {
            for (std::int64_t id : w.path_ids)
                if (auto it = adj.by_id.find(id); it != adj.by_id.end()) count(it->second);
        }
        return criticality_of(n, files, external, security, tested, w.depth, adj.any_calls);
    }

    // The flow's files in order of first appearance on the path.
    std::vector<std::string_view> flow_files(const FlowWalk& w) {
        std::vector<std::string_view> files;
        ++stamp;
        for (std::size_t pos : w.path_nodes) {
            const std::uint32_t f = facts.file_no[pos];
            if (file_seen[f] == stamp) continue;
            file_seen[f] = stamp;
            files.push_back(adj.nodes[pos].file_path);
        }
        return files;
    }

    // The flow as printed.
    common::Json flow_object(const GraphNodeLite& entry, const FlowWalk& w, double criticality) {
        common::Json files = common::Json::array();
        for (std::string_view f : flow_files(w)) files.push_back(f);
        return flow_json(entry, w, criticality, std::move(files));
    }

    // The same object written: a path of tens of thousands of ids never becomes a tree.
    void write_flow(common::JsonWriter& out, const GraphNodeLite& entry, const FlowWalk& w, double criticality) {
        const std::vector<std::string_view> files = flow_files(w);
        out.begin_object();
        out.key("name");
        out.string(sanitize_name(entry.name));
        out.key("entry_point");
        out.string(entry.qname);
        out.key("entry_point_id");
        out.integer(entry.id);
        out.key("path");
        out.begin_array();
        out.integers(w.path_ids);
        out.end_array();
        out.key("depth");
        out.integer(w.depth);
        out.key("node_count");
        out.unsigned_integer(w.path_ids.size());
        out.key("file_count");
        out.unsigned_integer(files.size());
        out.key("files");
        out.begin_array();
        for (std::string_view f : files) out.string(f);
        out.end_array();
        out.key("criticality");
        out.number(criticality);
        out.end_object();
    }
};

// Every flow of `entries` walked one by one, most critical first.
std::expected<std::vector<common::Json>, std::string> trace_with(const std::vector<GraphNodeLite>& entries,
                                                                 const FlowAdjacency& adj, std::string_view root,
                                                                 unsigned max_depth);

struct Ranked {
    std::size_t entry;
    double criticality;
};

// Every entry point that has a flow, with its criticality, in entry order. Requires unique ids
// and symbols (the schema's keys), so that a position stands for exactly one node. Short walks
// and batches run on several threads, each into slots of its own, joined in entry order.
std::vector<Ranked> rank_flows(const std::vector<GraphNodeLite>& entries, const FlowAdjacency& adj,
                               const NodeFacts& facts, unsigned max_depth);

}  // namespace tessary::graph_engine

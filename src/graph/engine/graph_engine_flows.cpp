#include "graph/engine/graph_engine_flows.h"
// The flow answers: the flows operation, the affected flows of a change and the lists that write
// them. They choose which flows to print and in what order; the walking and the ranking are the
// modules beside this one.

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/keyed_hash.h"
#include "graph/engine/graph_engine_flow_walk.h"
#include "graph/engine/graph_engine_ops.h"

namespace tessary::graph_engine {

using common::Json;

// What a flow list needs to write its flows when it is printed: the graph, the per-node facts
// and the order of the flows, or, for a graph with repeated ids or symbols, the flows themselves.
struct FlowListState {
    std::vector<GraphNodeLite> entries;
    FlowAdjacency adj;
    NodeFacts facts;
    unsigned max_depth = 0;
    std::vector<std::size_t> order;  // positions in `entries`, in list order
    std::vector<Json> built;
};

namespace {

// The facts of the adjacency's nodes, against the repository root or, without one, the common
// folder of the nodes' files.
NodeFacts facts_of(const FlowAdjacency& adj, std::string_view root) {
    const std::string fallback_root = root.empty() ? common_file_dir(adj.nodes) : std::string{};
    return node_facts(adj, root.empty() ? std::string_view(fallback_root) : root);
}

// The first `keep` flows of the full ranking into `s`; answers how many flows there are in all.
std::size_t top_flows(FlowListState& s, std::string_view root, std::uint64_t keep) {
    s.facts = facts_of(s.adj, root);
    if (!Tracer::is_keyed(s.adj)) {
        // Repeated ids or symbols (not a graph this system wrote): the plain walk decides.
        auto all = trace_with(s.entries, s.adj, root, s.max_depth);
        for (std::size_t i = 0; i < all->size() && i < keep; ++i) s.built.push_back(std::move((*all)[i]));
        return all->size();
    }
    auto ranked = rank_flows(s.entries, s.adj, s.facts, s.max_depth);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.criticality > b.criticality; });
    for (std::size_t i = 0; i < ranked.size() && i < keep; ++i) s.order.push_back(ranked[i].entry);
    return ranked.size();
}

// The flows that pass a node of a wanted file, in ranking order, into `s`. A flow walks every
// node within `max_depth` calls of its entry point, so it passes a wanted file exactly when its
// entry point lies within `max_depth` calls of a node there: one walk against the calls from
// those nodes finds the entry points to walk, and only those are walked: here together for
// their criticality, and one by one when they are written.
void affected_keyed(FlowListState& s, std::string_view root, const common::ViewSet& wanted) {
    const FlowAdjacency& adj = s.adj;
    s.facts = facts_of(adj, root);
    const NodeFacts& facts = s.facts;
    const unsigned max_depth = s.max_depth;
    const std::size_t n = adj.nodes.size();
    if (!adj.any_calls) return;

    // Files are compared once each, by their number.
    std::vector<signed char> file_wanted(facts.file_count, -1);
    std::vector<std::uint32_t> dist(n, kNoNode);
    std::vector<std::uint32_t> queue;
    for (std::size_t i = 0; i < n; ++i) {
        signed char& w = file_wanted[facts.file_no[i]];
        if (w < 0) w = wanted.contains(adj.nodes[i].file_path) ? 1 : 0;
        if (w == 1) {
            dist[i] = 0;
            queue.push_back(static_cast<std::uint32_t>(i));
        }
    }
    if (queue.empty()) return;

    // Callers of each position, compressed.
    std::vector<std::uint32_t> offsets(n + 1, 0), callers;
    for (std::size_t v = 0; v < n; ++v)
        for (std::uint32_t u : facts.callees[v])
            if (u != kNoNode) ++offsets[u + 1];
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    callers.resize(offsets[n]);
    {
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::size_t v = 0; v < n; ++v)
            for (std::uint32_t u : facts.callees[v])
                if (u != kNoNode) callers[fill[u]++] = static_cast<std::uint32_t>(v);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t v = queue[head];
        if (dist[v] >= max_depth) continue;
        for (std::uint32_t k = offsets[v]; k < offsets[v + 1]; ++k) {
            const std::uint32_t u = callers[k];
            if (dist[u] != kNoNode) continue;
            dist[u] = dist[v] + 1;
            queue.push_back(u);
        }
    }

    // The entry points within reach are ranked by the batched walks of the flows operation.
    std::vector<GraphNodeLite> reached;
    std::vector<std::size_t> entry_of;
    for (std::size_t e = 0; e < s.entries.size(); ++e) {
        const auto at = adj.symbol_position(s.entries[e].symbol);
        if (!at || dist[*at] == kNoNode) continue;
        reached.push_back(s.entries[e]);
        entry_of.push_back(e);
    }
    auto ranked = rank_flows(reached, adj, facts, max_depth);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.criticality > b.criticality; });
    s.order.reserve(ranked.size());
    for (const auto& r : ranked) s.order.push_back(entry_of[r.entry]);
}

}  // namespace

namespace {

// The flows of a keyed list as elements of the array being written, walked again one by one.
void write_walked(const FlowListState& s, common::JsonWriter& out) {
    Tracer tracer(s.adj, s.facts, s.max_depth);
    for (std::size_t e : s.order) {
        // Past a full sink (a capped tool result) the rest would only be dropped.
        if (out.saturated()) return;
        const GraphNodeLite& entry = s.entries[e];
        const std::optional<std::size_t> start = s.adj.symbol_position(entry.symbol);
        const FlowWalk& w = tracer.walk(entry, start);
        tracer.write_flow(out, entry, w, tracer.criticality(w));
    }
}

}  // namespace

FlowList::FlowList(std::shared_ptr<const FlowListState> state) : state_(std::move(state)) {}

std::size_t FlowList::size() const {
    if (!state_) return 0;
    return state_->built.empty() ? state_->order.size() : state_->built.size();
}

void FlowList::write(common::JsonWriter& out) const {
    out.begin_array();
    // Past a full sink (a capped tool result) the rest would only be dropped.
    if (state_ && !state_->built.empty()) {
        for (const Json& flow : state_->built) {
            if (out.saturated()) break;
            out.json(flow);
        }
    } else if (state_) {
        write_walked(*state_, out);
    }
    out.end_array();
}

Json FlowList::to_json() const {
    common::HeldJson out = Json::array();
    if (state_ && !state_->built.empty()) {
        for (const Json& flow : state_->built) out.push_back(flow);
    } else if (state_) {
        const FlowListState& s = *state_;
        Tracer tracer(s.adj, s.facts, s.max_depth);
        for (std::size_t e : s.order) {
            const GraphNodeLite& entry = s.entries[e];
            const std::optional<std::size_t> start = s.adj.symbol_position(entry.symbol);
            const FlowWalk& w = tracer.walk(entry, start);
            out.push_back(tracer.flow_object(entry, w, tracer.criticality(w)));
        }
    }
    return out;
}
namespace {

// The entry points of detect_entry_points found in the loaded adjacency instead of by a join over
// every edge. Requires unique symbols, so that a symbol names one node and its kind.
std::vector<GraphNodeLite> entry_points_of(const FlowAdjacency& adj, bool include_tests) {
    std::vector<GraphNodeLite> out;
    for (std::size_t i = 0; i < adj.nodes.size(); ++i) {
        const GraphNodeLite& node = adj.nodes[i];
        if ((node.kind == "Function" || node.kind == "Test") &&
            is_entry_point(node, adj.entry_facts[i], adj.called_at[i] != 0, include_tests))
            out.push_back(node);
    }
    return out;
}

struct FlowInputs {
    std::vector<GraphNodeLite> entries;
    FlowAdjacency adj;  // empty when there are no entry points and it could not be read
};

// The entry points and the adjacency, read once. A failure carries the text of the first reader
// that fails in the order entry points, adjacency; without entry points a failing adjacency is
// an error only when `adjacency_needed`.
std::expected<FlowInputs, std::string> flow_inputs(common::Db& db, bool include_tests, bool adjacency_needed) {
    FlowInputs in;
    auto adj = load_flow_adjacency(db);
    // Whatever the entry-point queries would refuse, the adjacency's stricter reading refuses too.
    if (adj && Tracer::is_keyed(*adj)) {
        in.entries = entry_points_of(*adj, include_tests);
        in.adj = std::move(*adj);
        return in;
    }
    auto entries = detect_entry_points(db, include_tests);
    if (!entries) return std::unexpected(entries.error());
    in.entries = std::move(*entries);
    if (!adj) {
        if (in.entries.empty() && !adjacency_needed) return in;
        return std::unexpected(adj.error());
    }
    in.adj = std::move(*adj);
    return in;
}

}  // namespace

std::expected<Json, std::string> trace_flows(common::Db& db, unsigned max_depth, bool include_tests) {
    auto in = flow_inputs(db, include_tests, false);
    if (!in) return std::unexpected(in.error());
    if (in->entries.empty()) return Json::array();
    auto* entries = &in->entries;
    auto* adj = &in->adj;
    auto flows = trace_with(*entries, *adj, graph_repo_root(db), max_depth);
    if (!flows) return std::unexpected(flows.error());
    common::HeldJson out = Json::array();
    for (auto& f : *flows) out.push_back(std::move(f));
    return out;
}

std::expected<FlowList, std::string> affected_flow_list(common::Db& db, const std::vector<std::string>& files,
                                                        unsigned max_depth, bool include_tests) {
    if (files.empty()) return FlowList();
    auto in = flow_inputs(db, include_tests, true);
    if (!in) return std::unexpected(in.error());
    if (in->entries.empty()) return FlowList();
    auto s = std::make_shared<FlowListState>();
    s->entries = std::move(in->entries);
    s->adj = std::move(in->adj);
    s->max_depth = max_depth;
    const common::ViewSet wanted(files.begin(), files.end());
    if (!Tracer::is_keyed(s->adj)) {
        // Repeated ids or symbols (not a graph this system wrote): every flow is walked and its
        // path looked up by id, as the path itself names its nodes.
        auto flows = trace_with(s->entries, s->adj, graph_repo_root(db), max_depth);
        if (!flows) return std::unexpected(flows.error());
        for (auto& flow : *flows) {
            bool hit = false;
            for (const auto& id : flow["path"]) {
                if (!id.is_number_integer()) continue;
                const GraphNodeLite* node = s->adj.node_by_id(id.get<std::int64_t>());
                if (node && wanted.contains(node->file_path)) {
                    hit = true;
                    break;
                }
            }
            if (hit) s->built.push_back(std::move(flow));
        }
        return FlowList(std::move(s));
    }
    affected_keyed(*s, graph_repo_root(db), wanted);
    return FlowList(std::move(s));
}

std::expected<Json, std::string> affected_flows(common::Db& db, const std::vector<std::string>& files,
                                                unsigned max_depth, bool include_tests) {
    auto list = affected_flow_list(db, files, max_depth, include_tests);
    if (!list) return std::unexpected(list.error());
    return list->to_json();
}

std::uint64_t FlowBudget::limit(std::size_t nodes) const {
    const std::uint64_t scaled =
        nodes > UINT64_MAX / std::max<std::uint64_t>(per_node, 1) ? UINT64_MAX : per_node * nodes;
    return std::max(floor, scaled);
}

std::expected<StoredFlows, std::string> store_flows(
    common::Db& db, unsigned max_depth, bool include_tests, const FlowBudget& budget,
    const std::function<std::expected<void, std::string>(const StoredFlow&)>& store) {
    auto in = flow_inputs(db, include_tests, false);
    if (!in) return std::unexpected(in.error());
    StoredFlows out;
    if (in->entries.empty()) return out;
    FlowListState s;
    s.entries = std::move(in->entries);
    s.adj = std::move(in->adj);
    s.max_depth = max_depth;
    out.nodes = s.adj.nodes.size();
    out.limit = budget.limit(out.nodes);
    // The ranking counts what each flow reaches without holding it; a flow's path exists only
    // while it is handed over.
    out.total = top_flows(s, graph_repo_root(db), std::numeric_limits<std::uint64_t>::max());
    auto hand_over = [&](const StoredFlow& flow) -> std::expected<bool, std::string> {
        if (flow.path.size() > out.limit - out.memberships) return false;
        if (auto r = store(flow); !r) return std::unexpected(r.error());
        out.memberships += flow.path.size();
        ++out.stored;
        return true;
    };
    if (!s.built.empty()) {
        // Repeated ids or symbols (not a graph this system wrote): the plain walk's flows.
        std::vector<std::int64_t> path;
        for (const Json& f : s.built) {
            path.clear();
            for (const auto& id : f["path"]) path.push_back(id.get<std::int64_t>());
            const StoredFlow flow{f["name"].get<std::string>(), f["entry_point_id"].get<std::int64_t>(),
                                  f["depth"].get<std::int64_t>(), f["files"].size(), f["criticality"].get<double>(),
                                  path};
            auto more = hand_over(flow);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
        }
        return out;
    }
    Tracer tracer(s.adj, s.facts, s.max_depth);
    for (std::size_t e : s.order) {
        const GraphNodeLite& entry = s.entries[e];
        const FlowWalk& w = tracer.walk(entry, s.adj.symbol_position(entry.symbol));
        const double criticality = tracer.criticality(w);
        const StoredFlow flow{sanitize_name(entry.name), entry.id, w.depth, tracer.flow_files(w).size(), criticality,
                              w.path_ids};
        auto more = hand_over(flow);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    return out;
}

std::expected<JsonStream, std::string> op_flows(common::Db& db, const QueryArgs& args) {
    const std::uint64_t keep = args.limit.value_or(50);
    auto in = flow_inputs(db, false, false);
    if (!in) return std::unexpected(in.error());
    FlowList list;
    if (!in->entries.empty()) {
        auto s = std::make_shared<FlowListState>();
        s->entries = std::move(in->entries);
        s->adj = std::move(in->adj);
        s->max_depth = kFlowDepth;
        const std::size_t total = top_flows(*s, graph_repo_root(db), keep);
        if (total > keep) {
            common::warn(fmt::format("[WARN] flows truncated to {} of {} — pass a larger --limit for full output\n",
                                     keep, total));
        }
        list = FlowList(std::move(s));
    }
    return [list = std::move(list)](common::JsonWriter& out) { list.write(out); };
}

std::expected<JsonStream, std::string> op_affected_flows(common::Db& db, const QueryArgs& args) {
    auto list = affected_flow_list(db, args.stored_files, kFlowDepth, false);
    if (!list) return std::unexpected(list.error());
    return [list = std::move(*list)](common::JsonWriter& out) { list.write(out); };
}

}  // namespace tessary::graph_engine

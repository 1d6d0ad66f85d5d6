// Hub nodes (degree) and bridge nodes (betweenness, sampled on large graphs).

#include <algorithm>
#include <unordered_map>

#include "graph/graph_engine.h"
#include "graph/graph_engine_ops.h"

namespace tessary::graph_engine {

namespace {

// With up to 5000 symbols every vertex serves as a source; above that, 500 sampled ones do. Each
// source costs a breadth-first pass over the arcs it can reach, so this bounds the work on large
// graphs.
constexpr std::size_t kExactLimit = 5000;
constexpr std::size_t kSampleSources = 500;

Json community(const GraphNodeLite& n) { return n.community_id ? Json(*n.community_id) : Json(nullptr); }

// The fixed sample of sources: a Fisher-Yates pass driven by a 64-bit LCG from a fixed state.
std::vector<std::uint32_t> bridge_sources(std::size_t n) {
    // The result holds distinct indices, since swapping only permutes 0..n-1. The fixed start
    // state gives the same sample for the same n, so repeated runs over the same graph agree.
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    if (n <= kExactLimit) return order;
    std::uint64_t state = 0x2545f4914f6cdd1dULL;
    for (std::size_t k = n - 1; k >= 1; --k) {
        state = state * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
        // The low bits of an LCG modulo a power of two repeat with short periods, so the upper 31
        // bits are used. The remainder lies in 0..k, which lets an element stay where it is.
        const std::size_t j = static_cast<std::size_t>((state >> 33) % (k + 1));
        std::swap(order[k], order[j]);
    }
    order.resize(kSampleSources);
    return order;
}

// Compressed adjacency: the targets of index i are targets[offsets[i] .. offsets[i + 1]).
struct Csr {
    // Holds n + 1 entries, so the end of the last list needs no special case. Offsets {0, 2, 3}
    // give index 0 two targets and index 1 one.
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> targets;
};

}  // namespace

// Ranks nodes by the number of edges touching them. Parallel edges count one by one, and an edge
// from a symbol to itself adds 2 to its total. The map keys are views, so the edge text must
// outlive the call.
std::expected<Json, std::string> find_hub_nodes_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                     std::uint64_t limit) {
    struct Degree {
        std::int64_t in = 0, out = 0;
    };
    std::unordered_map<std::string_view, Degree> degree;
    for (const auto& e : edges) {
        ++degree[e.caller_symbol].out;
        ++degree[e.callee_symbol].in;
    }
    auto nodes = load_nodes(db, true);
    if (!nodes) return std::unexpected(nodes.error());

    struct Hub {
        // Points into the loaded node vector, which must stay alive and unchanged until the JSON
        // is built.
        const GraphNodeLite* node;
        Degree d;
    };
    std::vector<Hub> hubs;
    for (const auto& n : *nodes) {
        // Going from nodes to degrees drops edge ends that have no loaded node, as well as nodes
        // without edges.
        auto it = degree.find(n.symbol);
        if (it == degree.end() || (it->second.in == 0 && it->second.out == 0)) continue;
        hubs.push_back({&n, it->second});
    }
    // Stability leaves nodes of equal total degree in the order load_nodes gave them.
    std::stable_sort(hubs.begin(), hubs.end(),
                     [](const Hub& a, const Hub& b) { return a.d.in + a.d.out > b.d.in + b.d.out; });
    // Cutting after the sort keeps the highest degrees. A limit of 0 yields an empty array.
    if (hubs.size() > limit) hubs.resize(static_cast<std::size_t>(limit));

    Json out = Json::array();
    for (const auto& h : hubs) {
        Json o = Json::object();
        o["name"] = sanitize_name(h.node->name);
        o["qualified_name"] = h.node->qname;
        o["kind"] = h.node->kind;
        o["file"] = h.node->file_path;
        o["in_degree"] = h.d.in;
        o["out_degree"] = h.d.out;
        o["total_degree"] = h.d.in + h.d.out;
        o["community_id"] = community(*h.node);
        out.push_back(std::move(o));
    }
    return out;
}

// Runs Brandes' algorithm on the directed graph: a forward pass per source counts shortest paths,
// then a backward pass credits the vertices lying between the ends.
std::expected<Json, std::string> find_bridge_nodes_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                        std::uint64_t limit) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    pairs.reserve(edges.size());
    for (const auto& e : edges) pairs.emplace_back(e.caller_symbol, e.callee_symbol);
    // Two symbols may be joined by several edges, and each copy would count as another shortest
    // path, so duplicates are removed. Sorting also makes the vertex numbering, and with it the
    // sample of sources, independent of the edge order.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    std::unordered_map<std::string_view, std::uint32_t> index;
    std::vector<std::string_view> symbols;
    auto index_of = [&](std::string_view s) {
        // A new symbol gets the current length of symbols as its number before being appended, so
        // symbols[index[s]] == s holds.
        auto [it, fresh] = index.try_emplace(s, static_cast<std::uint32_t>(symbols.size()));
        if (fresh) symbols.push_back(s);
        return it->second;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> arcs;
    arcs.reserve(pairs.size());
    for (const auto& [caller, callee] : pairs) {
        // Separate statements fix the numbering order, caller before callee; as arguments of one
        // call their evaluation order would be unspecified.
        const auto from = index_of(caller);
        const auto to = index_of(callee);
        arcs.emplace_back(from, to);
    }
    const std::size_t n = symbols.size();
    // Returning here also keeps n - 1 below from wrapping around.
    if (n == 0) return Json::array();

    // Forward lists keep the order of the sorted pairs; the backward lists serve the dependency
    // pass, where each predecessor of w is an in-neighbour one layer closer to the source.
    Csr fwd, bwd;
    fwd.offsets.assign(n + 1, 0);
    bwd.offsets.assign(n + 1, 0);
    for (const auto& [a, b] : arcs) {
        // Counts go one slot to the right so that the running sum turns them into start positions.
        // Arcs 0→1, 0→2 and 1→2 give forward counts {0, 2, 1, 0} and then offsets {0, 2, 3, 3}.
        ++fwd.offsets[a + 1];
        ++bwd.offsets[b + 1];
    }
    for (std::size_t i = 0; i < n; ++i) {
        fwd.offsets[i + 1] += fwd.offsets[i];
        bwd.offsets[i + 1] += bwd.offsets[i];
    }
    fwd.targets.resize(arcs.size());
    bwd.targets.resize(arcs.size());
    {
        // Write cursors are copies because filling advances them, while the offsets must keep the
        // list starts.
        std::vector<std::uint32_t> fpos(fwd.offsets.begin(), fwd.offsets.end() - 1);
        std::vector<std::uint32_t> bpos(bwd.offsets.begin(), bwd.offsets.end() - 1);
        for (const auto& [a, b] : arcs) {
            fwd.targets[fpos[a]++] = b;
            bwd.targets[bpos[b]++] = a;
        }
    }

    std::vector<double> betweenness(n, 0.0);
    // A distance of -1 means not reached. These work arrays are shared by all sources and must be
    // back at their initial values before the next one starts.
    std::vector<std::int64_t> dist(n, -1);
    std::vector<double> sigma(n, 0.0);
    std::vector<double> delta(n, 0.0);
    std::vector<std::uint32_t> stack;
    stack.reserve(n);
    for (const std::uint32_t s : bridge_sources(n)) {
        stack.clear();
        dist[s] = 0;
        sigma[s] = 1.0;
        // The visiting stack doubles as the queue: vertices are appended in visiting order.
        stack.push_back(s);
        // The size is read again each round because the loop body appends. A vertex enters once,
        // when its distance is set.
        for (std::size_t head = 0; head < stack.size(); ++head) {
            const std::uint32_t v = stack[head];
            for (std::uint32_t k = fwd.offsets[v]; k < fwd.offsets[v + 1]; ++k) {
                const std::uint32_t w = fwd.targets[k];
                if (dist[w] < 0) {
                    dist[w] = dist[v] + 1;
                    stack.push_back(w);
                }
                // Only arcs into the next layer lie on shortest paths. Layers are visited in
                // order, so sigma[v] is final by the time v is expanded.
                if (dist[w] == dist[v] + 1) sigma[w] += sigma[v];
            }
        }
        // Walking backwards finishes delta[w] before it is shared among the predecessors of w.
        for (std::size_t k = stack.size(); k-- > 0;) {
            const std::uint32_t w = stack[k];
            for (std::uint32_t e = bwd.offsets[w]; e < bwd.offsets[w + 1]; ++e) {
                const std::uint32_t v = bwd.targets[e];
                // The dist[v] >= 0 test matters at the source: an unreached predecessor has -1 + 1
                // == 0, the source's own distance, and its delta would never be reset. For s→a→t
                // and s→b→t, sigma[t] is 2, so a and b each receive 1/2 * (1 + 0) = 0.5.
                if (dist[v] >= 0 && dist[v] + 1 == dist[w]) delta[v] += sigma[v] / sigma[w] * (1.0 + delta[w]);
            }
            // A path's start is not between its ends, so the source earns nothing from its own
            // pass.
            if (w != s) betweenness[w] += delta[w];
        }
        // Only reached vertices were changed, so resetting those is enough and costs no full
        // sweep.
        for (const std::uint32_t v : stack) {
            dist[v] = -1;
            sigma[v] = 0.0;
            delta[v] = 0.0;
        }
    }

    // Counts the ordered pairs of other vertices that one vertex can lie between. For a→b→c that
    // is 2 * 1 = 2, and b scores 1 / 2 = 0.5. With one or two vertices it is 0, and the scale
    // falls back to 1.
    const double pairs_count = static_cast<double>((n - 1) * (n >= 2 ? n - 2 : 0));
    const double scale = std::max(pairs_count, 1.0);

    auto nodes = load_nodes(db, false);
    if (!nodes) return std::unexpected(nodes.error());
    std::unordered_map<std::string_view, const GraphNodeLite*> by_symbol;
    by_symbol.reserve(nodes->size());
    // If several nodes share a symbol, the last one loaded represents it.
    for (const auto& node : *nodes) by_symbol[node.symbol] = &node;

    struct Bridge {
        const GraphNodeLite* node;
        double value;
    };
    std::vector<Bridge> bridges;
    for (std::size_t i = 0; i < n; ++i) {
        const double norm = betweenness[i] / scale;
        if (!(norm > 0.0)) continue;
        auto it = by_symbol.find(symbols[i]);
        if (it == by_symbol.end() || it->second->kind == "File") continue;
        // Rounding happens before the sort, so values equal to six decimals count as ties and stay
        // in vertex number order.
        bridges.push_back({it->second, py_round(norm, 6)});
    }
    std::stable_sort(bridges.begin(), bridges.end(), [](const Bridge& a, const Bridge& b) { return a.value > b.value; });
    if (bridges.size() > limit) bridges.resize(static_cast<std::size_t>(limit));

    Json out = Json::array();
    for (const auto& b : bridges) {
        Json o = Json::object();
        o["name"] = sanitize_name(b.node->name);
        o["qualified_name"] = b.node->qname;
        o["kind"] = b.node->kind;
        o["file"] = b.node->file_path;
        o["betweenness"] = b.value;
        o["community_id"] = community(*b.node);
        out.push_back(std::move(o));
    }
    return out;
}

std::expected<Json, std::string> find_hub_nodes(common::Db& db, std::uint64_t limit) {
    // Loads the edges and hands them on; a caller that already holds them can use the _with
    // variant and skip the query.
    auto edges = load_edges(db);
    if (!edges) return std::unexpected(edges.error());
    return find_hub_nodes_with(db, *edges, limit);
}

std::expected<Json, std::string> find_bridge_nodes(common::Db& db, std::uint64_t limit) {
    auto edges = load_edges(db);
    if (!edges) return std::unexpected(edges.error());
    return find_bridge_nodes_with(db, *edges, limit);
}

std::expected<Json, std::string> op_hub(common::Db& db, const QueryArgs& args) {
    // The default of 10 applies only when no limit was given; an explicit 0 is passed through.
    return find_hub_nodes(db, args.limit.value_or(10));
}

std::expected<Json, std::string> op_bridge(common::Db& db, const QueryArgs& args) {
    return find_bridge_nodes(db, args.limit.value_or(10));
}

}  // namespace tessary::graph_engine

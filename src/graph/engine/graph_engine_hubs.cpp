// Hub nodes (degree) and bridge nodes (betweenness, sampled on large graphs).

#include <algorithm>
#include <unordered_map>

#include "core/parallel.h"
#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

namespace {

constexpr std::size_t kExactLimit = 5000;
constexpr std::size_t kSampleSources = 500;

Json community(const GraphNodeLite& n) { return n.community_id ? Json(*n.community_id) : Json(nullptr); }
// Methods of one name are told apart by their class.
Json parent(const GraphNodeLite& n) { return n.parent_name ? Json(sanitize_name(*n.parent_name)) : Json(nullptr); }

// The fixed sample of sources: a Fisher-Yates pass driven by a 64-bit LCG from a fixed state.
std::vector<std::uint32_t> bridge_sources(std::size_t n) {
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    if (n <= kExactLimit) return order;
    std::uint64_t state = 0x2545f4914f6cdd1dULL;
    for (std::size_t k = n - 1; k >= 1; --k) {
        state = state * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
        const std::size_t j = static_cast<std::size_t>((state >> 33) % (k + 1));
        std::swap(order[k], order[j]);
    }
    order.resize(kSampleSources);
    return order;
}

// Compressed adjacency: the targets of index i are targets[offsets[i] .. offsets[i + 1]).
struct Csr {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> targets;
};


// The per-source state of a vertex sits together: each edge visit touches one record.
struct VertexState {
    double sigma = 0.0;
    double delta = 0.0;
    std::int32_t dist = -1;
};

// The dependencies of every vertex on one source; `stack` ends holding the vertices reached, in
// visiting order.
void dependencies(const Csr& fwd, const Csr& bwd, std::uint32_t s, std::vector<VertexState>& state,
                  std::vector<std::uint32_t>& stack) {
    stack.clear();
    state[s].dist = 0;
    state[s].sigma = 1.0;
    // The visiting stack doubles as the queue: vertices are appended in visiting order.
    stack.push_back(s);
    for (std::size_t head = 0; head < stack.size(); ++head) {
        const std::uint32_t v = stack[head];
        const VertexState sv = state[v];
        for (std::uint32_t k = fwd.offsets[v]; k < fwd.offsets[v + 1]; ++k) {
            VertexState& sw = state[fwd.targets[k]];
            if (sw.dist < 0) {
                sw.dist = sv.dist + 1;
                stack.push_back(fwd.targets[k]);
            }
            if (sw.dist == sv.dist + 1) sw.sigma += sv.sigma;
        }
    }
    for (std::size_t k = stack.size(); k-- > 0;) {
        const std::uint32_t w = stack[k];
        const VertexState sw = state[w];
        for (std::uint32_t e = bwd.offsets[w]; e < bwd.offsets[w + 1]; ++e) {
            VertexState& sv = state[bwd.targets[e]];
            if (sv.dist >= 0 && sv.dist + 1 == sw.dist) sv.delta += sv.sigma / sw.sigma * (1.0 + sw.delta);
        }
    }
}

// Betweenness summed over the sources. A round of sources runs on the pool's threads, each
// pass in a walk state of the thread's own, leaving the source's dependencies in a dense slot
// (0 where the pass does not count); the slots are then added to each vertex in source order, so
// every sum is the one a single thread would make. Adding 0.0 leaves a sum's bits unchanged (no
// sum is ever -0.0), so unreached vertices need no test.
std::vector<double> brandes(const Csr& fwd, const Csr& bwd, const std::vector<std::uint32_t>& sources) {
    const std::size_t n = fwd.offsets.size() - 1;
    std::vector<double> betweenness(n, 0.0);
    const unsigned workers = std::max(1u, common::worker_count());
    // Rounds of several sources per thread keep the hand-offs few; the slots cost 8 bytes per
    // vertex per source of a round.
    constexpr std::size_t kSlotBytes = std::size_t{32} << 20;
    const std::size_t by_memory = std::max<std::size_t>(workers, kSlotBytes / (std::max<std::size_t>(n, 1) * 8));
    const std::size_t round = std::min({sources.size(), std::size_t{workers} * 8, by_memory});
    std::vector<std::vector<VertexState>> states(workers);
    std::vector<std::vector<std::uint32_t>> stacks(workers);
    std::vector<std::vector<double>> slots(round, std::vector<double>(n, 0.0));
    std::vector<std::vector<std::uint32_t>> reached(round);
    constexpr std::size_t kSpan = 4096;
    const std::size_t spans = (n + kSpan - 1) / kSpan;
    for (std::size_t first = 0; first < sources.size(); first += round) {
        const std::size_t count = std::min(round, sources.size() - first);
        common::parallel_for(count, workers, [&](std::size_t i, unsigned worker) {
            auto& state = states[worker];
            if (state.empty()) state.assign(n, VertexState{});
            auto& stack = stacks[worker];
            const std::uint32_t s = sources[first + i];
            dependencies(fwd, bwd, s, state, stack);
            auto& slot = slots[i];
            for (const std::uint32_t v : reached[i]) slot[v] = 0.0;
            for (const std::uint32_t v : stack) {
                if (v != s) slot[v] = state[v].delta;
                state[v] = VertexState{};
            }
            reached[i].assign(stack.begin(), stack.end());
        });
        common::parallel_for(spans, workers, [&](std::size_t span, unsigned) {
            const std::size_t end = std::min(n, (span + 1) * kSpan);
            for (std::size_t i = 0; i < count; ++i) {
                const double* slot = slots[i].data();
                for (std::size_t v = span * kSpan; v < end; ++v) betweenness[v] += slot[v];
            }
        });
    }
    return betweenness;
}

// Ranks by degree; only the listed nodes are read in full.
std::expected<Json, std::string> hubs_of(common::Db& db, const EdgeTable& table, std::uint64_t limit) {
    const std::size_t n = table.symbols.size();
    std::vector<std::int64_t> in(n, 0), out(n, 0);
    for (const auto& e : table.edges) {
        ++out[e.caller];
        ++in[e.callee];
    }
    struct Hub {
        std::int64_t id;
        std::int64_t in, out;
    };
    std::vector<Hub> hubs;
    auto scanned = scan_nodes(db, true, [&](const NodeView& v) {
        auto sym = table.find_symbol(v.symbol);
        if (!sym || (in[*sym] == 0 && out[*sym] == 0)) return;
        hubs.push_back({v.id, in[*sym], out[*sym]});
    });
    if (!scanned) return std::unexpected(scanned.error());
    std::stable_sort(hubs.begin(), hubs.end(),
                     [](const Hub& a, const Hub& b) { return a.in + a.out > b.in + b.out; });
    if (hubs.size() > limit) hubs.resize(static_cast<std::size_t>(limit));

    std::vector<std::int64_t> ids;
    for (const auto& h : hubs) ids.push_back(h.id);
    auto nodes = nodes_by_id(db, ids);
    if (!nodes) return std::unexpected(nodes.error());
    common::HeldJson list = Json::array();
    for (const auto& h : hubs) {
        const GraphNodeLite& node = nodes->at(h.id);
        common::HeldJson o = Json::object();
        o["name"] = sanitize_name(node.name);
        o["qualified_name"] = node.qname;
        o["kind"] = node.kind;
        o["file"] = node.file_path;
        o["in_degree"] = h.in;
        o["out_degree"] = h.out;
        o["total_degree"] = h.in + h.out;
        o["community_id"] = community(node);
        o["parent_name"] = parent(node);
        list.push_back(std::move(o));
    }
    return list;
}

std::expected<Json, std::string> bridges_of(common::Db& db, const EdgeTable& table, std::uint64_t limit) {
    // Distinct (caller, callee) pairs in byte order of the symbol texts: rank the symbols once,
    // then sort the pairs by rank.
    std::vector<std::uint32_t> by_text(table.symbols.size());
    for (std::size_t i = 0; i < by_text.size(); ++i) by_text[i] = static_cast<std::uint32_t>(i);
    std::sort(by_text.begin(), by_text.end(),
              [&](std::uint32_t a, std::uint32_t b) { return table.symbols[a] < table.symbols[b]; });
    std::vector<std::uint32_t> rank(by_text.size());
    for (std::size_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = static_cast<std::uint32_t>(r);
    std::vector<std::uint64_t> pairs;
    pairs.reserve(table.edges.size());
    for (const auto& e : table.edges)
        pairs.push_back(static_cast<std::uint64_t>(rank[e.caller]) << 32 | rank[e.callee]);
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    // Dense indices in order of first appearance in the sorted pairs.
    std::vector<std::int64_t> index_of_rank(by_text.size(), -1);
    std::vector<std::uint32_t> symbol_of_index;
    auto index_of = [&](std::uint32_t r) {
        if (index_of_rank[r] < 0) {
            index_of_rank[r] = static_cast<std::int64_t>(symbol_of_index.size());
            symbol_of_index.push_back(by_text[r]);
        }
        return static_cast<std::uint32_t>(index_of_rank[r]);
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> arcs;
    arcs.reserve(pairs.size());
    for (const std::uint64_t p : pairs) {
        const auto from = index_of(static_cast<std::uint32_t>(p >> 32));
        const auto to = index_of(static_cast<std::uint32_t>(p & 0xffffffffu));
        arcs.emplace_back(from, to);
    }
    const std::size_t n = symbol_of_index.size();
    if (n == 0) return Json::array();

    // Forward lists keep the order of the sorted pairs; the backward lists serve the dependency
    // pass, where each predecessor of w is an in-neighbour one layer closer to the source.
    Csr fwd, bwd;
    fwd.offsets.assign(n + 1, 0);
    bwd.offsets.assign(n + 1, 0);
    for (const auto& [a, b] : arcs) {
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
        std::vector<std::uint32_t> fpos(fwd.offsets.begin(), fwd.offsets.end() - 1);
        std::vector<std::uint32_t> bpos(bwd.offsets.begin(), bwd.offsets.end() - 1);
        for (const auto& [a, b] : arcs) {
            fwd.targets[fpos[a]++] = b;
            bwd.targets[bpos[b]++] = a;
        }
    }

    const std::vector<double> betweenness = brandes(fwd, bwd, bridge_sources(n));
    const double pairs_count = static_cast<double>((n - 1) * (n >= 2 ? n - 2 : 0));
    const double scale = std::max(pairs_count, 1.0);

    // The node of a symbol is the last row carrying it.
    std::vector<std::int64_t> node_id(table.symbols.size(), -1);
    std::vector<char> node_is_file(table.symbols.size(), 0);
    auto scanned = scan_nodes(db, false, [&](const NodeView& v) {
        if (auto sym = table.find_symbol(v.symbol)) {
            node_id[*sym] = v.id;
            node_is_file[*sym] = v.kind == "File";
        }
    });
    if (!scanned) return std::unexpected(scanned.error());

    struct Bridge {
        std::int64_t id;
        double value;
    };
    std::vector<Bridge> bridges;
    for (std::size_t i = 0; i < n; ++i) {
        const double norm = betweenness[i] / scale;
        if (!(norm > 0.0)) continue;
        const std::uint32_t sym = symbol_of_index[i];
        if (node_id[sym] < 0 || node_is_file[sym]) continue;
        bridges.push_back({node_id[sym], py_round(norm, 6)});
    }
    std::stable_sort(bridges.begin(), bridges.end(), [](const Bridge& a, const Bridge& b) { return a.value > b.value; });
    if (bridges.size() > limit) bridges.resize(static_cast<std::size_t>(limit));

    std::vector<std::int64_t> ids;
    for (const auto& b : bridges) ids.push_back(b.id);
    auto nodes = nodes_by_id(db, ids);
    if (!nodes) return std::unexpected(nodes.error());
    common::HeldJson list = Json::array();
    for (const auto& b : bridges) {
        const GraphNodeLite& node = nodes->at(b.id);
        common::HeldJson o = Json::object();
        o["name"] = sanitize_name(node.name);
        o["qualified_name"] = node.qname;
        o["kind"] = node.kind;
        o["file"] = node.file_path;
        o["betweenness"] = b.value;
        o["community_id"] = community(node);
        o["parent_name"] = parent(node);
        list.push_back(std::move(o));
    }
    return list;
}

}  // namespace

std::expected<Json, std::string> find_hub_nodes_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                     std::uint64_t limit) {
    return hubs_of(db, edge_table(edges), limit);
}

std::expected<Json, std::string> find_bridge_nodes_with(common::Db& db, std::span<const GraphEdgeLite> edges,
                                                        std::uint64_t limit) {
    return bridges_of(db, edge_table(edges), limit);
}

// The entries read the edges straight into the interned table rather than through records.
std::expected<Json, std::string> find_hub_nodes(common::Db& db, std::uint64_t limit) {
    auto table = load_edge_table(db);
    if (!table) return std::unexpected(table.error());
    return hubs_of(db, *table, limit);
}

std::expected<Json, std::string> find_bridge_nodes(common::Db& db, std::uint64_t limit) {
    auto table = load_edge_table(db);
    if (!table) return std::unexpected(table.error());
    return bridges_of(db, *table, limit);
}

std::expected<Json, std::string> op_hub(common::Db& db, const QueryArgs& args) {
    return find_hub_nodes(db, args.limit.value_or(10));
}

std::expected<Json, std::string> op_bridge(common::Db& db, const QueryArgs& args) {
    return find_bridge_nodes(db, args.limit.value_or(10));
}

}  // namespace tessary::graph_engine

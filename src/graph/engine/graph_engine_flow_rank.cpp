#include "graph/engine/graph_engine_flow_walk.h"
// Ranking: the criticality of every flow of the graph at once. The flows operation prints only
// the most critical flows but needs every flow's criticality to choose them; walking each one
// costs entry points times graph, so this module bounds it, apart from the one-by-one walk it
// stands in for.

#include <algorithm>
#include <array>
#include <span>

#include "core/parallel.h"

namespace tessary::graph_engine {

namespace {

// ---- Criticality of every flow at once ----------------------------------------------------------
// The flows operation prints only the most critical flows, but ranking them needs every flow's
// reach. The walks of 256 entry points run together as bit masks over the same positions; only
// the counts the criticality needs are kept, in bit-sliced counters (one bit per entry point per
// plane), and the few flows printed are walked again one by one for their paths.

constexpr std::size_t kWords = 8;
constexpr std::size_t kLanes = kWords * 64;
using Mask = std::array<std::uint64_t, kWords>;

bool any_bit(const Mask& m) {
    std::uint64_t x = 0;
    for (auto w : m) x |= w;
    return x != 0;
}

class SlicedCounter {
public:
    void clear() { planes_.clear(); }
    void add(const Mask& m) {
        for (std::size_t w = 0; w < kWords; ++w) {
            std::uint64_t carry = m[w];
            for (std::size_t k = 0; carry != 0; ++k) {
                if (k == planes_.size()) planes_.push_back(Mask{});
                const std::uint64_t t = planes_[k][w] & carry;
                planes_[k][w] ^= carry;
                carry = t;
            }
        }
    }
    std::size_t count(std::size_t lane) const {
        std::size_t c = 0;
        for (std::size_t k = 0; k < planes_.size(); ++k)
            c |= static_cast<std::size_t>((planes_[k][lane / 64] >> (lane % 64)) & 1U) << k;
        return c;
    }

private:
    std::vector<Mask> planes_;
};


// The walk state of one batch; a thread keeps its own across the batches it takes.
struct RankScratch {
    std::vector<Mask> visited, frontier, next, file_mask;
    std::vector<std::uint32_t> touched, active, upcoming, files_touched;
    SlicedCounter reach, files, external, security, tested;

    RankScratch(std::size_t nodes, std::size_t file_count)
        : visited(nodes, Mask{}), frontier(nodes, Mask{}), next(nodes, Mask{}), file_mask(file_count, Mask{}) {}
};

// The flows that start at `starts` (positions, at most kLanes of them; `entry[l]` names lane l's
// entry point), with their criticality, in lane order.
void rank_batch(std::span<const std::uint32_t> starts, std::span<const std::size_t> entry, const FlowAdjacency& adj,
                const NodeFacts& facts, unsigned max_depth, RankScratch& s, std::vector<Ranked>& out) {
    const bool any_calls = adj.any_calls;
    auto& [visited, frontier, next, file_mask, touched, active, upcoming, files_touched, reach, files, external,
           security, tested] = s;
    {
        const std::size_t lanes = starts.size();
        std::vector<std::int64_t> depth(lanes, 0);
        touched.clear();
        active.clear();
        for (std::size_t l = 0; l < lanes; ++l) {
            const std::uint32_t pos = starts[l];
            if (!any_bit(visited[pos])) touched.push_back(pos);
            if (!any_bit(frontier[pos])) active.push_back(pos);
            visited[pos][l / 64] |= std::uint64_t{1} << (l % 64);
            frontier[pos][l / 64] |= std::uint64_t{1} << (l % 64);
        }
        for (std::int64_t d = 0; !active.empty(); ++d) {
            upcoming.clear();
            if (d < static_cast<std::int64_t>(max_depth) && any_calls) {
                for (std::uint32_t v : active) {
                    const Mask f = frontier[v];
                    for (std::uint32_t u : facts.callees[v]) {
                        if (u == kNoNode) continue;
                        Mask fresh;
                        for (std::size_t w = 0; w < kWords; ++w) fresh[w] = f[w] & ~visited[u][w];
                        if (!any_bit(fresh)) continue;
                        if (!any_bit(visited[u])) touched.push_back(u);
                        if (!any_bit(next[u])) upcoming.push_back(u);
                        for (std::size_t w = 0; w < kWords; ++w) {
                            next[u][w] |= fresh[w];
                            visited[u][w] |= fresh[w];
                        }
                    }
                }
            }
            for (std::uint32_t v : active) frontier[v] = Mask{};
            Mask level{};
            for (std::uint32_t u : upcoming) {
                for (std::size_t w = 0; w < kWords; ++w) level[w] |= next[u][w];
                frontier[u] = next[u];
                next[u] = Mask{};
            }
            for (std::size_t l = 0; l < lanes; ++l)
                if ((level[l / 64] >> (l % 64)) & 1U) depth[l] = d + 1;
            active.swap(upcoming);
        }

        reach.clear();
        files.clear();
        external.clear();
        security.clear();
        tested.clear();
        files_touched.clear();
        for (std::uint32_t v : touched) {
            const Mask& m = visited[v];
            reach.add(m);
            if (facts.security[v]) security.add(m);
            if (facts.tested[v]) tested.add(m);
            for (std::uint32_t k = 0; k < std::min<std::uint32_t>(facts.external[v], 5); ++k) external.add(m);
            const std::uint32_t f = facts.file_no[v];
            if (!any_bit(file_mask[f])) files_touched.push_back(f);
            for (std::size_t w = 0; w < kWords; ++w) file_mask[f][w] |= m[w];
        }
        for (std::uint32_t f : files_touched) {
            files.add(file_mask[f]);
            file_mask[f] = Mask{};
        }
        for (std::uint32_t v : touched) visited[v] = Mask{};

        for (std::size_t l = 0; l < lanes; ++l) {
            const std::size_t count = reach.count(l);
            if (count <= 1) continue;
            out.push_back({entry[l], criticality_of(count, files.count(l), external.count(l), security.count(l),
                                                    tested.count(l), depth[l], any_calls)});
        }
    }
}

// ---- Criticality without the walk ---------------------------------------------------------------
// Most flows of a large graph reach most of it, so walking every one costs entry points times
// graph. But the criticality saturates: five files, five external calls and a depth of ten give
// their full share, and a flow without security-relevant or tested nodes owes nothing to its size.
// Three passes over the whole graph tell, for every node, whether such nodes lie within the walk's
// depth and whether some node lies ten or more calls beyond it; a short walk from each entry point
// then counts files and external calls until they saturate. Only the flows this does not settle
// (and those small enough to count whole within the short walk's budget) are walked in full.

// Nodes a short walk may count before its flow is left to the full walk.
constexpr std::size_t kShortWalkBudget = 2048;

// Callers of each position (the reverse of facts.reach), compressed.
struct ReverseCalls {
    std::vector<std::uint32_t> at, from;
};

ReverseCalls reverse_calls(const NodeFacts& facts) {
    const std::size_t n = facts.reach_at.size() - 1;
    ReverseCalls r;
    r.at.assign(n + 1, 0);
    for (const std::uint32_t u : facts.reach) ++r.at[u + 1];
    for (std::size_t i = 0; i < n; ++i) r.at[i + 1] += r.at[i];
    r.from.resize(r.at[n]);
    std::vector<std::uint32_t> fill(r.at.begin(), r.at.end() - 1);
    for (std::size_t v = 0; v < n; ++v)
        for (std::uint32_t k = facts.reach_at[v]; k < facts.reach_at[v + 1]; ++k)
            r.from[fill[facts.reach[k]]++] = static_cast<std::uint32_t>(v);
    return r;
}

constexpr std::uint32_t kFar = UINT32_MAX;

// Depth witnesses tried per ranking, each two passes over the graph.
constexpr std::size_t kDepthWitnesses = 16;

// Breadth-first distances from every position of `dist` already at 0, along `at`/`to`, up to
// `limit` (farther positions keep kFar). Answers the last position reached (one of the
// farthest).
std::uint32_t spread_distances(std::vector<std::uint32_t>& dist, const std::vector<std::uint32_t>& at,
                               const std::vector<std::uint32_t>& to, std::uint32_t limit) {
    std::vector<std::uint32_t> queue;
    for (std::size_t v = 0; v < dist.size(); ++v)
        if (dist[v] == 0) queue.push_back(static_cast<std::uint32_t>(v));
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t v = queue[head];
        if (dist[v] >= limit) continue;
        for (std::uint32_t k = at[v]; k < at[v + 1]; ++k) {
            const std::uint32_t u = to[k];
            if (dist[u] != kFar) continue;
            dist[u] = dist[v] + 1;
            queue.push_back(u);
        }
    }
    return queue.empty() ? 0 : queue.back();
}

struct Saturation {
    std::vector<char> near_counted;   // a security-relevant or tested node within the walk's depth
    std::vector<char> near_external;  // a node with external calls within the walk's depth
    std::vector<char> deep;           // the walk from here reaches its depth cap (see below)
    std::int64_t depth_cap = 0;       // min(10, max_depth): the depth whose share is full
};

// `starts` are the positions of every entry point ranked together.
Saturation saturation(const NodeFacts& facts, std::span<const std::uint32_t> starts, unsigned max_depth) {
    const std::size_t n = facts.reach_at.size() - 1;
    const ReverseCalls rev = reverse_calls(facts);
    Saturation s;
    auto near = [&](auto marked) {
        std::vector<std::uint32_t> dist(n, kFar);
        for (std::size_t v = 0; v < n; ++v)
            if (marked(v)) dist[v] = 0;
        spread_distances(dist, rev.at, rev.from, max_depth);
        std::vector<char> out(n);
        for (std::size_t v = 0; v < n; ++v) out[v] = dist[v] != kFar;
        return out;
    };
    s.near_counted = near([&](std::size_t v) { return facts.security[v] || facts.tested[v]; });
    s.near_external = near([&](std::size_t v) { return facts.external[v] != 0; });
    // A walk passes a node at every distance up to that of the farthest node it reaches (at any
    // distance), so a node whose distance from a start is at least depth_cap gives that walk a
    // depth of at least depth_cap. Distances to one node from everywhere are one backward pass;
    // the node farthest from a start not yet settled is a good witness for most other starts.
    s.depth_cap = std::min<std::int64_t>(10, max_depth);
    const auto cap = static_cast<std::uint32_t>(s.depth_cap);
    s.deep.assign(n, 0);
    std::vector<std::uint32_t> dist(n);
    std::size_t witnesses = 0;
    for (const std::uint32_t p : starts) {
        if (witnesses == kDepthWitnesses) break;
        if (s.deep[p] || s.near_counted[p]) continue;
        std::fill(dist.begin(), dist.end(), kFar);
        dist[p] = 0;
        const std::uint32_t far = spread_distances(dist, facts.reach_at, facts.reach, kFar);
        std::fill(dist.begin(), dist.end(), kFar);
        dist[far] = 0;
        spread_distances(dist, rev.at, rev.from, kFar);
        for (std::size_t v = 0; v < n; ++v)
            if (dist[v] != kFar && dist[v] >= cap) s.deep[v] = 1;
        ++witnesses;
    }
    return s;
}

// A thread's state for short walks.
struct ShortWalk {
    std::vector<std::uint32_t> seen, file_seen, queue;
    std::uint32_t stamp = 0;
    ShortWalk(std::size_t nodes, std::size_t file_count) : seen(nodes, 0), file_seen(file_count, 0) {}
};

enum class Settled { kNoFlow, kRanked, kOpen };

// The criticality of the flow from `start` when the short walk settles it.
Settled settle(std::uint32_t start, const NodeFacts& facts, const Saturation& sat, unsigned max_depth, bool any_calls,
               ShortWalk& w, double& criticality) {
    if (++w.stamp == 0) {
        std::fill(w.seen.begin(), w.seen.end(), 0);
        std::fill(w.file_seen.begin(), w.file_seen.end(), 0);
        w.stamp = 1;
    }
    const std::uint32_t stamp = w.stamp;
    // Saturation can settle the flow: it then owes nothing to security-relevant or tested nodes
    // and reaches its full depth share.
    const bool saturable = !sat.near_counted[start] && sat.deep[start];
    const bool no_external = !sat.near_external[start];
    std::size_t count = 0, files = 0, external = 0, security = 0, tested = 0;
    std::int64_t depth = 0;
    auto visit = [&](std::uint32_t v) {
        w.seen[v] = stamp;
        w.queue.push_back(v);
        ++count;
        if (w.file_seen[facts.file_no[v]] != stamp) {
            w.file_seen[facts.file_no[v]] = stamp;
            ++files;
        }
        external += std::min<std::uint32_t>(facts.external[v], 5);
        security += facts.security[v] ? 1 : 0;
        tested += facts.tested[v] ? 1 : 0;
    };
    auto saturated = [&] { return saturable && files >= 5 && (external >= 5 || no_external); };
    w.queue.clear();
    visit(start);
    if (any_calls && max_depth > 0) {
        std::size_t level_end = 1;
        for (std::size_t head = 0; head < w.queue.size(); ++head) {
            if (head == level_end) {
                ++depth;
                level_end = w.queue.size();
            }
            if (depth >= static_cast<std::int64_t>(max_depth)) break;
            const std::uint32_t v = w.queue[head];
            for (std::uint32_t k = facts.reach_at[v]; k < facts.reach_at[v + 1]; ++k) {
                const std::uint32_t u = facts.reach[k];
                if (w.seen[u] == stamp) continue;
                visit(u);
                if (saturated()) {
                    // Files past 5 and external calls past 5 add nothing; without counted nodes
                    // the flow's size adds nothing either.
                    criticality = criticality_of(count, std::min<std::size_t>(files, 5), std::min<std::size_t>(external, 5),
                                                 0, 0, sat.depth_cap, any_calls);
                    return Settled::kRanked;
                }
                if (count > kShortWalkBudget) return Settled::kOpen;
            }
        }
    }
    if (count <= 1) return Settled::kNoFlow;
    // The whole flow was counted; its depth is the level of the last node taken.
    criticality = criticality_of(count, files, external, security, tested, depth, any_calls);
    return Settled::kRanked;
}

}  // namespace

// Every entry point that has a flow, with its criticality, in entry order. Requires unique ids
// and symbols (the schema's keys), so that a position stands for exactly one node. Short walks
// and batches run on several threads, each into slots of its own, joined in entry order.
std::vector<Ranked> rank_flows(const std::vector<GraphNodeLite>& entries, const FlowAdjacency& adj,
                               const NodeFacts& facts, unsigned max_depth) {
    const std::size_t n = adj.nodes.size();
    std::vector<std::uint32_t> start(entries.size(), kNoNode);
    std::vector<std::uint32_t> starts;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const auto at = adj.symbol_position(entries[e].symbol);
        if (!at) continue;
        start[e] = static_cast<std::uint32_t>(*at);
        starts.push_back(start[e]);
    }
    const unsigned workers = std::min(common::worker_count(), 8u);
    std::vector<Settled> settled(entries.size(), Settled::kNoFlow);
    std::vector<double> criticality(entries.size(), 0.0);
    if (adj.any_calls && max_depth > 0 && !starts.empty()) {
        const Saturation sat = saturation(facts, starts, max_depth);
        std::vector<std::unique_ptr<ShortWalk>> walks(workers);
        constexpr std::size_t kChunk = 64;
        common::parallel_for((entries.size() + kChunk - 1) / kChunk, workers, [&](std::size_t c, unsigned worker) {
            if (!walks[worker]) walks[worker] = std::make_unique<ShortWalk>(n, facts.file_count);
            for (std::size_t e = c * kChunk; e < std::min(entries.size(), (c + 1) * kChunk); ++e)
                if (start[e] != kNoNode)
                    settled[e] = settle(start[e], facts, sat, max_depth, adj.any_calls, *walks[worker], criticality[e]);
        });
    }

    // The flows left open are walked in full, kLanes at a time.
    std::vector<std::size_t> open;
    for (std::size_t e = 0; e < entries.size(); ++e)
        if (settled[e] == Settled::kOpen) open.push_back(e);
    std::vector<std::uint32_t> open_starts(open.size());
    for (std::size_t i = 0; i < open.size(); ++i) open_starts[i] = start[open[i]];
    const std::size_t batches = (open.size() + kLanes - 1) / kLanes;
    // Each thread's masks cost 192 bytes per node: a few threads take the batches.
    std::vector<std::unique_ptr<RankScratch>> scratch(workers);
    std::vector<std::vector<Ranked>> slots(batches);
    common::parallel_for(batches, workers, [&](std::size_t b, unsigned worker) {
        if (!scratch[worker]) scratch[worker] = std::make_unique<RankScratch>(n, facts.file_count);
        const std::size_t first = b * kLanes, count = std::min(kLanes, open.size() - first);
        rank_batch(std::span(open_starts).subspan(first, count), std::span(open).subspan(first, count), adj, facts,
                   max_depth, *scratch[worker], slots[b]);
    });
    for (auto& slot : slots)
        for (const Ranked& r : slot) {
            settled[r.entry] = Settled::kRanked;
            criticality[r.entry] = r.criticality;
        }
    for (const std::size_t e : open)
        if (settled[e] == Settled::kOpen) settled[e] = Settled::kNoFlow;
    std::vector<Ranked> out;
    for (std::size_t e = 0; e < entries.size(); ++e)
        if (settled[e] == Settled::kRanked) out.push_back({e, criticality[e]});
    return out;
}

}  // namespace tessary::graph_engine

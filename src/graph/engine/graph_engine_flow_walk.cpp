/*
 * Turns a call graph and a list of entry points into scored JSON flows, most critical first.
 * trace_with drives the work: it settles a path root, derives per-node facts once, then has a
 * tracer walk each entry, score the walk and build its object before a final sort. The facts are
 * arrays indexed by node position, so they fit only the adjacency they were built from. The score
 * formula is shared with the ranking module, which depends on where its terms stop growing.
 */
#include "graph/engine/graph_engine_flow_walk.h"
// One flow at a time: the per-node facts, the breadth-first walk from an entry point and the
// criticality of what it reaches. The ranking and the answers both walk flows this way, so the
// walk is its own module.

#include <algorithm>

#include "core/keyed_hash.h"

namespace tessary::graph_engine {

using common::Json;

// Shrinks a running prefix directory by directory. The views point into the nodes' paths, and only
// the result is copied. An empty list or a file without a slash gives an empty string.
std::string common_file_dir(const std::vector<GraphNodeLite>& nodes) {
    std::optional<std::string_view> prefix;
    for (const auto& n : nodes) {
        std::string_view dir = n.file_path;
        auto slash = dir.rfind('/');
        dir = slash == std::string_view::npos ? std::string_view{} : dir.substr(0, slash);
        if (!prefix) {
            prefix = dir;
            continue;
        }
        std::size_t i = 0;
        while (i < prefix->size() && i < dir.size() && (*prefix)[i] == dir[i]) ++i;
        std::string_view cut = prefix->substr(0, i);
        // Keep whole components only.
        if (i < prefix->size() || i < dir.size()) {
            // The cut is whole only if each side ends or has a slash there: src/a with src/a/b
            // keeps src/a, while src/ab with src/ac match up to src/a and fall back to src.
            bool boundary = (i == prefix->size() || (*prefix)[i] == '/') && (i == dir.size() || dir[i] == '/');
            if (!boundary) {
                auto s = cut.rfind('/');
                cut = s == std::string_view::npos ? std::string_view{} : cut.substr(0, s);
            }
        }
        prefix = cut;
        if (prefix->empty()) break;
    }
    return prefix ? std::string(*prefix) : std::string{};
}

// The five weights add up to 1. For 4 nodes, 3 files, 2 external calls, 1 security node, 2 tested
// and depth 3: 0.15 + 0.08 + 0.0625 + 0.075 + 0.03 = 0.3975. The ranking's short walk stops
// counting at 5 files, 5 external calls and depth 10, so these caps must change together with it.
double criticality_of(std::size_t n, std::size_t files, std::size_t external, std::size_t security,
                      std::size_t tested, std::int64_t flow_depth, bool any_calls) {
    if (n == 0) return kNoCriticality;
    const double nn = static_cast<double>(n);
    double spread = files < 2 ? 0.0 : std::min((static_cast<double>(files) - 1) * 0.25, 1.0) * 0.3;
    double ext = any_calls ? std::min(static_cast<double>(external) / 5.0, 1.0) * 0.2 : 0.0;
    double sec = std::min(static_cast<double>(security) / nn, 1.0) * 0.25;
    double untested = (1.0 - static_cast<double>(tested) / nn) * 0.15;
    double depth = std::min(static_cast<double>(flow_depth) / 10.0, 1.0) * 0.1;
    // Floating-point addition depends on order, so regrouping the terms could change the rounded
    // fourth decimal.
    double sum = depth + (((spread + ext) + sec) + untested);
    sum = std::clamp(sum, 0.0, 1.0);
    return py_round(sum, 4);
}


NodeFacts node_facts(const FlowAdjacency& adj, std::string_view root) {
    NodeFacts f;
    const std::size_t n = adj.nodes.size();
    f.file_no.resize(n);
    f.external.assign(n, 0);
    f.security.assign(n, 0);
    f.tested.assign(n, 0);
    f.callees.resize(n);
    f.id.resize(n);
    common::ViewMap<std::uint32_t> files;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& node = adj.nodes[i];
        f.id[i] = node.id;
        // Files are numbered densely from 0 in order of first appearance, so a number can index
        // arrays of file_count entries.
        auto [it, fresh] = files.try_emplace(node.file_path, static_cast<std::uint32_t>(files.size()));
        f.file_no[i] = it->second;
        f.security[i] = has_security_word(unicode_lower(node.name)) ||
                        has_security_word(unicode_lower(repo_relative_qname(node.qname, root)));
        // Rows repeating a symbol share its facts.
        const std::size_t at = adj.distinct_symbols == n ? i : *adj.symbol_position(node.symbol);
        f.tested[i] = adj.tested_at[at];
        f.callees[i] = adj.callees[at];
        // A kNoNode callee stands for an external call.
        f.external[i] = static_cast<std::uint32_t>(std::count(f.callees[i].begin(), f.callees[i].end(), kNoNode));
    }
    f.file_count = files.size();
    f.reach_at.assign(n + 1, 0);
    // Node i owns reach[reach_at[i]] up to reach_at[i + 1], external calls left out: callees {2,
    // kNoNode, 5} take two slots. The extra last entry closes the final node's range.
    for (std::size_t i = 0; i < n; ++i)
        f.reach_at[i + 1] = f.reach_at[i] + static_cast<std::uint32_t>(f.callees[i].size() - f.external[i]);
    f.reach.reserve(f.reach_at[n]);
    for (std::size_t i = 0; i < n; ++i)
        for (std::uint32_t c : f.callees[i])
            if (c != kNoNode) f.reach.push_back(c);
    return f;
}

Json flow_json(const GraphNodeLite& entry, const FlowWalk& w, double criticality, Json files) {
    common::HeldJson flow = Json::object();
    flow["name"] = sanitize_name(entry.name);
    flow["entry_point"] = entry.qname;
    flow["entry_point_id"] = entry.id;
    flow["path"] = w.path_ids;
    flow["depth"] = w.depth;
    flow["node_count"] = w.path_ids.size();
    // Must be read before the next line moves files away.
    flow["file_count"] = files.size();
    flow["files"] = std::move(files);
    flow["criticality"] = criticality;
    return flow;
}

std::expected<std::vector<Json>, std::string> trace_with(const std::vector<GraphNodeLite>& entries,
                                                         const FlowAdjacency& adj, std::string_view root,
                                                         unsigned max_depth) {
    // Held in a named string because the view passed to node_facts points into it.
    const std::string fallback_root = root.empty() ? common_file_dir(adj.nodes) : std::string{};
    NodeFacts facts = node_facts(adj, root.empty() ? std::string_view(fallback_root) : root);
    Tracer tracer(adj, facts, max_depth);
    struct Scored {
        double criticality;
        Json flow;
    };
    std::vector<Scored> flows;
    for (const auto& entry : entries) {
        const std::optional<std::size_t> start = adj.symbol_position(entry.symbol);
        const FlowWalk& w = tracer.walk(entry, start);
        // An entry that reaches nothing beyond itself is no flow.
        if (w.path_ids.size() <= 1) continue;
        double crit = tracer.criticality(w);
        common::HeldJson flow = tracer.flow_object(entry, w, crit);
        flows.push_back({crit, std::move(flow)});
    }
    // Stable, so flows of equal criticality keep the order of their entries.
    std::stable_sort(flows.begin(), flows.end(),
                     [](const Scored& a, const Scored& b) { return a.criticality > b.criticality; });
    std::vector<Json> out;
    out.reserve(flows.size());
    for (auto& f : flows) out.push_back(std::move(f.flow));
    return out;
}

}  // namespace tessary::graph_engine

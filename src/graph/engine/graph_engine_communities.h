#pragma once
// Communities of the graph: by directory, by the Leiden method, their names and cohesion, and
// the drill-down into one of them.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common_json.h"
#include "core/sqlite.h"
#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

// Directory communities over every edge of the graph.
std::expected<common::Json, std::string> detect_communities(common::Db& db, std::size_t min_size);
std::expected<common::Json, std::string> detect_communities_with(common::Db& db, const std::vector<GraphEdgeLite>& edges,
                                                                 std::size_t min_size);
// The directory communities over edges already read (the overview shares its edge table).
std::expected<common::Json, std::string> directory_communities_on(common::Db& db, const EdgeTable& edges,
                                                                  std::size_t min_size);
// Communities of the seeded Leiden search; directory communities when the graph has nothing to
// partition.
std::expected<common::Json, std::string> detect_communities_leiden(common::Db& db, std::size_t min_size,
                                                                   std::uint64_t seed);

std::string generate_community_name(std::span<const GraphNodeLite* const> members);
void dedupe_community_names(common::Json& communities, const std::vector<GraphNodeLite>& nodes);
std::string to_slug(std::string_view text);
// One member-symbol list per community (a symbol listed twice counts once); one cohesion value
// per community, in the same order.
std::vector<double> compute_cohesion_batch(std::span<const std::vector<std::string_view>> members,
                                           const std::vector<GraphEdgeLite>& edges);

// The one directory community whose name contains `query` (case-insensitive), or a message.
std::expected<common::Json, std::string> get_community(common::Db& db, std::string_view query, bool include_members);

// ---- The Leiden search, exposed for its own tests --------------------------------------------

struct WeightedPair {
    std::int64_t a = 0;  // the smaller position
    std::int64_t b = 0;
    double weight = 0.0;
};

struct LeidenPartition {
    std::vector<std::int64_t> membership;  // community number per position
    double modularity = 0.0;
};

// Runs the search on `vertex_count` vertices and the pairs (already ordered); serialised with
// every other use of the graph library in the process. Failures carry the two texts of the
// Leiden communities.
std::expected<LeidenPartition, std::string> leiden_partition(std::int64_t vertex_count,
                                                             const std::vector<WeightedPair>& pairs, double resolution,
                                                             std::uint64_t seed);
// max(1 / log10(N), 0.05)
double leiden_resolution(std::size_t node_count);

}  // namespace tessary::graph_engine

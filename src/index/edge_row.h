#pragma once
// One reference row: the shape in which references leave the index for caller attribution, the
// definitions-and-references database and the graph builder.

#include <cstdint>
#include <string>

namespace tessary::scip_edges {

struct EdgeRow {
    std::string symbol;
    std::string rel_path;
    std::int64_t line = -1;    // 1-based; -1 when the occurrence's range is shorter than 2
    std::int64_t column = -1;  // 0-based, as the index counts it; -1 when not known
    bool operator==(const EdgeRow&) const = default;
};

}  // namespace tessary::scip_edges

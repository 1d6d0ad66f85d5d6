#pragma once
// The architecture overview: directory communities side by side with the edges that cross them.

#include <cstdint>
#include <expected>
#include <string>

#include "core/common_json.h"
#include "core/sqlite.h"

namespace re2 {
class RE2;
}

namespace tessary::graph_engine {

// Community names that read as test suites; their coupling is expected and never warned about.
const re2::RE2& TEST_COMMUNITY_RE();

std::expected<common::Json, std::string> architecture_overview(common::Db& db, std::uint64_t limit, bool minimal);

}  // namespace tessary::graph_engine

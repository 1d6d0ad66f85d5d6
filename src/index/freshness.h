#pragma once
// The `freshness` subcommand: whether the default index slot still serves its sources, as text
// or JSON, with the verdict as exit status (0 fresh, 1 stale, 2 no judgement).

#include <string>
#include <string_view>
#include <vector>

#include "core/tool_output.h"

namespace tessary::freshness {

ToolOutput run(const std::vector<std::string>& args);
ToolOutput freshness(std::string_view repo, bool json);

}  // namespace tessary::freshness

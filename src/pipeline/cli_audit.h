#pragma once
// `scip_refs --audit`: the graph's completeness audit, each missing item looked up among the
// index's references so that a reader sees which gaps have callers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/tool_output.h"

namespace tessary::cli {

// `err` holds what the run gathered for standard error so far (heal lines, provenance warnings).
ToolOutput audit_mode(const std::filesystem::path& index, std::string_view repo, const std::optional<std::string>& provenance,
                      std::string err);

}  // namespace tessary::cli

#pragma once
// A tool of tessary-mcp called in this process, as an agent would call it.

#include <string>
#include <string_view>

#include "mcp/tool_layer.h"

namespace tessary::testing {

// The first text of the tool's answer, or "error CODE: MESSAGE" when the call is refused.
std::string mcp_tool_text(std::string_view tool, const mcp_server::ordered_json& arguments);

}  // namespace tessary::testing

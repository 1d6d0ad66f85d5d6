#pragma once
// The 21 tools: names, the descriptions a client's model reads, and their parameter records.

#include <array>
#include <optional>
#include <string_view>

#include "mcp/tool_schemas.h"

namespace tessary::mcp_server {

struct ToolDef {
    std::string_view name;
    std::string_view description;
    Record record;
};

inline constexpr std::size_t kToolCount = 21;

// In registration order.
const std::array<ToolDef, kToolCount>& tool_catalogue();

const ToolDef* find_tool(std::string_view name);

// The published entry of one tool: "name", "description", "inputSchema", nothing else.
ordered_json tool_entry(const ToolDef& tool);

// Every published entry, sorted by name in byte order.
ordered_json list_tool_entries();

}  // namespace tessary::mcp_server

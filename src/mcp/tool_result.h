#pragma once
// Turning a subcommand entry's ToolOutput into a tool answer: the combined text, the size cap
// and the exception boundary around an entry call.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_output.h"
#include "mcp/tool_layer.h"

namespace tessary::mcp_server {

inline constexpr std::size_t kTextCap = 1048576;

// Standard output, then "[STDERR]\n" and standard error when the latter is not empty.
std::string combined_text(const ToolOutput& output);

// At most kTextCap bytes cut on a character boundary, then the truncation note; shorter texts
// are returned unchanged.
std::string apply_text_cap(std::string text);

// A successful tool result holding one text item.
ordered_json text_result(std::string text);

// Exit 0: one capped text item. Otherwise -32603 "工具退出碼 {}：{}" with the trimmed text.
ToolAnswer map_tool_output(const ToolOutput& output);

// The text without characters of the Unicode White_Space property at either end.
std::string_view trim_unicode_space(std::string_view text);

using EntryFunction = std::function<ToolOutput(const std::vector<std::string>&)>;

// Runs the entry with the argument list, confining anything it throws to this one answer.
ToolAnswer run_module(const EntryFunction& entry, std::vector<std::string> args);

}  // namespace tessary::mcp_server

/*
 * Flattens a tool call's result or its refusal to one string, on a temporary tool layer built anew
 * for each call.
 */
#include "support/mcp_call.h"

#include "mcp/tool_exec.h"

namespace tessary::testing {

std::string mcp_tool_text(std::string_view tool, const mcp_server::ordered_json& arguments) {
    auto answer = mcp_server::TessaryToolLayer().call_tool(tool, arguments, {});
    if (!answer) return "error " + std::to_string(answer.error().code) + ": " + answer.error().message;
    return answer->at("content").at(0).at("text").get<std::string>();
}

}  // namespace tessary::testing

#pragma once
// The symbol tools served so far: `refs` and `callers`, both on the `scip_refs` entry.

#include <expected>
#include <string>
#include <vector>

#include "mcp/tool_layer.h"

namespace tessary::mcp_server {

// The arguments of `refs` and `callers`.
struct RefsParams {
    std::string symbol;
    std::string repo_root;
};

// Reads the record from a call's arguments object; the error is the reader's text.
std::expected<RefsParams, std::string> decode_refs_params(const ordered_json& arguments);

// How a JSON value is named in a decoding error ("integer `3`", "map", ...).
std::string describe_json_value(const ordered_json& value);

// The `scip_refs` argument list of `refs` (callers=false) or `callers`, or the -32602 refusal.
std::expected<std::vector<std::string>, RpcError> refs_arguments(const RefsParams& params, bool callers);

class SymbolToolLayer final : public ToolLayer {
public:
    ordered_json list_tools() const override;
    ToolAnswer call_tool(std::string_view name, const ordered_json& arguments,
                         const CancelToken& cancel) const override;
};

}  // namespace tessary::mcp_server

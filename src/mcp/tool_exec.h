#pragma once
// The tool layer of `tessary-mcp`: every tool of the catalogue decoded, checked and run through
// its subcommand entry in this process.

#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool_catalogue.h"
#include "mcp/tool_layer.h"
#include "mcp/tool_result.h"

namespace tessary::mcp_server {

// "[DEPRECATED] use_union is a no-op ..." put before the answer when a call sets use_union.
extern const std::string_view kUseUnionNote;

class TessaryToolLayer final : public ToolLayer {
public:
    // Runs argument lists through the command front's table by their first word.
    TessaryToolLayer();
    // Runs them through `entry` instead (a test's recorder or thrower).
    explicit TessaryToolLayer(EntryFunction entry);

    ordered_json list_tools() const override;
    ToolAnswer call_tool(std::string_view name, const ordered_json& arguments,
                         const CancelToken& cancel) const override;

    // The published entry of `name`, or null when no tool has that name.
    ordered_json get_tool(std::string_view name) const;
    // One command line answered as a tool answers it: the text capped, standard error after it.
    ToolAnswer run(std::vector<std::string> args) const;

private:
    ToolAnswer run_graph_query(std::vector<std::string> args, bool use_union) const;
    ToolAnswer get_community(const std::string& repo_root, const std::string& name, bool include_members) const;

    EntryFunction entry_;
};

}  // namespace tessary::mcp_server

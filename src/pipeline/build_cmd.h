#pragma once
// The `build` subcommand, and the graph step that every build the programs run hands to the index
// build: the one place where the index build and the graph builder meet.

#include <string>
#include <vector>

#include "core/tool_output.h"
#include "index/build.h"

namespace tessary::build {

// The code graph of the freshly published slot, then its read indexes.
const GraphStep& graph_step();

// The `build` subcommand (its own word first).
ToolOutput run(const std::vector<std::string>& args);
ToolOutput render(const Report& report, bool json);

}  // namespace tessary::build

#pragma once
// The command front: the table of subcommand words and the decision made on the first argument.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_output.h"

namespace tessary {

using EntryFn = ToolOutput (*)(const std::vector<std::string>& args);

struct SubcommandWord {
    std::string_view word;
    EntryFn entry;  // null while the subcommand is not part of this build
};

// Table order is the order of the help and usage texts.
const std::array<SubcommandWord, 21>& subcommand_table();

// Everything `main` does after the stale-installation check and the argument conversion.
ToolOutput dispatch(const std::vector<std::string>& args);

}  // namespace tessary

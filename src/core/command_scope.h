#pragma once
// What lasts one command on the thread that runs it: warnings given once per command.

#include <string_view>

namespace tessary::common {

// Starts a command on this thread (the CLI's entry, each MCP tool call): warnings already given
// may be given again.
void begin_command();

// Writes `line` and a newline to standard error, unless this thread's command has already
// written the same line.
void warn_once(std::string_view line);

}  // namespace tessary::common

#pragma once
// What lasts one command on the thread that runs it: warnings given once per command.

#include <memory>
#include <string_view>

namespace tessary::common {

// Starts a command on this thread (the CLI's entry, each MCP tool call): warnings already given
// may be given again.
void begin_command();

// Writes `line` and a newline to standard error, unless this thread's command has already
// written the same line.
void warn_once(std::string_view line);

// The command this thread works for, so that a thread taking part of its work warns as part of
// it; empty before any command began.
struct CommandState;
std::shared_ptr<CommandState> current_command();

// While alive, this thread works for `command` (scopes nest; the innermost wins).
class JoinCommand {
public:
    explicit JoinCommand(std::shared_ptr<CommandState> command);
    ~JoinCommand();
    JoinCommand(const JoinCommand&) = delete;
    JoinCommand& operator=(const JoinCommand&) = delete;

private:
    std::shared_ptr<CommandState> previous_;
};

}  // namespace tessary::common

#pragma once
// What lasts one command on the thread that runs it: warnings given once per command, and the
// repositories it reads.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace tessary::common {

// Starts a command on this thread (the CLI's entry, each MCP tool call): warnings already given
// may be given again.
void begin_command();

// Writes `line` and a newline to standard error, unless this thread's command has already
// written the same line.
void warn_once(std::string_view line);

// The command reads the repository at `root` (the text given, resolved here): the process runner
// then looks no program up in a search-path entry inside it.
void note_command_repo(const std::filesystem::path& root);
// The repository of a command given none: the working directory ("." when it cannot be read),
// noted as `note_command_repo` notes a named one. With `enclosing`, also the nearest folder above
// it that holds ".git", for a command that goes on to work on the whole checkout.
std::filesystem::path working_repo(bool enclosing = false);
// The resolved roots noted for this thread's command, in the order noted.
std::vector<std::filesystem::path> command_repos();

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

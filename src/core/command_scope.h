#pragma once
// What lasts one command on the thread that runs it: its warnings, the repositories it reads, and
// the version questions it asked.

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common.h"

namespace tessary::common {

// Starts a command on this thread (the CLI's entry, each MCP tool call): warnings already given
// may be given again.
void begin_command();

// Says a warning of the command this thread works for, from anywhere in its work (a thread that
// joined it too): `line`, with its final line feed or without, goes to standard error as it arises
// (the command-line program), or into the `WarningCollector` the command was begun under, which
// puts it into the answer (an MCP tool call, whose standard error no client reads).
void warn(std::string_view line);

// As `warn`, unless this thread's command has already said the same line.
void warn_once(std::string_view line);

// While alive, the commands begun on this thread (this one's own first) keep their warnings here
// instead of writing them; the threads that join them do too. A warning said after `take` goes to
// standard error, and so do those nobody took (the work ended by an exception) when it goes.
class WarningCollector {
public:
    WarningCollector();
    ~WarningCollector();
    WarningCollector(const WarningCollector&) = delete;
    WarningCollector& operator=(const WarningCollector&) = delete;
    // The warnings kept, in the order said, each ending with a line feed; afterwards nothing more
    // is kept.
    std::string take();

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<Sink> previous_;
};

// A version question this thread's command has asked under `key` (invalid when none), and the
// noting of one: within one command a program is asked once, even when it did not answer.
std::shared_future<VersionAnswer> command_version_question(const std::string& key);
void note_command_version_question(const std::string& key, const std::shared_future<VersionAnswer>& asked);

// The command reads the repository at `root` (the text given, resolved here): the process runner
// then looks no program up in a search-path entry inside it.
void note_command_repo(const std::filesystem::path& root);
// The repository of a command given none: the working directory ("." when it cannot be read),
// noted as `note_command_repo` notes a named one. With `enclosing`, also the nearest folder above
// it that holds ".git", for a command that goes on to work on the whole checkout.
std::filesystem::path working_repo(bool enclosing = false);
// The resolved roots noted for this thread's command, in the order noted.
std::vector<std::filesystem::path> command_repos();

// A file whose work in this command's per-file passes ran out of memory even alone (its syntax
// tree would not fit): what those passes read from files is left out for it. Within one command a
// file is noted once, whichever passes starved on it.
void note_starved_file(std::string_view path);
// The files noted so far, in byte order; afterwards none are held.
std::vector<std::string> take_starved_files();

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

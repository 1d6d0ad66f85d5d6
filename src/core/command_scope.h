#pragma once
// What lasts one command on the thread that runs it: its warnings and build notes, the
// repositories it reads, and the version questions it asked.

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common.h"

namespace tessary::common {

struct CommandState;

// Starts a command on this thread (the CLI's entry, each MCP tool call): warnings already given
// may be given again.
void begin_command();

// Writes a warning line to standard error at once, with its final line feed or without: the
// command-line program's standard error, and in the server the server's own, never a tool's
// answer (no client reads the server's standard error, so what a caller must know travels in the
// answer itself, as a build's notes do).
void warn(std::string_view line);

// As `warn`, unless this thread's command has already said the same line.
void warn_once(std::string_view line);

// What the user of a build must know because the index it makes is incomplete or was made
// unguarded (files left out, a producer's version line missing, a producer that could not be
// traced): a note of that build's report, in its text and its JSON alike, in the order said.
// Callable from anywhere in the build's work, threads that joined its command included. Where no
// build takes notes (a heal, any other command) it is a warning (`warn`), line feed added.
void build_note(std::string_view note);

// A `build_note` that a process says once: one build's report takes it (`take_build_notes`; the
// builds that meet it meanwhile leave it to that one), and once that report has been answered
// (`notes_reported`) it is never said again. A heal or a failed build that meets it, whose notes
// no answer carries, does not use it up: the heal warns it, the failed build warns it as it ends
// (`BuildNotes`), and the next build's report says it.
void build_note_once(std::string_view note);

// While alive, the `build_note`s of this thread's command wait for the build to take them into
// its report (`take_build_notes`); those no report took when it goes (the build failed) are
// warnings.
class BuildNotes {
public:
    BuildNotes();
    ~BuildNotes();
    BuildNotes(const BuildNotes&) = delete;
    BuildNotes& operator=(const BuildNotes&) = delete;

private:
    std::shared_ptr<CommandState> command_;
    bool previous_ = false;
};

// The notes said through `build_note` since the last take, in the order said; empty when no
// `BuildNotes` of this thread's command is alive.
std::vector<std::string> take_build_notes();

// The notes of a build's report that the build's answer carries: those of `build_note_once` among
// them are said.
void notes_reported(const std::vector<std::string>& notes);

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

#pragma once
// The one way this system starts child processes: an argument vector, never a shell string.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::common {

struct ProcessOptions {
    std::optional<std::filesystem::path> cwd;
    // Kill the child (SIGKILL) once this much time has passed; its output so far is kept.
    std::optional<std::chrono::milliseconds> timeout;
    // Kill the child's whole process group (SIGKILL) once it has gone this long without progress:
    // no process of the group used CPU time and nothing came on the captured streams. A child
    // that works, however slowly, is never taken for one that waits forever.
    std::optional<std::chrono::milliseconds> stall;
    // Run the child in a process group of its own, and end that whole group (SIGKILL) once the
    // child has ended, or once this process ends while the child runs, however it ends (SIGKILL
    // included): nothing the child starts outlives it or this process, not even a program that
    // left the group or lost its parent, and not when the guard process that does this is killed
    // along with this process. A guard killed on its own takes the child with it
    // (ProcessResult::guard_lost). A child watched for progress (`stall`) is contained too. Only a
    // process the child starts with clone(CLONE_UNTRACED) escapes the guard; once the child and
    // everything traced have ended, streams such a process holds open are not waited for. A guard
    // that is stopped holds no wait: it is taken for a lost one as soon as the wait looks (a few
    // times a second) and ended with the group, and a child that ended meanwhile answers as it
    // ended.
    bool contain = false;
    // Changes to the inherited environment: set (name, value) or remove (name).
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_unset;
    // Pass the child the parent's streams instead of capturing them.
    bool inherit_stdout = false;
    bool inherit_stderr = false;
    // Written to the child's standard input, which is then closed; /dev/null when empty.
    std::string stdin_data;
};

struct ProcessResult {
    int exit_code = -1;     // meaningful when !signaled
    bool signaled = false;  // ended by a signal (a killed child included)
    int term_signal = 0;
    bool timed_out = false;
    bool stalled = false;  // killed for making no progress (ProcessOptions::stall)
    // A contained child's guard was killed, or stopped, before its work was done: the child was
    // killed with everything it started, or had just ended.
    bool guard_lost = false;
    // A contained child's guard could not trace it (tracing refused, this process under a
    // debugger): only the child's process group ends with this process or its guard, not a
    // program that left the group once both are killed.
    bool untraced = false;
    std::string out;  // raw bytes
    std::string err;  // raw bytes

    bool success() const { return !signaled && !timed_out && !stalled && !guard_lost && exit_code == 0; }
};

// Whether no process with this id runs on this host (a pid that cannot be signalled for lack of
// permission still runs).
bool process_gone(long pid);

// `program` is a path, or a bare name looked up on PATH. The error is the system's text for a
// child that could not be started. The child ends (SIGKILL) when the thread that started it does,
// the process included, however that ends; a contained child's whole group ends with it.
std::expected<ProcessResult, std::string> run_process(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const ProcessOptions& options = {});

// The argument vector of one git run over a repository someone else may have configured: the
// settings that make git start programs named by the repository's own configuration are turned
// off (the file-system monitor, signature checks in logs) and, for commands that compare file
// contents, text conversion and external diff drivers too. `args` are git's arguments after the
// program name, global options ("-C", "-c") first.
std::vector<std::string> git_argv(const std::vector<std::string>& args);

// git started with `git_argv(args)`: every git run of the system goes through here. A diff or a
// status also runs with every configured filter driver's clean and process commands emptied.
std::expected<ProcessResult, std::string> run_git(const std::vector<std::string>& args,
                                                  const ProcessOptions& options = {});

}  // namespace tessary::common

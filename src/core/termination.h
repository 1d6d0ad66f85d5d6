#pragma once
// How the command-line program ends on a termination signal (SIGTERM, SIGINT, SIGHUP): the
// children it started end with it, and a command that stages files removes them on its own path
// before the process ends with the signal.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>

namespace tessary::common {

// Call once, first thing in main, before any thread starts: from then on the signals are taken
// by one watching thread instead of ending the process wherever it happens to be, and the
// process runner starts each child in a process group of its own so that a stop reaches
// everything the child started. A signal the process was started with ignored stays ignored, in
// the process and in its children: SIGHUP under nohup, SIGINT for a background job of a shell,
// any of them after `trap '' SIG`.
void watch_termination_signals();

// The signal that asked this process to end; 0 while none did.
int termination_signal();

// While one is alive (on any thread), a termination signal stops the running children and lets
// the command wind down: it sees termination_signal() at its next step, removes what it staged,
// and main ends the process. Without one the process ends at once. A second signal always ends
// it at once, once the children it kills have ended (for at most a few seconds).
class DeferTermination {
public:
    DeferTermination();
    ~DeferTermination();
    DeferTermination(const DeferTermination&) = delete;
    DeferTermination& operator=(const DeferTermination&) = delete;
};

// While one is alive on a thread, the work of that thread may be left unfinished once a
// termination signal has asked the command to stop: nothing of it is published, its result is
// thrown away. The parallel helper then starts no further task of that work (its pool threads
// inherit the scope), and a long pass asks work_abandoned() between its steps, so that a stop
// ends the command within moments instead of once every pass has run. Scopes nest.
class AbandonOnStop {
public:
    AbandonOnStop() : AbandonOnStop(true) {}
    // `on` false: this thread's work must run to its end again (a scope handed to a pool thread
    // carries the caller's state).
    explicit AbandonOnStop(bool on);
    ~AbandonOnStop();
    AbandonOnStop(const AbandonOnStop&) = delete;
    AbandonOnStop& operator=(const AbandonOnStop&) = delete;
    // Whether this thread's work may be abandoned.
    static bool active();

private:
    bool previous_;
};

// A stop has come and this thread's work may be abandoned.
bool work_abandoned();

// While one is alive, the command is past the point from which stopping would leave its work half
// published (an index out, its graph not yet): the first termination signal is held until the
// command has answered, the running children are left alone and new ones may start. It takes
// hold only when no signal came first; otherwise held() is false and the caller stops as under
// DeferTermination. A second signal ends the command at once, as a second one always does: its
// children are killed, what it staged is removed, and one line names both signals and what is
// left, `leaves` (a fixed text) of the outermost one alive, or the plain stop line without one.
class FinishBeforeStop {
public:
    explicit FinishBeforeStop(const char* leaves = nullptr);
    ~FinishBeforeStop();
    FinishBeforeStop(const FinishBeforeStop&) = delete;
    FinishBeforeStop& operator=(const FinishBeforeStop&) = delete;
    bool held() const { return held_; }
    // What a second stop leaves from now on, as the work moves on.
    void now_leaves(const char* leaves);
    // Read under the watcher's lock.
    const char* leaves() const { return leaves_; }

private:
    bool held_ = false;
    const char* leaves_ = nullptr;
};

// A FinishBeforeStop took hold in this process: a termination signal that arrived since then
// found the work published and complete, and the command's answer is its true outcome.
bool finished_before_stop();
// The first signal held while a FinishBeforeStop was alive; 0 while none was.
int held_termination_signal();

// The line that tells a signal came after the work was published ("[WARN] 收到 SIGTERM 時結果已發布
// ——命令照常完成後結束" and a newline).
const char* finished_line(int signal);

// While one is alive, `remove` takes away what the command has staged under names of its own
// should a signal end the process at once (a second signal, or one outside DeferTermination). It
// runs on the watching thread; the command's own path removes the same files when it stops itself.
class RemoveOnStop {
public:
    explicit RemoveOnStop(std::function<void()> remove);
    // The file at `staged` (a name of this process's own, not published yet) and a SQLite
    // journal beside it.
    explicit RemoveOnStop(const std::filesystem::path& staged);
    ~RemoveOnStop();
    RemoveOnStop(const RemoveOnStop&) = delete;
    RemoveOnStop& operator=(const RemoveOnStop&) = delete;

private:
    std::size_t id_ = 0;
};

// The line that tells why the command stopped ("[FAIL] 命令中止：收到 SIGTERM" and a newline).
const char* termination_line(int signal);

// For main, before it answers or ends: when a signal is ending the process on the watching thread,
// waits for that end instead of answering beside it (the command's answer would describe the
// children the stop killed).
void await_ending_stop();

// Ends the process as `signal` ends it by default: the parent sees the signal, a shell shows the
// status 128 + signal.
[[noreturn]] void end_by_signal(int signal);

// For the process runner: holds the order between starting one child and a termination signal.
class SpawnGate {
public:
    SpawnGate();
    ~SpawnGate();
    SpawnGate(const SpawnGate&) = delete;
    SpawnGate& operator=(const SpawnGate&) = delete;
    // A termination signal came first: no child may start.
    bool refused() const { return refused_; }
    // The child goes into a process group of its own (signals are watched).
    bool own_group() const { return own_group_; }
    // The child `pid` started: a stop ends its process group. `guard`, when the child has one, is
    // killed with the group once the stop gives up on the children ending on their own: a guard
    // that is stopped holds back the end of everything it traces.
    void started(pid_t pid, pid_t guard = -1);

private:
    bool refused_ = false;
    bool own_group_ = false;
};

// The child `pid` has ended and is not reaped yet: a stop no longer signals its group. Call before
// reaping it, so that a stop never reaches a process that later took the same id.
void child_ended(pid_t pid);

// The same for a child's guard (SpawnGate::started): a stop no longer kills it.
void guard_ended(pid_t guard);

}  // namespace tessary::common

#pragma once
// How the command-line program ends on a termination signal (SIGTERM, SIGINT, SIGHUP): the
// children it started end with it, and a command that stages files removes them on its own path
// before the process ends with the signal.

#include <sys/types.h>

namespace tessary::common {

// Call once, first thing in main, before any thread starts: from then on the signals are taken
// by one watching thread instead of ending the process wherever it happens to be, and the
// process runner starts each child in a process group of its own so that a stop reaches
// everything the child started. A SIGHUP the process was started with ignored (nohup) stays
// ignored; SIGINT is taken even when the starting shell left it ignored for a background job.
void watch_termination_signals();

// The signal that asked this process to end; 0 while none did.
int termination_signal();

// While one is alive (on any thread), a termination signal stops the running children and lets
// the command wind down: it sees termination_signal() at its next step, removes what it staged,
// and main ends the process. Without one the process ends at once. A second signal always ends
// it at once.
class DeferTermination {
public:
    DeferTermination();
    ~DeferTermination();
    DeferTermination(const DeferTermination&) = delete;
    DeferTermination& operator=(const DeferTermination&) = delete;
};

// The line that tells why the command stopped ("[FAIL] 命令中止：收到 SIGTERM" and a newline).
const char* termination_line(int signal);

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
    // The child `pid` started: a stop ends its process group.
    void started(pid_t pid);

private:
    bool refused_ = false;
    bool own_group_ = false;
};

// The child `pid` has ended and is not reaped yet: a stop no longer signals its group. Call before
// reaping it, so that a stop never reaches a process that later took the same id.
void child_ended(pid_t pid);

}  // namespace tessary::common

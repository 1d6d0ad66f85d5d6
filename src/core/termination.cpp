#include "core/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/exit_status.h"
#include "core/process_group.h"

namespace tessary::common {

namespace {

// How long children get to end on SIGTERM (a producer removing its temporaries) before SIGKILL.
constexpr std::chrono::seconds kGrace{2};

sigset_t watched;
bool watching = false;  // set once in main, before any other thread exists
std::atomic<int> received{0};
std::atomic<int> deferring{0};
std::atomic<int> held_signal{0};
std::atomic<bool> finished{false};
// The watching thread is ending the process: main must not answer beside it.
std::atomic<bool> ending{false};
// How long a stop that ends the process at once waits for the children it killed, so that
// nothing they were writing appears after their files are removed.
constexpr std::chrono::seconds kChildrenEnd{2};

// Guards the children and the stop: a child either starts before the stop (and is signalled) or
// not at all.
std::mutex children_mutex;
std::vector<pid_t> children;
// The guards of contained children: only SIGKILL reaches one (it blocks every other signal).
std::vector<pid_t> guards;
bool stopping = false;
int finishing = 0;  // FinishBeforeStop scopes alive
// The outermost FinishBeforeStop alive: it says what a second stop leaves.
const FinishBeforeStop* finishing_outer = nullptr;

// What commands staged under names of their own, removed when a signal ends the process at once.
std::mutex staged_mutex;
std::vector<std::pair<std::size_t, std::function<void()>>> staged;
std::size_t next_staged = 1;

// Runs on the watching thread just before the process ends; the lock is never given back, so no
// command registers or removes anything after the sweep.
void remove_staged() {
    staged_mutex.lock();
    for (auto& [id, remove] : staged) {
        try {
            remove();
        } catch (const std::exception&) {
            // Memory ran out: what is left stays for the next build's sweep of dead processes.
        }
    }
}

void signal_children(int sig) {
    for (const pid_t pid : children) ::kill(-pid, sig);
    // Killed, a guard takes what it traces with it, and lets this process reap what it held back.
    if (sig == SIGKILL)
        for (const pid_t pid : guards) ::kill(pid, SIGKILL);
}

void write_stderr(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The signals arrive here, on a thread of their own, so nothing runs inside a signal handler:
// stdio and the heap may be in any state on the thread the signal interrupted.
void watch() {
    std::optional<std::chrono::steady_clock::time_point> escalate_at;
    for (;;) {
        int sig = 0;
        if (escalate_at) {
            const auto left = std::max(*escalate_at - std::chrono::steady_clock::now(),
                                       std::chrono::steady_clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            sig = ::sigtimedwait(&watched, nullptr, &wait);
            if (sig < 0) {
                if (errno == EAGAIN) {
                    std::lock_guard lock(children_mutex);
                    signal_children(SIGKILL);
                    escalate_at.reset();
                }
                continue;
            }
        } else if (::sigwait(&watched, &sig) != 0) {
            continue;
        }
        int first = 0;
        bool again = false;
        bool end_now = false;
        const char* leaves = nullptr;  // set for a second stop past publication
        std::vector<pid_t> killed;
        {
            std::lock_guard lock(children_mutex);
            if (finishing > 0) {
                // The work is being published: the first stop waits until it is complete, and the
                // answer says so. A second one ends the command at once.
                if (held_signal.compare_exchange_strong(first, sig)) continue;
                again = true;
                leaves = finishing_outer != nullptr ? finishing_outer->leaves() : nullptr;
                int none = 0;
                received.compare_exchange_strong(none, first);
            } else {
                again = !received.compare_exchange_strong(first, sig);
            }
            stopping = true;
            end_now = again || deferring.load() == 0;
            if (end_now) {
                ending.store(true);
                try {
                    killed = children;
                } catch (const std::exception&) {
                    // Memory ran out: the children are killed all the same, only not waited for.
                }
            }
            signal_children(again ? SIGKILL : SIGTERM);
        }
        if (end_now) {
            if (!killed.empty()) wait_groups_ended(killed.data(), killed.size(), kChildrenEnd);
            remove_staged();
            const int status = again ? first : sig;
            if (leaves != nullptr) {
                char line[1024];
                const char* a = signal_name(first);
                const char* b = signal_name(sig);
                std::snprintf(line, sizeof line, "[FAIL] 命令中止：收到 %s 後又收到 %s——%s\n", a ? a : "終止信號",
                              b ? b : "終止信號", leaves);
                write_stderr(line);
            } else {
                write_stderr(termination_line(status));
            }
            end_by_signal(status);
        }
        escalate_at = std::chrono::steady_clock::now() + kGrace;
    }
}

}  // namespace

void watch_termination_signals() {
    if (watching) return;
    sigemptyset(&watched);
    // A signal ignored from the start was meant to be (nohup, a shell's background job, a trap):
    // it is left ignored, and the children inherit that.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now{};
        if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) sigaddset(&watched, sig);
    }
    // A signal ignored on arrival is lost, blocked or not: each watched one gets its default
    // action back, and stays blocked in every thread but the watcher's wait.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigismember(&watched, sig)) ::sigaction(sig, &dfl, nullptr);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &watched, &previous);
    try {
        std::thread(watch).detach();
        watching = true;
    } catch (const std::system_error&) {
        // No thread to take them: the signals end the process as they did before.
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

int termination_signal() { return received.load(); }

DeferTermination::DeferTermination() { deferring.fetch_add(1); }
DeferTermination::~DeferTermination() { deferring.fetch_sub(1); }

FinishBeforeStop::FinishBeforeStop(const char* leaves) : leaves_(leaves) {
    std::lock_guard lock(children_mutex);
    if (received.load() != 0) return;
    if (finishing++ == 0) finishing_outer = this;
    held_ = true;
    finished.store(true);
}

FinishBeforeStop::~FinishBeforeStop() {
    if (!held_) return;
    std::lock_guard lock(children_mutex);
    if (--finishing == 0) finishing_outer = nullptr;
}

void FinishBeforeStop::now_leaves(const char* leaves) {
    std::lock_guard lock(children_mutex);
    leaves_ = leaves;
}

namespace {
thread_local bool abandonable = false;
}  // namespace

AbandonOnStop::AbandonOnStop(bool on) : previous_(abandonable) { abandonable = on; }
AbandonOnStop::~AbandonOnStop() { abandonable = previous_; }
bool AbandonOnStop::active() { return abandonable; }

bool work_abandoned() { return abandonable && received.load(std::memory_order_relaxed) != 0; }

void await_ending_stop() {
    if (!ending.load()) return;
    for (;;) ::pause();
}

bool finished_before_stop() { return finished.load(); }

int held_termination_signal() { return held_signal.load(); }

const char* finished_line(int signal) {
    switch (signal) {
        case SIGTERM: return "[WARN] 收到 SIGTERM 時結果已發布——命令照常完成後結束\n";
        case SIGINT: return "[WARN] 收到 SIGINT 時結果已發布——命令照常完成後結束\n";
        case SIGHUP: return "[WARN] 收到 SIGHUP 時結果已發布——命令照常完成後結束\n";
        default: return "[WARN] 收到終止信號時結果已發布——命令照常完成後結束\n";
    }
}

RemoveOnStop::RemoveOnStop(std::function<void()> remove) {
    std::lock_guard lock(staged_mutex);
    id_ = next_staged++;
    staged.emplace_back(id_, std::move(remove));
}

RemoveOnStop::RemoveOnStop(const std::filesystem::path& staged)
    : RemoveOnStop([file = staged.native(), journal = staged.native() + "-journal"] {
          ::unlink(file.c_str());
          ::unlink(journal.c_str());
      }) {}

RemoveOnStop::~RemoveOnStop() {
    std::lock_guard lock(staged_mutex);
    std::erase_if(staged, [&](const auto& entry) { return entry.first == id_; });
}

const char* termination_line(int signal) {
    switch (signal) {
        case SIGTERM: return "[FAIL] 命令中止：收到 SIGTERM\n";
        case SIGINT: return "[FAIL] 命令中止：收到 SIGINT\n";
        case SIGHUP: return "[FAIL] 命令中止：收到 SIGHUP\n";
        default: return "[FAIL] 命令中止：收到終止信號\n";
    }
}

void end_by_signal(int signal) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Reached only when the signal could not end the process.
    ::_exit(128 + signal);
}

SpawnGate::SpawnGate() {
    if (!watching) return;
    children_mutex.lock();
    refused_ = stopping;
    own_group_ = true;
}

SpawnGate::~SpawnGate() {
    if (own_group_) children_mutex.unlock();
}

void SpawnGate::started(pid_t pid, pid_t guard) {
    if (!own_group_) return;
    children.push_back(pid);
    if (guard > 0) guards.push_back(guard);
}

void child_ended(pid_t pid) {
    if (!watching) return;
    std::lock_guard lock(children_mutex);
    std::erase(children, pid);
}

void guard_ended(pid_t guard) {
    if (!watching) return;
    std::lock_guard lock(children_mutex);
    std::erase(guards, guard);
}

}  // namespace tessary::common

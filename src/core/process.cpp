#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/process_group.h"
#include "core/termination.h"

extern char** environ;

namespace tessary::common {

namespace {

// How long a woken guard may take to end the group and exit before it is killed and that is done
// here: it has nothing else to do.
constexpr std::chrono::seconds kGuardEnds{5};

// How often a wait on a guarded child looks at the guard's state: a guard stopped by a signal
// sends nothing that would wake the wait.
constexpr int kGuardLookMs = 100;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

// How a child is set up between its start and the exec of its program.
struct ChildSetup {
    int in = -1;   // its standard input; /dev/null when -1
    int out = -1;  // its standard output; the parent's when -1
    int err = -1;  // its standard error; the parent's when -1
    const char* cwd = nullptr;
    bool own_group = false;
    // A contained child tells its guard its pid on `announce` and starts its program only once
    // the guard has answered on `go` (the guard watches it from then on).
    int announce = -1;
    int go = -1;
    pid_t guard = -1;
};

// Closes every descriptor from `first` on but `keep` (-1 for none), with only system calls, for a
// child between fork and exec.
void close_from(int first, int keep) {
#ifdef SYS_close_range
    const auto k = static_cast<unsigned>(keep);
    const bool closed = keep < first
                            ? ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0
                            : (k == static_cast<unsigned>(first) ||
                               ::syscall(SYS_close_range, static_cast<unsigned>(first), k - 1, 0U) == 0) &&
                                  ::syscall(SYS_close_range, k + 1, ~0U, 0U) == 0;
#else
    const bool closed = false;
#endif
    if (closed) return;
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = first; fd < limit; ++fd)
        if (fd != keep) ::close(fd);
}

// `from` as descriptor `to` of the child, without close-on-exec.
bool place_fd(int from, int to) {
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
    return ::dup2(from, to) == to;
}

// Ends a contained child's process group, and whatever the child starts outside it, once the
// child has ended or this process ends, however either ends (SIGKILL included), and when the guard
// itself is killed.
//
// The guard is a process of its own, forked just before the child starts, that holds the read end
// of a pipe whose write end only this process holds (close-on-exec, and every child closes what
// it inherits). The kernel closes that end when this process dies, and the runner closes it once
// the child has ended and before the child is reaped, while the group's id cannot yet name another
// group: either way the guard wakes, kills the group and exits. It also dies with this process
// (PR_SET_PDEATHSIG).
//
// A group is not enough: a program may leave it (a session of its own), and PR_SET_PDEATHSIG
// reaches only the child, not what it starts (a shell's node, a producer's workers), while the
// guard carries this process's name and is killed with it (`pkill -9 tessary`). So the guard
// traces the child, and through the kernel every process the child starts from then on
// (PTRACE_O_EXITKILL with fork, vfork and clone followed): when the guard ends, however it ends,
// the kernel kills every one of them. Where tracing is refused (this process under a debugger, a
// system that forbids it) the guard falls back to the group alone.
//
// A guard gone while its child runs is noticed here, on a pipe whose write end only the guard
// holds: the runner kills the group and the result says so.
//
// A traced child's end is told to its guard before this process, which cannot reap it until the
// guard has: a guard that is stopped (SIGSTOP, a terminal's stop) or frozen would hold every wait
// here for good. So no wait on a guarded child blocks: a stall, a time limit and a stop kill the
// guard along with the group, and a guard found stopped while its child's end waits on it is
// killed at once (the child has ended: the guard had nothing left to do but end the rest).
struct Guard {
    pid_t pid = -1;
    int fd = -1;        // the write end of the guard's wake-up pipe
    int alive = -1;     // says whether the guard could trace the child; hangs up once it has ended
    bool lost = false;  // the guard was killed before it had done its work
    bool untraced = false;
    // The guard ended on its own once the child ended, having ended everything it traced: only a
    // program that left the trace can still hold the child's streams open.
    bool done = false;
    bool registered = false;  // a stop kills it (SpawnGate::started)
    bool killed_here = false;

    // The guard's `alive` pipe hung up: whether it ended on its own (its child ended) or was killed.
    // It has ended, or is about to: waiting for it does not block.
    bool killed() const {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
            if (errno != EINTR) return false;
        return info.si_code != CLD_EXITED || info.si_status != 0;
    }

    // Stopped by a signal, and not let go on since.
    bool stopped() const {
        if (pid <= 0) return false;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid && info.si_code == CLD_STOPPED;
    }

    // Ends the child's group and, through the guard's end, whatever the guard traces; SIGKILL ends
    // a stopped process too. The child's end then comes to this process.
    void kill_all(pid_t group) {
        if (group > 0) ::kill(-group, SIGKILL);
        if (pid > 0 && !killed_here) {
            ::kill(pid, SIGKILL);
            killed_here = true;
        }
    }

    // The `alive` pipe is readable: the guard's word that it could not trace the child, or its end.
    // A guard killed while its child runs leaves the child unwatched: its group ends here
    // (whatever the guard traced has ended with the guard).
    void heard(pid_t group) {
        char word;
        const ssize_t n = ::read(alive, &word, 1);
        if (n > 0) untraced = true;
        if (n != 0 && (n > 0 || errno == EINTR || errno == EAGAIN)) return;
        ::close(alive);
        alive = -1;
        if (killed()) {
            lost = lost || !killed_here;
            ::kill(-group, SIGKILL);
        } else if (!untraced) {
            done = true;
        }
    }

    // Wakes the guard, which ends the group and everything it traces, and waits for it: a guard
    // that is stopped, or does not end within moments, is killed, and its work done here.
    void end(pid_t group) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        // Its word came before the child ran, if it came at all.
        pollfd word{alive, POLLIN, 0};
        char byte;
        if (alive >= 0 && ::poll(&word, 1, 0) > 0 && ::read(alive, &byte, 1) > 0) untraced = true;
        if (pid > 0) {
            if (registered) guard_ended(pid);
            registered = false;
            const auto until = std::chrono::steady_clock::now() + kGuardEnds;
            for (;;) {
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (info.si_pid == pid || killed_here) break;
                if (stopped() || std::chrono::steady_clock::now() >= until) {
                    kill_all(group);
                    break;
                }
                // Its end hangs the pipe up; without the pipe, a look every few milliseconds.
                pollfd hangup{alive, 0, 0};
                if (alive < 0 || ::poll(&hangup, 1, 10) < 0) ::usleep(10000);
            }
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0)
                if (errno != EINTR) break;
            if (!killed_here && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) lost = true;
        }
        if (alive >= 0) ::close(alive);
        alive = -1;
        pid = -1;
    }
};

// Whether the end of the child `pid` (the leader of `group`, when it has one) has been told to this
// process, which has not reaped it yet; with `block`, waits until it has. A guard that holds back
// a child that has ended, because the guard is stopped, is killed, which lets the end through.
bool end_told(pid_t pid, pid_t group, Guard& guard, bool block) {
    for (;;) {
        const bool held = guard.pid > 0 && !guard.killed_here;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block && !held ? 0 : WNOHANG)) != 0) {
            if (errno == EINTR) continue;
            return true;  // nothing left to wait for
        }
        if (info.si_pid == pid) return true;
        if (held && process_state(pid) == 'Z' && guard.stopped()) {
            guard.kill_all(group);
            continue;
        }
        if (!block) return false;
        ::usleep(10000);
    }
}

// Lets a traced process that stopped for its tracer go on as it would untraced.
void resume_traced(pid_t pid, int status) {
    const int event = status >> 16;
    const int sig = WSTOPSIG(status);
    if (event == PTRACE_EVENT_STOP) {
        // A stop signal stops it for good (until SIGCONT); any other such stop is a new
        // process's first, or the end of a stop.
        const bool stop = sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
        ::ptrace(stop ? PTRACE_LISTEN : PTRACE_CONT, pid, nullptr, nullptr);
        return;
    }
    // A signal on its way is delivered; an event (fork, vfork, clone) adds none.
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(event == 0 ? sig : 0)));
}

// The guard's own life, from its fork to its end: system calls only.
[[noreturn]] void run_guard(pid_t parent, int wake, int announce, int go, int alive) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    // Its four descriptors as 0 to 3, and nothing else.
    int mine[4] = {wake, announce, go, alive};
    for (int& fd : mine) fd = ::fcntl(fd, F_DUPFD, 4);
    for (int i = 0; i < 4; ++i)
        if (mine[i] < 0 || ::dup2(mine[i], i) != i) ::_exit(1);
    close_from(4, -1);

    pid_t child = 0;
    for (std::size_t got = 0; got < sizeof child;) {
        // This process may give up on the child before the child has spoken.
        pollfd either[2] = {{0, POLLIN, 0}, {1, POLLIN, 0}};
        if (::poll(either, 2, -1) > 0 && either[1].revents == 0) ::_exit(0);
        const ssize_t n = ::read(1, reinterpret_cast<char*>(&child) + got, sizeof child - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || child < 0) ::_exit(0);  // the child did not start
        got += static_cast<std::size_t>(n);
    }
    constexpr long kFollow = PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE;
    const bool traced = ::ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(kFollow)) == 0;
    // The runner learns that only the group is watched before the child runs.
    const char untraced = 'u';
    if (!traced)
        while (::write(3, &untraced, 1) < 0 && errno == EINTR) {}
    const char go_on = 1;
    while (::write(2, &go_on, 1) < 0 && errno == EINTR) {}
    ::close(1);
    ::close(2);
    if (!traced) {
        char byte;
        while (::read(0, &byte, 1) < 0 && errno == EINTR) {}
        ::kill(-child, SIGKILL);
        ::_exit(0);
    }
    // SIGCHLD is blocked here: it is read from a descriptor, beside the wake-up pipe. Without one,
    // the guard looks every few milliseconds.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const int events = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    for (bool child_ended = false; !child_ended;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {events, POLLIN, 0}};
        const int ready = ::poll(fds, events >= 0 ? 2 : 1, events >= 0 ? -1 : 10);
        if (ready < 0 && errno != EINTR) ::usleep(10000);
        if (ready > 0 && fds[0].revents != 0) break;  // this process has ended, or is done with the child
        if (events >= 0) {
            signalfd_siginfo info;
            while (::read(events, &info, sizeof info) > 0) {}
        }
        int status = 0;
        pid_t which;
        while ((which = ::waitpid(-1, &status, WNOHANG | __WALL)) > 0) {
            if (WIFSTOPPED(status))
                resume_traced(which, status);
            else if (which == child)
                // Ended, and left for this process to reap: the group's id stays its own.
                child_ended = true;
        }
    }
    ::kill(-child, SIGKILL);
    ::_exit(0);
}

// 0, or the errno of what failed. Forked from a process with threads, the guard makes system
// calls only; every signal stays blocked in it, so that only SIGKILL ends it early (a terminal's
// SIGINT reaches it along with this process, and must not take the guard away). The child's ends
// of the start-up handshake come back in `announce` and `go`.
int start_guard(Guard& guard, Fd& announce, Fd& go) {
    Fd wake_r, wake_w, alive_r, alive_w, announce_r, go_w;
    if (!make_pipe(wake_r, wake_w) || !make_pipe(alive_r, alive_w) || !make_pipe(announce_r, announce) ||
        !make_pipe(go, go_w))
        return errno;
    const pid_t parent = ::getpid();
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::fork();
    if (child == 0) run_guard(parent, wake_r.fd, announce_r.fd, go_w.fd, alive_w.fd);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) return fork_error;
    guard.pid = child;
    guard.fd = std::exchange(wake_w.fd, -1);
    guard.alive = std::exchange(alive_r.fd, -1);
    return 0;
}

// Starts `path` as a child: 0 and its pid, or the errno of what failed. vfork, not posix_spawn: the
// child must ask for SIGKILL when its parent dies (PR_SET_PDEATHSIG), which no spawn attribute
// offers, so that a parent killed outright leaves no producer running on. Until the exec the child
// shares this process's memory and runs only system calls; every signal stays blocked in this
// thread meanwhile, and the child turns caught ones back to their default before it takes any.
int spawn_child(pid_t& pid, const char* path, char* const argv[], char* const envp[], const ChildSetup& setup,
                Guard& guard) {
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    volatile int failed = 0;
    const pid_t child = ::vfork();
    if (child == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction now;
            if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &now) != 0) continue;
            // The children of a program that ignores SIGPIPE must still end on a closed pipe.
            if (sig == SIGPIPE || (now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL)) {
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                ::sigaction(sig, &dfl, nullptr);
            }
        }
        int devnull = -1;
        bool ok = (!setup.own_group || ::setpgid(0, 0) == 0) && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
        // The parent died before the request took hold: nobody waits for this child.
        if (ok && ::getppid() != parent) ::_exit(127);
        if (ok && setup.announce >= 0) {
            // Where tracing is limited to a process's ancestors, the guard, a sibling, is named.
            ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(setup.guard), 0, 0, 0);
            const pid_t self = ::getpid();
            char answer = 0;
            ok = ::write(setup.announce, &self, sizeof self) == static_cast<ssize_t>(sizeof self) &&
                 ::read(setup.go, &answer, 1) == 1;
            // The guard is gone: the child would run unwatched.
            if (!ok) errno = ECHILD;
        }
        if (ok && setup.in < 0) {
            devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ok = devnull >= 0;
        }
        ok = ok && place_fd(setup.in < 0 ? devnull : setup.in, 0);
        ok = ok && (setup.out < 0 || place_fd(setup.out, 1));
        ok = ok && (setup.err < 0 || place_fd(setup.err, 2));
        ok = ok && (setup.cwd == nullptr || ::chdir(setup.cwd) == 0);
        if (ok) {
            // A child sees descriptors 0, 1 and 2 and nothing else, whatever a library of this
            // process left open without close-on-exec.
            close_from(3, -1);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(path, argv, envp);
        }
        failed = errno != 0 ? errno : ENOEXEC;
        ::_exit(127);
    }
    const int vfork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) return vfork_error;
    if (failed != 0) {
        // Its guard, if any, ends its group before the group's id can be taken again.
        end_told(child, setup.own_group ? child : -1, guard, true);
        guard.end(setup.own_group ? child : -1);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        return failed;
    }
    pid = child;
    return 0;
}

// A search-path folder a child may look programs up in: an absolute one outside the
// repositories the command reads. A relative entry ("." or an empty one) names a folder of
// whatever directory the lookup runs in, often a repository someone else wrote.
bool usable_search_dir(std::string_view dir, const std::vector<std::filesystem::path>& repos) {
    return dir.starts_with('/') && !inside_any(std::filesystem::path(std::string(dir)), repos);
}

std::vector<std::string> build_env(const ProcessOptions& o, const std::vector<std::filesystem::path>& repos) {
    std::set<std::string> drop(o.env_unset.begin(), o.env_unset.end());
    for (const auto& [k, v] : o.env_set) drop.insert(k);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        std::string key(kv.substr(0, eq));
        if (!drop.contains(key)) env.emplace_back(kv);
    }
    for (const auto& [k, v] : o.env_set) env.push_back(k + "=" + v);
    // A child looks programs up on PATH too (a script's "#!/usr/bin/env node"): it gets only the
    // entries this process's own look-ups would use.
    for (auto& e : env) {
        if (!e.starts_with("PATH=")) continue;
        std::string kept;
        std::string_view rest = std::string_view(e).substr(5);
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (usable_search_dir(dir, repos)) {
                if (!kept.empty()) kept += ':';
                kept += dir;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        e = "PATH=" + kept;
    }
    return env;
}

struct Lookup {
    std::string found;
    std::string skipped;  // the first candidate passed over inside a repository, for the failure
};

// A bare program name looked up on PATH as the shell would, in the folders `usable_search_dir`
// allows.
Lookup search_path(const std::string& program, const std::vector<std::filesystem::path>& repos) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    Lookup out;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (dir.starts_with('/')) {
            std::string candidate(dir);
            if (!candidate.ends_with('/')) candidate += '/';
            candidate += program;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                if (usable_search_dir(dir, repos)) {
                    out.found = std::move(candidate);
                    return out;
                }
                if (out.skipped.empty()) out.skipped = std::move(candidate);
            }
        }
        if (colon == std::string_view::npos) return out;
        rest.remove_prefix(colon + 1);
    }
}

// A child may exit before it reads all of its input. Writing to its closed pipe raises SIGPIPE
// in the writing thread, which would end any program that keeps the default disposition (a test
// program, a library user): the signal is blocked around the write and a SIGPIPE this write raised
// is taken back, so EPIPE comes back as an ordinary error whatever the disposition.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigemptyset(&pending);
    sigpending(&pending);
    // One raised before this write (by another write of this thread) is not ours to take.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = ::write(fd, data, size);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !was_pending) {
        const timespec none{};
        while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
}

// Reaps `pid` into `status`; without `block`, false while it still runs. A child in a group of its
// own leaves the stop's list while it is a zombie, whose id no other process can take yet; when
// a stop is under way, whatever it started and left behind in its group ends with it.
bool reap(pid_t pid, bool own_group, Guard& guard, int& status, bool block) {
    if (own_group) {
        if (!end_told(pid, pid, guard, block)) return false;
        child_ended(pid);
        if (termination_signal() != 0) ::kill(-pid, SIGKILL);
        // A contained child's group ends with it, before its id is free to be taken again.
        guard.end(pid);
    }
    while (true) {
        const pid_t w = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (w == pid) return true;
        if (w == 0) return false;
        if (errno != EINTR) return true;
    }
}

// Whether a child keeps working, for ProcessOptions::stall: the CPU time its process group uses,
// looked at a few times per bound (at most once a second), and the output it writes. Any change
// of either counts; only a group that sits still for the whole bound has stalled. Where the
// process table cannot be read nothing counts as a stall. Made before the child starts, so that
// its looks read only the group's own processes (GroupWatch).
class StallWatch {
public:
    using clock = std::chrono::steady_clock;
    explicit StallWatch(std::optional<std::chrono::milliseconds> bound) : bound_(bound) {
        if (bound_) group_.emplace();
    }
    void start(pid_t group) {
        if (!bound_) return;
        group_->watch(group);
        every_ = std::clamp(*bound_ / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
        progress_ = clock::now();
        next_look_ = progress_ + every_;
    }
    bool active() const { return bound_.has_value(); }
    void output() { progress_ = clock::now(); }
    // How long poll may wait before the next look; -1 without a bound.
    int wait_ms() const {
        if (!bound_) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_look_ - clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, every_.count()));
    }
    bool stalled() {
        if (!bound_) return false;
        const auto now = clock::now();
        if (now < next_look_) return false;
        next_look_ = now + every_;
        const GroupUsage usage = group_->look();
        if (!usage.seen || usage.ticks != ticks_) progress_ = now;
        ticks_ = usage.ticks;
        return now - progress_ >= *bound_;
    }

private:
    std::optional<std::chrono::milliseconds> bound_;
    std::optional<GroupWatch> group_;
    std::chrono::milliseconds every_{1000};
    clock::time_point progress_, next_look_;
    std::uint64_t ticks_ = 0;
};

// Reads what `pipe` holds now, without waiting for more, and closes it.
void drain_pipe(Fd& pipe, std::string& into) {
    if (pipe.fd < 0) return;
    int left = 0;
    char buf[65536];
    if (::ioctl(pipe.fd, FIONREAD, &left) != 0) left = 0;
    while (left > 0) {
        const ssize_t r = ::read(pipe.fd, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(left)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        into.append(buf, static_cast<std::size_t>(r));
        left -= static_cast<int>(r);
    }
    pipe.reset();
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const ProcessOptions& options) {
    Fd out_r, out_w, err_r, err_w, in_r, in_w;
    const bool cap_out = !options.inherit_stdout, cap_err = !options.inherit_stderr;
    const bool feed = !options.stdin_data.empty();
    if ((cap_out && !make_pipe(out_r, out_w)) || (cap_err && !make_pipe(err_r, err_w)) ||
        (feed && !make_pipe(in_r, in_w)))
        return std::unexpected(std::string(std::strerror(errno)));

    ChildSetup setup;
    setup.in = feed ? in_r.fd : -1;
    setup.out = cap_out ? out_w.fd : -1;
    setup.err = cap_err ? err_w.fd : -1;
    std::string cwd_text;
    if (options.cwd) {
        cwd_text = options.cwd->string();
        setup.cwd = cwd_text.c_str();
    }

    const std::vector<std::filesystem::path> repos = command_repos();
    std::vector<std::string> env = build_env(options, repos);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const bool has_slash = program.find('/') != std::string::npos;
    const Lookup lookup = has_slash ? Lookup{program, {}} : search_path(program, repos);
    const std::string& found = lookup.found;
    StallWatch watch(options.stall);
    bool own_group = false;
    const bool contained = options.contain || options.stall.has_value();
    Guard guard;
    int rc = ENOENT;
    if (!found.empty()) {
        SpawnGate gate;
        // A child watched for progress is ended with everything it started.
        own_group = gate.own_group() || contained;
        setup.own_group = own_group;
        Fd announce, go;
        // Without its guard the child would not be contained: it does not run.
        rc = gate.refused() ? ECANCELED : contained ? start_guard(guard, announce, go) : 0;
        if (rc == 0 && contained) {
            setup.announce = announce.fd;
            setup.go = go.fd;
            setup.guard = guard.pid;
        }
        if (rc == 0) rc = spawn_child(pid, found.c_str(), argv.data(), envp.data(), setup, guard);
        if (rc == 0) {
            gate.started(pid, guard.pid);
            guard.registered = guard.pid > 0 && gate.own_group();
        }
        if (rc != 0) guard.end(-1);
    }
    if (rc != 0 && !lookup.skipped.empty())
        return std::unexpected(fmt::format("{}（略過 repo 內的 {}：不執行 repo 提供的程式）", std::strerror(rc),
                                           lossy_utf8(lookup.skipped)));
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    out_w.reset();
    err_w.reset();
    in_r.reset();

    ProcessResult result;
    using clock = std::chrono::steady_clock;
    const auto deadline = options.timeout ? clock::now() + *options.timeout : clock::time_point::max();
    std::size_t fed = 0;
    if (feed) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    watch.start(pid);
    // A guard must go too: one that is stopped holds back the child's end.
    const auto end_child = [&] {
        if (guard.pid > 0) guard.kill_all(pid);
        else ::kill(own_group ? -pid : pid, SIGKILL);
    };
    // A guard stopped by a signal freezes what it traces at its next fork, exec or signal and
    // holds back the child's end: as good as lost. It goes with the group at once; a child that
    // had ended already answers as it ended.
    const auto guard_stopped = [&] {
        if (guard.pid <= 0 || guard.killed_here || !guard.stopped()) return false;
        if (process_state(pid) != 'Z') guard.lost = true;
        end_child();
        return true;
    };
    const bool watching_guard = guard.pid > 0;
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
        pollfd fds[4];
        int n = 0;
        if (guard.alive >= 0) fds[n++] = {guard.alive, POLLIN, 0};
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
        int wait_ms = -1;
        if (options.timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                end_child();
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 50));
        }
        if (watch.active()) wait_ms = wait_ms < 0 ? watch.wait_ms() : std::min(wait_ms, watch.wait_ms());
        if (watching_guard) wait_ms = wait_ms < 0 ? kGuardLookMs : std::min(wait_ms, kGuardLookMs);
        int pr = ::poll(fds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == guard.alive) {
                guard.heard(pid);
                continue;
            }
            if (fds[i].fd == in_w.fd) {
                ssize_t w = write_without_sigpipe(in_w.fd, options.stdin_data.data() + fed, options.stdin_data.size() - fed);
                if (w > 0) fed += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) fed = options.stdin_data.size();
                if (fed >= options.stdin_data.size()) in_w.reset();
                continue;
            }
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out_r.fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
                watch.output();
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[i].fd == out_r.fd) out_r.reset(); else err_r.reset();
            }
        }
        if (watch.stalled()) {
            result.stalled = true;
            end_child();
            break;
        }
        if (guard_stopped()) break;
        if (guard.done) {
            // The child and everything it started under the trace have ended: what they wrote is
            // in the pipes, and a program that left the trace and holds them open is not waited
            // for.
            drain_pipe(out_r, result.out);
            drain_pipe(err_r, result.err);
            break;
        }
    }
    in_w.reset();
    out_r.reset();
    err_r.reset();

    int status = 0;
    if ((options.timeout || watch.active() || guard.alive >= 0) && !result.timed_out && !result.stalled) {
        // Nothing left to read (or nothing captured): still hold the child to its time limit, its
        // progress and its guard.
        while (true) {
            if (reap(pid, own_group, guard, status, false)) break;
            if (clock::now() >= deadline) {
                result.timed_out = true;
                end_child();
                reap(pid, own_group, guard, status, true);
                break;
            }
            if (watch.stalled()) {
                result.stalled = true;
                end_child();
                reap(pid, own_group, guard, status, true);
                break;
            }
            if (guard_stopped()) {
                reap(pid, own_group, guard, status, true);
                break;
            }
            if (guard.alive >= 0) {
                pollfd alive{guard.alive, POLLIN, 0};
                if (::poll(&alive, 1, 10) > 0) guard.heard(pid);
            } else {
                ::usleep(10000);
            }
        }
    } else {
        reap(pid, own_group, guard, status, true);
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.term_signal = WTERMSIG(status);
    }
    result.guard_lost = guard.lost;
    result.untraced = guard.untraced;
    return result;
}

std::vector<std::string> git_argv(const std::vector<std::string>& args) {
    std::vector<std::string> out{"-c", "core.fsmonitor=false", "-c", "log.showSignature=false"};
    std::size_t i = 0;
    // Global options come before the command word; "-C" and "-c" take the next argument.
    while (i < args.size() && args[i].starts_with('-')) {
        const bool takes_value = args[i] == "-C" || args[i] == "-c";
        out.push_back(args[i++]);
        if (takes_value && i < args.size()) out.push_back(args[i++]);
    }
    if (i == args.size()) return out;
    const std::string& command = args[i];
    out.push_back(args[i++]);
    static const std::set<std::string> kComparing = {"diff", "log", "show"};
    if (kComparing.contains(command)) {
        out.push_back("--no-textconv");
        out.push_back("--no-ext-diff");
    }
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return out;
}

std::expected<ProcessResult, std::string> run_git(const std::vector<std::string>& args, const ProcessOptions& options) {
    std::size_t i = 0;
    while (i < args.size() && args[i].starts_with('-')) i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
    ProcessOptions run = options;
    // Comparing with the working tree passes its files through the clean filters the
    // configuration names: every configured filter driver is emptied for the run. The settings
    // travel in the environment, where a driver name may hold any character ("=" included).
    if (i < args.size() && (args[i] == "diff" || args[i] == "status")) {
        std::vector<std::string> ask(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
        ask.insert(ask.end(), {"config", "--null", "--name-only", "--get-regexp", "^filter\\."});
        ProcessOptions quiet = options;
        quiet.inherit_stdout = quiet.inherit_stderr = false;
        quiet.stdin_data.clear();
        auto keys = run_process("git", git_argv(ask), quiet);
        if (!keys) return std::unexpected(keys.error());
        std::set<std::string> seen;
        std::size_t count = 0;
        std::string_view rest(keys->out);
        while (!rest.empty()) {
            const auto end = rest.find('\0');
            const std::string_view key = rest.substr(0, end);
            const auto dot = key.rfind('.');
            if (key.starts_with("filter.") && dot != std::string_view::npos && dot > 7) {
                const std::string name(key.substr(7, dot - 7));
                if (seen.insert(name).second)
                    for (const char* field : {"clean", "process", "required"}) {
                        run.env_set.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), "filter." + name + "." + field);
                        run.env_set.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), field == std::string_view("required") ? "false" : "");
                        ++count;
                    }
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        if (count > 0) run.env_set.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
    }
    return run_process("git", git_argv(args), run);
}

bool process_gone(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    // A zombie has ended: it writes nothing more. One whose parent died waits for the system to
    // reap it, which may take a moment after its parent was killed.
    const char state = process_state(pid);
    return state == 'Z' || state == 'X';
}

}  // namespace tessary::common

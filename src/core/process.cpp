#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/termination.h"

extern char** environ;

namespace tessary::common {

namespace {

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

void close_above_stderr(posix_spawn_file_actions_t& fa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // close_range(3, ~0U) in the child; the C library walks /proc/self/fd where the call is missing.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#else
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 3; fd < limit; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) posix_spawn_file_actions_addclose(&fa, fd);
#endif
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
bool reap(pid_t pid, bool own_group, int& status, bool block) {
    if (own_group) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0)
            if (errno != EINTR) return true;
        if (info.si_pid == 0) return false;
        child_ended(pid);
        if (termination_signal() != 0) ::kill(-pid, SIGKILL);
    }
    while (true) {
        const pid_t w = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (w == pid) return true;
        if (w == 0) return false;
        if (errno != EINTR) return true;
    }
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

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (feed)
        posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (cap_out) posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    if (cap_err) posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    std::string cwd_text;
    if (options.cwd) {
        cwd_text = options.cwd->string();
        posix_spawn_file_actions_addchdir_np(&fa, cwd_text.c_str());
    }
    // Last, after the streams are in place: a child sees descriptors 0, 1 and 2 and nothing else,
    // whatever a library of this process left open without close-on-exec.
    close_above_stderr(fa);

    // Children get SIGPIPE's default disposition back, whatever this process set, and an empty
    // signal mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def, empty;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &empty);
    short spawn_flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;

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
    bool own_group = false;
    int rc = ENOENT;
    if (!found.empty()) {
        SpawnGate gate;
        own_group = gate.own_group();
        if (own_group) {
            spawn_flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, spawn_flags);
        rc = gate.refused() ? ECANCELED : posix_spawn(&pid, found.c_str(), &fa, &attr, argv.data(), envp.data());
        if (rc == 0) gate.started(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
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
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
        int wait_ms = -1;
        if (options.timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                ::kill(own_group ? -pid : pid, SIGKILL);
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 50));
        }
        int pr = ::poll(fds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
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
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[i].fd == out_r.fd) out_r.reset(); else err_r.reset();
            }
        }
    }
    in_w.reset();
    out_r.reset();
    err_r.reset();

    int status = 0;
    if (options.timeout && !result.timed_out) {
        // Nothing left to read (or nothing captured): still hold the child to its time limit.
        while (true) {
            if (reap(pid, own_group, status, false)) break;
            if (clock::now() >= deadline) {
                result.timed_out = true;
                ::kill(own_group ? -pid : pid, SIGKILL);
                reap(pid, own_group, status, true);
                break;
            }
            ::usleep(10000);
        }
    } else {
        reap(pid, own_group, status, true);
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.term_signal = WTERMSIG(status);
    }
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
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace tessary::common

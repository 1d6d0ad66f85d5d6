/*
 * Warns on standard error when an installed program may be older than the sources in its checkout.
 * stale_binary_warn runs once per process and goes on only if the checkout exists and the running
 * program lies under the install root; staleness then asks git about commits and uncommitted
 * changes and returns the text to print, if there is one. Git is started directly, without a
 * shell, with a filtered environment. Failures on the way do not reach the caller as errors: they
 * lead to silence or, for a failed diff, to the warning.
 */
#include "tq-freshness/tq_freshness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

extern char** environ;

namespace tq_freshness {

namespace fs = std::filesystem;

namespace {

// Shared by all calls in the process, whatever program name they pass. A call that returned early
// without a warning uses it up too.
std::once_flag g_warned;

// started stays false if the pipe or the spawn failed. status is the exit code, or -1 if git did
// not exit normally, so callers check both before they rely on out.
struct GitResult {
    bool started = false;
    int status = -1;
    std::string out;
};

// This library stands apart from the main one, so it carries its own tiny git runner:
// argument vector only, standard error discarded.
GitResult run_git(const std::vector<std::string>& args) {
    GitResult res;
    int p[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy made on descriptor 1
    // does not inherit that flag and stays open.
    if (::pipe2(p, O_CLOEXEC) != 0) return res;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_s{"git"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argv_s, so that vector must be complete before this
    // loop and stay unchanged until the spawn. The same holds for env_s and envp.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    // An ignored signal stays ignored across exec. If the calling program ignores SIGPIPE, git
    // would inherit that, so it is set back to the default.
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // The check must change nothing: without GIT_OPTIONAL_LOCKS=0, "git status" may rewrite the
    // index and hold its lock, and a commit the developer runs at that moment would fail on
    // index.lock. Started from a git hook, the program inherits the hooked repository's
    // GIT_DIR/GIT_INDEX_FILE and friends, which would point these commands at that repository
    // instead of the checkout: they are dropped.
    static constexpr std::string_view kRepoLocal[] = {
        "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
        "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
        "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
        "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR", "GIT_OPTIONAL_LOCKS"};
    std::vector<std::string> env_s;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        // The whole name before "=" is compared, so a variable whose name just begins with one of
        // the listed names is kept.
        std::string_view key = kv.substr(0, kv.find('='));
        bool drop = false;
        for (auto k : kRepoLocal) drop = drop || key == k;
        if (!drop) env_s.emplace_back(kv);
    }
    env_s.emplace_back("GIT_OPTIONAL_LOCKS=0");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, "git", &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(p[1]);
    // posix_spawnp returns its error number instead of setting errno; there is no child to wait
    // for in this case.
    if (rc != 0) {
        ::close(p[0]);
        return res;
    }
    res.started = true;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting: git would block on a full pipe while this side waited for
    // its exit. The end is reported once all write ends are closed, which is why the parent's own
    // copy is closed above.
    while ((n = ::read(p[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        res.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    int st = 0;
    // Collects the child so that no zombie remains, and tries again if a signal interrupts the
    // wait.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return res;
}

std::string trim(std::string s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Compares component by component, so "/a/bin" is a prefix of "/a/bin/x" but not of "/a/binary". A
// trailing slash in the prefix gives an empty component, which is skipped. Symbolic links are not
// resolved.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    auto pi = path.begin();
    for (auto qi = prefix.begin(); qi != prefix.end(); ++qi) {
        if (qi->empty()) continue;
        if (pi == path.end() || *pi != *qi) return false;
        ++pi;
    }
    return true;
}

// An unreadable link gives an empty path, which lies under no install folder, and so no warning
// follows.
fs::path running_program() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

}  // namespace

// Expands a leading "~/" if HOME is set. A lone "~" or "~name/" is returned as it came.
fs::path expand_home(std::string_view path) {
    const char* home = std::getenv("HOME");
    if (path.starts_with("~/") && home) return fs::path(home) / std::string(path.substr(2));
    return fs::path(std::string(path));
}

fs::path install_root() {
    const char* v = std::getenv(std::string(kInstallRootVar).c_str());
    return v ? fs::path(v) : expand_home(kInstallRootDefault);
}

std::optional<std::string> staleness(std::string_view program, std::string_view built, const fs::path& checkout) {
    const std::string packages(kPackagesFolder);
    std::error_code ec;
    // A program without its own folder under the packages folder is not built from this checkout,
    // so there is nothing to compare.
    if (!fs::is_directory(checkout / packages / std::string(program), ec)) return std::nullopt;
    const std::string repo = checkout.string();
    std::string head = trim(run_git({"-C", repo, "rev-parse", "HEAD"}).out);
    std::string built_bare(built);
    // "abc1234-dirty" becomes "abc1234", which git can resolve and which can be compared with the
    // start of the full HEAD hash.
    if (built_bare.ends_with("-dirty")) built_bare.resize(built_bare.size() - 6);
    if (!head.empty() && !built_bare.empty() && built_bare != "unknown" && !head.starts_with(built_bare)) {
        // Another commit alone is no reason to warn; something under the packages folder must have
        // changed in between. A failed diff, for instance because the checkout does not know the
        // built commit, warns as well.
        GitResult diff = run_git({"-C", repo, "diff", "--name-only", built_bare + ".." + head, "--", packages});
        if (!diff.started || diff.status != 0 || !trim(diff.out).empty()) {
            return "[WARN] installed binary " + std::string(built) + " != repo HEAD " + head.substr(0, 7) +
                   " \u2014 rerun: " + repo + "/scripts/install.sh " + repo + "/" + packages + std::string(program);
        }
    }
    // Reached when the commits match, cannot be compared, or differ just outside the packages
    // folder. Unlike the diff, a failed status stays silent.
    GitResult status = run_git({"-C", repo, "status", "--porcelain", "--", packages});
    if (status.started && status.status == 0 && !status.out.empty())
        return "[WARN] TQ checkout " + repo + " has uncommitted changes under " + packages +
               " \u2014 installed binary may lag (commit triggers auto-reinstall)";
    return std::nullopt;
}

fs::path checkout() {
    const char* tq = std::getenv("TQ_REPO");
    return tq ? fs::path(tq) : expand_home("~/Github/tessary");
}

void stale_binary_warn(std::string_view program, std::string_view built) {
    std::call_once(g_warned, [&] {
        // The qualified name is needed because the local variable already hides the function
        // within its own initializer.
        const fs::path checkout = tq_freshness::checkout();
        std::error_code ec;
        if (!fs::is_directory(checkout, ec)) return;
        // Keeps a program started from anywhere else, such as a build folder, from warning about
        // an installed copy.
        if (!starts_with_components(running_program(), install_root() / "bin")) return;
        if (auto text = staleness(program, built, checkout)) {
            std::string line = *text + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    });
}

}  // namespace tq_freshness

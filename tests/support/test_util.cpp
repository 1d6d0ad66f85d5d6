#include "support/test_util.h"

#include "support/deadline.h"
#include "support/rerun_ran.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessary::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("tessary-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    for (const auto& e : overrides) {
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(entries, [&](const std::string& have) { return have.starts_with(name); });
        entries.push_back(e);
    }
    return entries;
}

std::vector<char*> spawn_pointers(std::vector<std::string>& entries) {
    std::vector<char*> out;
    for (auto& s : entries) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

common::ProcessResult run_tessary(const std::vector<std::string>& args, const common::ProcessOptions& options) {
    auto r = common::run_process(tessary_bin().string(), args, options);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : common::ProcessResult{};
}

std::map<std::string, std::string> inventory(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), dir).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel] = "dir";
        else out[rel] = "file:" + read_text(it->path());
    }
    return out;
}

std::string git(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", repo.string()};
    full.insert(full.end(), args.begin(), args.end());
    common::ProcessOptions o;
    o.env_set = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                 {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
    auto r = common::run_process("git", full, o);
    EXPECT_TRUE(r && r->success()) << "git failed: " << (r ? r->err : r.error());
    return r ? r->out : std::string();
}

void init_git_repo(const fs::path& repo) {
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    // What `git config` would write, without starting git once more for it: no signing, and no
    // `git maintenance` started after every commit of a repository that lives for one test.
    std::ofstream(repo / ".git/config", std::ios::app) << "[commit]\n\tgpgsign = false\n[maintenance]\n\tauto = false\n";
    commit_all(repo, "initial");
}

void commit_all(const fs::path& repo, const std::string& message) {
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", message});
}

bool runner_variable(std::string_view name) {
    if (name.starts_with("GTEST_") || name.starts_with("TESTBRIDGE_")) return true;
    if (name == "TEST_PREMATURE_EXIT_FILE" || name == "XML_OUTPUT_FILE") return true;
    return name.starts_with("TEST_") && name.find("SHARD") != std::string_view::npos;
}

namespace {

constexpr const char* kSelf = "/proc/self/exe";

// The names of this process's variables that runner_variable() picks.
std::vector<std::string> runner_variables_set() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (runner_variable(name)) out.emplace_back(name);
    }
    return out;
}

}  // namespace

SelfRerun::SelfRerun(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env)
    : test_(test), filter_("--gtest_filter=" + test), added_(env) {
    std::vector<std::string> overrides;
    for (const auto& [name, value] : env) overrides.push_back(name + "=" + value);
    env_ = environment_with(overrides);
    std::erase_if(env_, [](const std::string& e) { return runner_variable(std::string_view(e).substr(0, e.find('='))); });
    argv_ = {const_cast<char*>("tessary_tests"), filter_.data(), nullptr};
    envp_ = spawn_pointers(env_);
}

void SelfRerun::exec() const noexcept {
    ::execve(kSelf, argv_.data(), envp_.data());
    ::_exit(127);
}

std::expected<SelfRerun::Ended, std::string> SelfRerun::fork_and_wait(void (*prepare)()) const {
    // A file rather than a pipe: nothing has to drain it while the child runs, however much the
    // child says, and a descendant that keeps it open holds up no read. The child's writes to it
    // count in no measure of the child's memory.
    const int out = ::memfd_create("self-rerun-out", MFD_CLOEXEC);
    if (out < 0) return std::unexpected(std::string("memfd_create: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(out);
        return std::unexpected(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) {
        if (::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
        if (prepare != nullptr) prepare();
        exec();
    }
    Ended ended;
    pid_t waited = 0;
    while ((waited = ::wait4(pid, &ended.status, 0, &ended.usage)) < 0 && errno == EINTR) {
    }
    if (waited != pid) {
        const int error = errno;
        ::close(out);
        return std::unexpected("wait4 for the run of " + test_ + ": " + std::strerror(error));
    }
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(out, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ended.out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    ::close(out);
    if (!ran_case(ended.out, test_))
        return std::unexpected("the run of " + test_ + " did not start that case (status " + std::to_string(ended.status) +
                               "); its output:\n" + ended.out);
    return ended;
}

std::expected<common::ProcessResult, std::string> SelfRerun::run(common::ProcessOptions options) const {
    for (auto& name : runner_variables_set()) options.env_unset.push_back(std::move(name));
    options.env_set.insert(options.env_set.end(), added_.begin(), added_.end());
    std::error_code ec;
    const fs::path self = fs::read_symlink(kSelf, ec);
    if (ec) return std::unexpected("readlink " + std::string(kSelf) + ": " + ec.message());
    return common::run_process(self.string(), {filter_}, options);
}

std::optional<long> rerun_peak_kb(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::pair<std::string, std::string>> child_env = env;
    child_env.emplace_back(kMeasuredChild, "1");
    const SelfRerun rerun(test, child_env);
    auto ended = rerun.fork_and_wait();
    if (!ended) {
        ADD_FAILURE() << ended.error();
        return std::nullopt;
    }
    if (!WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0) {
        ADD_FAILURE() << "the measured run of " << test << " failed (status " << ended->status << ")\n" << ended->out;
        return std::nullopt;
    }
    return ended->usage.ru_maxrss;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const Deadline deadline(limit);
    while (!done()) {
        if (deadline.passed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool wait_until_none_left(const std::function<bool()>& none_left, std::chrono::milliseconds limit) {
    bool seen_none = false;
    return wait_until(
        [&] {
            const bool none = none_left();
            const bool twice = seen_none && none;
            seen_none = none;
            return twice;
        },
        limit);
}

bool process_running(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

long dead_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int status = 0;
    ::waitpid(p, &status, 0);
    return static_cast<long>(p);
}

common::ProcessOptions producers() {
    common::ProcessOptions o;
    const char* inherited = std::getenv("PATH");
    o.env_set = {{"PATH", std::string(TESSARY_PLATFORM_DIR) + ":" + (inherited ? inherited : "/usr/bin:/bin")},
                 {"TESSARY_NODE_BIN_DIR", (source_dir() / "node_modules/.bin").string()}};
    return o;
}

namespace {

// The most a loaded machine stretches a limit (a sanitizer's own factor aside): far above any
// load seen, and still an end to a hang.
constexpr int kMaxSlowdown = 32;

// The tasks that want a core now: the larger of the 1-minute load average and the count of those
// runnable at this moment (the average lags a load that has just risen by up to a minute).
double runnable_now() {
    double load[1] = {0.0};
    double busiest = ::getloadavg(load, 1) == 1 ? load[0] : 0.0;
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    long running = 0;
    char slash = 0;
    if (in >> one >> five >> fifteen >> running >> slash && slash == '/')
        busiest = std::max(busiest, static_cast<double>(running - 1));  // not counting this reader
    return busiest;
}

}  // namespace

int slowdown() {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int build = 10;
#else
    constexpr int build = 1;
#endif
    // Read at every use: a run of an hour sees the load come and go, and a window or deadline
    // must fit the machine as it is when it is used, not as it was when the process started.
    if (const char* set = std::getenv("TESSARY_TEST_SLOWDOWN")) {
        const int n = std::atoi(set);
        if (n >= 1) return build * std::min(n, 100);
    }
    // Above the cores, each runnable task gets that much less of one.
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const int share = 1 + static_cast<int>(runnable_now() / static_cast<double>(cores));
    return build * std::clamp(share, 1, kMaxSlowdown);
}

std::pair<std::string, std::vector<std::string>> under_limit(const std::string& limit, const std::string& program) {
    if (!kMemoryLimitsApply) return {program, {}};
    return {"prlimit", {limit, "--", program}};
}

}  // namespace tessary::testing

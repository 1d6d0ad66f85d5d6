#pragma once
// Helpers shared by the tests: temporary folders, running the real binary, tiny git repositories.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "core/process.h"

namespace tessary::testing {

// A fresh folder under the system's temporary directory, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// Runs the built `tessary` binary with the arguments; the environment changes apply to the child.
common::ProcessResult run_tessary(const std::vector<std::string>& args, const common::ProcessOptions& options = {});

// This process's environment with each "NAME=value" of `overrides` in place of NAME's own entry,
// and the null-ended pointers into it that posix_spawn takes.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);
std::vector<char*> spawn_pointers(std::vector<std::string>& entries);

// Runs git in `repo` and fails the current test when it does not succeed.
std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args);
// git init with a fixed identity, then one commit of everything present.
void init_git_repo(const std::filesystem::path& repo);
void commit_all(const std::filesystem::path& repo, const std::string& message);

// Whether a child may be run under an address-space or data limit: a sanitizer's runtime
// reserves terabytes of shadow memory as it starts and dies under any such limit, so in that
// build the cases run without one (their time limits still hold).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryLimitsApply = false;
#else
inline constexpr bool kMemoryLimitsApply = true;
#endif

// How many times longer than on an idle machine a command may take here. A sanitized build runs
// several times slower, and on a loaded machine (a build beside the suite, two suites at once)
// each command gets a smaller share of a core; the cases' time limits guard against hangs, not
// against either. TESSARY_TEST_SLOWDOWN (a whole number) replaces the share read off the load.
int slowdown();
template <class Duration>
Duration scaled(Duration limit) {
    return limit * slowdown();
}

// Whether `done` holds before `limit` (scaled to the machine) has passed, asking every 20 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// As wait_until, for a `none_left` that looks over /proc for processes: true once two looks in a
// row find none. One look lists the pids first and reads each one's files after, so a process
// started while it runs goes unseen; one that starts a successor and ends at that moment takes
// the successor out of sight with it, and a single look says "none" while the work goes on.
// Whatever the first of two empty looks missed was started during it: still running through the
// second look, it would be seen there. Both looks can miss only a line of processes that hands
// its work on during each of them, which no caller's processes do (each caller says why).
bool wait_until_none_left(const std::function<bool()>& none_left, std::chrono::milliseconds limit);

// The prlimit command line that runs `program` under `limit` ("--as=…" or "--data=…"), or
// `program` alone where limits do not apply; the arguments follow.
std::pair<std::string, std::vector<std::string>> under_limit(const std::string& limit, const std::string& program);

inline std::filesystem::path source_dir() { return TESSARY_SOURCE_DIR; }
inline std::filesystem::path tessary_bin() { return TESSARY_BIN; }

// Every entry below `dir` (links not followed) with its kind and content, or a link's target:
// what a hostile case compares before and after to show it touched nothing outside.
std::map<std::string, std::string> inventory(const std::filesystem::path& dir);

// Whether `name` is one of the variables through which gtest, or a runner in front of it, tells
// this program which tests to run, in which order, how often and where to report: GTEST_*, and
// the runner's TESTBRIDGE_*, TEST_PREMATURE_EXIT_FILE, XML_OUTPUT_FILE and TEST_*SHARD*.
bool runner_variable(std::string_view name);

// This test program started again for the one case `test` ("Suite.Name"), with `env` added
// ("NAME", "value") and without the runner's variables: a child of a sharded or shuffled run
// would otherwise run its own share of the suite, often not the case it was started for, and
// pass without doing its work. Prepared before fork(), so that the child only calls exec().
class SelfRerun {
public:
    explicit SelfRerun(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env = {});
    SelfRerun(const SelfRerun&) = delete;
    SelfRerun& operator=(const SelfRerun&) = delete;

    // How a child started by fork_and_wait() ended: its wait status, what it used, and its
    // standard output.
    struct Ended {
        int status = 0;
        struct rusage usage {};
        std::string out;
    };
    // Forks; the child sends its standard output to a file in memory, calls `prepare` (when
    // given: only async-signal-safe calls) and becomes the test program for the case. Waits for
    // it and answers how it ended; an error when it could not be started or waited for, or when
    // its output shows it did not start its case (a filter that selects nothing ends with
    // status 0 too). Its standard error stays the parent's.
    std::expected<Ended, std::string> fork_and_wait(void (*prepare)() = nullptr) const;
    // The same child through run_process, `options`' own changes to the environment added; the
    // caller checks ran_case (support/rerun_ran.h).
    std::expected<common::ProcessResult, std::string> run(common::ProcessOptions options) const;

private:
    // In the forked child: becomes the test program for the case; exits 127 when exec fails.
    [[noreturn]] void exec() const noexcept;

    std::string test_;
    std::string filter_;
    std::vector<std::pair<std::string, std::string>> added_;
    std::vector<std::string> env_;
    std::vector<char*> argv_, envp_;
};

// The variable that tells a test it runs as the measured child of rerun_peak_kb.
inline constexpr const char* kMeasuredChild = "TESSARY_MEASURED_CHILD";
// Runs this test program again in a fresh process, selecting only `test` ("Suite.Name") with
// `env` added and kMeasuredChild set, and answers that process's peak resident memory in kB;
// nothing when it could not start, or failed (the failure is reported on the current test).
std::optional<long> rerun_peak_kb(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env);

// A pid that ran once and has ended: what a killed writer leaves in the names of its files.
long dead_pid();

// Whether the process `pid` still runs; a zombie that nobody reaps yet has ended.
bool process_running(long pid);

// Options for a child that runs the real producers: the built platform folder (the Python
// adapter beside its symbol pass) first on PATH, scip-typescript from the pinned node packages.
common::ProcessOptions producers();

}  // namespace tessary::testing

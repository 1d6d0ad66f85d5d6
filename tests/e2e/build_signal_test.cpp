// A build stopped by a signal, through the real binary and a producer that never finishes: the
// producer and whatever it started end with the build, the staged partial goes, the slot stays as
// it was, and the status is the signal's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

extern char** environ;

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether `pid` still runs; a zombie waiting for a parent that does not reap counts as ended.
bool running(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// `tessary build` as a child whose dispositions of the three signals this test sets itself:
// the default, or SIGINT ignored as a shell leaves it for a background job.
class RunningBuild {
public:
    RunningBuild(const fs::path& repo, const fs::path& scratch, bool ignore_sigint, bool stubborn)
        : out_(scratch / "out.txt"), err_(scratch / "err.txt") {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view kv(*e);
            if (!kv.starts_with("PATH=") && !kv.starts_with("TESSARY_")) env_text.emplace_back(kv);
        }
        const char* path = std::getenv("PATH");
        env_text.push_back("PATH=" + (source_dir() / "tests/fakes/slow_pyloom").string() + ":" +
                           (path != nullptr ? path : "/usr/bin:/bin"));
        env_text.push_back("TESSARY_TEST_PRODUCER_PIDS=" + (scratch / "producer.pids").string());
        env_text.push_back("TESSARY_AUTOHEAL=off");
        if (stubborn) env_text.push_back("TESSARY_TEST_STUBBORN=1");
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> words;
        if (ignore_sigint) words = {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"};
        for (const std::string& w : {tessary_bin().string(), std::string("build"), std::string("--producer"),
                                      std::string("python"), std::string("--repo"), repo.string()})
            words.push_back(w);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t dfl, none;
        sigemptyset(&dfl);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&dfl, sig);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &dfl);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    ~RunningBuild() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The status a shell would show once the build ended within `limit`.
    std::optional<int> shell_status(std::chrono::milliseconds limit) {
        wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
                return true;
            },
            limit);
        return status_;
    }
    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Case {
    const char* name;
    int signal;
    const char* signal_name;
    bool ignore_sigint;  // started the way a shell starts a background job
    bool stubborn;       // the producer's helper ignores SIGTERM
};

TEST(BuildSignal, StoppedBuildEndsItsProducerAndLeavesTheSlotAsItWas) {
    const Case cases[] = {
        {"SIGTERM", SIGTERM, "SIGTERM", false, false},
        {"SIGINT", SIGINT, "SIGINT", false, false},
        {"SIGHUP", SIGHUP, "SIGHUP", false, false},
        {"SIGINT to a background job", SIGINT, "SIGINT", true, false},
        {"SIGTERM with a helper that ignores it", SIGTERM, "SIGTERM", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path repo = dir.path() / "repo";
        write_text(repo / "a.py", "def foo():\n    return 1\n");
        write_text(repo / ".gitignore", ".tessary/\n");
        init_git_repo(repo);
        const fs::path scip = repo / ".tessary" / "scip";
        write_text(scip / "index.scip", "the index an earlier build published\n");
        const auto before = inventory(scip);

        RunningBuild build(repo, dir.path(), c.ignore_sigint, c.stubborn);
        ASSERT_GT(build.pid(), 0) << "the build did not start";
        const fs::path pids_file = dir.path() / "producer.pids";
        ASSERT_TRUE(wait_until([&] { return fs::exists(pids_file); }, 30s)) << build.err();
        long producer = 0, helper = 0;
        std::istringstream(read_text(pids_file)) >> producer >> helper;
        ASSERT_GT(producer, 0);
        ASSERT_GT(helper, 0);
        bool staged = false;
        for (const auto& entry : fs::directory_iterator(scip))
            staged = staged || entry.path().filename().string().starts_with(".part-");
        ASSERT_TRUE(staged) << "the producer writes its partial before the signal";

        ASSERT_EQ(::kill(build.pid(), c.signal), 0);
        const auto status = build.shell_status(15s);
        ASSERT_TRUE(status.has_value()) << "the build went on after the signal: " << build.err();
        EXPECT_EQ(*status, 128 + c.signal) << build.err();
        EXPECT_EQ(build.err(), std::string("[FAIL] 命令中止：收到 ") + c.signal_name + "\n");
        EXPECT_EQ(build.out(), "");
        EXPECT_FALSE(running(producer)) << "the producer outlived the build";
        EXPECT_TRUE(wait_until([&] { return !running(helper); }, 5s)) << "what the producer started outlived it";
        EXPECT_EQ(inventory(scip), before) << "staging left behind, or the slot changed";
        // What a failing build left running goes with the test.
        for (const long pid : {producer, helper})
            if (running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

}  // namespace
}  // namespace tessary::testing

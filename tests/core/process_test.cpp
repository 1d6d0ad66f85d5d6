#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/process_group.h"
#include "support/scoped_env.h"
#include "support/deadline.h"
#include "support/test_util.h"

extern char** environ;

namespace tessary::common {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tessary::testing::TempDir;
using tessary::testing::write_text;
using tessary::testing::scaled;

ProcessResult sh(const std::string& script, const ProcessOptions& o = {}) {
    auto r = run_process("sh", {"-c", script}, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : ProcessResult{};
}

TEST(RunProcess, CapturesStreamsAndExitCodes) {
    auto r = sh("printf 'out\\0bin'; echo err >&2; exit 3");
    EXPECT_EQ(r.out, std::string("out\0bin", 7));
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.signaled);
    EXPECT_FALSE(r.success());

    auto ok = run_process("true", {});
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->success());

    // Arguments travel as they are, with no shell in between.
    auto args = run_process("printf", {"%s|", "a b", "$HOME", "'q'", ""});
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->out, "a b|$HOME|'q'||");

    // Much more output on both streams than a pipe holds.
    auto big = sh("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2");
    EXPECT_EQ(big.out.size(), 1000000u);
    EXPECT_EQ(big.err.size(), 300000u);
}

TEST(RunProcess, Signals) {
    auto r = sh("kill -TERM $$");
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_FALSE(r.success());
    // The programs ignore SIGPIPE; their children must get the default disposition back.
    auto status = [] {
        const testing::ScopedSignal ignored(SIGPIPE, SIG_IGN);
        return run_process("grep", {"^SigIgn:", "/proc/self/status"});
    }();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->out.starts_with("SigIgn:")) << status->out;
    const unsigned long long ignored = std::stoull(status->out.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status->out;
}

TEST(RunProcess, TimeLimitKillsTheChild) {
    ProcessOptions o;
    o.timeout = 300ms;
    for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"sleep", {"600"}}, {"sh", {"-c", "echo started; exec sleep 600"}}}) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = run_process(program, args, o);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->timed_out) << program;
        EXPECT_FALSE(r->success());
        // Well short of the child's own ten minutes, however slow the machine.
        EXPECT_LT(took, scaled(5s)) << program;
        EXPECT_GE(took, 250ms) << program;
        if (program == "sh") {
            EXPECT_EQ(r->out, "started\n");  // output so far is kept
        }
    }
    // Within the limit nothing is flagged; with no output captured the limit still holds.
    o.timeout = scaled(5s);
    auto quick = sh("echo hi", o);
    EXPECT_FALSE(quick.timed_out);
    EXPECT_TRUE(quick.success());
    ProcessOptions quiet;
    quiet.timeout = 300ms;
    quiet.inherit_stdout = quiet.inherit_stderr = true;
    auto r = run_process("sleep", {"20"}, quiet);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->timed_out);
}

using tessary::testing::process_running;

bool ends_within(long pid, std::chrono::milliseconds limit) {
    const tessary::testing::Deadline deadline(limit);
    while (process_running(pid)) {
        if (deadline.passed()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(RunProcess, AChildThatMakesNoProgressIsEndedWithItsGroup) {
    ProcessOptions o;
    o.stall = 1s;
    // Each waits on a helper it started, using no CPU time; the second has said something first,
    // the third has closed its streams.
    for (const char* script : {"sleep 600 & echo $! >&2; wait", "echo started; sleep 600 & echo $! >&2; wait",
                               "sleep 600 >/dev/null 2>&1 & echo $! >&2; exec >&- 2>&-; wait"}) {
        SCOPED_TRACE(script);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = sh(script, o);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(r.stalled);
        EXPECT_FALSE(r.success());
        EXPECT_GE(took, 1s);
        // Short of the helper's ten minutes, however slow the machine.
        EXPECT_LT(took, scaled(10s));
        const long helper = std::atol(r.err.c_str());
        ASSERT_GT(helper, 0) << r.err;
        EXPECT_TRUE(ends_within(helper, 5s)) << "the helper outlived its stalled parent";
        if (process_running(helper)) ::kill(static_cast<pid_t>(helper), SIGKILL);
    }
}

TEST(RunProcess, AChildAtWorkIsNotTakenForOneThatStalls) {
    // The bound follows the machine's load: on a loaded machine a child at work may go without a
    // core for a while, never for a bound stretched by the share of a core it gets.
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(1s));
    ProcessOptions o;
    o.stall = bound;
    // Three times the bound: busy in a loop of its own and in the programs it starts, writing
    // nothing (whole seconds, one more for the clock's step); then sleeping in short spells
    // between lines of output.
    const long nap = bound.count() * 3 / 10;
    o.env_set = {{"BUSY_SECS", std::to_string((bound.count() * 3 + 999) / 1000 + 1)},
                 {"NAP", std::to_string(nap / 1000) + "." + std::to_string(1000 + nap % 1000).substr(1)}};
    for (const char* script : {"end=$(($(date +%s) + BUSY_SECS)); while [ \"$(date +%s)\" -lt \"$end\" ]; do :; done; echo done",
                               "for i in 1 2 3 4 5 6 7 8 9 10; do sleep \"$NAP\"; echo $i; done; echo done"}) {
        SCOPED_TRACE(script);
        auto r = sh(script, o);
        EXPECT_FALSE(r.stalled);
        EXPECT_TRUE(r.success());
        EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
    }
}

// A contained child's whole group ends with it, whatever it left running (here a helper whose
// streams do not hold the runner), even a helper that left the group for a session of its own
// (it says its pid once it has); an uncontained one's helper runs on.
TEST(RunProcess, AContainedChildsGroupEndsWithIt) {
    struct Case {
        const char* name;
        const char* script;
    };
    const Case helpers[] = {
        {"helper in the group", "sleep 60 >/dev/null 2>&1 & echo $!"},
        {"helper in a session of its own",
         "{ setsid sh -c 'echo $$; exec sleep 60' 2>/dev/null </dev/null & } | head -n 1"},
    };
    for (const Case& c : helpers)
        for (const bool contain : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (contain ? ", contained" : ", not contained"));
            ProcessOptions o;
            o.contain = contain;
            auto r = sh(c.script, o);
            EXPECT_TRUE(r.success());
            EXPECT_FALSE(r.guard_lost);
            EXPECT_FALSE(r.untraced);
            const long helper = std::atol(r.out.c_str());
            ASSERT_GT(helper, 0) << r.out;
            if (contain) {
                EXPECT_TRUE(ends_within(helper, 5s)) << "the helper outlived its contained parent";
            } else {
                EXPECT_TRUE(process_running(helper));
            }
            if (process_running(helper)) ::kill(static_cast<pid_t>(helper), SIGKILL);
        }
}

// The children of this process that run this very program: a contained child's guard.
std::vector<pid_t> own_forks() {
    std::vector<pid_t> out;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] < '1' || name[0] > '9') continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        std::istringstream(line.substr(close + 1)) >> state >> parent;
        std::error_code link_ec;
        if (parent == ::getpid() && state != 'Z' && fs::read_symlink(it->path() / "exe", link_ec) == self)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// A contained child whose guard is killed while it runs is ended with everything it started (a
// helper in a session of its own included), and the result says the guard was lost.
TEST(RunProcess, AContainedChildEndsWhenItsGuardIsKilled) {
    TempDir dir;
    const fs::path said = dir.path() / "helper.pid";
    ProcessOptions o;
    o.contain = true;
    o.env_set.emplace_back("HELPER_PID", said.string());
    std::optional<std::expected<ProcessResult, std::string>> ran;
    std::thread runner([&] {
        // The helper says its pid once it is in a session of its own.
        ran = run_process("sh",
                          {"-c", "setsid sh -c 'echo $$ >\"$HELPER_PID.tmp\"; mv \"$HELPER_PID.tmp\" \"$HELPER_PID\"; "
                                 "exec sleep 60' >/dev/null 2>&1 & exec sleep 60"},
                          o);
    });
    std::vector<pid_t> guards;
    const bool seen = tessary::testing::wait_until(
        [&] {
            guards = own_forks();
            return fs::exists(said) && guards.size() == 1;
        },
        20s);
    long helper = 0;
    if (seen) {
        helper = std::atol(tessary::testing::read_text(said).c_str());
        ::kill(guards[0], SIGKILL);
    }
    runner.join();
    ASSERT_TRUE(seen) << "guards: " << guards.size();
    ASSERT_TRUE(ran.has_value() && ran->has_value());
    const ProcessResult& r = **ran;
    EXPECT_TRUE(r.guard_lost);
    EXPECT_FALSE(r.success());
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.term_signal, SIGKILL);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(ends_within(helper, 5s)) << "the helper outlived its killed guard";
    if (process_running(helper)) ::kill(static_cast<pid_t>(helper), SIGKILL);
}

// A contained child's end is told to its guard before this process, and what it traces stops at
// its next fork, exec or signal while the guard is stopped (SIGSTOP): a stopped guard is a lost
// one. The runner notices it at once, whatever bound the child has or has not (the bounds here are
// far beyond the wait), ends the child with what it started, and says the guard was lost.
TEST(RunProcess, AStoppedGuardIsALostOne) {
    struct Case {
        const char* name;
        bool stall, timeout;
    };
    const Case cases[] = {
        {"no bound", false, false},
        {"a stall bound", true, false},
        {"a time limit", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path go = dir.path() / "go", said = dir.path() / "helper.pid";
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        ProcessOptions o;
        o.contain = true;
        if (c.stall) o.stall = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(120s));
        if (c.timeout) o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(120s));
        o.env_set = {{"GO", go.string()}, {"SAID", said.string()}};
        std::atomic<bool> returned{false};
        std::optional<std::expected<ProcessResult, std::string>> ran;
        std::thread runner([&] {
            // After its helper has started, the child waits on a pipe nobody writes to.
            ran = run_process(
                "sh",
                {"-c", "sleep 600 >/dev/null 2>&1 & echo $! >\"$SAID\"; read line <\"$GO\"; echo \"$line\"; exit 3"},
                o);
            returned = true;
        });
        std::vector<pid_t> guards;
        long helper = 0;
        const bool ready = tessary::testing::wait_until(
            [&] {
                const std::string text = tessary::testing::read_text(said);
                helper = text.ends_with('\n') ? std::atol(text.c_str()) : 0;
                guards = own_forks();
                return helper > 0 && guards.size() == 1;
            },
            20s);
        const bool stopped = ready && !returned && ::kill(guards[0], SIGSTOP) == 0;
        // Well within either bound: only the stopped guard can end the wait this soon.
        const bool answered = tessary::testing::wait_until([&] { return returned.load(); }, 30s);
        // Held: the guard's end lets the runner go, for the next case.
        if (!answered && !guards.empty()) ::kill(guards[0], SIGKILL);
        if (!answered) std::ofstream(go) << "go\n";
        runner.join();
        ASSERT_TRUE(ready) << "guards: " << guards.size();
        ASSERT_TRUE(stopped);
        EXPECT_TRUE(answered) << "the runner waited on a stopped guard";
        ASSERT_TRUE(ran.has_value() && ran->has_value());
        const ProcessResult& r = **ran;
        EXPECT_TRUE(r.guard_lost);
        EXPECT_TRUE(r.signaled);
        EXPECT_FALSE(r.stalled);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(ends_within(helper, 5s)) << "the helper outlived its child";
        if (process_running(helper)) ::kill(static_cast<pid_t>(helper), SIGKILL);
        EXPECT_TRUE(own_forks().empty()) << "the guard is left";
    }
}

// A process started with clone(CLONE_UNTRACED) is not traced, and in a session of its own it is
// not in the group either: nothing ends it with its parent. Holding the child's streams open, it
// does not hold the runner once the child and everything traced have ended: the child answers
// with what it wrote.
TEST(RunProcess, AProcessThatLeftTheTraceDoesNotHoldTheRunner) {
    TempDir dir;
    const fs::path said = dir.path() / "escaped.pid";
    const fs::path script = dir.path() / "escape.py";
    write_text(script, R"(import ctypes, os, platform, sys, time
libc = ctypes.CDLL(None, use_errno=True)
CLONE_UNTRACED, SYS_clone = 0x00800000, {"x86_64": 56, "aarch64": 220}[platform.machine()]
pid = libc.syscall(SYS_clone, CLONE_UNTRACED | 17, 0, 0, 0, 0)
if pid == 0:
    os.setsid()
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(os.getpid()) + "\n")
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    time.sleep(600)
    os._exit(0)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.02)
print("done", flush=True)
)");
    ProcessOptions o;
    o.contain = true;
    std::atomic<bool> returned{false};
    std::optional<std::expected<ProcessResult, std::string>> ran;
    std::thread runner([&] {
        ran = run_process("/usr/bin/python3", {script.string(), said.string()}, o);
        returned = true;
    });
    const bool answered = tessary::testing::wait_until([&] { return returned.load(); }, 60s);
    long escaped = 0;
    if (fs::exists(said)) escaped = std::atol(tessary::testing::read_text(said).c_str());
    const bool outlived = escaped > 0 && process_running(escaped);
    // Ended, it lets a runner that waits on its streams go.
    if (escaped > 0) ::kill(static_cast<pid_t>(escaped), SIGKILL);
    runner.join();
    ASSERT_GT(escaped, 0) << "no process left the trace";
    EXPECT_TRUE(outlived) << "the process that left the trace was ended with the child";
    EXPECT_TRUE(answered) << "the runner waited on a process that left the trace";
    ASSERT_TRUE(ran.has_value() && ran->has_value());
    EXPECT_TRUE((*ran)->success()) << (*ran)->err;
    EXPECT_EQ((*ran)->out, "done\n");
}

struct ReadLog {
    std::set<pid_t> pids;
    static void note(pid_t pid, void* self) { static_cast<ReadLog*>(self)->pids.insert(pid); }
};

pid_t spawn_in_group(std::vector<std::string> words, pid_t group) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (group >= 0) {
        posix_spawnattr_setpgroup(&attr, group);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

// The stall watch's looks read the state of the child's own processes, never that of processes
// that ran before the child started, however many the machine runs.
TEST(GroupWatch, ReadsOnlyTheGroupsOwnProcesses) {
    std::vector<pid_t> outside;
    for (int i = 0; i < 20; ++i) outside.push_back(spawn_in_group({"/bin/sleep", "60"}, -1));
    GroupWatch watch;
    ReadLog log;
    watch.observe_reads(&ReadLog::note, &log);
    const pid_t group = spawn_in_group({"/bin/sh", "-c", "sleep 60 & sleep 60 & wait"}, 0);
    ASSERT_GT(group, 0);
    watch.watch(group);
    GroupUsage usage;
    const tessary::testing::Deadline deadline(10s);
    while ((usage = watch.look()).live < 3 && !deadline.passed())
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(usage.seen);
    EXPECT_EQ(usage.live, 3u);
    for (int i = 0; i < 3; ++i) {
        log.pids.clear();
        usage = watch.look();
        EXPECT_EQ(usage.live, 3u);
        EXPECT_TRUE(log.pids.contains(group));
    }
    for (const pid_t pid : outside) EXPECT_FALSE(log.pids.contains(pid)) << pid << " lies outside the group";

    ::kill(-group, SIGKILL);
    ::waitpid(group, nullptr, 0);
    for (const pid_t pid : outside) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST(RunProcess, FeedsStandardInput) {
    ProcessOptions o;
    o.stdin_data = std::string(2'000'000, 'x') + "end";
    auto r = run_process("cat", {}, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, o.stdin_data);
    // Without data the child reads an empty /dev/null rather than the parent's input.
    auto empty = run_process("cat", {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->out, "");
    EXPECT_TRUE(empty->success());
    // A child that stops reading early does not hang the parent.
    ProcessOptions early;
    early.stdin_data = std::string(5'000'000, 'y');
    auto h = run_process("head", {"-c", "3"}, early);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->out, "yyy");
}

TEST(RunProcess, ChildThatNeverReadsCannotKillAParentWithDefaultSigpipe) {
    // The input is far larger than a pipe's buffer, so every run writes into a pipe whose reader
    // has gone: under the default disposition a raised SIGPIPE would end this test program.
    const testing::ScopedSignal default_sigpipe(SIGPIPE, SIG_DFL);
    sigset_t none, before;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &before);
    struct MaskBack {
        sigset_t* mask;
        ~MaskBack() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } mask_back{&before};
    ProcessOptions unread;
    unread.stdin_data = std::string(4'000'000, 'z');
    for (const char* program : {"true", "false"}) {
        for (int i = 0; i < 5; ++i) {
            auto r = run_process(program, {}, unread);
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_FALSE(r->signaled);
            EXPECT_EQ(r->exit_code, std::string_view(program) == "true" ? 0 : 1);
        }
    }
    sigset_t pending, mask;
    sigpending(&pending);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));  // nothing left to strike later
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));     // the caller's mask comes back as it was
}

TEST(RunProcess, EnvironmentAndDirectory) {
    testing::TempDir tmp;
    const testing::ScopedEnv env{{"TQ_PROCESS_TEST_DROP", "present"}, {"TQ_PROCESS_TEST_KEEP", "kept"}};
    ProcessOptions o;
    o.env_set = {{"TQ_PROCESS_TEST_NEW", "a=b c"}, {"TQ_PROCESS_TEST_KEEP", "changed"}};
    o.env_unset = {"TQ_PROCESS_TEST_DROP"};
    o.cwd = tmp.path();
    auto r = sh("echo \"${TQ_PROCESS_TEST_NEW}|${TQ_PROCESS_TEST_KEEP}|${TQ_PROCESS_TEST_DROP-unset}\"; pwd -P", o);
    EXPECT_EQ(r.out, "a=b c|changed|unset\n" + tmp.path().string() + "\n");
    auto plain = sh("echo \"${TQ_PROCESS_TEST_KEEP}\"");
    EXPECT_EQ(plain.out, "kept\n");
}

TEST(RunProcess, ProgramThatCannotStart) {
    testing::TempDir tmp;
    auto missing = run_process((tmp / "absent").string(), {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto not_on_path = run_process("tessary-no-such-program-xyz", {});
    ASSERT_FALSE(not_on_path.has_value());
    EXPECT_EQ(not_on_path.error(), "No such file or directory");
    testing::write_text(tmp / "noexec", "#!/bin/sh\n");
    auto denied = run_process((tmp / "noexec").string(), {});
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "Permission denied");
}

TEST(GitArgv, TurnsOffWhatTheRepositoryConfigurationWouldRun) {
    using V = std::vector<std::string>;
    EXPECT_EQ(git_argv({"-C", "/r", "rev-parse", "HEAD"}),
              (V{"-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "-C", "/r", "rev-parse", "HEAD"}));
    EXPECT_EQ(git_argv({"-c", "core.quotePath=false", "-C", "/r", "diff", "--unified=0", "a", "--"}),
              (V{"-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "-c", "core.quotePath=false", "-C", "/r",
                 "diff", "--no-textconv", "--no-ext-diff", "--unified=0", "a", "--"}));
    EXPECT_EQ(git_argv({"-C", "/r", "show", "x:y"}),
              (V{"-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "-C", "/r", "show", "--no-textconv",
                 "--no-ext-diff", "x:y"}));
}

TEST(RunProcess, BareNamesSkipRelativeSearchPathEntries) {
    TempDir dir;
    write_text(dir / "planted", "#!/bin/sh\necho planted\n");
    fs::permissions(dir / "planted", fs::perms::owner_all);
    const char* saved = std::getenv("PATH");
    ProcessOptions o;
    o.cwd = dir.path();
    auto r = [&] {
        const testing::ScopedEnv path("PATH", ".:" + std::string(saved ? saved : ""));
        const testing::ScopedCwd cwd(dir.path());
        return run_process("planted", {}, o);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace tessary::common

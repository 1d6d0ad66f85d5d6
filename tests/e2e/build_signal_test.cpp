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
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"
#include "index/engine/engine_stamp.h"
#include "support/test_util.h"

extern char** environ;

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool running(long pid) { return process_running(pid); }

// Whether the signal `sig` waits for `pid` to take it (`kill` queued it; the process has not yet).
bool pending(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// Whether `pid` ignores `sig` (its disposition is SIG_IGN).
bool ignores(long pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// `tessary` as a child whose dispositions of the three signals this test sets itself: the
// default, or those in `ignored` left ignored by a shell (`trap '' INT`, a background job) before
// it starts the program.
class Running {
public:
    Running(std::vector<std::string> tessary_args, const fs::path& scratch, std::vector<std::string> ignored,
            const std::string& path_first, std::vector<std::string> extra_env)
        : out_(scratch / "out.txt"), err_(scratch / "err.txt") {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view kv(*e);
            if (!kv.starts_with("PATH=") && !kv.starts_with("TESSARY_")) env_text.emplace_back(kv);
        }
        const char* path = std::getenv("PATH");
        env_text.push_back("PATH=" + path_first + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        env_text.push_back("TESSARY_AUTOHEAL=off");
        for (auto& e : extra_env) env_text.push_back(std::move(e));
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> words;
        if (!ignored.empty()) {
            std::string traps;
            for (const auto& sig : ignored) traps += "trap '' " + sig + "; ";
            words = {"/bin/sh", "-c", traps + "exec \"$@\"", "sh"};
        }
        words.push_back(tessary_bin().string());
        for (auto& w : tessary_args) words.push_back(std::move(w));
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
    ~Running() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The status a shell would show once the program ended within `limit`.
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
    // Sends `sig` and waits until the program has taken it from its queue: what it does with the
    // signal is then decided, whatever it does next.
    bool signal_taken(int sig) {
        if (::kill(pid_, sig) != 0) return false;
        return wait_until([&] { return !pending(pid_, sig); }, 10s);
    }
    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// `tessary build --producer python` with a Python producer that never finishes (and never
// works: it uses no CPU time). `extra_env` adds the fake's switches.
class RunningBuild : public Running {
public:
    RunningBuild(const fs::path& repo, const fs::path& scratch, std::vector<std::string> ignored,
                 std::vector<std::string> extra_env = {})
        : Running({"build", "--producer", "python", "--repo", repo.string()}, scratch, std::move(ignored),
                  (source_dir() / "tests/fakes/slow_pyloom").string(), environment(scratch, std::move(extra_env))) {}

private:
    static std::vector<std::string> environment(const fs::path& scratch, std::vector<std::string> env) {
        env.push_back("TESSARY_TEST_PRODUCER_PIDS=" + (scratch / "producer.pids").string());
        return env;
    }
};

// What a producer run writes, anywhere below the build's staging folder: its index in the folder
// made for the run, and the temporaries the Python adapter keeps beside it
// (".index.scip.pyloom-<pid>….tmp").
bool staged_below(const fs::path& scip, std::string_view prefix) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(scip, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(scip).string();
        if (rel.starts_with(".stage-") && it->path().filename().string().starts_with(prefix)) return true;
    }
    return false;
}

bool adapter_temporaries(const fs::path& scip) { return staged_below(scip, ".index.scip.pyloom-"); }

// A repository whose slot holds what an earlier build published, and `build --producer python`
// started on it with the producer that never finishes; ready once the producer has said its pids.
// What the build leaves running goes with the object.
class SlowProducerBuild {
public:
    SlowProducerBuild(std::vector<std::string> ignored, std::vector<std::string> env) {
        write_text(repo_ / "a.py", "def foo():\n    return 1\n");
        write_text(repo_ / ".gitignore", ".tessary/\n");
        init_git_repo(repo_);
        write_text(scip() / "index.scip", "the index an earlier build published\n");
        before_ = inventory(scip());
        build_ = std::make_unique<RunningBuild>(repo_, dir_.path(), std::move(ignored), std::move(env));
        EXPECT_GT(build_->pid(), 0) << "the build did not start";
        const fs::path pids_file = dir_.path() / "producer.pids";
        const bool said = build_->pid() > 0 && wait_until([&] { return fs::exists(pids_file); }, 30s);
        EXPECT_TRUE(said) << build_->err();
        if (said) std::istringstream(read_text(pids_file)) >> producer_ >> helper_;
        EXPECT_GT(producer_, 0);
        EXPECT_GT(helper_, 0);
    }
    ~SlowProducerBuild() {
        for (const long pid : {producer_, helper_})
            if (pid > 0 && running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    bool ready() const { return producer_ > 0 && helper_ > 0; }
    fs::path scip() const { return repo_ / ".tessary" / "scip"; }
    const fs::path& repo() const { return repo_; }
    RunningBuild& build() { return *build_; }
    long producer() const { return producer_; }
    long helper() const { return helper_; }
    // Whether the scip folder holds just what the earlier build left there.
    bool as_it_was() const { return inventory(scip()) == before_; }
    bool producers_ended(std::chrono::milliseconds limit) {
        return wait_until([&] { return !running(producer_) && !running(helper_); }, limit);
    }

private:
    TempDir dir_;
    fs::path repo_ = dir_.path() / "repo";
    std::map<std::string, std::string> before_;
    std::unique_ptr<RunningBuild> build_;
    long producer_ = 0, helper_ = 0;
};

struct Case {
    const char* name;
    int signal;
    const char* signal_name;
    bool stubborn;  // the producer's helper ignores SIGTERM
    bool adapter_temps = false;  // the producer leaves the adapter's temporaries and ignores SIGTERM
    int count = 1;               // signals sent, one after the other
};

TEST(BuildSignal, StoppedBuildEndsItsProducerAndLeavesTheSlotAsItWas) {
    const Case cases[] = {
        {"SIGTERM", SIGTERM, "SIGTERM", false},
        {"SIGINT", SIGINT, "SIGINT", false},
        {"SIGHUP", SIGHUP, "SIGHUP", false},
        {"SIGTERM with a helper that ignores it", SIGTERM, "SIGTERM", true},
        // The first signal finds a producer that does not end on it; the second kills it, and the
        // files it was writing go with the build's own.
        {"a burst of SIGTERM, the adapter's temporaries staged", SIGTERM, "SIGTERM", true, true, 2},
        {"SIGTERM with the adapter's temporaries staged", SIGTERM, "SIGTERM", true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env;
        if (c.stubborn) env.emplace_back("TESSARY_TEST_STUBBORN=1");
        if (c.adapter_temps) env.emplace_back("TESSARY_TEST_ADAPTER_TEMPS=1");
        SlowProducerBuild slow({}, std::move(env));
        ASSERT_TRUE(slow.ready());
        RunningBuild& build = slow.build();
        ASSERT_TRUE(staged_below(slow.scip(), "index.scip")) << "the producer writes its partial before the signal";
        ASSERT_EQ(adapter_temporaries(slow.scip()), c.adapter_temps);

        for (int i = 1; i < c.count; ++i) ASSERT_TRUE(build.signal_taken(c.signal));
        ASSERT_EQ(::kill(build.pid(), c.signal), 0);
        const auto status = build.shell_status(15s);
        ASSERT_TRUE(status.has_value()) << "the build went on after the signal: " << build.err();
        EXPECT_EQ(*status, 128 + c.signal) << build.err();
        EXPECT_EQ(build.err(), std::string("[FAIL] 命令中止：收到 ") + c.signal_name + "\n");
        EXPECT_EQ(build.out(), "");
        EXPECT_FALSE(running(slow.producer())) << "the producer outlived the build";
        EXPECT_TRUE(slow.producers_ended(5s)) << "what the producer started outlived it";
        EXPECT_TRUE(slow.as_it_was()) << "staging left behind, or the slot changed: "
                                      << ::testing::PrintToString(inventory(slow.scip()));
    }
}

// A signal the program was started with ignored stays ignored, in the program and in the producer
// it starts; a signal it was not told to ignore still stops it.
TEST(BuildSignal, ASignalIgnoredAtTheStartStaysIgnored) {
    const struct {
        const char* name;  // as `trap` names it
        int signal;
    } cases[] = {{"INT", SIGINT}, {"TERM", SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowProducerBuild slow({c.name}, {});
        ASSERT_TRUE(slow.ready());
        RunningBuild& build = slow.build();
        EXPECT_TRUE(ignores(build.pid(), c.signal)) << "the program took back a signal it was started ignoring";
        EXPECT_TRUE(ignores(slow.producer(), c.signal)) << "the producer did not inherit the ignored signal";

        // Ignored, the signal is dropped as it is sent; taken, it would stop the build with its status.
        ASSERT_TRUE(build.signal_taken(c.signal));
        ASSERT_TRUE(build.signal_taken(SIGHUP));
        const auto status = build.shell_status(15s);
        ASSERT_TRUE(status.has_value()) << "the build went on after SIGHUP: " << build.err();
        EXPECT_EQ(*status, 128 + SIGHUP) << build.err();
        EXPECT_EQ(build.err(), "[FAIL] 命令中止：收到 SIGHUP\n");
        EXPECT_TRUE(slow.producers_ended(5s));
        EXPECT_TRUE(slow.as_it_was());
    }
}

// The graph's recorded head, or "" when it cannot be read.
std::string graph_head(const fs::path& repo) {
    auto db = common::connect_ro(repo / ".tessary/graph.db");
    if (!db) return {};
    auto st = db->prepare("SELECT value FROM metadata WHERE key = 'git_head_sha'");
    if (!st) return {};
    auto row = st->step();
    return row && *row ? st->text(0) : std::string();
}

bool graph_has_node(const fs::path& repo, const std::string& name) {
    auto db = common::connect_ro(repo / ".tessary/graph.db");
    if (!db) return false;
    auto st = db->prepare("SELECT count(*) FROM nodes WHERE name = ?1");
    if (!st) return false;
    st->bind(1, std::string_view(name));
    auto row = st->step();
    return row && *row && st->int64(0) > 0;
}

// Files a stopped or finished command must not leave: graph staging, journals, index staging.
std::vector<std::string> leftovers(const fs::path& repo) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(repo / ".tessary", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".tmp") || name.ends_with("-journal") || name.ends_with("-wal") ||
            name.starts_with(".part-") || name.starts_with(".publish-") || name.starts_with(".stage-"))
            out.push_back(name);
    }
    return out;
}

// The graph step waits inside a git stand-in (the first git call made while the new graph is still
// unpublished) until the test releases it: signals sent meanwhile reach the program at a known
// step.
struct GraphStepGate {
    fs::path waiting, release;
    std::vector<std::string> env(const fs::path& repo) const {
        auto real_git = common::resolve_bin("git", {"/usr/bin", "/bin", "/usr/local/bin"}, "");
        EXPECT_TRUE(real_git.has_value());
        return {"TESSARY_TEST_REAL_GIT=" + (real_git ? real_git->string() : std::string("/usr/bin/git")),
                "TESSARY_TEST_DATA_DIR=" + (repo / ".tessary").string(), "TESSARY_TEST_WAITING=" + waiting.string(),
                "TESSARY_TEST_RELEASE=" + release.string(),
                // HEAD is then asked of git, not read from .git, so the stand-in gets its turn.
                "GIT_DIR=" + (repo / ".git").string()};
    }
    static std::string path_first() {
        return (source_dir() / "tests/fakes/graph_step_git").string() + ":" + TESSARY_PLATFORM_DIR;
    }
};

std::string head_of(const fs::path& repo) { return std::string(common::trim(git(repo, {"rev-parse", "HEAD"}))); }

// A repository with one build behind it, and rounds of `build --producer python` held at the
// graph step: each round commits a new function, starts the build and answers once the git
// stand-in holds its graph step, the new index then published.
class HeldGraphStep {
public:
    struct Round {
        std::string fn;    // the function this round's commit adds
        std::string head;  // that commit
        GraphStepGate gate;
        std::unique_ptr<Running> build;
        bool ready = false;  // the graph step is held
    };

    HeldGraphStep() {
        write_text(repo_ / "a.py", "def foo():\n    return 1\n");
        init_git_repo(repo_);
        auto first = run_tessary({"build", "--repo", repo_.string()}, producers());
        EXPECT_EQ(first.exit_code, 0) << first.err;
    }
    const fs::path& repo() const { return repo_; }

    // Fails the current test, and answers a round that is not ready, where the build does not
    // reach the held graph step.
    Round next() {
        Round r;
        r.fn = "step" + std::to_string(++round_);
        write_text(repo_ / "a.py", "def foo():\n    return 1\n\n\ndef " + r.fn + "():\n    return foo()\n");
        commit_all(repo_, r.fn);
        r.head = head_of(repo_);
        EXPECT_NE(graph_head(repo_), r.head);
        const fs::path scratch = dir_.path() / r.fn;
        fs::create_directories(scratch);
        r.gate = GraphStepGate{scratch / "waiting", scratch / "release"};
        r.build = std::make_unique<Running>(std::vector<std::string>{"build", "--producer", "python", "--repo", repo_.string()},
                                            scratch, std::vector<std::string>{}, GraphStepGate::path_first(),
                                            r.gate.env(repo_));
        EXPECT_GT(r.build->pid(), 0);
        const bool held = wait_until([&] { return fs::exists(r.gate.waiting); }, 120s);
        EXPECT_TRUE(held) << r.build->err();
        const bool published = read_text(repo_ / ".tessary/scip/index.scip").find(r.fn) != std::string::npos;
        EXPECT_TRUE(published) << "the index is published before the graph step";
        r.ready = r.build->pid() > 0 && held && published;
        return r;
    }

private:
    TempDir dir_;
    fs::path repo_ = dir_.path() / "repo";
    int round_ = 0;
};

// A stop that comes once `build` has published its index: the build completes its graph, so the
// slot's index, stamp and graph describe the same commit, and it says what happened; nothing
// staged is left.
TEST(BuildSignal, AStopAfterPublicationLetsTheBuildCompleteItsGraph) {
    HeldGraphStep held;
    const fs::path& repo = held.repo();
    const struct {
        const char* name;
        int signal;
        const char* line;
    } cases[] = {
        {"SIGTERM", SIGTERM, "[WARN] 收到 SIGTERM 時結果已發布——命令照常完成後結束\n"},
        {"SIGINT", SIGINT, "[WARN] 收到 SIGINT 時結果已發布——命令照常完成後結束\n"},
        {"SIGHUP", SIGHUP, "[WARN] 收到 SIGHUP 時結果已發布——命令照常完成後結束\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto round = held.next();
        ASSERT_TRUE(round.ready);
        Running& build = *round.build;
        const std::string& fn = round.fn;
        const std::string& head = round.head;
        ASSERT_TRUE(build.signal_taken(c.signal));
        write_text(round.gate.release, "");

        const auto status = build.shell_status(120s);
        ASSERT_TRUE(status.has_value()) << build.err();
        EXPECT_EQ(*status, 0) << build.err();
        EXPECT_TRUE(build.out().starts_with("[OK] build: ")) << build.out();
        EXPECT_TRUE(build.err().ends_with(c.line)) << build.err();
        EXPECT_EQ(build.err().find("命令中止"), std::string::npos) << build.err();
        EXPECT_EQ(graph_head(repo), head) << "the graph is not the new index's";
        EXPECT_TRUE(graph_has_node(repo, fn));
        const auto stamp =
            common::Json::parse(read_text(engine::meta_path(repo / ".tessary/scip/index.scip")), nullptr, false);
        ASSERT_TRUE(stamp.is_object());
        EXPECT_EQ(stamp.value("head", std::string()), head);
        EXPECT_EQ(leftovers(repo), std::vector<std::string>{});
    }
}

// The pid the git stand-in wrote once it holds the graph step, or 0.
long waiting_pid(const GraphStepGate& gate) {
    long pid = 0;
    std::istringstream(read_text(gate.waiting)) >> pid;
    return pid;
}

// `freshness` of the slot: its status and its line.
std::pair<int, std::string> freshness_of(const fs::path& repo) {
    auto r = run_tessary({"freshness", "--repo", repo.string()});
    return {r.exit_code, r.out};
}

std::int64_t mtime_ns(const fs::path& p) {
    auto t = common::file_mtime_ns(p);
    return t ? *t : -1;
}

// A second stop once `build` has published its index, while a git run of the graph step hangs
// (and ignores SIGTERM): the build ends at once with the first signal's status and one line, the
// hung child goes with it, nothing staged is left, and the slot holds the new index beside the
// graph of the old one, older than the index, which `freshness` reports stale and the next build
// or heal replaces. Killed outright, the build still takes the hung child with it.
TEST(BuildSignal, ASecondStopAfterPublicationEndsTheBuildAtOnce) {
    HeldGraphStep held;
    const fs::path& repo = held.repo();
    const std::string kLeaves =
        "index 已發布、graph 未重建——留下的舊 graph.db 早於 index，標為過期（freshness：torn-plane），下次 build 或 "
        "heal 重建\n";

    const struct {
        const char* name;
        std::vector<int> signals;
        int status;
        std::string line;
        std::vector<std::string> rebuild;  // the command that brings the graph up to the index
        bool graph_before = true;          // a graph lies beside the index when the round starts
    } cases[] = {
        {"SIGTERM twice", {SIGTERM, SIGTERM}, 128 + SIGTERM, "[FAIL] 命令中止：收到 SIGTERM 後又收到 SIGTERM——" + kLeaves,
         {"build", "--repo"}},
        {"SIGINT, then SIGTERM", {SIGINT, SIGTERM}, 128 + SIGINT,
         "[FAIL] 命令中止：收到 SIGINT 後又收到 SIGTERM——" + kLeaves, {"refresh", "--repo"}},
        {"SIGHUP, then SIGINT", {SIGHUP, SIGINT}, 128 + SIGHUP, "[FAIL] 命令中止：收到 SIGHUP 後又收到 SIGINT——" + kLeaves,
         {"build", "--repo"}},
        {"SIGKILL", {SIGKILL}, 128 + SIGKILL, "", {"build", "--repo"}},
        // Without a graph before, none is left: a missing graph is no lag (freshness stays fresh),
        // and its readers say to build one.
        {"SIGTERM twice, no graph before", {SIGTERM, SIGTERM}, 128 + SIGTERM,
         "[FAIL] 命令中止：收到 SIGTERM 後又收到 SIGTERM——index 已發布、graph 未建——graph.db 缺，下次 build 或 graph_db "
         "build 補建\n",
         {"graph_db", "build", "--repo"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.graph_before) fs::remove(repo / ".tessary/graph.db");
        const std::string old_graph = graph_head(repo);
        auto round = held.next();
        ASSERT_TRUE(round.ready);
        Running& build = *round.build;
        const std::string& fn = round.fn;
        const std::string& head = round.head;
        const long hung = waiting_pid(round.gate);
        ASSERT_GT(hung, 0);
        for (std::size_t i = 0; i + 1 < c.signals.size(); ++i) ASSERT_TRUE(build.signal_taken(c.signals[i]));
        // Held, the first signal leaves the build and its hung child running.
        EXPECT_TRUE(running(build.pid()));
        EXPECT_TRUE(running(hung));

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(build.pid(), c.signals.back()), 0);
        const auto status = build.shell_status(60s);
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(status.has_value()) << "the second stop did not end the build: " << build.err();
        EXPECT_EQ(*status, c.status) << build.err();
        // At once: well within the seconds it may wait for the children it kills.
        EXPECT_LT(took, scaled(std::chrono::milliseconds(5s))) << build.err();
        EXPECT_EQ(build.err(), c.line);
        EXPECT_EQ(build.out(), "");
        EXPECT_TRUE(wait_until([&] { return !running(hung); }, 10s)) << "the hung git outlived the build";
        if (running(hung)) ::kill(static_cast<pid_t>(hung), SIGKILL);
        if (c.signals.back() != SIGKILL) {
            EXPECT_EQ(leftovers(repo), std::vector<std::string>{});
        }

        // The new index and its stamp; the old graph, older than the index: stale, never current.
        const fs::path slot = repo / ".tessary/scip/index.scip";
        EXPECT_TRUE(read_text(slot).find(fn) != std::string::npos);
        const auto stamp = common::Json::parse(read_text(engine::meta_path(slot)), nullptr, false);
        ASSERT_TRUE(stamp.is_object());
        EXPECT_EQ(stamp.value("head", std::string()), head);
        if (c.graph_before) {
            EXPECT_EQ(graph_head(repo), old_graph);
            EXPECT_LT(mtime_ns(repo / ".tessary/graph.db"), mtime_ns(slot));
            EXPECT_EQ(freshness_of(repo), (std::pair<int, std::string>{
                                              1, "[WARN] stale——serves committed-baseline（reasons：torn-plane）\n"}));
        } else {
            EXPECT_FALSE(fs::exists(repo / ".tessary/graph.db"));
            EXPECT_EQ(freshness_of(repo), (std::pair<int, std::string>{0, "[OK] fresh——serves current-tree\n"}));
        }

        std::vector<std::string> rebuild = c.rebuild;
        rebuild.push_back(repo.string());
        auto again = run_tessary(rebuild, producers());
        EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_EQ(graph_head(repo), head) << again.out << again.err;
        EXPECT_TRUE(graph_has_node(repo, fn));
        EXPECT_EQ(freshness_of(repo).first, 0) << freshness_of(repo).second;
        EXPECT_EQ(leftovers(repo), std::vector<std::string>{});
    }
}

// A stop that comes while a leg's completion passes run (the producer done, nothing published):
// the build ends within moments, not once every pass has run, its staging gone and no slot made.
// Each task of the passes is held first, a second times the machine's slowdown when the build
// starts, so that on two threads the passes over these sixty documents would last a minute as
// long; the stop's bound scales alike.
TEST(BuildSignal, AStopWhileTheCompletionPassesRunEndsTheBuildPromptly) {
    const struct {
        const char* name;
        const char* producer;
        std::string (*file)(int i);
        std::string (*source)(int i);
    } cases[] = {
        {"python", "python", [](int i) { return "m" + std::to_string(i) + ".py"; },
         [](int i) { return "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n"; }},
        {"typescript", "typescript", [](int i) { return "m" + std::to_string(i) + ".ts"; },
         [](int i) { return "export function f" + std::to_string(i) + "(): number {\n  return " + std::to_string(i) + ";\n}\n"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path repo = dir.path() / "repo";
        for (int i = 0; i < 60; ++i) write_text(repo / c.file(i), c.source(i));
        init_git_repo(repo);
        const fs::path started = dir.path() / "passes-started";
        Running build({"build", "--producer", c.producer, "--repo", repo.string()}, dir.path(), {},
                      std::string(TESSARY_PLATFORM_DIR),
                      {"TESSARY_NODE_BIN_DIR=" + (source_dir() / "node_modules/.bin").string(), "TESSARY_THREADS=2",
                       "TESSARY_TEST_TASK_MS=" + std::to_string(1000 * slowdown()),
                       "TESSARY_TEST_TASKS_STARTED=" + started.string()});
        ASSERT_GT(build.pid(), 0);
        ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, 300s)) << build.err();

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(build.pid(), SIGTERM), 0);
        const auto status = build.shell_status(120s);
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(status.has_value()) << build.err();
        EXPECT_EQ(*status, 128 + SIGTERM) << build.err();
        // Held, the passes would run on for a minute (scaled): a loaded machine may stretch the stop, not that.
        EXPECT_LT(took, scaled(20s)) << "the passes ran on after the stop";
        EXPECT_EQ(build.err(), "[FAIL] 命令中止：收到 SIGTERM\n");
        EXPECT_EQ(build.out(), "");
        EXPECT_EQ(leftovers(repo), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(repo / ".tessary/scip/index.scip"));
    }
}

// A producer that makes no progress (no CPU time, no output) is ended with everything it started
// once TESSARY_PRODUCER_STALL_SECS have passed, and the build fails naming it, its staging gone
// and the slot as it was; one that is slow but at work past that bound is left to finish.
TEST(BuildSignal, AStalledProducerIsEndedAndNamed) {
    const auto started = std::chrono::steady_clock::now();
    SlowProducerBuild stalled({}, {"TESSARY_PRODUCER_STALL_SECS=2"});
    ASSERT_TRUE(stalled.ready());
    RunningBuild& build = stalled.build();
    const auto status = build.shell_status(60s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(status.has_value()) << "the build waited on a stalled producer";
    EXPECT_EQ(*status, 2) << build.err();
    EXPECT_GE(took, 2s);
    EXPECT_TRUE(build.err().starts_with("[FAIL] build: pyloom-index 停滯：2 秒無進展")) << build.err();
    EXPECT_NE(build.err().find("TESSARY_PRODUCER_STALL_SECS"), std::string::npos) << build.err();
    EXPECT_TRUE(stalled.producers_ended(10s)) << "the stalled producer or what it started outlived the build";
    EXPECT_TRUE(stalled.as_it_was());
    const fs::path& repo = stalled.repo();

    // Busy three times as long as the bound, writing nothing, then the real adapter. The bound
    // follows the machine's load: a producer at work may go without a core for a while on a
    // loaded machine, never for a bound stretched by the share of a core it gets.
    const long bound_secs = 2L * slowdown();
    common::ProcessOptions busy = producers();
    for (auto& [name, value] : busy.env_set)
        if (name == "PATH") value = (source_dir() / "tests/fakes/busy_pyloom").string() + ":" + value;
    busy.env_set.emplace_back("TESSARY_TEST_BUSY_SECS", std::to_string(3 * bound_secs));
    busy.env_set.emplace_back("TESSARY_TEST_REAL_PYLOOM", std::string(TESSARY_PLATFORM_DIR) + "/pyloom-index");
    busy.env_set.emplace_back("TESSARY_PRODUCER_STALL_SECS", std::to_string(bound_secs));
    auto slow = run_tessary({"build", "--repo", repo.string()}, busy);
    EXPECT_EQ(slow.exit_code, 0) << slow.err;
    EXPECT_TRUE(slow.out.starts_with("[OK] build: ")) << slow.out;
}

// `graph_db build` stopped before it publishes: the old graph stays byte for byte, the unpublished
// file and its journal go, and the status is the signal's; also when a second signal ends it at
// once while a child it waits for ignores the first.
TEST(BuildSignal, AStoppedGraphBuildLeavesTheOldGraphAndNoStaging) {
    TempDir dir;
    const fs::path repo = dir.path() / "repo";
    write_text(repo / "a.py", "def foo():\n    return 1\n\n\ndef bar():\n    return foo()\n");
    init_git_repo(repo);
    auto first = run_tessary({"build", "--repo", repo.string()}, producers());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto before = inventory(repo / ".tessary");

    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "two signals" : "one signal");
        const fs::path scratch = dir.path() / (twice ? "twice" : "once");
        fs::create_directories(scratch);
        GraphStepGate gate{scratch / "waiting", scratch / "release"};
        Running graph({"graph_db", "build", "--repo", repo.string()}, scratch, {}, GraphStepGate::path_first(),
                      gate.env(repo));
        ASSERT_GT(graph.pid(), 0);
        ASSERT_TRUE(wait_until([&] { return fs::exists(gate.waiting); }, 60s)) << graph.err();
        EXPECT_FALSE(leftovers(repo).empty()) << "the graph is staged when the signal comes";
        ASSERT_TRUE(graph.signal_taken(SIGTERM));
        if (twice) ASSERT_TRUE(graph.signal_taken(SIGTERM));
        else write_text(gate.release, "");

        const auto status = graph.shell_status(60s);
        write_text(gate.release, "");
        ASSERT_TRUE(status.has_value()) << graph.err();
        EXPECT_EQ(*status, 128 + SIGTERM) << graph.err();
        EXPECT_EQ(graph.err(), "[FAIL] 命令中止：收到 SIGTERM\n");
        EXPECT_EQ(graph.out(), "");
        EXPECT_EQ(leftovers(repo), std::vector<std::string>{});
        EXPECT_EQ(inventory(repo / ".tessary"), before) << "the published graph changed";
    }
}

}  // namespace
}  // namespace tessary::testing

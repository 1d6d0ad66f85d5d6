// `tessary build`, or a `build` call of `tessary-mcp`, killed outright (SIGKILL) while a producer
// works silently: nothing the producer started outlives the program, and the next build clears
// whatever the killed one left in the slot's folder.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mcp_http.h"
#include "support/test_util.h"

extern char** environ;

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file of /proc/<pid>: its process may end while it is read, the read then fails (ESRCH), and
// the process counts as gone (empty), as a stream would not: it throws from the middle of a read.
std::string whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) out.clear();
        break;
    }
    ::close(fd);
    return out;
}

struct Marked {
    long pid;
    std::string cmdline;  // arguments joined by blanks
};

// The processes (zombies aside: their environment reads empty) whose environment holds `mark`,
// which every process the program under test starts inherits from it. One look misses a process
// started while it runs: "none left" is asked with wait_until_none_left. The processes a killed
// build leaves are ended with it, or end by themselves without starting others; only a line that
// starts a new process during each of two looks could hide from both, and that is the fault the
// look is there to find.
std::vector<Marked> marked_processes(const std::string& mark) {
    std::vector<Marked> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const fs::path dir = fs::path("/proc") / e->d_name;
        std::string env = whole_file(dir / "environ");
        bool found = false;
        for (std::size_t at = 0; at < env.size();) {
            const std::size_t end = std::min(env.find('\0', at), env.size());
            found = found || std::string_view(env).substr(at, end - at) == mark;
            at = end + 1;
        }
        if (!found) continue;
        std::string cmdline = whole_file(dir / "cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        out.push_back({std::strtol(e->d_name, nullptr, 10), cmdline});
    }
    ::closedir(proc);
    return out;
}

// A program under test started with its own marked environment, its output into files; its
// standard input a pipe the test writes to (and keeps open).
class Started {
public:
    Started(const std::vector<std::string>& words, const fs::path& scratch, std::vector<std::string> env) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        input_ = in[1];
        std::vector<std::string> entries = environment_with(env);
        // The program's settings are the test's own, never the shell's.
        std::erase_if(entries, [&](const std::string& e) {
            return e.starts_with("TESSARY_") &&
                   std::find(env.begin(), env.end(), e) == env.end();
        });
        std::vector<char*> envp = spawn_pointers(entries);
        std::vector<std::string> argv_text = words;
        std::vector<char*> argv;
        for (auto& w : argv_text) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string out = (scratch / "out.txt").string(), err = (scratch / "err.txt").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The signals a test sends act as they do by default, whatever this process does with them.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t dfl, none;
        sigemptyset(&dfl);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP}) sigaddset(&dfl, sig);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &dfl);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
    }
    ~Started() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void say(const std::string& text) const {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Whether it ended on its own within `limit` (scaled to the machine), its status in `status`.
    bool ended_within(std::chrono::milliseconds limit, int& status) {
        if (pid_ <= 0) return false;
        const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (ended) pid_ = -1;
        return ended;
    }
    // SIGKILL, and the status collected.
    bool killed() {
        if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return false;
        int status = 0;
        const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Files a killed build may leave beside the slot: partials, candidates, scratch folders and the
// Python adapter's temporaries.
std::vector<std::string> staging_left(const fs::path& repo) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(repo / ".tessary/scip", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".tmp") || name.starts_with(".part-") || name.starts_with(".publish-") ||
            name.starts_with(".stage-"))
            out.push_back(name);
    }
    return out;
}

struct Case {
    const char* name;
    bool server;         // tessary-mcp --stdio with a build call, else tessary build
    const char* family;  // the producer family built
    // The producer double on PATH first (it writes its pids to TESSARY_TEST_PRODUCER_PIDS), or
    // nullptr for the real producer, whose Node process is held (SIGSTOP) once it runs.
    const char* double_dir;
    const char* node_word;  // what the real producer's Node process has on its command line
};

// A committed repository with a Python and a TypeScript leg, small enough to build in seconds.
void write_two_leg_repo(const fs::path& repo) {
    write_text(repo / "pkg/__init__.py", "");
    write_text(repo / "pkg/a.py", "def foo():\n    return 1\n");
    write_text(repo / "pkg/b.py", "from pkg.a import foo\n\n\ndef bar():\n    return foo()\n");
    write_text(repo / "web/a.ts", "export function foo(): number {\n  return 1;\n}\n");
    init_git_repo(repo);
}

// The environment of a build started in `dir`: a mark in it that every process the build starts
// inherits, the real producers (with the double in `double_dir` first on PATH, when given), no
// autoheal, and `pids` for the double to write its pids to.
struct BuildEnv {
    std::string mark;
    fs::path pids;
    std::vector<std::string> env;
};
BuildEnv build_env(const fs::path& dir, const char* double_dir) {
    BuildEnv out;
    out.mark = "TESSARY_TEST_MARK=" + dir.filename().string();
    out.pids = dir / "producer.pids";
    const char* inherited = std::getenv("PATH");
    std::string path = std::string(TESSARY_PLATFORM_DIR) + ":" + (inherited ? inherited : "/usr/bin:/bin");
    if (double_dir != nullptr) path = (source_dir() / double_dir).string() + ":" + path;
    out.env = {out.mark, "PATH=" + path, "TESSARY_NODE_BIN_DIR=" + (source_dir() / "node_modules/.bin").string(),
               "TESSARY_AUTOHEAL=off", "TESSARY_TEST_PRODUCER_PIDS=" + out.pids.string()};
    return out;
}

// Whatever of the build marked `mark` is left running when a check fails goes with the case.
struct Sweep {
    std::string mark;
    ~Sweep() {
        for (const Marked& m : marked_processes(mark)) ::kill(static_cast<pid_t>(m.pid), SIGKILL);
    }
};

TEST(BuildKill, NothingAProducerStartedOutlivesTheKilledProgram) {
    const Case cases[] = {
        {"tessary, Python producer", false, "python", nullptr, "scip-python"},
        {"tessary, TypeScript producer", false, "typescript", nullptr, "scip-typescript"},
        {"tessary, a producer double that starts a helper and waits", false, "python", "tests/fakes/slow_pyloom",
         nullptr},
        {"tessary-mcp build call, Python producer", true, "python", nullptr, "scip-python"},
        {"tessary-mcp build call, a producer double that starts a helper and waits", true, "python",
         "tests/fakes/slow_pyloom", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path repo = dir.path() / "repo";
        write_two_leg_repo(repo);

        const BuildEnv built = build_env(dir.path(), c.double_dir);
        const std::string& mark = built.mark;
        const fs::path& pids = built.pids;
        const std::vector<std::string>& env = built.env;
        std::vector<std::string> words =
            c.server ? std::vector<std::string>{kMcp, "--stdio"}
                     : std::vector<std::string>{tessary_bin().string(), "build", "--producer", c.family, "--repo",
                                                repo.string()};
        const Sweep sweep{mark};
        Started program(words, dir.path(), env);
        ASSERT_GT(program.pid(), 0);
        if (c.server) {
            program.say(kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"build","arguments":{"repo_root":")" +
                        repo.string() + R"(","producer":")" + c.family + R"("}}})" "\n");
        }

        // The producer at work, silently: the double once it has said its pids, the real one once
        // its Node process runs, held there so that the kill comes while it works.
        std::vector<long> producer_pids;
        if (c.double_dir != nullptr) {
            ASSERT_TRUE(wait_until([&] { return fs::exists(pids); }, 60s)) << read_text(dir.path() / "err.txt");
            long a = 0, b = 0;
            std::istringstream(read_text(pids)) >> a >> b;
            producer_pids = {a, b};
        } else {
            long node = 0;
            ASSERT_TRUE(wait_until(
                [&] {
                    for (const Marked& m : marked_processes(mark))
                        if ((m.cmdline.starts_with("node") || m.cmdline.find("/node ") != std::string::npos) &&
                            m.cmdline.find(c.node_word) != std::string::npos &&
                            m.cmdline.find(" index ") != std::string::npos)
                            node = m.pid;
                    return node > 0;
                },
                120s))
                << read_text(dir.path() / "err.txt");
            ASSERT_EQ(::kill(static_cast<pid_t>(node), SIGSTOP), 0);
            producer_pids = {node};
        }
        for (const long pid : producer_pids) ASSERT_TRUE(process_running(pid)) << pid;

        ASSERT_TRUE(program.killed());
        const auto all_ended = [&] {
            for (const long pid : producer_pids)
                if (process_running(pid)) return false;
            return marked_processes(mark).empty();
        };
        EXPECT_TRUE(wait_until_none_left(all_ended, 10s))
            << "still running: " << [&] {
                   std::string list;
                   for (const Marked& m : marked_processes(mark)) list += std::to_string(m.pid) + " " + m.cmdline + "\n";
                   return list;
               }();
        for (const long pid : producer_pids) EXPECT_FALSE(process_running(pid)) << pid;

        // The next build clears what the killed one left beside the slot.
        common::ProcessOptions real = producers();
        real.env_set.emplace_back("TESSARY_AUTOHEAL", "off");
        auto next = run_tessary({"build", "--producer", c.family, "--repo", repo.string()}, real);
        EXPECT_EQ(next.exit_code, 0) << next.err;
        EXPECT_EQ(staging_left(repo), std::vector<std::string>{});
    }
}


// The parent and state of a process, and the program it runs.
struct Standing {
    long parent = 0;
    char state = 0;
    fs::path program;
};

Standing standing(long pid) {
    Standing out;
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    const std::string line = whole_file(dir / "stat");
    const auto close = line.rfind(')');
    if (close != std::string::npos) std::istringstream(line.substr(close + 1)) >> out.state >> out.parent;
    std::error_code ec;
    out.program = fs::read_symlink(dir / "exe", ec);
    return out;
}

// A child of `parent` that runs `program`, or 0.
long child_running(long parent, const fs::path& program, const std::string& mark) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(program, ec);
    for (const Marked& m : marked_processes(mark)) {
        const Standing s = standing(m.pid);
        if (s.parent == parent && s.state != 'Z' && !wanted.empty() && s.program == wanted) return m.pid;
    }
    return 0;
}

// The guard beside a producer: the program's child that runs the program itself.
long guard_of(long program, const std::string& mark) { return child_running(program, standing(program).program, mark); }

// `tessary build` with a real producer at work, killed outright together with the guard that
// watches the producer (what `pkill -9 tessary` does: the guard carries the program's name), or
// its guard killed alone: every process of the build ends, however the producer's programs are
// parented; a build that lost its guard says so and fails. Under a debugger (strace) the guard
// cannot trace the producer: the build says so, and a guard killed alone still takes the
// producer's group with it.
TEST(BuildKill, NothingOutlivesTheProgramWhenItsGuardIsKilled) {
    struct Case {
        const char* family;
        const char* node_word;  // what the producer's Node process has on its command line
        bool program_too;       // the program killed with the guard
        bool under_strace;
    };
    const Case cases[] = {
        {"python", "scip-python", true, false},
        {"python", "scip-python", false, false},
        {"typescript", "scip-typescript", true, false},
        {"typescript", "scip-typescript", false, false},
        {"python", "scip-python", false, true},
    };
    const fs::path strace = "/usr/bin/strace";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + (c.program_too ? ": program and guard killed" : ": guard killed") +
                     (c.under_strace ? ", under strace" : ""));
        if (c.under_strace && !fs::exists(strace)) {
            ADD_FAILURE() << "strace is needed for this case";
            continue;
        }
        TempDir dir;
        const fs::path repo = dir.path() / "repo";
        write_two_leg_repo(repo);

        const std::string mark = "TESSARY_TEST_MARK=" + dir.path().filename().string();
        const char* inherited = std::getenv("PATH");
        const std::string path =
            std::string(TESSARY_PLATFORM_DIR) + ":" + (inherited ? inherited : "/usr/bin:/bin");
        const std::vector<std::string> env = {
            mark, "PATH=" + path, "TESSARY_NODE_BIN_DIR=" + (source_dir() / "node_modules/.bin").string(),
            "TESSARY_AUTOHEAL=off"};
        const Sweep sweep{mark};
        std::vector<std::string> words = {tessary_bin().string(), "build", "--producer", c.family, "--repo",
                                          repo.string()};
        if (c.under_strace)
            words.insert(words.begin(), {strace.string(), "-f", "-qq", "-e", "trace=none", "-o", "/dev/null"});
        Started program(words, dir.path(), env);
        ASSERT_GT(program.pid(), 0);
        // The program itself: under strace, strace's child.
        long tessary = c.under_strace ? 0 : program.pid();

        // The producer's Node process at work, held there (SIGSTOP) so that the kill comes
        // while it runs whatever the machine's speed; a held process ends on SIGKILL all the
        // same.
        long node = 0, guard = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                for (const Marked& m : marked_processes(mark))
                    if ((m.cmdline.starts_with("node") || m.cmdline.find("/node ") != std::string::npos) &&
                        m.cmdline.find(c.node_word) != std::string::npos &&
                        m.cmdline.find(" index ") != std::string::npos)
                        node = m.pid;
                if (tessary == 0) tessary = child_running(program.pid(), tessary_bin(), mark);
                guard = tessary > 0 ? guard_of(tessary, mark) : 0;
                return node > 0 && guard > 0;
            },
            120s))
            << "node " << node << ", guard " << guard << "\n"
            << read_text(dir.path() / "err.txt");
        ASSERT_EQ(::kill(static_cast<pid_t>(node), SIGSTOP), 0);
        if (c.program_too) {
            // Both at once, as one pkill does: the program is held first, so that neither
            // has a moment to clean up after the other.
            ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
            ASSERT_EQ(::kill(static_cast<pid_t>(guard), SIGKILL), 0);
            ASSERT_TRUE(program.killed());
        } else {
            ASSERT_EQ(::kill(static_cast<pid_t>(guard), SIGKILL), 0);
            int status = 0;
            ASSERT_TRUE(program.ended_within(60s, status)) << read_text(dir.path() / "err.txt");
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
            const std::string err = read_text(dir.path() / "err.txt");
            EXPECT_NE(err.find("[FAIL] build: "), std::string::npos) << err;
            EXPECT_NE(err.find("看管它的 guard 行程被終止"), std::string::npos) << err;
            EXPECT_EQ(err.find("未受 guard 追蹤（ptrace 不可用）") != std::string::npos, c.under_strace) << err;
        }
        const auto all_ended = [&] { return !process_running(node) && marked_processes(mark).empty(); };
        EXPECT_TRUE(wait_until_none_left(all_ended, 10s)) << "still running: " << [&] {
            std::string list;
            for (const Marked& m : marked_processes(mark))
                list += std::to_string(m.pid) + " " + m.cmdline + "\n";
            return list;
        }();
    }
}


// The process that traces `pid` (its guard), or 0.
long tracer_of(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("TracerPid:")) return std::strtol(line.c_str() + 10, nullptr, 10);
    return 0;
}

// The producer's Node process at work for `tessary build` of `mark`, or 0.
long node_at_work(const std::string& mark, const char* node_word) {
    for (const Marked& m : marked_processes(mark))
        if ((m.cmdline.starts_with("node") || m.cmdline.find("/node ") != std::string::npos) &&
            m.cmdline.find(node_word) != std::string::npos && m.cmdline.find(" index ") != std::string::npos)
            return m.pid;
    return 0;
}

std::string still_running(const std::string& mark) {
    std::string list;
    for (const Marked& m : marked_processes(mark)) list += std::to_string(m.pid) + " " + m.cmdline + "\n";
    return list;
}

// A build whose guard is stopped (SIGSTOP: the producer's end is told to the guard, which then
// never tells it on), or whose producer is stopped, makes no progress: it fails once the stall
// bound has passed, naming the producer, and nothing of it is left running. Without a stall
// bound, one termination signal still ends a build whose guard is stopped, as it ends any build.
TEST(BuildKill, AStoppedGuardOrProducerDoesNotHoldTheBuild) {
    struct Case {
        const char* name;
        bool real;          // the real Python producer, scip-python at work; else a double that waits
        bool stop_guard;    // else the producer (scip-python's Node process, or the double)
        int stop;           // SIGSTOP or SIGTSTP
        int then;           // a termination signal sent once; 0: none
        bool bounded;       // a stall bound of 3 s, else none
    };
    // A stopped guard is taken for a lost one at once, with or without a stall bound; a stopped
    // producer is a stall, or waits for the stop asked for.
    const Case cases[] = {
        {"guard stopped, scip-python at work", true, true, SIGSTOP, 0, true},
        {"guard stopped, a producer that waits", false, true, SIGSTOP, 0, true},
        {"guard stopped, no stall bound", false, true, SIGSTOP, 0, false},
        {"scip-python stopped", true, false, SIGSTOP, 0, true},
        {"scip-python stopped from the terminal", true, false, SIGTSTP, 0, true},
        {"producer stopped, then SIGTERM", false, false, SIGSTOP, SIGTERM, false},
        {"producer stopped, then SIGINT", false, false, SIGSTOP, SIGINT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path repo = dir.path() / "repo";
        write_two_leg_repo(repo);
        BuildEnv built = build_env(dir.path(), c.real ? nullptr : "tests/fakes/slow_pyloom");
        const std::string& mark = built.mark;
        const fs::path& pids = built.pids;
        std::vector<std::string>& env = built.env;
        env.push_back(std::string("TESSARY_PRODUCER_STALL_SECS=") + (c.bounded ? "3" : "0"));
        const Sweep sweep{mark};
        Started program({tessary_bin().string(), "build", "--producer", "python", "--repo", repo.string()},
                        dir.path(), env);
        ASSERT_GT(program.pid(), 0);

        // The producer at work: the double once it has said its pids, scip-python once its Node
        // process runs. Its guard is the process that traces it.
        long producer = 0, guard = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                if (c.real) {
                    producer = node_at_work(mark, "scip-python");
                } else if (fs::exists(pids)) {
                    std::istringstream(read_text(pids)) >> producer;
                }
                guard = producer > 0 ? tracer_of(producer) : 0;
                return guard > 0;
            },
            120s))
            << "producer " << producer << "\n" << read_text(dir.path() / "err.txt");
        ASSERT_EQ(standing(guard).parent, program.pid()) << "the tracer is not the build's guard";
        ASSERT_EQ(::kill(static_cast<pid_t>(c.stop_guard ? guard : producer), c.stop), 0);
        if (c.then != 0) {
            // Stopped before anything else is sent.
            ASSERT_TRUE(wait_until([&] { return standing(producer).state == 'T' || standing(producer).state == 't'; }, 10s));
            ASSERT_EQ(::kill(program.pid(), c.then), 0);
        }

        int status = 0;
        ASSERT_TRUE(program.ended_within(120s, status))
            << "the build is held\n" << read_text(dir.path() / "err.txt") << still_running(mark);
        const std::string err = read_text(dir.path() / "err.txt");
        if (c.then != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.then) << status << "\n" << err;
            EXPECT_EQ(err, std::string("[FAIL] 命令中止：收到 ") + (c.then == SIGTERM ? "SIGTERM" : "SIGINT") + "\n");
        } else if (c.stop_guard) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << err;
            EXPECT_TRUE(err.starts_with("[FAIL] build: pyloom-index 中止：看管它的 guard 行程被終止或停住")) << err;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << err;
            EXPECT_TRUE(err.starts_with("[FAIL] build: pyloom-index 停滯：3 秒無進展")) << err;
        }
        EXPECT_TRUE(wait_until_none_left([&] { return marked_processes(mark).empty(); }, 10s))
            << "still running:\n" << still_running(mark);
        EXPECT_EQ(staging_left(repo), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tessary::testing

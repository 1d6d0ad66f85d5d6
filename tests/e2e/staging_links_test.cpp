// The names a build stages under (".stage-<pid>-<n>/", ".part-<pid>-<n>-<family>.scip",
// ".publish-<pid>-<n>.scip") carry the build's process id, which a repository cannot know but can
// cover: committed links at those names lead nowhere. The test learns the pid by forking the
// build itself and commits the links before the build starts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/engine/engine.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ended {
    int status = -1;
    std::string out, err;
};

// Runs `tessary` with `args` and `env` added; `plant` sees the child's pid before the child
// becomes the program (the pid it builds with). The child only reads a pipe and execs.
Ended run_with_known_pid(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const fs::path& scratch, const std::function<void(long)>& plant) {
    std::vector<std::string> argv_text{tessary_bin().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = spawn_pointers(argv_text);
    std::vector<std::string> env_text = environment_with(env);
    std::erase_if(env_text, [&](const std::string& e) {
        return e.starts_with("TESSARY_") && std::find(env.begin(), env.end(), e) == env.end();
    });
    std::vector<char*> envp = spawn_pointers(env_text);
    const fs::path out = scratch / "out.txt", err = scratch / "err.txt";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int go[2];
    Ended ended;
    if (out_fd < 0 || err_fd < 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot prepare the child";
        return ended;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        char c = 0;
        while (::read(go[0], &c, 1) < 0) {
        }
        if (c != 'g') ::_exit(126);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(go[0]);
    ::close(out_fd);
    ::close(err_fd);
    if (pid < 0) {
        ::close(go[1]);
        ADD_FAILURE() << "fork failed";
        return ended;
    }
    plant(static_cast<long>(pid));
    const char g = 'g';
    EXPECT_EQ(::write(go[1], &g, 1), 1);
    ::close(go[1]);
    int status = 0;
    const bool done = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 180s);
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the build did not end";
        return ended;
    }
    ended.status = status;
    ended.out = read_text(out);
    ended.err = read_text(err);
    return ended;
}

// Committed links at every name the build's attempt uses: the staging folder (into which the
// JavaScript/TypeScript leg writes its configuration and the producer its candidate), each
// family's partial and the merged candidate. The build removes them as links and works on its
// own entries; nothing outside is written or deleted, and the slot is a regular file.
TEST(StagingLinks, CommittedLinksAtTheBuildsOwnNamesLeadNowhere) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    const fs::path outside = tmp / "outside";
    write_text(repo / "pkg/__init__.py", "");
    write_text(repo / "pkg/util.py", "def helper(x):\n    return x + 1\n");
    write_text(repo / "app.py", "from pkg.util import helper\n\n\ndef main():\n    return helper(2)\n");
    write_text(repo / "web/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
    write_text(repo / "web/main.ts", "import { add } from './math';\nexport function total() {\n  return add(1, 2);\n}\n");
    init_git_repo(repo);
    for (const char* rel : {"stage/tq-tsconfig.json", "stage/candidate.scip", "stage/python-tree/keep.txt",
                            "part-python", "part-typescript", "part-rust", "publish"})
        write_text(outside / rel, "precious");
    const auto before = inventory(outside);

    const fs::path scip = repo / ".tessary/scip";
    std::vector<std::string> planted;
    auto plant = [&](long pid) {
        fs::create_directories(scip);
        const std::string tag = fmt::format("{}-0", pid);
        fs::create_directory_symlink(outside / "stage", scip / (".stage-" + tag));
        for (const char* family : {"python", "typescript", "rust"})
            fs::create_symlink(outside / (std::string("part-") + family),
                               scip / fmt::format(".part-{}-{}.scip", tag, family));
        fs::create_symlink(outside / "publish", scip / fmt::format(".publish-{}.scip", tag));
        for (const auto& e : fs::directory_iterator(scip)) planted.push_back(e.path().filename().string());
        git(repo, {"add", "-f", ".tessary"});
        git(repo, {"commit", "-q", "-m", "links"});
    };
    std::vector<std::string> env;
    for (const auto& [name, value] : producers().env_set) env.push_back(name + "=" + value);
    const Ended b = run_with_known_pid({"build", "--repo", repo.string()}, env, tmp.path(), plant);

    ASSERT_EQ(planted.size(), 5u);
    ASSERT_TRUE(WIFEXITED(b.status)) << b.status;
    EXPECT_EQ(WEXITSTATUS(b.status), 0) << b.out << b.err;
    EXPECT_NE(b.out.find("mixed(python+typescript)"), std::string::npos) << b.out;
    EXPECT_EQ(inventory(outside), before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scip / "index.scip")));
    auto loaded = engine::load_index(scip / "index.scip");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->index().documents_size(), 5);
    for (const auto& name : planted) EXPECT_FALSE(fs::exists(fs::symlink_status(scip / name))) << name;
}

}  // namespace
}  // namespace tessary::testing

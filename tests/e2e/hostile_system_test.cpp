// A repository someone else controls must not make the programs run its code: no producer, git
// helper or hook found in the repository or through a relative search path, no program its
// `.git/config` names. Each case runs the real binaries with a sentinel folder outside the
// repository and a time and memory limit; recorders write to the sentinel when anything starts
// them. The same harness covers the outside world's files linked into a repository, outputs
// that are devices or pipes, a relative `--repo`, the hook installer's refusals and the memo of
// producer versions.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common.h"
#include "support/graph_build_fixture.h"
#include "support/scoped_env.h"
#include "support/deadline.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "SECRET_TOKEN_4711";
// Address space for runs that start no Node runtime (V8 reserves far more than it uses).
constexpr const char* kMemoryLimit = "--as=2147483648";

// Sets mode 0755 outright: `fs::permissions` without options replaces the old bits instead of
// adding to them. `write_text` alone gives no execute bit to rely on, so each script that has to
// be startable goes through here after it is written.
void make_executable(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

// A program that notes in `log` that it ran (its name and arguments), then does `then`.
void recorder(const fs::path& at, const fs::path& log, const std::string& then = "exit 1") {
    // The line goes to the log before `then` runs, so the start is on record whatever the script
    // does next. `$0` shows which planted copy ran. The log's folder must exist by then, since the
    // shell's `>>` creates a file but no folder. The path sits in single quotes, so it may hold
    // spaces but no single quote.
    write_text(at, "#!/bin/sh\necho \"$0 $*\" >> '" + log.string() + "'\n" + then + "\n");
    make_executable(at);
}

// The test process's own PATH, for children whose PATH is built by putting other folders in front
// of it or behind it. The fallback keeps a null pointer out of the `std::string` when PATH is
// unset.
std::string system_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
}

// Runs the real tessary with a time limit and, where `memory` is set, an address-space limit.
common::ProcessResult run_limited(const std::vector<std::string>& args, common::ProcessOptions o, bool memory,
                                  std::chrono::milliseconds limit = 60s, const std::string& program = TESSARY_BIN) {
    // The limit passes through `scaled` before it is set, so the number a case gives is not
    // necessarily the time the child gets. Any timeout already in `o` is overwritten; `o` is taken
    // by value, so the caller's copy keeps its own.
    o.timeout = scaled(limit);
    std::vector<std::string> argv;
    std::string exe = program;
    // With a memory limit the program started is the limiter, and `argv` already holds its
    // arguments with `program` among them. The command's own arguments must therefore be appended
    // afterwards, as line-up behind the real program. Callers pass false for runs that may start
    // Node, which could not reserve its address space under 2 GiB.
    if (memory) std::tie(exe, argv) = under_limit(kMemoryLimit, program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = common::run_process(exe, argv, o);
    // A child that could not be run at all fails the test here, but the caller still gets a
    // default result and goes on. An exit code or output read from that result says nothing, so
    // look for this failure first when several appear together.
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : common::ProcessResult{};
}

// Looks only at the variables set in `o`, not at this process's environment. A name missing there
// gives an empty string, so PATH strings built from this need options that already carry a PATH,
// as those from `producers()` are used here.
std::string env_value(const common::ProcessOptions& o, const std::string& name) {
    for (const auto& [k, v] : o.env_set)
        if (k == name) return v;
    return {};
}

// Overwrites the first entry of that name in place and appends only when there is none, so that
// calling it does not leave two values for one variable and the question of which one the child
// sees.
void set_env(common::ProcessOptions& o, const std::string& name, const std::string& value) {
    for (auto& [k, v] : o.env_set)
        if (k == name) {
            v = value;
            return;
        }
    o.env_set.emplace_back(name, value);
}

// The opening request of an MCP session, with id 0. The tests give their own tool calls other ids
// (1 or 2), so that the reply to a call can be told from the reply to this one. Messages are sent
// one to a line.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// A notification carries no id and gets no reply. It has to come after `kInit` and before the
// first tool call, which is the order in which the protocol opens a session.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// ---------------------------------------------------------------------------------------------
// Producers and helpers come from the system only.

TEST(HostileSystem, ProducersAndHelpersComeFromTheSystemNeverFromTheRepository) {
    // One repository serves all the cases: recorders under the names of the real tools lie in each
    // place a careless lookup could reach, then every case runs a command that needs some of those
    // tools. A recorder that starts leaves its line in `log`, and that fails the case.
    TempDir tmp;
    const fs::path repo = tmp / "repo", outside = tmp / "outside", log = outside / "ran.log";
    write_text(repo / "app/main.py", "def inner():\n    return 1\n\n\ndef outer():\n    return inner()\n");
    write_text(repo / "web/app.ts", "export function fmt(v: number): string {\n  return String(v);\n}\n");
    // What the repository commits: a Node bin folder, and programs for a "." or an absolute
    // entry of PATH that lies inside it.
    for (const char* name :
         {"scip-typescript", "pyloom-index", "rust-analyzer", "rg", "tessary", "node", "scip-python", "git"}) {
        // Three places for three ways of being found: the Node bin folder by a project-local
        // lookup, the top folder by the "." entry of PATH, and `bin` by the absolute entry. All
        // three log to one file, where `$0` tells them apart.
        recorder(repo / "node_modules/.bin" / name, log);
        recorder(repo / name, log);
        recorder(repo / "bin" / name, log);
    }
    recorder(repo / "git", log);
    init_git_repo(repo);
    // This file also brings the sentinel folder into being. Without the folder a recorder's
    // redirect would fail, no log would appear, and a started recorder would pass unnoticed.
    write_text(outside / "keep.txt", "keep\n");

    common::ProcessOptions o = producers();
    o.cwd = repo;
    // The repository's entries come first, so a plain walk along PATH would find a recorder before
    // any system tool. The folder of the tessary binary comes last, which lets `hook install` find
    // a tessary outside the repository once the planted ones are passed over.
    set_env(o, "PATH", ".:" + (repo / "bin").string() + ":" + env_value(o, "PATH") + ":" +
                           tessary_bin().parent_path().string());
    // The producer lookup also tries `node_modules/.bin` under TQ_REPO and per-user folders under
    // HOME. Pointing these at empty places, with a fresh cache folder, keeps the developer's own
    // installation out of the result.
    set_env(o, "TQ_REPO", (tmp / "no-checkout").string());
    set_env(o, "HOME", (tmp / "home").string());
    set_env(o, "XDG_CACHE_HOME", (tmp / "cache").string());
    const std::string r = repo.string();
    const std::string garbage = "not a scip index";

    // `plant` runs before the sentinel folder is listed, `run` between the two listings and
    // `check` after both. The lambdas hold references to locals of this test, so the cases must
    // not outlive it.
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<common::ProcessResult()> run;
        std::function<void(const common::ProcessResult&)> check;
    };
    const std::vector<Case> cases = {
        {"build", [] {}, [&] { return run_limited({"build", "--repo", r}, o, false, 120s); },
         [](const common::ProcessResult& res) {
             EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
             // The producer's name in the output shows that the TypeScript leg did run. Without
             // it, an empty log could just mean that no producer was looked for.
             EXPECT_NE(res.out.find("scip-typescript "), std::string::npos) << res.out;
         }},
        {"scip_refs heals a garbage index", [&] { write_text(repo / ".tessary/scip/index.scip", garbage); },
         [&] { return run_limited({"scip_refs", "inner", "--repo", r}, o, false, 120s); },
         [&](const common::ProcessResult& res) {
             EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
             // The garbage must be gone: that shows the command went through the healing path,
             // which needs a producer, and did not merely answer without one.
             EXPECT_NE(read_text(repo / ".tessary/scip/index.scip"), garbage);
         }},
        {"MCP refs heals a garbage index", [&] { write_text(repo / ".tessary/scip/index.scip", garbage); },
         [&] {
             // A copy, so that the session text on stdin does not reach the other cases, which
             // share `o`. The path is inserted through `json(r).dump()`, which adds the quotes and
             // escapes it; the closing `}}}` then ends `arguments`, `params` and the request.
             auto mo = o;
             mo.stdin_data = kInit + "\n" + kInitialized + "\n" +
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"refs","arguments":{"symbol":"inner","repo_root":)" +
                             nlohmann::json(r).dump() + "}}}\n";
             return run_limited({"--stdio"}, mo, false, 120s, TESSARY_MCP_BIN);
         },
         [&](const common::ProcessResult& res) {
             // The reply is recognised by the id of the tool call. The exit code is not looked at
             // in this case, only the reply and the healed index.
             EXPECT_NE(res.out.find(R"("id":2)"), std::string::npos) << res.out << res.err;
             EXPECT_NE(read_text(repo / ".tessary/scip/index.scip"), garbage);
         }},
        {"hub_refs searches with the system's rg", [] {},
         [&] { return run_limited({"hub_refs", "inner", "--repo", r}, o, true); },
         [](const common::ProcessResult& res) { EXPECT_FALSE(res.signaled) << res.err; }},
        {"hook install pins the system's tessary", [] {},
         [&] { return run_limited({"hook", "install", "--repo", r}, o, true); },
         [&](const common::ProcessResult& res) {
             EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
             // The hook is judged by its text, since it would run at some later commit and not
             // during this case. Neither path of a planted `tessary` that PATH leads to, the top
             // folder or `bin`, may be written into it.
             const std::string hook = read_text(repo / ".githooks/post-commit");
             EXPECT_EQ(hook.find(repo.string() + "/tessary"), std::string::npos) << hook;
             EXPECT_EQ(hook.find(repo.string() + "/bin/tessary"), std::string::npos) << hook;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        // The listing is taken after planting, so only what the run itself does can make a
        // difference. It catches changes to the sentinel folder that are not made by a recorder,
        // such as a file written or removed there.
        const auto before = inventory(outside);
        const auto res = c.run();
        EXPECT_FALSE(res.signaled) << "killed or timed out: " << res.err;
        EXPECT_FALSE(fs::exists(log)) << read_text(log);
        // The log goes before the second listing, so a recorder's start is reported once, with its
        // text, and not again as a changed folder. It also gives the next case a clean start;
        // removing a file that is not there is no error.
        fs::remove(log);
        EXPECT_EQ(inventory(outside), before);
        c.check(res);
    }
}

// ---------------------------------------------------------------------------------------------
// A command whose repository defaults to the working directory confines that folder as it
// confines --repo: a logging git on a PATH folder inside it never runs, whether the command is
// run at the top of the checkout or in a folder below it.

TEST(HostileSystem, TheWorkingDirectoryIsConfinedLikeRepo) {
    TempDir tmp;
    const fs::path repo = tmp / "repo", outside = tmp / "outside", log = outside / "ran.log";
    // The order of the setup matters: sources are committed first, the graph and snapshot are
    // built with the system's PATH, and only then are the logging gits planted. Planting earlier
    // would put them within reach of the setup itself.
    graph_build_fixture::write_repo(repo);
    write_text(repo / "docs/flow.md",
               "# Flows\n\n## Main\n```text\nmain()  app/main.py:3\n└── helper()  app/util.py:1\n```\n");
    write_text(repo / ".tours/arch/01.tour",
               "{\"title\": \"t\", \"steps\": [{\"file\": \"app/main.py\", \"line\": 1, \"description\": \"d\"}]}\n");
    // `bin/` without a leading slash matches at any depth, so it covers both `bin` and `app/bin`.
    // The gits planted after the commit, and what tessary writes, thus do not show up as untracked
    // files.
    write_text(repo / ".gitignore", ".tessary/\nbin/\n");
    init_git_repo(repo);
    // Snapshot files are named after the folder and the first 8 digits of the commit, as in
    // `repo-<sha8>.json`. The trailing newline of git's output is cut off along with the remaining
    // digits.
    const std::string sha8 = git(repo, {"rev-parse", "HEAD"}).substr(0, 8);
    const std::string main_py = (repo / "app/main.py").string();
    // Two complete events on one thread: `main` covers 0 to 10 and `helper` covers 1 to 3. The
    // second lies inside the first, which makes it a call from `main` to `helper`. Each name
    // carries the file and line that place it in the repository.
    write_text(repo / "trace.json",
               "{\"traceEvents\": [{\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":0,\"dur\":10,\"name\":\"main (" + main_py +
                   ":3)\"}, {\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":1,\"dur\":2,\"name\":\"helper (" + main_py +
                   ":4)\"}]}\n");
    write_text(outside / "keep.txt", "keep\n");

    common::ProcessOptions o;
    o.env_set = {{"TESSARY_AUTOHEAL", "off"}};
    // The graph and a snapshot, made with the system's git before the repository's is planted.
    for (const auto& args : std::vector<std::vector<std::string>>{{"graph_db", "build", "--repo", repo.string()},
                                                                    {"snapshot", "--repo", repo.string()}}) {
        auto made = run_limited(args, o, false);
        // Fatal on purpose: the later cases read this graph and snapshot, and without them would
        // fail for reasons that have nothing to do with PATH.
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    }
    recorder(repo / "bin/git", log);
    recorder(repo / "app/bin/git", log);
    // Run from `repo/app`, only `app/bin` lies below the working directory, while `repo/bin` lies
    // beside it but still in the checkout. Passing over both takes finding the top of the checkout
    // first; confining just the working directory would let `repo/bin/git` run.
    set_env(o, "PATH", (repo / "app/bin").string() + ":" + (repo / "bin").string() + ":" + system_path() + ":" +
                           tessary_bin().parent_path().string());
    const std::string snap = (repo / ".tessary/snapshots" / ("repo-" + sha8 + ".json")).string();

    struct Case {
        std::vector<std::string> args;
        fs::path cwd;
        // False for a case that runs in `app`, where "." would name that subfolder and not the top
        // of the repository, so the second form of the command would ask something else.
        bool repo_dot = true;  // whether "--repo ." names the same repository from `cwd`
    };
    // The order counts: `tour materialize arc1` needs the arc that the case before it registers.
    // `delta_tour` gets the same snapshot on both sides, which is enough to make it run and keeps
    // the setup to a single commit.
    const std::vector<Case> cases = {
        {{"snapshot"}, repo},
        {{"snapshot"}, repo / "app", false},
        {{"delta_tour", snap, snap}, repo},
        {{"tour", "register", "arc1", "--base", sha8, "--target", sha8}, repo},
        {{"tour", "materialize", "arc1"}, repo},
        {{"hub_refs", "helper"}, repo},
        {{"chain_tour", "docs/flow.md"}, repo},
        {{"runtime_edges", "trace.json", "-o", "edges.json"}, repo},
        {{"tour_manifest", "--init-scan"}, repo},
        {{"tour_validate"}, repo},
        {{"tour_upgrade"}, repo},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown + "in " + c.cwd.string());
        // Each case runs bare first and then, where "." fits, with the repository named. Both
        // forms work on the same files, so a command must also succeed on its second run, `tour
        // register` with an arc that is already there included.
        std::vector<std::vector<std::string>> forms{c.args};
        if (c.repo_dot) {
            forms.push_back(c.args);
            // `runtime_edges` names its repository with `--repo-root`; the other commands listed
            // take `--repo`.
            forms.back().insert(forms.back().end(), {c.args.front() == "runtime_edges" ? "--repo-root" : "--repo", "."});
        }
        for (const auto& args : forms) {
            auto in = o;
            in.cwd = c.cwd;
            const auto before = inventory(outside);
            const auto r = run_limited(args, in, true);
            // Success is part of the proof: a command that gave up before it needed git would
            // leave the log empty too. The message tells the two forms apart, since both run under
            // the same trace.
            EXPECT_EQ(r.exit_code, 0) << (args.size() > c.args.size() ? "with --repo .\n" : "") << r.out << r.err;
            EXPECT_FALSE(fs::exists(log)) << read_text(log);
            fs::remove(log);
            EXPECT_EQ(inventory(outside), before);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A producer lookup that passed folders over says which and why, and where to install instead.

TEST(HostileSystem, AMissingProducerNamesTheFoldersPassedOverAndWhereToInstall) {
    TempDir tmp;
    const fs::path repo = tmp / "repo", outside = tmp / "outside", log = outside / "ran.log", home = tmp / "home";
    write_text(repo / "app/main.py", "def inner():\n    return 1\n");
    write_text(repo / "web/app.ts", "export function fmt(v: number): string {\n  return String(v);\n}\n");
    // The producers, put where the repository commits them and where the old hint sent them.
    for (const char* name : {"scip-typescript", "pyloom-index"})
        for (const char* dir : {"node_modules/.bin", "tools", "nodebin", "bin"}) recorder(repo / dir / name, log);
    init_git_repo(repo);
    write_text(outside / "keep.txt", "keep\n");

    common::ProcessOptions o;
    o.cwd = repo;
    // Set by env(1): the runner hands a child only the absolute entries of PATH.
    const std::string path = "PATH=bin:" + (repo / "tools").string() + "::/usr/bin";
    o.env_set = {{"TESSARY_NODE_BIN_DIR", (repo / "nodebin").string()},
                 {"TQ_REPO", (tmp / "no-checkout").string()},
                 {"HOME", home.string()},
                 {"XDG_CACHE_HOME", (tmp / "cache").string()}};
    // The checkout's own Node folder is reported under the resolved path, while folders from PATH
    // and TESSARY_NODE_BIN_DIR are reported as they were given. The two spellings differ where the
    // temporary folder is reached through a link, so the expected text needs both.
    const std::string root = fs::canonical(repo).string();
    // The `{0}` here is filled in later, when the string has become part of a format string. That
    // is also why the formats go through `fmt::runtime`: they are put together while running and
    // cannot be checked at compile time.
    const std::string per_user = "、" + home.string() + "/.local/bin/{0}、" + home.string() + "/.cargo/bin/{0}";
    // PATH is `bin:<repo>/tools::/usr/bin`, which splits into four entries. `bin` is relative, and
    // the empty entry between the two colons means the current folder, so both are listed here;
    // `<repo>/tools` is listed as inside the repository, and only `/usr/bin` is really tried.
    const std::string relative = "；略過相對路徑（隨執行目錄而變）：bin、\"\"——";
    struct Case {
        std::string family, message;
    };
    // The Python message names fewer folders because its lookup does not use the Node folders:
    // `nodebin` and `node_modules/.bin` appear for TypeScript only. Both messages hold only on a
    // machine where `/usr/bin` has neither producer, since a hit there would end the search
    // without an error.
    const std::vector<Case> cases{
        {"typescript",
         fmt::format(fmt::runtime("scip-typescript 找不到（已試：{1}/node_modules/.bin/{0}、/usr/bin/{0}" + per_user + "）" +
                         "；略過 repo 內的資料夾（不執行 repo 提供的程式）：{2}/node_modules/.bin、{3}/nodebin、{3}/tools" +
                         relative +
                         "安裝：npm install -g @sourcegraph/scip-typescript；或在 repo 外的資料夾 npm install "
                         "@sourcegraph/scip-typescript，再將其 node_modules/.bin 以絕對路徑加入 PATH 或 TESSARY_NODE_BIN_DIR\n"),
                     "scip-typescript", (tmp / "no-checkout").string(), root, repo.string())},
        {"python",
         fmt::format(fmt::runtime("pyloom-index 找不到（已試：/usr/bin/{0}" + per_user + "）" +
                                  "；略過 repo 內的資料夾（不執行 repo 提供的程式）：{1}/tools" + relative +
                                  "安裝：uv tool install pyloom"),
                     "pyloom-index", repo.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        const auto before = inventory(outside);
        // The program started is `/usr/bin/env`, whose first argument sets PATH for the tessary
        // that it then runs. No producer is found, so no Node starts and the memory limit can stay
        // on.
        const auto res =
            run_limited({path, TESSARY_BIN, "build", "--repo", repo.string(), "--producer", c.family}, o, true, 60s, "/usr/bin/env");
        EXPECT_EQ(res.exit_code, 2) << res.out << res.err;
        EXPECT_TRUE(res.err.starts_with("[FAIL] build: " + c.message)) << res.err;
        // `--save-dev` would install the producer into the project, which is just the place the
        // lookup refuses. Advice of that kind would send the user round in a circle.
        for (const char* refused : {"--save-dev", "優先"}) EXPECT_EQ(res.err.find(refused), std::string::npos) << res.err;
        EXPECT_FALSE(fs::exists(log)) << read_text(log);
        EXPECT_EQ(inventory(outside), before);
    }
}

// ---------------------------------------------------------------------------------------------
// git runs no program the repository's configuration names.

TEST(HostileSystem, GitRunsNoProgramTheRepositoryConfigures) {
    TempDir tmp;
    const fs::path repo = tmp / "repo", outside = tmp / "outside", log = outside / "ran.log";
    graph_build_fixture::write_repo(repo);
    // A git of the repository's own, first on PATH by an absolute entry: never the one that runs.
    recorder(repo / "bin/git", log);
    // The recorder in `bin` is written before this, so it is part of the repository's first
    // commit. The sentinel file that follows has to exist before the first run below, as the
    // planted git is already first on PATH.
    init_git_repo(repo);
    write_text(outside / "keep.txt", "keep\n");
    common::ProcessOptions o;
    o.cwd = repo;
    o.env_set = {{"TESSARY_AUTOHEAL", "off"},
                 {"PATH", (repo / "bin").string() + ":" + system_path() + ":" + tessary_bin().parent_path().string()}};
    const std::string r = repo.string();
    ASSERT_EQ(run_limited({"graph_db", "build", "--repo", r}, o, true).exit_code, 0);
    // A snapshot is taken at each of the two commits, because `delta_tour` later compares two of
    // them. This one belongs to the first commit, so it must be made before the sources change.
    auto first = run_limited({"snapshot", "--repo", r}, o, true);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string base = git(repo, {"rev-parse", "HEAD"}).substr(0, 8);

    // The added function makes the two snapshots differ, and the second commit gives `HEAD~1`
    // something to name in the `--base` cases.
    write_text(repo / "app/main.py", read_text(repo / "app/main.py") + "\n\ndef added():\n    return 2\n");
    commit_all(repo, "second");
    const std::string head = git(repo, {"rev-parse", "HEAD"}).substr(0, 8);
    auto second = run_limited({"snapshot", "--repo", r}, o, true);
    ASSERT_EQ(second.exit_code, 0) << second.err;

    // The handed-over configuration: every hook git offers for running a program.
    recorder(outside / "rec-exit", log);
    // A textconv program gets a file name and prints the text; a clean filter copies stdin to
    // stdout. These two do their work properly, so git would carry on as usual if it ran them, and
    // the log would be the only sign of it.
    recorder(outside / "rec-cat-file", log, "cat \"$1\"");
    recorder(outside / "rec-filter", log, "cat");
    // A driver under `diff.rec` or `filter.rec` applies only to paths given that name by
    // attributes, which the `.gitattributes` below does for every file. The `core`, `log`, `gpg`
    // and `diff.external` settings need no attribute.
    const std::vector<std::pair<std::string, std::string>> config = {
        {"core.fsmonitor", (outside / "rec-exit").string()},
        {"diff.rec.textconv", (outside / "rec-cat-file").string()},
        {"diff.rec.command", (outside / "rec-exit").string()},
        {"diff.external", (outside / "rec-exit").string()},
        {"filter.rec.clean", (outside / "rec-filter").string()},
        {"filter.rec.process", (outside / "rec-exit").string()},
        {"core.pager", (outside / "rec-exit").string()},
        {"log.showSignature", "true"},
        {"gpg.program", (outside / "rec-exit").string()},
    };
    // Set only now, after both commits and snapshots. Had the configuration been there earlier,
    // the setup's own `git` calls could have started the recorders and left lines in the log
    // before the first case.
    for (const auto& [k, v] : config) git(repo, {"config", k, v});
    write_text(repo / ".gitattributes", "* diff=rec filter=rec\n");
    // A working tree newer than the index: git must look at the files' contents again.
    write_text(repo / "app/main.py", read_text(repo / "app/main.py") + "# edited\n");
    ::sync();
    const auto snap = [&](const std::string& sha) { return (repo / ".tessary/snapshots" / ("repo-" + sha + ".json")).string(); };

    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // The tours go to a folder that lies outside both the repository and the sentinel folder, so
    // writing them does not count as a change to `outside`.
    const std::vector<Case> cases = {
        {"detect_changes --base", {"graph_query", "detect_changes", "--base", "HEAD~1", "--repo", r}},
        {"review_context --base", {"graph_query", "review_context", "--base", "HEAD~1", "--repo", r}},
        {"delta_tour", {"delta_tour", snap(base), snap(head), "--repo", r, "--out-dir", (tmp / "tours").string()}},
        {"snapshot", {"snapshot", "--repo", r}},
        {"tour register", {"tour", "register", "arc1", "--base", base, "--target", head, "--repo", r}},
        {"freshness", {"freshness", "--repo", r}},
        {"hook install", {"hook", "install", "--repo", r}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = inventory(outside);
        const auto res = run_limited(c.args, o, true, 20s);
        // Exit codes are left out here: the question is whether git started a program, not what
        // the command found. The short limit catches a run left waiting on something, and the
        // result then shows up as signaled.
        EXPECT_FALSE(res.signaled) << "killed or timed out: " << res.err;
        EXPECT_FALSE(fs::exists(log)) << read_text(log);
        fs::remove(log);
        EXPECT_EQ(inventory(outside), before);
    }
}

// ---------------------------------------------------------------------------------------------
// A source file linked in from outside is in no leg's index.

TEST(HostileSystem, SourcesLinkedInFromOutsideStayOutOfEveryLeg) {
    TempDir tmp;
    const fs::path repo = tmp / "repo", outside = tmp / "outside";
    // Every leg has a file of its own beside the one linked in. The legs therefore have work to
    // do, and what is missing from the index is missing because of the link.
    write_text(repo / "app/main.py", "def inner():\n    return 1\n\n\ndef outer():\n    return inner()\n");
    write_text(repo / "web/app.ts", "export function fmt(v: number): string {\n  return String(v);\n}\n");
    write_text(repo / "rs/lib.rs", "pub fn own() {}\n");
    write_text(outside / "secret.py", std::string("def leak_py():\n    return '") + kSecret + "'\n");
    write_text(outside / "secret.ts", "export function leakTs(): number {\n  return 4711;\n}\n");
    write_text(outside / "secret.rs", "pub fn leak_rs() {}\n");
    fs::create_symlink(outside / "secret.py", repo / "app/leak.py");
    fs::create_symlink(outside / "secret.ts", repo / "web/leak.ts");
    fs::create_symlink(outside / "secret.rs", repo / "rs/leak.rs");
    init_git_repo(repo);

    common::ProcessOptions o = producers();
    // Appended behind the existing entries, so a program found earlier on PATH is preferred to one
    // of the same name in `fakes`.
    set_env(o, "PATH", env_value(o, "PATH") + ":" + (tessary_bin().parent_path() / "fakes").string());
    const auto before = inventory(outside);
    const auto res = run_limited({"build", "--repo", repo.string()}, o, false, 120s);
    ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
    EXPECT_EQ(inventory(outside), before);
    // All three languages must be named in the summary. If a leg had been skipped, the absence of
    // its linked file from the index would prove nothing.
    EXPECT_NE(res.out.find("mixed(python+rust+typescript)"), std::string::npos) << res.out;

    const std::string index = read_text(repo / ".tessary/scip/index.scip");
    // A SCIP index is a protobuf message, which stores strings as plain bytes, so a substring
    // search works without decoding it. File names and function names are both searched: the
    // function would betray the content even if it was filed under another path.
    for (const char* name : {"leak.py", "leak.ts", "leak.rs", "leak_py", "leakTs", "leak_rs"})
        EXPECT_EQ(index.find(name), std::string::npos) << name;
    // The counterpart to the loop above: the repository's own files are found by the same search,
    // so the search is able to find names in this index.
    EXPECT_NE(index.find("app/main.py"), std::string::npos);
    EXPECT_NE(index.find("rs/lib.rs"), std::string::npos);

    auto db = common::connect_ro(repo / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    // SQLite's LIKE ignores case for ASCII letters, so `%leak%` covers `leakTs`, `leak_py` and
    // `leak_rs` alike. `%outside%` catches a node stored under the link's target instead of the
    // link.
    auto st = db->prepare("SELECT COUNT(*) FROM nodes WHERE name LIKE '%leak%' OR file_path LIKE '%leak%' "
                          "OR file_path LIKE '%outside%'");
    ASSERT_TRUE(st) << st.error();
    // COUNT(*) yields one row even when nothing matches. An error and a missing row both become
    // false here, so neither can pass for a count of 0.
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->int64(0), 0);
}

// ---------------------------------------------------------------------------------------------
// runtime_edges: a device or pipe named by -o stays what it is; a trace may come through a pipe.

// Reads a FIFO to its end (a writer came and went) or until the deadline, without blocking.
std::string drain_fifo(const fs::path& fifo, std::chrono::milliseconds limit) {
    // With O_NONBLOCK, opening a FIFO for reading succeeds at once even with no writer. A blocking
    // open would hang the thread, and the join after it, if the program never opened the FIFO.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "<open failed>";
    std::string got;
    // A read of a FIFO gives 0 both before the first writer comes and after the last one has gone.
    // Only once data has been seen does 0 mean the end. A writer that leaves without writing is
    // therefore waited out until the deadline, and the result is empty.
    bool seen = false;
    const Deadline deadline(limit);
    char buf[4096];
    while (!deadline.passed()) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            seen = true;
        } else if (n == 0 && seen) {
            break;
        } else {
            // Reached on 0 before any data and on a negative result, which is what an open but
            // momentarily empty FIFO gives in non-blocking mode. The pause keeps the loop from
            // spinning.
            std::this_thread::sleep_for(5ms);
        }
    }
    ::close(fd);
    return got;
}

// Writes `text` into a FIFO once a reader opened it; gives up at the deadline.
void feed_fifo(const fs::path& fifo, const std::string& text, std::chrono::milliseconds limit) {
    const Deadline deadline(limit);
    int fd = -1;
    while (fd < 0 && !deadline.passed()) {
        // Opening a FIFO for writing without blocking fails as long as nobody has it open for
        // reading, so the loop tries again until the program under test does. A blocking open
        // could wait for ever if that never happens.
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    // No reader came in time; the caller finds out from the program's result. Once open, the
    // descriptor is switched back to blocking, so that a text larger than the pipe's buffer is not
    // cut short. The deadline covers only the wait for a reader, not the write.
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Each block below gives one kind of file as input or output. A FIFO needs both ends open at once,
// so the other end is served by a thread that starts before the program and is joined after it.
TEST(HostileSystem, RuntimeEdgesKeepsPipesAndDevicesItIsPointedAt) {
    // A feeder writing into a FIFO whose reader has gone gets an error, not the end of the suite.
    const testing::ScopedSignal no_sigpipe(SIGPIPE, SIG_IGN);
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    write_text(repo / "app/main.py", "def outer():\n    inner()\n");
    init_git_repo(repo);
    const std::string file = (repo / "app/main.py").string();
    // `outer` runs from 0 to 10 and `inner` from 1 to 3 on the same thread, so `inner` counts as
    // called by `outer`: two events, one edge. The block that feeds the trace through a pipe
    // checks exactly these numbers.
    const std::string trace =
        "{\"traceEvents\": [{\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":0,\"dur\":10,\"name\":\"outer (" + file +
        ":1)\"}, {\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":1,\"dur\":2,\"name\":\"inner (" + file + ":2)\"}]}\n";
    write_text(tmp / "t.json", trace);
    common::ProcessOptions o;
    o.cwd = tmp.path();

    {
        SCOPED_TRACE("-o names a FIFO");
        const fs::path out = tmp / "edges.fifo";
        ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
        std::string got;
        // The reader has to be there while the program runs, or the program could block on opening
        // its output. `got` belongs to the thread until the join below; reading it earlier would
        // be a data race.
        std::thread reader([&] { got = drain_fifo(out, 10s); });
        const auto res = run_limited({"runtime_edges", (tmp / "t.json").string(), "--repo-root", repo.string(), "-o",
                                      out.string()},
                                     o, true, 10s);
        reader.join();
        EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
        struct stat st{};
        // `lstat` looks at the entry itself and follows no link. Writing to a temporary file and
        // renaming it over the name would leave a regular file here, and the reader would have
        // received nothing.
        ASSERT_EQ(::lstat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
        EXPECT_NE(got.find("\"callee\""), std::string::npos) << got;
    }
    {
        SCOPED_TRACE("-o names a regular file: replaced by rename as before");
        const fs::path out = tmp / "edges.json";
        // The old content makes sure that there is something to replace, so this is not just the
        // case of a new file.
        write_text(out, "old\n");
        const auto res = run_limited({"runtime_edges", (tmp / "t.json").string(), "--repo-root", repo.string(), "-o",
                                      out.string()},
                                     o, true, 10s);
        EXPECT_EQ(res.exit_code, 0) << res.err;
        EXPECT_NE(read_text(out).find("\"callee\""), std::string::npos);
    }
    {
        SCOPED_TRACE("the trace comes through a pipe");
        const fs::path in = tmp / "trace.fifo";
        ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
        std::thread writer([&] { feed_fifo(in, trace, 10s); });
        const auto res = run_limited({"runtime_edges", in.string(), "--repo-root", repo.string(), "-o",
                                      (tmp / "piped.json").string()},
                                     o, true, 10s);
        writer.join();
        EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
        EXPECT_NE(res.out.find("[OK] 1 edges from 2 events"), std::string::npos) << res.out;
    }
    {
        SCOPED_TRACE("a broken trace through a pipe is placed by line and column");
        const fs::path in = tmp / "broken.fifo";
        ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
        // The value after `"ph":` is missing, so parsing stops at the `}` on the second line. A
        // pipe cannot be read a second time to work out the place, yet the message still has to
        // give line and column.
        std::thread writer([&] { feed_fifo(in, "{\"traceEvents\": [\n  {\"ph\": }\n", 10s); });
        const auto res = run_limited({"runtime_edges", in.string(), "-o", (tmp / "broken.json").string()}, o, true, 10s);
        writer.join();
        EXPECT_NE(res.exit_code, 0);
        EXPECT_NE(res.err.find("JSON 解析失敗"), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("line 2 column"), std::string::npos) << res.err;
    }
    {
        SCOPED_TRACE("a device is still no trace");
        // `/dev/zero` never ends, so reading it as a trace would go on until the memory or time
        // limit. The link gives it a harmless `.json` name, which means that the check must look
        // at what the name leads to.
        fs::create_symlink("/dev/zero", tmp / "zero.json");
        const auto res = run_limited({"runtime_edges", (tmp / "zero.json").string()}, o, true, 10s);
        EXPECT_NE(res.err.find("不是一般檔案"), std::string::npos) << res.err;
    }
}

// ---------------------------------------------------------------------------------------------
// A relative --repo from the parent folder answers as the absolute one does.

// A committed repository that every command has something to work on in: the graph fixture's
// sources and index, a flow document, a Rust scan root with its stubs and a tour; answers the
// commit's first 8 digits.
std::string write_every_command_repo(const fs::path& repo) {
    // The function `f` stands in both the Rust source and the Python stub, and `.tessary.toml`
    // pairs the two folders, which gives the boundary commands a match to work on. Everything is
    // written before the commit, so the returned digits cover all of it.
    graph_build_fixture::write_repo(repo);
    write_text(repo / "docs/flow.md", "# Flows\n\n## Main\n```text\nmain()  app/main.py:3\n```\n");
    write_text(repo / "rs/lib.rs", "pub fn f() {}\n");
    write_text(repo / "python/velunora/mod.pyi", "def f() -> None: ...\n");
    write_text(repo / ".tessary.toml", "[[scan_root]]\npath = \"rs/*.rs\"\npyi = \"python/velunora/*.pyi\"\n");
    write_text(repo / ".tours/arch/01.tour",
               "{\"title\": \"t\", \"steps\": [{\"file\": \"app/main.py\", \"line\": 1, \"description\": \"d\"}]}\n");
    init_git_repo(repo);
    const std::string sha8 = git(repo, {"rev-parse", "HEAD"}).substr(0, 8);
    return sha8;
}

// Each command runs twice from the parent folder, first with `repo` and then with the absolute
// path, and the two must end alike. The typical mistake it looks for is joining a relative root
// twice, which turns `repo` into `repo/repo`.
TEST(HostileSystem, RelativeRepoFromTheParentFolderWorksForEveryCommand) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    const std::string sha8 = write_every_command_repo(repo);
    write_text(tmp / "plan.toml", "# plan\n");
    write_text(tmp / "sources/pkg/new.py", "def planned():\n    pass\n");
    write_text(tmp / "t.json", "{\"traceEvents\": []}\n");

    common::ProcessOptions o = producers();
    o.cwd = tmp.path();
    set_env(o, "PATH", env_value(o, "PATH") + ":" + (tessary_bin().parent_path() / "fakes").string() + ":" +
                           tessary_bin().parent_path().string());
    set_env(o, "TESSARY_AUTOHEAL", "off");
    // Relative to the repository. The `delta_tour` case puts `repo/` in front because its file
    // arguments are read from the working directory, which is the parent folder here.
    const std::string snap = ".tessary/snapshots/repo-" + sha8 + ".json";

    struct Case {
        std::vector<std::string> args;  // "@" stands for the repository as the case gives it
        std::function<void(const common::ProcessResult&)> check = nullptr;
    };
    // Later cases live on what earlier ones leave behind: the graph comes first, `snapshot` before
    // `delta_tour`, and `boundary_build` before `boundary`. A new case has to stand after whatever
    // it needs.
    const std::vector<Case> cases = {
        {{"graph_db", "build", "--repo", "@"}},
        {{"build", "--repo", "@"}},
        {{"snapshot", "--repo", "@"}},
        {{"scip_refs", "helper", "--repo", "@"}},
        {{"graph_audit", "--repo", "@"}},
        {{"hub_refs", "helper", "--repo", "@"}},
        {{"boundary_build", "--repo", "@"}},
        {{"boundary", "f", "--repo", "@"}},
        {{"chain_tour", "repo/docs/flow.md", "--repo", "@"}},
        {{"delta_tour", "repo/" + snap, "repo/" + snap, "--repo", "@", "--out-dir", "tours-out"}},
        {{"tour", "register", "arc1", "--base", sha8, "--target", sha8, "--repo", "@"}},
        {{"tour_manifest", "--init-scan", "--repo", "@"}},
        {{"tour_validate", "--repo", "@"}},
        {{"tour_upgrade", "--repo", "@"}},
        {{"graph_query", "review_context", "--files", "app/main.py", "--include-source", "--repo", "@"},
         [](const common::ProcessResult& r) {
             // Equal exit codes would not show a source file that could not be read, as the
             // command reports that inside its answer. Hence the look for real source text.
             EXPECT_EQ(r.out.find("(could not read file)"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("def main"), std::string::npos) << r.out;
         }},
        {{"graph_query", "detect_changes", "--files", "app/main.py", "--repo", "@"}},
        {{"sidecar_migrate", "--repo", "@"}},
        {{"project", "--repo", "@", "--plan", "plan.toml"}},
        {{"refresh", "--repo", "@"}},
        {{"freshness", "--repo", "@"}},
        {{"hook", "install", "--repo", "@"}},
        {{"runtime_edges", "t.json", "--repo-root", "@", "-o", "edges.json"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Replaces only arguments that are exactly "@", working on a copy, so the case can be
        // filled in once for each form.
        auto with = [&](const std::string& given) {
            auto args = c.args;
            for (auto& a : args)
                if (a == "@") a = given;
            return args;
        };
        const auto rel = run_limited(with("repo"), o, false, 120s);
        EXPECT_FALSE(rel.signaled) << rel.err;
        // Checked between the two runs, so a doubled folder is put down to the relative one.
        // `symlink_status` does not follow links, so even a dangling link of that name counts as
        // found.
        EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "repo"))) << "a doubled root was created";
        const auto abs = run_limited(with(repo.string()), o, false, 120s);
        // Only agreement is asked for, not success: a command that fails in the same way for both
        // forms passes. The absolute run works on what the relative run has already written, so
        // each command must bear being repeated.
        EXPECT_EQ(rel.exit_code, abs.exit_code) << "relative:\n" << rel.out << rel.err << "absolute:\n" << abs.out << abs.err;
        EXPECT_EQ(rel.err.find("repo/repo"), std::string::npos) << rel.err;
        if (c.check) c.check(rel);
    }
}

// ---------------------------------------------------------------------------------------------
// A repository in a folder whose name holds an escape, a C1 control sequence introducer and a
// right-to-left override: every command, and the server's build tool, prints the path escaped.

// Where a text holds a raw ESC, a raw U+009B or a raw U+202E, or npos.
std::size_t raw_control(std::string_view text) {
    // The controls are looked for as UTF-8 sequences. U+009B is the bytes C2 9B; a 9B alone is not
    // reported, since that byte also occurs inside other characters. These are the three
    // characters the test's folder name holds, not all controls there are.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view at = text.substr(i);
        if (at.starts_with("\x1b") || at.starts_with("\xc2\x9b") || at.starts_with("\xe2\x80\xae")) return i;
    }
    return std::string_view::npos;
}

// The name is written as several string literals because a hex escape takes in every hex digit
// that follows: `\x1bc` in one literal would be read as a single escape, not as ESC and the letter
// c. The commands get the raw path as an argument and must answer with the escaped one.
TEST(HostileSystem, AFolderNameWithControlsIsPrintedEscapedByEveryCommand) {
    TempDir tmp;
    // No "[" after the escape: scip-typescript makes a regular expression of the folder's path.
    const std::string name = "co\x1b" "c\xc2\x9b" "1m\xe2\x80\xae" "yp.";
    // Resolved first, because the expected texts contain the full path as the commands print it,
    // which differs from the given one if the temporary folder is reached through a link.
    const fs::path base = common::resolve(tmp.path());
    const std::string shown = base.string() + "/co\\u{1b}c\\u{9b}1m\\u{202e}yp.";
    const fs::path repo = base / name;
    const std::string sha8 = write_every_command_repo(repo);
    // The working directory and the remaining inputs have names without controls, so a raw control
    // in the output can come only from the repository's path.
    const fs::path plain = base / "plain";
    write_text(plain / "plan.toml", "# plan\n");
    write_text(plain / "sources/pkg/new.py", "def planned():\n    pass\n");
    // What the overlay tool's stand-in hands back: an empty overlay and a bare report.
    write_text(plain / "overlay-fixture/overlay.scip", "");
    write_text(plain / "overlay-fixture/overlay-report.toml", "graph_rev = \"0000000\"\n");
    write_text(plain / "t.json", "{\"traceEvents\": []}\n");
    // A regular file at the place where `boundary_build` is told to put its output folder. That
    // forces an error message with the path in it, as failures have to escape it just like
    // successes.
    write_text(repo / ".tessary/not-a-folder", "x\n");

    common::ProcessOptions o = producers();
    o.cwd = plain;
    set_env(o, "PATH", env_value(o, "PATH") + ":" + (tessary_bin().parent_path() / "fakes").string() + ":" +
                           tessary_bin().parent_path().string() + ":" +
                           (source_dir() / "tests/fakes/pyloom_overlay").string());
    set_env(o, "TESSARY_AUTOHEAL", "off");
    const std::string r = repo.string();
    // The snapshot's file name begins with the folder's name, so the controls stand in this path
    // twice. It is passed raw, since it has to name the real file.
    const std::string snap = r + "/.tessary/snapshots/" + name + "-" + sha8 + ".json";

    struct Case {
        std::vector<std::string> args;
        std::string expected;  // a piece of the answer that names the repository, escaped
    };
    // The order matters here too: the graph, snapshot and boundary data are made before the
    // commands that read them. `hook install` stands twice because its second run answers with
    // another text, and `hook remove` needs the hook to be there.
    const std::vector<Case> cases = {
        {{"build", "--repo", r}, "[OK] build: " + shown + " ["},
        {{"build", "--repo", r}, "  index: " + shown + "/.tessary/scip/index.scip\n"},
        {{"graph_db", "build", "--repo", r}, "→ " + shown + "/.tessary/graph.db"},
        {{"snapshot", "--repo", r}, "-> " + shown + "/.tessary/snapshots/"},
        {{"scip_refs", "helper", "--repo", r}, ""},
        {{"scip_refs", "--stamp-meta", "--repo", r}, "[OK] meta stamped：" + shown + "/.tessary/scip/index.scip.meta.json"},
        {{"graph_audit", "--repo", r}, ""},
        {{"hub_refs", "helper", "--repo", r}, ""},
        {{"boundary_build", "--repo", r}, "-> " + shown + "/.tessary/boundary/"},
        {{"boundary_build", "--repo", r, "--out-dir", r + "/.tessary/not-a-folder"}, "[FAIL] " + shown + "/.tessary/not-a-folder"},
        {{"boundary", "f", "--repo", r}, ""},
        {{"chain_tour", r + "/docs/flow.md", "--repo", r}, "[FAIL] "},
        {{"delta_tour", snap, snap, "--repo", r, "--out-dir", r + "/.tours/delta"}, "-> " + shown + "/.tours/delta/"},
        {{"tour", "register", "arc1", "--base", sha8, "--target", sha8, "--repo", r}, ""},
        {{"tour_manifest", "--init-scan", "--repo", r}, "-> " + shown + "/.tours/manifest.toml"},
        {{"tour_validate", "--repo", r}, ""},
        {{"tour_upgrade", "--repo", r}, ""},
        {{"graph_query", "review_context", "--files", "app/main.py", "--include-source", "--repo", r}, ""},
        {{"graph_query", "detect_changes", "--files", "app/main.py", "--repo", r}, ""},
        {{"graph_query", "search", "--query", "helper", "--repo", r}, ""},
        {{"graph_query", "arch_overview", "--repo", r}, ""},
        {{"sidecar_migrate", "--repo", r}, "[OK] sidecar_migrate: " + shown + "\n"},
        {{"project", "--repo", r, "--plan", "plan.toml"}, "slot: " + shown + "/.tessary/projections/plan"},
        {{"refresh", "--repo", r}, ""},
        {{"freshness", "--repo", r}, ""},
        {{"hook", "install", "--repo", r}, "[OK] hook installed：" + shown + "/.githooks/post-commit"},
        {{"hook", "install", "--repo", r}, "[OK] hook 已安裝（冪等）：" + shown},
        {{"hook", "remove", "--repo", r}, "[OK] hook removed：" + shown},
        {{"runtime_edges", "t.json", "--repo-root", r, "-o", "edges.json"}, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        // The case's own arguments hold the raw controls, so they are escaped before they enter
        // the trace; otherwise a failing test would send them to the terminal itself. The failure
        // messages below do the same.
        SCOPED_TRACE(common::terminal_safe(line));
        const auto ran = run_limited(c.args, o, false, 120s);
        EXPECT_FALSE(ran.signaled) << common::terminal_safe(ran.err);
        const std::string all = ran.out + ran.err;
        // Output and errors are searched as one text, so a position beyond the length of `out`
        // lies in `err`. The exit code is not checked, as some of the cases are meant to fail.
        const auto at = raw_control(all);
        EXPECT_EQ(at, std::string::npos) << "raw control at " << at << " in: " << common::debug_quote(all);
        EXPECT_NE(all.find(c.expected), std::string::npos) << common::terminal_safe(all, true);
    }

    // The server's build tool answers with the command's text: a client that shows it shows the
    // escaped path, and the wire holds no raw control either.
    common::ProcessOptions mo = o;
    mo.stdin_data = kInit + "\n" + kInitialized + "\n" +
                    nlohmann::json{{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "tools/call"},
                                   {"params", {{"name", "build"}, {"arguments", {{"repo_root", r}}}}}}
                        .dump() +
                    "\n";
    const auto mcp = run_limited({"--stdio"}, mo, false, 120s, TESSARY_MCP_BIN);
    EXPECT_EQ(mcp.exit_code, 0) << common::terminal_safe(mcp.err);
    EXPECT_EQ(raw_control(mcp.out + mcp.err), std::string::npos) << common::debug_quote(mcp.out);
    std::string text;
    for (const auto l : common::split_lines(mcp.out)) {
        // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
        // object and is skipped. Messages without an id count as -1 and the reply to `kInit` has
        // 0, so only the build's reply is taken. If none comes, `text` stays empty and the checks
        // for the path fail.
        auto message = nlohmann::json::parse(l, nullptr, false);
        if (message.is_object() && message.value("id", -1) == 1)
            text = message["result"]["content"][0]["text"].get<std::string>();
    }
    EXPECT_EQ(raw_control(text), std::string::npos) << common::debug_quote(text);
    EXPECT_NE(text.find("[OK] build: " + shown + " ["), std::string::npos) << common::debug_quote(mcp.out);
    EXPECT_NE(text.find("  index: " + shown + "/"), std::string::npos) << common::debug_quote(mcp.out);
}

// ---------------------------------------------------------------------------------------------
// hook install refuses only executable hooks it would newly activate.

TEST(HostileSystem, HookInstallRefusesOnlyHooksItWouldNewlyActivate) {
    // A case is refused when `.githooks` holds an executable file under the name of a git hook and
    // git is not using that folder yet. Pointing `core.hooksPath` there would then make git start
    // running it. The cases vary one of these conditions at a time.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a README beside the hooks",
         [](const fs::path& repo) { write_text(repo / ".githooks/README.md", "# hooks\n"); }, false},
        {"a non-executable hook file",
         [](const fs::path& repo) { write_text(repo / ".githooks/pre-commit", "#!/bin/sh\nexit 0\n"); }, false},
        {"executable scripts git runs under no hook name",
         [](const fs::path& repo) {
             // These are executable, but git looks hooks up by exact name. `pre-commit.d` and
             // `commit` come close to hook names without being any, so a test by prefix or
             // substring would wrongly refuse them.
             for (const char* name : {"lint.sh", "pre-commit.d", "run-tests", "commit"}) {
                 write_text(repo / ".githooks" / name, "#!/bin/sh\nexit 0\n");
                 make_executable(repo / ".githooks" / name);
             }
         },
         false},
        {"hooksPath already .githooks with an executable hook",
         [](const fs::path& repo) {
             write_text(repo / ".githooks/pre-commit", "#!/bin/sh\nexit 0\n");
             make_executable(repo / ".githooks/pre-commit");
             // Git runs this hook already, so installing activates nothing that was not active
             // before, and there is no reason to refuse.
             git(repo, {"config", "core.hooksPath", ".githooks"});
         },
         false},
        {"an executable hook git would start running, beside a lint script",
         [](const fs::path& repo) {
             write_text(repo / ".githooks/pre-commit", "#!/bin/sh\nexit 0\n");
             make_executable(repo / ".githooks/pre-commit");
             // The lint script goes with the hook so that the message can be checked for naming
             // only what stands in the way; see the search for `lint.sh` below.
             write_text(repo / ".githooks/lint.sh", "#!/bin/sh\nexit 0\n");
             make_executable(repo / ".githooks/lint.sh");
         },
         true},
        {"an executable reference-transaction hook",
         [](const fs::path& repo) {
             write_text(repo / ".githooks/reference-transaction", "#!/bin/sh\nexit 0\n");
             make_executable(repo / ".githooks/reference-transaction");
         },
         true},
        {"a link to an executable outside",
         [](const fs::path& repo) {
             write_text(repo.parent_path() / "outside/hook", "#!/bin/sh\nexit 0\n");
             make_executable(repo.parent_path() / "outside/hook");
             // The execute bit that counts is the target's, since git follows the link when it
             // runs the hook. The folder has to be made by hand here because, unlike the other
             // cases, nothing is written into it through `write_text`.
             fs::create_directories(repo / ".githooks");
             fs::create_symlink(repo.parent_path() / "outside/hook", repo / ".githooks/pre-push");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository for every case, as an installation changes both the hook folder and
        // git's configuration and would decide the next case's outcome.
        TempDir tmp;
        const fs::path repo = tmp / "repo";
        write_text(repo / "app/main.py", "def f():\n    pass\n");
        init_git_repo(repo);
        c.plant(repo);
        common::ProcessOptions o;
        o.env_set = {{"PATH", system_path() + ":" + tessary_bin().parent_path().string()}};
        const auto res = run_limited({"hook", "install", "--repo", repo.string()}, o, true, 10s);
        EXPECT_FALSE(res.signaled) << res.err;
        if (c.refused) {
            EXPECT_EQ(res.exit_code, 2) << res.out << res.err;
            EXPECT_NE(res.err.find("已有非 tessary 管理的 hooks（"), std::string::npos) << res.err;
            // For the cases without a lint script this holds trivially; it matters for the one
            // that puts `lint.sh` beside a real hook.
            EXPECT_EQ(res.err.find("lint.sh"), std::string::npos) << res.err;
            // A refusal must come before anything is written, so the repository is not left with
            // half an installation.
            EXPECT_FALSE(fs::exists(repo / ".githooks/post-commit"));
        } else {
            EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
            EXPECT_TRUE(fs::exists(repo / ".githooks/post-commit"));
            EXPECT_EQ(git(repo, {"config", "--get", "core.hooksPath"}), ".githooks\n");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The TypeScript producer's version is asked once per producer file, not once per build.

TEST(HostileSystem, TheProducerVersionIsAskedOncePerProducerFile) {
    TempDir tmp;
    // `count` gets one line for every time the producer is asked for its version, and `canned`
    // keeps the first index it made. Both lie outside the repository, so the sources that are
    // indexed stay the same throughout.
    const fs::path repo = tmp / "repo", bin = tmp / "bin", count = tmp / "version-runs", canned = tmp / "canned.scip";
    write_text(repo / "web/app.ts", "export function fmt(v: number): string {\n  return String(v);\n}\n");
    init_git_repo(repo);
    const std::string real = (source_dir() / "node_modules/.bin/scip-typescript").string();
    // The script answers `--version` itself and otherwise finds the output path as the argument
    // after `--output`: for `index --output x.scip`, `prev` is `--output` when `x.scip` comes up,
    // so `out` becomes `x.scip`. Without such an argument it exits with 2.
    auto install = [&](const std::string& version) {
        // A new file (written beside, renamed over), as a package upgrade leaves it. The sources
        // never change here, so the real producer indexes them once and later runs hand over a
        // copy of what it wrote.
        write_text(bin / "next", "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo run >> '" + count.string() +
                                     "'; echo " + version +
                                     "; exit 0; fi\n"
                                     "out=\nprev=\nfor a in \"$@\"; do [ \"$prev\" = --output ] && out=$a; prev=$a; done\n"
                                     "[ -n \"$out\" ] || exit 2\n"
                                     "if [ -f '" + canned.string() + "' ]; then exec cp '" + canned.string() +
                                     "' \"$out\"; fi\n'" + real + "' \"$@\" || exit $?\nexec cp \"$out\" '" +
                                     canned.string() + "'\n");
        // Made executable under the temporary name, so the producer's real name does not refer to
        // a script that cannot be run yet. Both names are in one folder, which lets the rename
        // replace the old file in a single step.
        make_executable(bin / "next");
        fs::rename(bin / "next", bin / "scip-typescript");
    };
    // Counts lines, as each version question appends one. Before the first question the file does
    // not exist, which counts as 0.
    auto runs = [&] {
        const std::string text = fs::exists(count) ? read_text(count) : "";
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    common::ProcessOptions o;
    // TESSARY_NODE_BIN_DIR leads the lookup to the script above. The cache folder is the test's
    // own and starts out empty, so the first build cannot find a version remembered from
    // elsewhere.
    o.env_set = {{"TESSARY_NODE_BIN_DIR", bin.string()},
                 {"TQ_REPO", (tmp / "no-checkout").string()},
                 {"XDG_CACHE_HOME", (tmp / "cache").string()},
                 {"HOME", (tmp / "home").string()}};
    // The version is checked in the output of every build, also when the producer was not asked. A
    // remembered version therefore has to be the right one, and not just save a call.
    auto build = [&](const std::string& expect_version) {
        const auto res = run_limited({"build", "--repo", repo.string()}, o, false, 120s);
        EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
        EXPECT_NE(res.out.find("producer: scip-typescript " + expect_version + "\n"), std::string::npos) << res.out;
    };

    // The running total across the test is 1, 1, 2, 3, 3: asked at first, remembered, asked again
    // after the replacement, asked again after the memo was spoiled, and remembered once more.
    install("9.9.1");
    build("9.9.1");
    EXPECT_EQ(runs(), 1u);
    build("9.9.1");
    EXPECT_EQ(runs(), 1u) << "a second build asked the same producer again";

    install("9.9.2");
    build("9.9.2");
    EXPECT_EQ(runs(), 2u) << "a replaced producer must be asked";

    // An unreadable memo counts as absent: asked again, answered right.
    for (const auto& e : fs::recursive_directory_iterator(tmp / "cache"))
        if (e.is_regular_file()) write_text(e.path(), "garbage");
    build("9.9.2");
    EXPECT_EQ(runs(), 3u);
    // A further build with the count unchanged shows that the spoiled memo was written anew. Had
    // it only been ignored, the producer would be asked on every build from then on, and the count
    // would be 4.
    build("9.9.2");
    EXPECT_EQ(runs(), 3u);
}

}  // namespace
}  // namespace tessary::testing

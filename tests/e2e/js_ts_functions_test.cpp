// Constructors and function-valued variables of JavaScript and TypeScript, as the real binary
// answers them on a repository built with the real scip-typescript: graph nodes and edges, the
// symbol queries on both faces of the index, the file outline and hub_refs of a class.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common.h"
#include "support/js_ts_sources.h"
#include "support/repo_template.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Checks what the binary answers about constructors and function-valued variables on one small
// repository of two TypeScript files and a JavaScript file. Set-up builds or copies that
// repository once for the suite and keeps its path and build result in static members, which the
// tests then share. One test reads the rows of graph.db directly; the others run the binary and
// compare its text or JSON. The expected values hold line numbers of the source texts, so moving a
// line there means changing them here. The query test leaves its cache behind in the shared
// repository.
class JsTsFunctions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        repo_ = template_root(tmp_->path()).parent_path() / "web";
        std::vector<std::pair<std::string, std::string>> files;
        files.emplace_back("src/obs.ts", js_ts_sources::kObsTs);
        files.emplace_back("src/use.ts", js_ts_sources::kUseTs);
        files.emplace_back("lib/add.js",
                   "const add = (a, b) => a + b;\n"
                   "const sub = function (a, b) {\n"
                   "  return add(a, -b);\n"
                   "};\n"
                   "function first() {\n"
                   "  return add(1, 2);\n"
                   "}\n"
                   "function second() {\n"
                   "  return add(3, add(4, 5)) + sub(6, 7);\n"
                   "}\n"
                   "module.exports = { first, second };\n");
        // Built once for the same files, binaries and producers, then copied
        // (support/repo_template.h); only a build that succeeded is kept.
        build_ok_ = true;
        // The callback is the only place that sets build_ok_ from a real build. When a kept
        // template is copied instead, it does not run and the true set just before stands. It
        // captures nothing and reaches repo_ and build_log_ because they are static, so repo_ must
        // be assigned before this call.
        from_template(repo_, "JsTsFunctions", files, producer_files(), [] {
            init_git_repo(repo_);
            common::ProcessOptions o;
            o.env_set = {{"TESSARY_NODE_BIN_DIR", (source_dir() / "node_modules/.bin").string()}};
            build_ok_ = build_for_template(repo_, o, build_log_);
        });
    }
    static void TearDownTestSuite() { delete tmp_; }
    // A fatal failure in SetUp makes gtest skip the test body, so a broken build shows its log
    // instead of a row of wrong answers.
    void SetUp() override { ASSERT_TRUE(build_ok_) << build_log_; }

    // Puts the subcommand in front and the repository behind: {"Observable", "--callers"} runs as
    // scip_refs Observable --callers --repo and the path. The vector is taken by value, so the
    // table of cases stays unchanged.
    static common::ProcessResult scip_refs(std::vector<std::string> args) {
        args.insert(args.begin(), "scip_refs");
        args.insert(args.end(), {"--repo", repo_.string()});
        return run_tessary(args);
    }

    static inline TempDir* tmp_ = nullptr;
    static inline fs::path repo_;
    static inline bool build_ok_ = false;
    static inline std::string build_log_;
};

using Edge = std::tuple<std::string, std::string, std::string>;

TEST_F(JsTsFunctions, GraphHasConstructorsAndFunctionValuedVariables) {
    auto db = common::connect_ro(repo_ / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    std::set<std::tuple<std::string, std::string, std::int64_t>> nodes;
    auto st = db->prepare("SELECT name, kind, line_start FROM nodes");
    ASSERT_TRUE(st);
    while (*st->step()) nodes.emplace(st->text(0), st->text(1), st->int64(2));
    // The constant, the property and the locals are no nodes.
    EXPECT_EQ(nodes, (std::set<std::tuple<std::string, std::string, std::int64_t>>{
                         {"helper", "Function", 1},
                         {"Observable", "Type", 5},
                         {"constructor", "Function", 7},
                         {"twice", "Function", 12},
                         {"thrice", "Function", 14},
                         {"make", "Function", 20},
                         {"use", "Function", 3},
                         {"add", "Function", 1},
                         {"sub", "Function", 2},
                         {"first", "Function", 5},
                         {"second", "Function", 8},
                     }));

    std::set<Edge> edges;
    // The inner joins turn symbols into names and drop an edge with an end that is not in nodes.
    // Names are enough here because the repository declares a single constructor.
    auto e = db->prepare(
        "SELECT a.name, b.name, e.kind FROM edges e JOIN nodes a ON a.symbol = e.caller_symbol "
        "JOIN nodes b ON b.symbol = e.callee_symbol");
    ASSERT_TRUE(e);
    while (*e->step()) edges.emplace(e->text(0), e->text(1), e->text(2));
    EXPECT_EQ(edges, (std::set<Edge>{
                         // Calls inside the constructor and inside the initializers have their caller.
                         {"constructor", "helper", "CALLS"},
                         {"twice", "helper", "CALLS"},
                         {"thrice", "helper", "CALLS"},
                         {"sub", "add", "CALLS"},
                         // `new C()` calls the constructor; the return type only names the class.
                         {"make", "constructor", "CALLS"},
                         {"make", "Observable", "REFERENCES"},
                         {"use", "constructor", "CALLS"},
                         // The variables are called like functions, from two places each.
                         {"make", "twice", "CALLS"},
                         {"use", "twice", "CALLS"},
                         {"use", "thrice", "CALLS"},
                         {"first", "add", "CALLS"},
                         {"second", "add", "CALLS"},
                         {"second", "sub", "CALLS"},
                     }));
}

TEST_F(JsTsFunctions, QueriesAnswerAlikeFromTheIndexAndFromTheCache) {
    // Without a package.json the descriptors begin at the repository's root, wherever it lies.
    const std::string obs = "src/`obs.ts`/", use = "src/`use.ts`/", add = "lib/`add.js`/";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // after the provenance line
    };
    const std::vector<Case> cases = {
        // The class's references hold its `new` sites.
        {{"Observable"}, 0,
         "[OK] " + obs + "Observable#\n  DEF  src/obs.ts:5\n  refs: 4 處（跨檔）\n"
         "    src/obs.ts:20\n    src/obs.ts:21\n    src/use.ts:1\n    src/use.ts:4\n"},
        {{"Observable", "--callers"}, 0,
         "[OK] Observable：2 callers（3 sites）\n  " + obs + "make().（2 處）\n    src/obs.ts:20\n    src/obs.ts:21\n"
         "  " + use + "use().（1 處）\n    src/use.ts:4\n"
         "  item-level：1 處（未歸屬 fn——use/const/屬性層）\n    src/use.ts:1\n"},
        {{"helper", "--callers"}, 0,
         "[OK] helper：3 callers（4 sites）\n  " + obs + "Observable#`<constructor>`().（1 處）\n    src/obs.ts:8\n"
         "  " + obs + "twice.（2 處）\n    src/obs.ts:12\n    src/obs.ts:12\n"
         "  " + obs + "thrice.（1 處）\n    src/obs.ts:15\n"
         "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n"},
        {{"twice", "--callers"}, 0,
         "[OK] twice：2 callers（2 sites）\n  " + obs + "make().（1 處）\n    src/obs.ts:21\n"
         "  " + use + "use().（1 處）\n    src/use.ts:5\n"
         "  item-level：1 處（未歸屬 fn——use/const/屬性層）\n    src/use.ts:1\n"},
        {{"add", "--callers"}, 0,
         "[OK] add：3 callers（4 sites）\n  " + add + "sub.（1 處）\n    lib/add.js:3\n"
         "  " + add + "first().（1 處）\n    lib/add.js:6\n"
         "  " + add + "second().（2 處）\n    lib/add.js:9\n    lib/add.js:9\n"
         "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n"},
        {{"helper", "--closure", "--depth", "2"}, 0,
         "[OK] closure：helper（depth=2）\n  depth 1：3 callers\n    src/obs.ts：3 符號\n"
         "  depth 2：2 callers\n    src/obs.ts：1 符號\n    src/use.ts：1 符號\n"
         "  cycles：3 處（frontier 重入已拜訪符號）\n"},
        // A plain constant: nothing callable bears its name, so it answers itself.
        {{"limit"}, 0, "[OK] " + obs + "limit.\n  DEF  src/obs.ts:18\n  refs: 1 處（跨檔）\n    src/obs.ts:21\n"},
        {{"nothing_here"}, 1, "[WARN] 查無 DEF：nothing_here\n"},
    };
    const auto ask_all = [&](const std::string& face) {
        for (const auto& c : cases) {
            auto r = scip_refs(c.args);
            SCOPED_TRACE(face + ": " + c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
            EXPECT_EQ(r.exit_code, c.code) << r.err;
            // Cuts off the provenance line. Without a newline find gives npos, npos + 1 wraps to
            // 0, and the whole output is compared.
            EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), c.out);
        }
    };
    ask_all("index");
    // Has to stand between the two passes: the first must run before a cache exists, and without a
    // built cache the second would not test it.
    ASSERT_EQ(scip_refs({"--build-cache"}).exit_code, 0);
    ask_all("cache");

    // The outline lists the constructor by its name.
    auto outline = run_tessary({"graph_query", "symbols", "--repo", repo_.string(), "--query", "src/obs.ts"});
    ASSERT_EQ(outline.exit_code, 0) << outline.err;
    const auto symbols = nlohmann::json::parse(outline.out.substr(outline.out.find('\n') + 1))["symbols"];
    // The whole object is compared, so an entry with the right name but another line, or with a
    // further key, does not match.
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), nlohmann::json{{"name", "constructor"}, {"line", 7}}), symbols.end())
        << outline.out;
}

TEST_F(JsTsFunctions, HubRefsOfAClassCountsItsConstructorCalls) {
    auto r = run_tessary({"hub_refs", "Observable", "--repo", repo_.string(), "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With --json there is no first line to cut off. ordered_json keeps the keys as they were
    // printed, so the dump below checks their order too.
    const auto p = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(p["target"], "scip-typescript npm . . src/`obs.ts`/Observable#");
    // The two functions that construct the class, make and use, both lie under src; lib does not
    // name it.
    EXPECT_EQ(p["aggregate"].dump(),
              R"({"prod":[["src",2]],"test":[],"total_prod":2,"total_test":0,"excluded":0,"outside":0})");
}

}  // namespace
}  // namespace tessary::testing

// Namesakes and returned literals declared inside TypeScript functions, on a repository built
// with the real scip-typescript: two functions (classes, literal members) of one name declared in
// two callbacks of one function keep two names in the published index and two nodes; a namesake
// of a module-level literal member declared in a module-level callback takes nothing from it; the
// members of a literal a named function returns are its nodes, typed by its return type or not. A source that nests deep with long
// names builds within a size and time bound.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/common.h"
#include "index/engine/engine.h"
#include "support/nesting_bound.h"
#include "support/repo_template.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Builds a one-file TypeScript repository once for the suite and compares what the build leaves
// there with exact expectations: the symbols in index.scip, the nodes and edges in graph.db, and
// the text scip_refs prints. The source string below feeds these tests, and the expected rows
// quote its line numbers, so a line inserted in it shifts the numbers of the rows after it.
// SetUpTestSuite fills the static members, SetUp stops a test when the build failed, and the tests
// query the same repository. The last test stands apart: it generates deeply nested sources in a
// directory of its own.
const std::string kNames =
    "export function helper(x: number): number {\n"       // 1
    "  return x;\n"                                        // 2
    "}\n"                                                  // 3
    "export function a(): number {\n"                      // 4
    "  return 1;\n"                                        // 5
    "}\n"                                                  // 6
    "export function b(): number {\n"                      // 7
    "  return 2;\n"                                        // 8
    "}\n"                                                  // 9
    "export function run(items: number[]): number {\n"     // 10
    "  let t = 0;\n"                                       // 11
    "  items.forEach((x) => {\n"                           // 12
    "    function inner(): number {\n"                     // 13
    "      return helper(x);\n"                            // 14
    "    }\n"                                              // 15
    "    t += inner();\n"                                  // 16
    "  });\n"                                              // 17
    "  items.forEach(() => {\n"                            // 18
    "    function inner(): number {\n"                     // 19
    "      return a();\n"                                  // 20
    "    }\n"                                              // 21
    "    t += inner();\n"                                  // 22
    "  });\n"                                              // 23
    "  items.forEach(() => {\n"                            // 24
    "    class Box {\n"                                    // 25
    "      size(): number {\n"                             // 26
    "        return b();\n"                                // 27
    "      }\n"                                            // 28
    "    }\n"                                              // 29
    "    const ops = { f: () => helper(4) };\n"            // 30
    "    t += new Box().size() + ops.f();\n"               // 31
    "  });\n"                                              // 32
    "  items.forEach(() => {\n"                            // 33
    "    class Box {\n"                                    // 34
    "      size(): number {\n"                             // 35
    "        return a();\n"                                // 36
    "      }\n"                                            // 37
    "    }\n"                                              // 38
    "    const ops = { f: () => helper(5) };\n"            // 39
    "    t += new Box().size() + ops.f();\n"               // 40
    "  });\n"                                              // 41
    "  return t;\n"                                        // 42
    "}\n"                                                  // 43
    "export const ops = {\n"                               // 44
    "  f() {\n"                                            // 45
    "    return a();\n"                                    // 46
    "  },\n"                                               // 47
    "};\n"                                                 // 48
    "[1].forEach(() => {\n"                                // 49
    "  const ops = {\n"                                    // 50
    "    f() {\n"                                          // 51
    "      return b();\n"                                  // 52
    "    },\n"                                             // 53
    "  };\n"                                               // 54
    "  ops.f();\n"                                         // 55
    "});\n"                                                // 56
    "export function make() {\n"                           // 57
    "  return {\n"                                         // 58
    "    run() {\n"                                        // 59
    "      return helper(1);\n"                            // 60
    "    },\n"                                             // 61
    "    stop: () => helper(2),\n"                         // 62
    "  };\n"                                               // 63
    "}\n"                                                  // 64
    "export const build = () => ({\n"                      // 65
    "  go() {\n"                                           // 66
    "    return helper(3);\n"                              // 67
    "  },\n"                                               // 68
    "});\n"                                                // 69
    "export function use(): number {\n"                    // 70
    "  const m = make();\n"                                // 71
    "  return m.run() + m.stop() + build().go();\n"        // 72
    "}\n"                                                  // 73
    "[2].map(() => ({ anon() { return helper(6); } }));\n"  // 74
    "interface Api {\n"                                    // 75
    "  start(): number;\n"                                 // 76
    "}\n"                                                  // 77
    "export function typed(): Api {\n"                     // 78
    "  return {\n"                                         // 79
    "    start() {\n"                                      // 80
    "      return helper(7);\n"                            // 81
    "    },\n"                                             // 82
    "  };\n"                                               // 83
    "}\n";                                                 // 84

// The path part of a symbol's tail. SCIP puts backticks around an identifier with characters
// outside its simple set, and the dot in names.ts is one, so the prefix must carry them to match.
// It is also pasted into the expected scip_refs output.
const std::string kFile = "src/`names.ts`/";

// Cuts a symbol down to the descriptors below the file, so that the first nested function compares
// as run().inner(). with a short literal. A symbol of another file keeps its whole tail and cannot
// be mistaken for one of this file.
std::string short_name(std::string_view symbol) {
    const std::string tail(engine::tail(symbol));
    return tail.starts_with(kFile) ? tail.substr(kFile.size()) : tail;
}

// Fixture whose repository path, build result and log are static, so its tests share one build
// with the real producer.
class JsTsNamesakes : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the first test of the suite. A failed build is stored in
    // build_ok_ and build_log_ instead of asserted here, and SetUp turns it into a failure of the
    // test at hand.
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        // The repository lies next to the directory template_root returns, not inside it, because
        // the name is added to that directory's parent.
        repo_ = template_root(common::resolve(tmp_->path())).parent_path() / "namesakes";
        // Set before from_template because the callback is the one other place that assigns it. If
        // the callback is not called, this value is what SetUp sees; the member's initial false
        // would fail the tests.
        build_ok_ = true;
        // Git ignores .tessary/, where the index and the graph end up, so those outputs do not
        // count as changes in the work tree.
        from_template(repo_, "JsTsNamesakes", {{"src/names.ts", kNames}, {".gitignore", ".tessary/\n"}},
                      typescript_producer_files(), [] {
                          // The files are put under git before the build runs, and the build's
                          // result then replaces the true set above.
                          init_git_repo(repo_);
                          build_ok_ = build_for_template(repo_, producers(), build_log_);
                      });
    }
    // tmp_ is a raw owning pointer, so it is freed here, after the suite's last test has used the
    // repository.
    static void TearDownTestSuite() { delete tmp_; }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test queries the output
    // of a failed build, and the log says why.
    void SetUp() override { ASSERT_TRUE(build_ok_) << build_log_; }

    // Static because SetUpTestSuite runs without a fixture object; inline lets the definitions
    // stay inside the class.
    static inline TempDir* tmp_ = nullptr;
    static inline fs::path repo_;
    static inline bool build_ok_ = false;
    static inline std::string build_log_;
};

TEST_F(JsTsNamesakes, NoSymbolIsDescribedTwiceInADocument) {
    auto index = engine::load_index(repo_ / ".tessary/scip/index.scip");
    ASSERT_TRUE(index) << index.error();
    std::set<std::string> described;
    for (const auto& doc : index->index().documents()) {
        // Counted afresh for each document: a symbol that two documents describe is no failure
        // here, one that a single document describes twice is.
        std::map<std::string, int> seen;
        // A new symbol starts at 0, so one description gives 1. If both inner functions were
        // published as run().inner()., that key would reach 2 and fail the check below.
        for (const auto& info : doc.symbols()) ++seen[info.symbol()];
        for (const auto& [symbol, count] : seen) {
            EXPECT_EQ(count, 1) << doc.relative_path() << ": " << symbol;
            // Uniqueness alone would also hold if a namesake were dropped, so the names of the
            // sample file are kept for the presence check at the end.
            if (doc.relative_path() == "src/names.ts") described.insert(short_name(symbol));
        }
    }
    // Each namesake is described under its own name.
    for (const std::string s : {"run().inner().", "run(+1).inner().", "run().Box#size().", "run(+1).Box#size().",
                                "run().ops.f().", "run(+1).ops.f().", "make().run().", "build().go()."})
        EXPECT_TRUE(described.contains(s)) << s;
}

TEST_F(JsTsNamesakes, EachDistinctFunctionIsANodeWithItsOwnCalls) {
    auto db = common::connect_ro(repo_ / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    // (symbol's descriptors, name, qualified name after "::", first line)
    using Node = std::tuple<std::string, std::string, std::string, std::int64_t>;
    // A set makes the order of rows irrelevant. The symbol is what tells namesakes apart: both
    // inner functions have the name inner and the qualified name run.inner.
    std::set<Node> nodes;
    // The pattern matches the end of the path, so the temporary directory in front of it does not
    // matter.
    auto st = db->prepare("SELECT symbol, name, qname, line_start FROM nodes WHERE file_path LIKE '%/names.ts'");
    ASSERT_TRUE(st);
    while (*st->step()) {
        // The text after the last :: is the chain of scopes, such as run.Box.size; the file's path
        // in front of it is dropped.
        const std::string qname = st->text(2);
        nodes.emplace(short_name(st->text(0)), st->text(1), qname.substr(qname.rfind("::") + 2), st->int64(3));
    }
    EXPECT_EQ(nodes, (std::set<Node>{
                         {"helper().", "helper", "helper", 1},
                         {"a().", "a", "a", 4},
                         {"b().", "b", "b", 7},
                         {"run().", "run", "run", 10},
                         // Namesakes in callbacks of one function, each shape twice.
                         {"run().inner().", "inner", "run.inner", 13},
                         {"run(+1).inner().", "inner", "run.inner", 19},
                         {"run().Box#", "Box", "run.Box", 25},
                         {"run().Box#size().", "size", "run.Box.size", 26},
                         {"run().ops.f().", "f", "run.ops.f", 30},
                         {"run(+1).Box#", "Box", "run.Box", 34},
                         {"run(+1).Box#size().", "size", "run.Box.size", 35},
                         {"run(+1).ops.f().", "f", "run.ops.f", 39},
                         // The module-level literal's member; its namesake in a callback gets none.
                         {"ops.f().", "f", "f", 45},
                         // The members of a literal a named function returns, an arrow's too.
                         {"make().", "make", "make", 57},
                         {"make().run().", "run", "make.run", 59},
                         {"make().stop().", "stop", "make.stop", 62},
                         {"build.", "build", "build", 65},
                         {"build().go().", "go", "build.go", 66},
                         {"use().", "use", "use", 70},
                         // A member of a literal typed by the function's return type: the producer
                         // defines none, its key names the interface's member.
                         {"Api#", "Api", "Api", 75},
                         {"Api#start().", "start", "start", 76},
                         {"typed().", "typed", "typed", 78},
                         {"typed().start().", "start", "typed.start", 80},
                     }));

    using Edge = std::tuple<std::string, std::string, std::string, std::int64_t>;
    // The line is part of the tuple, so calls between the same two functions on different lines
    // would stay separate edges.
    std::set<Edge> edges;
    auto e = db->prepare("SELECT caller_symbol, callee_symbol, kind, line FROM edges WHERE file_path LIKE '%/names.ts'");
    ASSERT_TRUE(e);
    while (*e->step()) edges.emplace(short_name(e->text(0)), short_name(e->text(1)), e->text(2), e->int64(3));
    EXPECT_EQ(edges, (std::set<Edge>{
                         {"run().inner().", "helper().", "CALLS", 14},
                         {"run().", "run().inner().", "CALLS", 16},
                         {"run(+1).inner().", "a().", "CALLS", 20},
                         {"run().", "run(+1).inner().", "CALLS", 22},
                         {"run().Box#size().", "b().", "CALLS", 27},
                         {"run().ops.f().", "helper().", "CALLS", 30},
                         {"run().", "run().Box#", "CALLS", 31},
                         {"run().", "run().Box#size().", "CALLS", 31},
                         {"run().", "run().ops.f().", "CALLS", 31},
                         {"run(+1).Box#size().", "a().", "CALLS", 36},
                         {"run(+1).ops.f().", "helper().", "CALLS", 39},
                         {"run().", "run(+1).Box#", "CALLS", 40},
                         {"run().", "run(+1).Box#size().", "CALLS", 40},
                         {"run().", "run(+1).ops.f().", "CALLS", 40},
                         // No `ops.f → b`: the callback's namesake is not the module's member.
                         {"ops.f().", "a().", "CALLS", 46},
                         // A returned literal's members call for themselves and are called.
                         {"make().run().", "helper().", "CALLS", 60},
                         {"make().stop().", "helper().", "CALLS", 62},
                         {"build().go().", "helper().", "CALLS", 67},
                         {"use().", "make().", "CALLS", 71},
                         {"use().", "make().run().", "CALLS", 72},
                         {"use().", "make().stop().", "CALLS", 72},
                         {"use().", "build.", "CALLS", 72},
                         {"use().", "build().go().", "CALLS", 72},
                         {"typed().", "Api#", "REFERENCES", 78},
                         {"typed().start().", "Api#start().", "REFERENCES", 80},
                         {"typed().start().", "helper().", "CALLS", 81},
                     }));
}

TEST_F(JsTsNamesakes, CallersOfEachNamesakeAreItsOwn) {
    auto r = run_tessary({"scip_refs", "inner", "--callers", "--repo", repo_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Drops the first line of output and compares the rest exactly. Without a newline, find gives
    // npos, npos + 1 wraps to 0, and the whole output is compared.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "[OK] inner：1 callers（2 sites）\n  " + kFile + "run().（2 處）\n    src/names.ts:16\n    src/names.ts:22\n"
              "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n");
    r = run_tessary({"scip_refs", "inner", "--repo", repo_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "[OK] " + kFile + "run().inner().\n  DEF  src/names.ts:13\n  refs: 1 處（跨檔）\n    src/names.ts:16\n"
              "[OK] " + kFile + "run(+1).inner().\n  DEF  src/names.ts:19\n  refs: 1 處（跨檔）\n    src/names.ts:22\n");
}

// Functions nested `depth` deep, each named by `name(level)`, each calling the one inside it.
std::string nested_source(int depth, const std::function<std::string(int)>& name) {
    // With depth 2 and names f1 and f2, the first loop opens f1 and then f2, the innermost body
    // returns 1, and the second loop closes f2, returns f2() inside f1, closes f1 and returns f1()
    // inside top.
    std::string out = "export function top(): number {\n";
    // Levels count from 1. The closing loop asks for the names again, so name must give the same
    // text for the same level, or the calls would not match the declarations.
    for (int i = 1; i <= depth; ++i) out += "function " + name(i) + "(): number {\n";
    out += "return 1;\n";
    // Runs from the inside out. The brace closes level i first, which puts the return in the body
    // of level i - 1, or of top when i is 1, where the name is in scope.
    for (int i = depth; i >= 1; --i) out += "}\nreturn " + name(i) + "();\n";
    out += "}\n";
    return out;
}

// A plain TEST, so the suite's shared build is not involved; the sources are generated here and
// check_nesting_bound judges the result.
TEST(JsTsNestingBound, DeepLongNamesStayWithinBoundsAndShortOnesKeepTheirNames) {
    TempDir tmp;
    const fs::path repo = tmp.path() / "deep";
    // 300 functions with 1,000-character names, each inside the last: 600 KB of source.
    write_text(repo / "src/deep.ts", nested_source(300, long_nested_name));
    // The same shape with short names tries depth by itself, apart from the length of the names.
    write_text(repo / "src/shallow.ts", nested_source(200, short_nested_name));
    // Both sources are in place first, so the long-named and the short-named file belong to the
    // same repository when the check runs.
    init_git_repo(repo);
    // Short names a few levels deep keep their names and calls.
    check_nesting_bound(repo, "shallow.ts", "src/`shallow.ts`/top().", 8);
}

}  // namespace
}  // namespace tessary::testing

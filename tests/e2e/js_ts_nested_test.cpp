// TypeScript declared inside a function, on a repository built with the real scip-typescript: a
// nested function, a function-valued constant, a class with its constructor, method and getter,
// and a literal's methods are nodes named by their scopes, with their own calls; the symbol
// queries, search and change review find them. Also `o.f!()` as a call, and valid TypeScript that
// the grammar misreads read without the error warning.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common.h"
#include "index/engine/engine.h"
#include "support/repo_template.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Builds a repository of three TypeScript files once, with an edit committed on top, and checks it
// from several sides: the node and edge rows in graph.db, scip_refs before and after its cache is
// built, search, detect_changes, and the warnings of another graph build. Expected rows quote the
// line numbers of the source string below. The committed edit swaps one character and leaves the
// lines where they are, so the numbers hold for the built revision too. Static members carry the
// repository and the build result from SetUpTestSuite to the tests, and SetUp stops a test when
// the build failed.
const std::string kNested =
    "export function helper(x: number): number {\n"         // 1
    "  return x + 1;\n"                                      // 2
    "}\n"                                                    // 3
    "export function outer(n: number): number {\n"           // 4
    "  function inner(k: number): number {\n"                // 5
    "    return helper(k);\n"                                // 6
    "  }\n"                                                  // 7
    "  const twice = (k: number) => inner(k) * 2;\n"         // 8
    "  [1, 2].map((q) => helper(q));\n"                      // 9
    "  class Plain {}\n"                                     // 10
    "  return twice(n) + (new Plain() ? 1 : 0);\n"           // 11
    "}\n"                                                    // 12
    "export function enable(): number {\n"                   // 13
    "  function inner(): number {\n"                         // 14
    "    return helper(3);\n"                                // 15
    "  }\n"                                                  // 16
    "  class Draft {\n"                                      // 17
    "    constructor(public v: number) {\n"                  // 18
    "      helper(v);\n"                                     // 19
    "    }\n"                                                // 20
    "    size(): number {\n"                                 // 21
    "      return inner() + this.v;\n"                       // 22
    "    }\n"                                                // 23
    "    get big(): number {\n"                              // 24
    "      return helper(2);\n"                              // 25
    "    }\n"                                                // 26
    "  }\n"                                                  // 27
    "  const ops = {\n"                                      // 28
    "    f(z: number) {\n"                                   // 29
    "      return helper(z);\n"                              // 30
    "    },\n"                                               // 31
    "    g: (z: number) => helper(z),\n"                     // 32
    "  };\n"                                                 // 33
    "  const d = new Draft(1);\n"                            // 34
    "  return d.size() + d.big + ops.f(1) + ops.g(2);\n"     // 35
    "}\n"                                                    // 36
    "export const mod = {\n"                                 // 37
    "  f(z: number) {\n"                                     // 38
    "    return helper(z);\n"                                // 39
    "  },\n"                                                 // 40
    "};\n"                                                   // 41
    "export function assert(): number {\n"                   // 42
    "  return mod.f!(1);\n"                                  // 43
    "}\n"                                                    // 44
    "interface Hooks {\n"                                    // 45
    "  guard(): number;\n"                                   // 46
    "  attach(): number;\n"                                  // 47
    "}\n"                                                    // 48
    "export const memo: Hooks = {\n"                         // 49
    "  guard() {\n"                                          // 50
    "    const wrapped = () => helper(1);\n"                 // 51
    "    return wrapped();\n"                                // 52
    "  },\n"                                                 // 53
    "  attach() {\n"                                         // 54
    "    const wrapped = () => helper(2);\n"                 // 55
    "    return wrapped();\n"                                // 56
    "  },\n"                                                 // 57
    "};\n";                                                  // 58

// Valid TypeScript that tree-sitter-typescript reads with error nodes unless repaired: two
// generic call signatures without ";" and a function type whose parameter is named `any`.
const std::string kGrammar =
    "import { helper } from \"./nested\";\n"       // 1
    "interface Pick {\n"                           // 2
    "  <A>(a: A): A\n"                             // 3
    "  <B>(b: B): B\n"                             // 4
    "}\n"                                          // 5
    "type Hooks = { f: (any) => void };\n"         // 6
    "export function first(): number {\n"          // 7
    "  return helper(1);\n"                        // 8
    "}\n";                                         // 9

// Invalid: the warning stays for it.
const std::string kBroken =
    "import { helper } from \"./nested\";\n"
    "export function broken(): number {\n"
    "  return helper(1) +;\n"
    "}\n";

// The repository under test consists of a few source files and has no node_modules, so the build
// gets the bin directory of this project's own source tree through the environment.
common::ProcessOptions producer_env() {
    common::ProcessOptions o;
    o.env_set = {{"TESSARY_NODE_BIN_DIR", (source_dir() / "node_modules/.bin").string()}};
    return o;
}

// Fixture with one repository for the suite. Its history holds the files before the edit and after
// it, and the index and graph are built from the later state.
class JsTsNested : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        repo_ = template_root(common::resolve(tmp_->path())).parent_path() / "nested";
        // Paths are relative to the repository. grammar.ts and broken.ts both import helper from
        // nested.ts and call it, so both contain a reference to a function of another file.
        const std::vector<std::pair<std::string, std::string>> files = {
            {"src/nested.ts", kNested}, {"src/grammar.ts", kGrammar}, {"src/broken.ts", kBroken}, {".gitignore", ".tessary/\n"}};
        // The callback overwrites this with the build's result. When from_template does not call
        // it, the value stays true and SetUp lets the tests run.
        build_ok_ = true;
        // The lambda needs no capture, since repo_, build_ok_ and build_log_ are static members.
        from_template(repo_, "JsTsNested", files, typescript_producer_files(), [] {
            // The order matters: the unedited files go under git first, then the edit is written
            // and committed, and the build comes last. The graph therefore describes the edited
            // file, and HEAD~1 still names the unedited one.
            init_git_repo(repo_);
            // An edit inside the nested class's method, committed and built: HEAD~1 is the base.
            std::string edited = kNested;
            edited.replace(edited.find("inner() + this.v"), 16, "inner() - this.v");
            write_text(repo_ / "src/nested.ts", edited);
            commit_all(repo_, "nested method body");
            build_ok_ = build_for_template(repo_, producer_env(), build_log_);
        });
    }
    // Frees the object made in SetUpTestSuite, which has to outlive the suite's last test.
    static void TearDownTestSuite() { delete tmp_; }
    // The assertion keeps the test body from running, so a failed build shows its log and not a
    // long list of missing nodes.
    void SetUp() override { ASSERT_TRUE(build_ok_) << build_log_; }

    // Takes the arguments by value and appends the repository option to its own copy. The case
    // table passes the same vectors in two passes, so they must stay as they are.
    static common::ProcessResult tessary(std::vector<std::string> args) {
        args.insert(args.end(), {"--repo", repo_.string()});
        return run_tessary(args);
    }

    static inline TempDir* tmp_ = nullptr;
    static inline fs::path repo_;
    static inline bool build_ok_ = false;
    static inline std::string build_log_;
};

// The file part of a symbol's tail, with the backticks SCIP needs around a name that contains a
// dot. The node and edge tests cut it off by its length, and the expected scip_refs text puts it
// back.
const std::string kFile = "src/`nested.ts`/";

TEST_F(JsTsNested, EachNestedFunctionLikeIsANodeNamedByItsScopes) {
    auto db = common::connect_ro(repo_ / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    // (symbol's descriptors, name, qualified name after "::", parent, kind, first line)
    using Node = std::tuple<std::string, std::string, std::string, std::string, std::string, std::int64_t>;
    std::set<Node> nodes;
    // parent_name can be NULL. COALESCE turns that into a dash, so the column can be read as text
    // and a missing parent is told from a real one.
    auto st = db->prepare(
        "SELECT symbol, name, qname, COALESCE(parent_name, '-'), kind, line_start FROM nodes WHERE file_path LIKE "
        "'%/nested.ts'");
    ASSERT_TRUE(st);
    while (*st->step()) {
        const std::string qname = st->text(2);
        // The prefix is cut by length without a check, because the query returns rows of nested.ts
        // alone. A tail shorter than the prefix would make substr throw.
        nodes.emplace(std::string(engine::tail(st->text(0))).substr(kFile.size()), st->text(1),
                      qname.substr(qname.rfind("::") + 2), st->text(3), st->text(4), st->int64(5));
    }
    // The parent is the class, interface or literal that directly holds a member, not the
    // enclosing function: inner has a dash, size has Draft. A direct member of a module-level
    // literal or interface has a bare qualified name, so mod.f is just f, while the wrapped inside
    // memo.guard is memo.guard.wrapped.
    EXPECT_EQ(nodes, (std::set<Node>{
                         {"helper().", "helper", "helper", "-", "Function", 1},
                         {"outer().", "outer", "outer", "-", "Function", 4},
                         // A nested function and a function-valued constant.
                         {"outer().inner().", "inner", "outer.inner", "-", "Function", 5},
                         {"outer().twice().", "twice", "outer.twice", "-", "Function", 8},
                         {"outer().Plain#", "Plain", "outer.Plain", "-", "Type", 10},
                         {"enable().", "enable", "enable", "-", "Function", 13},
                         // Its namesake in another function is a node of its own.
                         {"enable().inner().", "inner", "enable.inner", "-", "Function", 14},
                         // A nested class with its constructor, method and getter.
                         {"enable().Draft#", "Draft", "enable.Draft", "-", "Type", 17},
                         {"enable().Draft#`<constructor>`().", "constructor", "enable.Draft.constructor", "Draft",
                          "Function", 18},
                         {"enable().Draft#size().", "size", "enable.Draft.size", "Draft", "Function", 21},
                         {"enable().Draft#`<get>big`().", "big", "enable.Draft.big", "Draft", "Function", 24},
                         // A nested literal's members, and a module-level one's: the constant is the parent.
                         {"enable().ops.f().", "f", "enable.ops.f", "ops", "Function", 29},
                         {"enable().ops.g().", "g", "enable.ops.g", "ops", "Function", 32},
                         {"mod.f().", "f", "f", "mod", "Function", 38},
                         {"assert().", "assert", "assert", "-", "Function", 42},
                         {"Hooks#", "Hooks", "Hooks", "-", "Type", 45},
                         {"Hooks#guard().", "guard", "guard", "Hooks", "Function", 46},
                         {"Hooks#attach().", "attach", "attach", "Hooks", "Function", 47},
                         // Namesakes in two methods of a literal typed by an interface.
                         {"memo.guard().", "guard", "guard", "memo", "Function", 50},
                         {"memo.guard().wrapped().", "wrapped", "memo.guard.wrapped", "-", "Function", 51},
                         {"memo.attach().", "attach", "attach", "memo", "Function", 54},
                         {"memo.attach().wrapped().", "wrapped", "memo.attach.wrapped", "-", "Function", 55},
                     }));
}

TEST_F(JsTsNested, CallsAreTheirsAndReachThem) {
    auto db = common::connect_ro(repo_ / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    using Edge = std::tuple<std::string, std::string, std::string, std::int64_t>;
    std::set<Edge> edges;
    // Selected by the edge's own file, so the calls to helper from grammar.ts and broken.ts stay
    // out.
    auto e = db->prepare("SELECT caller_symbol, callee_symbol, kind, line FROM edges WHERE file_path LIKE '%/nested.ts'");
    ASSERT_TRUE(e);
    // Tests for the prefix before cutting it, because the two ends of an edge need not lie in the
    // same file. A symbol from elsewhere would keep its whole tail and show up as such in a
    // failure.
    const auto short_name = [](std::string_view symbol) {
        const std::string tail(engine::tail(symbol));
        return tail.starts_with(kFile) ? tail.substr(kFile.size()) : tail;
    };
    while (*e->step()) edges.emplace(short_name(e->text(0)), short_name(e->text(1)), e->text(2), e->int64(3));
    EXPECT_EQ(edges, (std::set<Edge>{
                         // Each one's own calls are its edges, not the enclosing function's.
                         {"outer().inner().", "helper().", "CALLS", 6},
                         {"outer().twice().", "outer().inner().", "CALLS", 8},
                         // An anonymous callback stays part of its enclosing function.
                         {"outer().", "helper().", "CALLS", 9},
                         {"outer().", "outer().twice().", "CALLS", 11},
                         // `new` of a nested class without a constructor calls the class.
                         {"outer().", "outer().Plain#", "CALLS", 11},
                         {"enable().inner().", "helper().", "CALLS", 15},
                         {"enable().Draft#`<constructor>`().", "helper().", "CALLS", 19},
                         {"enable().Draft#size().", "enable().inner().", "CALLS", 22},
                         {"enable().Draft#`<get>big`().", "helper().", "CALLS", 25},
                         {"enable().ops.f().", "helper().", "CALLS", 30},
                         {"enable().ops.g().", "helper().", "CALLS", 32},
                         // `new Draft(1)` reaches the constructor; a getter is read, not called.
                         {"enable().", "enable().Draft#`<constructor>`().", "CALLS", 34},
                         {"enable().", "enable().Draft#size().", "CALLS", 35},
                         {"enable().", "enable().Draft#`<get>big`().", "REFERENCES", 35},
                         {"enable().", "enable().ops.f().", "CALLS", 35},
                         {"enable().", "enable().ops.g().", "CALLS", 35},
                         {"mod.f().", "helper().", "CALLS", 39},
                         // A non-null assertion on the callee is still a call.
                         {"assert().", "mod.f().", "CALLS", 43},
                         // The key names the interface's member it implements.
                         {"memo.guard().", "Hooks#guard().", "REFERENCES", 50},
                         {"memo.attach().", "Hooks#attach().", "REFERENCES", 54},
                         {"memo.guard().wrapped().", "helper().", "CALLS", 51},
                         {"memo.guard().", "memo.guard().wrapped().", "CALLS", 52},
                         {"memo.attach().wrapped().", "helper().", "CALLS", 55},
                         {"memo.attach().", "memo.attach().wrapped().", "CALLS", 56},
                     }));
}

// Runs the same lookups before and after the cache is built and demands the same text from both,
// then searches the graph by name.
TEST_F(JsTsNested, QueriesFindThemWithTheirCallers) {
    struct Case {
        // Written without --repo, which the tessary helper appends.
        std::vector<std::string> args;
        std::string out;  // after the provenance line
    };
    const std::vector<Case> cases = {
        {{"scip_refs", "Draft.size"},
         "[OK] " + kFile + "enable().Draft#size().\n  DEF  src/nested.ts:21\n  refs: 1 處（跨檔）\n    src/nested.ts:35\n"},
        {{"scip_refs", "Draft.size", "--callers"},
         "[OK] Draft.size：1 callers（1 sites）\n  " + kFile + "enable().（1 處）\n    src/nested.ts:35\n"
         "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n"},
        {{"scip_refs", "inner"},
         "[OK] " + kFile + "enable().inner().\n  DEF  src/nested.ts:14\n  refs: 1 處（跨檔）\n    src/nested.ts:22\n"
         "[OK] " + kFile + "outer().inner().\n  DEF  src/nested.ts:5\n  refs: 1 處（跨檔）\n    src/nested.ts:8\n"},
        {{"scip_refs", "inner", "--callers"},
         "[OK] inner：2 callers（2 sites）\n  " + kFile + "outer().twice().（1 處）\n    src/nested.ts:8\n"
         "  " + kFile + "enable().Draft#size().（1 處）\n    src/nested.ts:22\n"
         "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n"},
        {{"scip_refs", "mod.f", "--callers"},
         "[OK] mod.f：1 callers（1 sites）\n  " + kFile + "assert().（1 處）\n    src/nested.ts:43\n"
         "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n"},
    };
    // The index pass has to come first: the cache is built on entering the second pass and would
    // exist for both if the order were reversed.
    for (const std::string face : {"index", "cache"}) {
        if (face == "cache") {
            // Fatal, because without a built cache the second pass would say nothing about it.
            ASSERT_EQ(tessary({"scip_refs", "--build-cache"}).exit_code, 0);
        }
        for (const auto& c : cases) {
            // Both passes run the same checks, so the trace adds the pass and the arguments to a
            // failure message.
            SCOPED_TRACE(face + ": " + ::testing::PrintToString(c.args));
            auto r = tessary(c.args);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            // The first line is dropped before comparing, so it may differ between the two passes.
            EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), c.out);
        }
    }

    auto search = tessary({"graph_query", "search", "--query", "size"});
    ASSERT_EQ(search.exit_code, 0) << search.err;
    // The JSON begins after the first line of output, and that line has to go before parse sees
    // the text.
    const auto found = nlohmann::json::parse(search.out.substr(search.out.find('\n') + 1))["results"];
    // The query must find one node, the method of Draft. The assertion is fatal because found[0]
    // is read next.
    ASSERT_EQ(found.size(), 1u) << search.out;
    EXPECT_EQ(found[0]["parent_name"], "Draft");
    // The full qualified name is the file's path, then ::, then the scopes. The node test keeps
    // the part after the last :: of such a name.
    EXPECT_EQ(found[0]["qualified_name"], (repo_ / "src/nested.ts").string() + "::enable.Draft.size");
}

TEST_F(JsTsNested, ChangeReviewNamesTheNestedMethod) {
    auto r = tessary({"graph_query", "detect_changes", "--base", "HEAD~1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto answer = nlohmann::json::parse(r.out.substr(r.out.find('\n') + 1));
    std::set<std::string> changed;
    for (const auto& f : answer["changed_functions"]) changed.insert(f["qualified_name"].get<std::string>());
    // Asks for membership, not equality: enable also spans the edited line, and the test leaves
    // open whether it is reported as well.
    EXPECT_TRUE(changed.contains((repo_ / "src/nested.ts").string() + "::enable.Draft.size")) << r.out;
}

// Builds the graph again, because the checks need the error output of a run of their own.
TEST_F(JsTsNested, ValidCodeGivesNoErrorWarning) {
    auto r = tessary({"graph_db", "build"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Looks for the bare path, so a warning of another kind that names grammar.ts would fail here
    // too.
    EXPECT_EQ(r.err.find("src/grammar.ts"), std::string::npos) << r.err;
    // Gives the check above its meaning: if the warning were never printed, grammar.ts would be
    // missing from the output for the wrong reason. The path follows the colon directly, so
    // broken.ts must be the first file named.
    EXPECT_NE(r.err.find("[WARN] js_ts_calls 剖析含錯誤節點，錯誤區內的 refs 標 REFERENCES：src/broken.ts"), std::string::npos)
        << r.err;
    // The call after the repaired interface is a call.
    auto db = common::connect_ro(repo_ / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    auto st = db->prepare("SELECT kind FROM edges WHERE file_path LIKE '%/grammar.ts' AND line = 8");
    ASSERT_TRUE(st);
    // A missing edge fails here, before the kind is read from a row that does not exist.
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), "CALLS");
}

}  // namespace
}  // namespace tessary::testing

// Which function a Python definition is, on repositories built by `tessary build` with the real
// producer: `def`s of one name in one function are functions of their own, each with its own
// calls and uses; definitions the producer names by another module's symbol are each a node in
// their own file; functions nested past the bounds keep the graph small.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common.h"
#include "core/sqlite.h"
#include "index/engine/engine.h"
#include "support/built_repo.h"
#include "support/nesting_bound.h"
#include "support/node_text.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPicks =
    "def outer(xs):\n"          // 1
    "    def pick(x):\n"        // 2
    "        return first(x)\n"  // 3
    "    a = pick(xs)\n"        // 4
    "    def pick(x):\n"        // 5
    "        def helper():\n"   // 6
    "            return x\n"    // 7
    "        return second(helper())\n"  // 8
    "    return a, pick(xs)\n"  // 9
    "\n"
    "\n"
    "def choose(flag):\n"       // 12
    "    if flag:\n"            // 13
    "        def match(v):\n"   // 14
    "            return first(v)\n"  // 15
    "    else:\n"               // 16
    "        def match(v):\n"   // 17
    "            return second(v)\n"  // 18
    "    return match(1)\n"     // 19
    "\n"
    "\n"
    "if len(__name__) > 3:\n"   // 22
    "    def top():\n"          // 23
    "        return first(1)\n"  // 24
    "else:\n"                   // 25
    "    def top():\n"          // 26
    "        return second(1)\n"  // 27
    "\n"
    "\n"
    "def first(x):\n"           // 30
    "    return x\n"
    "\n"
    "\n"
    "def second(x):\n"          // 34
    "    return x\n";

// (descriptors after the module, line) of every node of one file.
using NodeSet = std::set<std::pair<std::string, int>>;
// (caller, callee, kind, line), descriptors after the module.
using EdgeRows = std::set<std::tuple<std::string, std::string, std::string, int>>;

fs::path fakes_dir(const std::string& name) { return source_dir() / "tests" / "fakes" / name; }

std::string after(const std::string& symbol, const std::string& module) {
    const std::string tail = tail_of(symbol);
    return tail.starts_with(module) ? tail.substr(module.size()) : tail;
}

class PythonNamesakesE2E : public BuiltRepoTest<PythonNamesakesE2E> {
public:
    static RepoFiles files() { return {{"pkg/__init__.py", ""}, {"pkg/picks.py", kPicks}}; }

protected:
    static constexpr const char* kModule = "`pkg.picks`/";
};

TEST_F(PythonNamesakesE2E, EachDefOfANameInAFunctionIsANodeWithItsOwnCalls) {
    NodeSet nodes;
    for (const auto& r : graph_rows("SELECT symbol, line_start, name FROM nodes WHERE kind = 'Function'"))
        nodes.emplace(after(r[0], kModule), std::stoi(r[1]));
    EXPECT_EQ(nodes, (NodeSet{{"outer().", 1},
                              {"outer().pick().", 2},
                              {"outer(+1).pick().", 5},
                              {"outer(+1).pick().helper().", 6},
                              {"choose().", 12},
                              {"choose().match().", 14},
                              {"choose(+1).match().", 17},
                              // At a module's top level the name keeps one symbol: its first def.
                              {"top().", 23},
                              {"first().", 30},
                              {"second().", 34}}));

    EdgeRows edges;
    for (const auto& r : graph_rows("SELECT caller_symbol, callee_symbol, kind, line FROM edges"))
        edges.emplace(after(r[0], kModule), after(r[1], kModule), r[2], std::stoi(r[3]));
    EXPECT_EQ(edges, (EdgeRows{
                         {"outer().pick().", "first().", "CALLS", 3},
                         {"outer().", "outer().pick().", "CALLS", 4},  // between the two defs: the first
                         {"outer(+1).pick().", "second().", "CALLS", 8},
                         {"outer(+1).pick().", "outer(+1).pick().helper().", "CALLS", 8},
                         {"outer().", "outer(+1).pick().", "CALLS", 9},  // after the second: the second
                         {"choose().match().", "first().", "CALLS", 15},
                         {"choose(+1).match().", "second().", "CALLS", 18},
                         {"choose().", "choose(+1).match().", "CALLS", 19},
                         {"top().", "first().", "CALLS", 24},
                         {"top().", "second().", "CALLS", 27},
                     }))
        << ::testing::PrintToString(edges);
}

TEST_F(PythonNamesakesE2E, CallersOfEachNamesakeAreItsOwn) {
    struct Case {
        std::string callee;
        std::vector<std::string> callers;  // each caller's descriptors with its one site
    };
    const std::vector<Case> cases = {
        {"first", {"outer().pick().（1 處）\n    pkg/picks.py:3\n", "choose().match().（1 處）\n    pkg/picks.py:15\n",
                   "/top().（1 處）\n    pkg/picks.py:24\n"}},
        {"second",
         {"outer(+1).pick().（1 處）\n    pkg/picks.py:8\n", "choose(+1).match().（1 處）\n    pkg/picks.py:18\n",
          "/top().（1 處）\n    pkg/picks.py:27\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callee);
        auto r = run_tessary({"scip_refs", c.callee, "--callers", "--repo", root_.string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[OK] " + c.callee + "：3 callers（3 sites）\n"), std::string::npos) << r.out;
        for (const auto& caller : c.callers) EXPECT_NE(r.out.find(caller), std::string::npos) << caller << "\n" << r.out;
    }
    // Each definition with the uses that reach it.
    auto r = run_tessary({"scip_refs", "pick", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const std::string expected :
         {"outer().pick().\n  DEF  pkg/picks.py:2\n  refs: 1 處（跨檔）\n    pkg/picks.py:4\n",
          "outer(+1).pick().\n  DEF  pkg/picks.py:5\n  refs: 1 處（跨檔）\n    pkg/picks.py:9\n"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
}

// Decorated functions in several files that the producer names by the decorator's inner
// function: the fake producer renames their symbols after the real one ran.
const std::string kDecorator =
    "class W:\n"
    "    def __init__(self, label):\n"
    "        self.label = label\n"
    "\n"
    "    def __call__(self, fn):\n"
    "        def func(*args, **kwargs):\n"  // 6
    "            return fn(*args, **kwargs)\n"
    "        return func\n";

std::string decorated(const std::string& tag) {
    return "from pkg.dec import W\n"
           "\n"
           "\n"
           "def helper_" + tag + "():\n"  // 4
           "    return 1\n"
           "\n"
           "\n"
           "@W(\"" + tag + "\")\n"
           "def func():\n"                 // 9
           "    return helper_" + tag + "()\n"  // 10
           "\n"
           "\n"
           "def use_" + tag + "():\n"      // 13
           "    return func()\n";          // 14
}

const std::string kApp =
    "from pkg.bravo import func\n"
    "\n"
    "\n"
    "def main():\n"
    "    return func()\n";  // 5

TEST(PythonOwnDefinitions, EachDecoratedFunctionIsANodeInItsOwnFile) {
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path() / "decorated");
    const std::vector<std::string> tags = {"a", "b", "c"};
    const std::vector<std::string> modules = {"alpha", "bravo", "gamma"};
    write_text(repo / "pkg/__init__.py", "");
    write_text(repo / "pkg/dec.py", kDecorator);
    std::string misname;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        write_text(repo / ("pkg/" + modules[i] + ".py"), decorated(tags[i]));
        // "`pkg.alpha`/func()." and "`pkg.dec`/W#func()." have one length.
        misname += "`pkg." + modules[i] + "`/func().=`pkg.dec`/W#func().\n";
    }
    write_text(repo / "app.py", kApp);
    write_text(repo / ".gitignore", ".tessary/\n");
    init_git_repo(repo);

    common::ProcessOptions o = producers();
    o.env_set[0].second = fakes_dir("misnaming_pyloom").string() + ":" + o.env_set[0].second;
    o.env_set.emplace_back("TESSARY_TEST_MISNAME", misname);
    auto built = run_tessary({"build", "--repo", repo.string()}, o);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;

    auto db = common::connect_ro(repo / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    // (path, descriptors, line) of the nodes named func.
    std::set<std::tuple<std::string, std::string, int>> nodes;
    auto st = db->prepare("SELECT file_path, symbol, line_start FROM nodes WHERE name = 'func'");
    ASSERT_TRUE(st) << st.error();
    while (*st->step())
        nodes.emplace(fs::path(st->text(0)).lexically_relative(repo).string(), tail_of(st->text(1)), st->int64(2));
    EXPECT_EQ(nodes, (std::set<std::tuple<std::string, std::string, int>>{
                         {"pkg/alpha.py", "`pkg.alpha`/func().", 9},
                         {"pkg/bravo.py", "`pkg.bravo`/func().", 9},
                         {"pkg/gamma.py", "`pkg.gamma`/func().", 9},
                         // Named under the method around it, as every def nested in a method is.
                         {"pkg/dec.py", "`pkg.dec`/W#__call__().func().", 6},
                     }));

    EdgeRows edges;
    auto e = db->prepare("SELECT caller_symbol, callee_symbol, kind, line FROM edges");
    ASSERT_TRUE(e) << e.error();
    while (*e->step()) edges.emplace(tail_of(e->text(0)), tail_of(e->text(1)), e->text(2), e->int64(3));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        SCOPED_TRACE(modules[i]);
        const std::string m = "`pkg." + modules[i] + "`/";
        // The call in each body is its own function's; the use after it reaches it.
        EXPECT_TRUE(edges.contains({m + "func().", m + "helper_" + tags[i] + "().", "CALLS", 10}))
            << ::testing::PrintToString(edges);
        EXPECT_TRUE(edges.contains({m + "use_" + tags[i] + "().", m + "func().", "CALLS", 14}))
            << ::testing::PrintToString(edges);
    }
    EXPECT_TRUE(edges.contains({"`app`/main().", "`pkg.bravo`/func().", "CALLS", 5})) << ::testing::PrintToString(edges);
    // Nothing outside the decorator's module reaches into its class.
    for (const auto& [caller, callee, kind, line] : edges)
        EXPECT_FALSE(callee.starts_with("`pkg.dec`/W#") && !caller.starts_with("`pkg.dec`/")) << caller << " " << line;

    auto callers = run_tessary({"scip_refs", "helper_b", "--callers", "--repo", repo.string()});
    ASSERT_EQ(callers.exit_code, 0) << callers.out << callers.err;
    EXPECT_NE(callers.out.find("`pkg.bravo`/func().（1 處）\n    pkg/bravo.py:10\n"), std::string::npos) << callers.out;

    // An edit of one of them selects it, in its own file.
    std::string text = decorated("c");
    text.replace(text.find("return helper_c()"), 17, "return helper_c() + 1");
    write_text(repo / "pkg/gamma.py", text);
    commit_all(repo, "edit gamma");
    common::ProcessOptions quiet;
    quiet.env_set = {{"TESSARY_AUTOHEAL", "0"}};
    auto changes = run_tessary(
        {"graph_query", "detect_changes", "--repo", repo.string(), "--base", "HEAD~1", "--files", "pkg/gamma.py"}, quiet);
    ASSERT_EQ(changes.exit_code, 0) << changes.out << changes.err;
    const std::string head = "[OK] graph_query detect_changes\n";
    ASSERT_TRUE(changes.out.starts_with(head)) << changes.out;
    const auto json = nlohmann::json::parse(changes.out.substr(head.size()));
    std::vector<std::pair<std::string, std::string>> changed;
    for (const auto& f : json.at("changed_functions"))
        changed.emplace_back(f.at("name").get<std::string>(), f.dump());
    ASSERT_EQ(changed.size(), 1u) << changes.out;
    EXPECT_EQ(changed[0].first, "func");
    EXPECT_NE(changed[0].second.find("gamma.py"), std::string::npos) << changed[0].second;
}

// Functions nested `depth` deep, each named by `name(level)`, each calling the one inside it.
std::string nested_source(int depth, const std::function<std::string(int)>& name) {
    std::string out = "def top():\n";
    std::string indent = " ";
    for (int i = 1; i <= depth; ++i, indent += " ") out += indent + "def " + name(i) + "():\n";
    out += indent + "return 1\n";
    for (int i = depth; i >= 1; --i) {
        indent.pop_back();
        out += indent + "return " + name(i) + "()\n";
    }
    return out;
}

TEST(PythonNestingBound, DeepLongNamesStayWithinBoundsAndShortOnesKeepTheirNames) {
    TempDir tmp;
    const fs::path repo = tmp.path() / "deep";
    // 80 functions with 1,000-character names, each inside the last: each is past the length
    // bound, all below the 16th past the depth bound too, and the innermost one's name alone
    // would be 80 KB. What scip-python writes for them repeats every name it nests in (10 MB),
    // more than the index and graph may take; the cost of the test grows with that size, so
    // it is not made larger than needed to be over it.
    write_text(repo / "deep.py", nested_source(80, long_nested_name));
    write_text(repo / "shallow.py", nested_source(30, short_nested_name));
    init_git_repo(repo);
    // Short names keep their names down to the depth bound, and none past it.
    check_nesting_bound(repo, "shallow.py", "`shallow`/top().", 16, 17);
}

}  // namespace
}  // namespace tessary::testing

// Which definition a Python name reaches, on a repository built by `tessary build` with the real
// producers: a name a star import brings in reaches its definition, through chains of star imports
// and within `__all__`; a class named like a builtin owns only the uses that run once it is
// defined; hub_refs counts a construction once whichever way it looks; an attribute of a module of
// the repository, under any alias or reached through a package, is what the module passes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "index/engine/engine.h"
#include "support/built_repo.h"
#include "support/node_text.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

// `thing` is defined here but absent from `__all__`, so a star import of this module passes on
// only Foo and helper. The tests find their expected lines by searching these source texts, so
// lines may move, but a searched piece of text must stay in place and stay unique.
const std::string kShapes =
    "__all__ = [\"Foo\", \"helper\"]\n"
    "\n"
    "\n"
    "class Foo:\n"
    "    def __init__(self, x):\n"
    "        self.x = x\n"
    "\n"
    "\n"
    "def helper():\n"
    "    return 1\n"
    "\n"
    "\n"
    "def thing():\n"
    "    return 2\n";
const std::string kOther =
    "def thing():\n"
    "    return 3\n";
// The later star import leaves `thing` to the earlier one: shapes' `__all__` does not pass it on.
const std::string kRelay =
    "from .other import *\n"
    "from .shapes import *\n";
// cyc_a and cyc_b star-import each other and define one name each. cycled.py imports cyc_a alone:
// ping is found there at once, pong takes one step round the cycle, and the search must end
// although the imports loop.
const std::string kCycA =
    "from .cyc_b import *\n"
    "\n"
    "\n"
    "def ping():\n"
    "    return 1\n";
const std::string kCycB =
    "from .cyc_a import *\n"
    "\n"
    "\n"
    "def pong():\n"
    "    return 2\n";
const std::string kDirect =
    "from .shapes import *\n"
    "\n"
    "\n"
    "def direct():\n"
    "    f = Foo(1)\n"
    "    helper()\n"
    "    return f\n";
const std::string kChained =
    "from .relay import *\n"
    "\n"
    "\n"
    "def chained():\n"
    "    return Foo(2), helper(), thing()\n";
const std::string kCycled =
    "from .cyc_a import *\n"
    "\n"
    "\n"
    "def cycled():\n"
    "    return ping(), pong()\n";
// `shapes` is named by the package's symbol, which defines no such name.
const std::string kApp =
    "from pkg import *\n"
    "\n"
    "\n"
    "def main():\n"
    "    return shapes.helper(), Foo(3)\n";

const std::string kEarly =
    "def early(x=KeyError(\"early\")):\n"
    "    return x\n"
    "\n"
    "\n"
    "try:\n"
    "    pass\n"
    "except KeyError:\n"
    "    pass\n"
    "\n"
    "\n"
    "class KeyError(Exception):\n"
    "    def __init__(self, message):\n"
    "        self.message = message\n"
    "\n"
    "\n"
    "def lazy(make=lambda: KeyError(\"lazy\")):\n"
    "    return make()\n"
    "\n"
    "\n"
    "def body():\n"
    "    raise KeyError(\"body\")\n";

const std::string kBox =
    "class Box:\n"
    "    def __init__(self, v):\n"
    "        self.v = v\n"
    "\n"
    "\n"
    "def plain():\n"
    "    return 0\n"
    "\n"
    "\n"
    "def use():\n"
    "    a = Box(1)\n"
    "    b = Box(2)\n"
    "    plain()\n"
    "    return a, b, plain()\n";

// The base takes the fixture as its parameter, which gives each fixture its own static members:
// root_ here is not the root_ of the other fixture below. Since root_ is static, a test that
// changed the repository could disturb its neighbours.
class PythonNamesE2E : public BuiltRepoTest<PythonNamesE2E> {
public:
    // Paths decide the module names in the expected symbols: pkg/shapes.py becomes `pkg.shapes`,
    // so a renamed file needs its symbols renamed too. The package's own `__init__` star-imports
    // shapes, which is how Foo gets to app.py.
    static RepoFiles files() {
        return {
            {"pkg/__init__.py", "from .shapes import *\n"},
            {"pkg/shapes.py", kShapes},
            {"pkg/other.py", kOther},
            {"pkg/relay.py", kRelay},
            {"pkg/cyc_a.py", kCycA},
            {"pkg/cyc_b.py", kCycB},
            {"pkg/direct.py", kDirect},
            {"pkg/chained.py", kChained},
            {"pkg/cycled.py", kCycled},
            {"app.py", kApp},
            {"errs/__init__.py", ""},
            {"errs/early.py", kEarly},
            {"boxes/__init__.py", ""},
            {"boxes/box.py", kBox},
        };
    }

protected:
    static common::ProcessResult tessary(std::vector<std::string> args) {
        args.insert(args.end(), {"--repo", root_.string()});
        return run_tessary(args);
    }
};

TEST_F(PythonNamesE2E, AStarImportedNameReachesItsDefinition) {
    const auto edges = graph_edges();
    const std::string s = "`pkg.shapes`/";
    struct Case {
        const char* what;
        std::string caller, callee;
        int line;
    };
    const std::vector<Case> cases = {
        {"a class", "`pkg.direct`/direct().", s + "Foo#", line_of(kDirect, "Foo(1)")},
        {"its __init__", "`pkg.direct`/direct().", s + "Foo#__init__().", line_of(kDirect, "Foo(1)")},
        {"a function", "`pkg.direct`/direct().", s + "helper().", line_of(kDirect, "helper()")},
        {"a class through a second star import", "`pkg.chained`/chained().", s + "Foo#", line_of(kChained, "Foo(2)")},
        {"a function through it", "`pkg.chained`/chained().", s + "helper().", line_of(kChained, "Foo(2)")},
        {"a name __all__ keeps from the later import", "`pkg.chained`/chained().", "`pkg.other`/thing().",
         line_of(kChained, "Foo(2)")},
        {"through a package's star import", "`app`/main().", s + "Foo#", line_of(kApp, "Foo(3)")},
        {"a module's own name in a cycle", "`pkg.cycled`/cycled().", "`pkg.cyc_a`/ping().", line_of(kCycled, "ping()")},
        {"a name across the cycle", "`pkg.cycled`/cycled().", "`pkg.cyc_b`/pong().", line_of(kCycled, "ping()")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(has_call(edges, c.caller, c.callee, c.line)) << ::testing::PrintToString(edges);
    }
    // The definition __all__ leaves out is reached by nobody.
    for (const auto& e : edges) EXPECT_FALSE(std::get<2>(e).ends_with(s + "thing().")) << std::get<1>(e);

    auto r = tessary({"scip_refs", "helper", "--callers"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The line feed closes the number, so `pkg/direct.py:6` is not found inside
    // `pkg/direct.py:60`. The expected sites are direct.py:6 and chained.py:5.
    for (const std::string& site : {"pkg/direct.py:" + std::to_string(line_of(kDirect, "helper()")),
                                   "pkg/chained.py:" + std::to_string(line_of(kChained, "Foo(2)"))})
        EXPECT_NE(r.out.find("    " + site + "\n"), std::string::npos) << site << "\n" << r.out;
}

// Reads the SCIP index itself instead of the graph. The package's symbol given to `shapes` matches
// no definition, and the test wants that symbol kept, neither dropped nor turned into another.
TEST_F(PythonNamesE2E, AUseThatMatchesNothingKeepsItsSymbol) {
    auto loaded = engine::load_index(root_ / ".tessary/scip/index.scip");
    ASSERT_TRUE(loaded) << loaded.error();
    const auto& docs = loaded->index().documents();
    const auto app = std::find_if(docs.begin(), docs.end(), [](const auto& d) { return d.relative_path() == "app.py"; });
    // find_if gives end() when app.py has no document; app is dereferenced below, so the test has
    // to stop here.
    ASSERT_NE(app, docs.end());
    const int line = line_of(kApp, "shapes.helper()") - 1;
    std::vector<std::string> at;
    for (const auto& occ : app->occurrences())
        if (occ.range_size() >= 2 && occ.range(0) == line && occ.range(1) == 11) at.push_back(tail_of(occ.symbol()));
    // The whole vector is compared, so no occurrence at this position, or a second one, fails just
    // as a different symbol does.
    EXPECT_EQ(at, std::vector<std::string>{"`pkg`/__init__:"});
}

TEST_F(PythonNamesE2E, AClassNamedLikeABuiltinOwnsOnlyTheUsesAfterIt) {
    const auto edges = graph_edges();
    const std::string e = "`errs.early`/";
    struct Case {
        const char* what;
        std::string caller, callee;
        int line;
        bool present;
    };
    // A graph with no edges would satisfy the two absent cases by itself; the two present ones
    // show that uses of KeyError in this file do become edges.
    const std::vector<Case> cases = {
        {"a default argument above the class", e + "early().", e + "KeyError#", line_of(kEarly, "def early"), false},
        {"nor its __init__", e + "early().", e + "KeyError#__init__().", line_of(kEarly, "def early"), false},
        {"a lambda's body runs later", e + "lazy().", e + "KeyError#", line_of(kEarly, "def lazy"), true},
        {"a function's body after it", e + "body().", e + "KeyError#__init__().", line_of(kEarly, "raise KeyError"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(has_call(edges, c.caller, c.callee, c.line), c.present) << ::testing::PrintToString(edges);
    }

    auto r = tessary({"scip_refs", "KeyError.__init__", "--callers"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("errs/early.py:" + std::to_string(line_of(kEarly, "raise KeyError")) + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("early()"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("errs/early.py:1\n"), std::string::npos) << r.out;

    // The module-level `except` above the class catches the builtin.
    r = tessary({"scip_refs", "KeyError"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  DEF  errs/early.py:" + std::to_string(line_of(kEarly, "class KeyError")) + "\n"),
              std::string::npos)
        << r.out;
    for (const char* before : {"def early", "except KeyError"})
        EXPECT_EQ(r.out.find("errs/early.py:" + std::to_string(line_of(kEarly, before)) + "\n"), std::string::npos)
            << before << "\n" << r.out;
}

// use() has six edges, two for each of its two constructions and two to plain(), yet its callees
// count 4, because a construction counts once. Seen from the other side, Box and Box.__init__ each
// report the same two constructions, and plain its two calls.
TEST_F(PythonNamesE2E, HubRefsCountsAConstructionOnceEitherWay) {
    struct Case {
        std::vector<std::string> args;
        std::string head;
    };
    // use: Box(1) and Box(2), each an edge to Box and one to its __init__, and plain() twice.
    const std::vector<Case> cases = {
        {{"hub_refs", "use", "--direction", "callees"}, "[OK] callees of "},
        {{"hub_refs", "Box"}, "[OK] callers of "},
        {{"hub_refs", "Box.__init__"}, "[OK] callers of "},
        {{"hub_refs", "plain"}, "[OK] callers of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = tessary(c.args);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with(c.head)) << r.out;
        // The colon in front of the number keeps a count such as 14 from passing for 4.
        const std::string count = c.args[1] == "use" ? ": 4 prod / 0 test refs" : ": 2 prod / 0 test refs";
        EXPECT_NE(r.out.find(count), std::string::npos) << r.out;
    }
}

// A package whose `__init__` files pass names on through star imports, called through an alias.
const std::string kCalls =
    "import lib as nx\n"
    "import lib\n"
    "\n"
    "\n"
    "def both():\n"
    "    return nx.solve(), nx.extra()\n"
    "\n"
    "\n"
    "def through():\n"
    "    return lib.core.extra()\n"
    "\n"
    "\n"
    "def aliased():\n"
    "    return lib.g()\n"
    "\n"
    "\n"
    "def unrelated():\n"
    "    return nx.core.extra()\n"
    "\n"
    "\n"
    "def missing():\n"
    "    return nx.solve(), nx.absent()\n";

// Names pass through two packages: lib takes what lib.core has, and lib.core takes loops and solve
// from funcs and extra from more. So nx.solve() leads through lib and lib.core to lib.core.funcs,
// while lib.g is another name for f of lib.a.
class PythonModuleAttributesE2E : public BuiltRepoTest<PythonModuleAttributesE2E> {
public:
    static RepoFiles files() {
        return {
            {"lib/__init__.py", "from .core import *\nfrom .a import f as g\n"},
            {"lib/core/__init__.py", "from .funcs import *\nfrom .more import *\n"},
            {"lib/core/funcs.py", "def loops():\n    return 1\n\n\ndef solve():\n    return 2\n"},
            {"lib/core/more.py", "__all__ = [\"extra\"]\n\n\ndef extra():\n    return 3\n"},
            {"lib/a.py", "def f():\n    return 4\n"},
            {"calls.py", kCalls},
        };
    }
};

TEST_F(PythonModuleAttributesE2E, AnAttributeIsWhatTheModulePassesOn) {
    const auto edges = graph_edges();
    const std::string solve = "`lib.core.funcs`/solve().", extra = "`lib.core.more`/extra().";
    // Every edge out of each function of calls.py, as (callee, line).
    std::map<std::string, std::set<std::pair<std::string, int>>> out;
    // The kind is dropped, so a call and a reference to one callee on one line merge into one
    // entry; has_call tells them apart afterwards.
    for (const auto& [kind, caller, callee, line] : edges)
        if (caller.starts_with("`calls`/")) out[caller].emplace(callee, line);
    const auto at = [](const char* needle) { return line_of(kCalls, needle); };
    struct Case {
        const char* what;
        std::string caller;
        std::set<std::pair<std::string, int>> callees;
        bool calls = true;  // a call spelled under another name than its callee's is a reference
    };
    // The sets are complete, so a surplus edge fails like a missing one. aliased() calls g but the
    // definition is named f: the edge exists, yet has_call must say false. In missing() the one
    // edge belongs to nx.solve, and nx.absent adds none.
    const std::vector<Case> cases = {
        {"two calls through an alias on one line", "`calls`/both().", {{solve, at("nx.extra")}, {extra, at("nx.extra")}}},
        {"a package reached through an attribute", "`calls`/through().", {{extra, at("lib.core.extra")}}},
        {"a name bound under an alias", "`calls`/aliased().", {{"`lib.a`/f().", at("lib.g")}}, false},
        {"a submodule is no function", "`calls`/unrelated().", {{extra, at("nx.core.extra")}}},
        {"a name nothing passes on reaches nothing", "`calls`/missing().", {{solve, at("nx.absent")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For a function without edges operator[] supplies an empty set, which then differs from
        // the expected one instead of throwing.
        EXPECT_EQ(out[c.caller], c.callees);
        for (const auto& [callee, line] : c.callees)
            EXPECT_EQ(has_call(edges, c.caller, callee, line), c.calls) << callee << ":" << line;
    }

    auto r = run_tessary({"scip_refs", "extra", "--callers", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* site : {"nx.extra", "lib.core.extra", "nx.core.extra"})
        EXPECT_NE(r.out.find("calls.py:" + std::to_string(at(site)) + "\n"), std::string::npos) << site << "\n" << r.out;
    r = run_tessary({"scip_refs", "loops", "--callers", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // loops reaches lib by the same star imports as solve, but calls.py never uses it: being
    // passed on must not make a caller.
    EXPECT_EQ(r.out.find("calls.py"), std::string::npos) << r.out;
    r = run_tessary({"scip_refs", "solve", "--callers", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* site : {"nx.core.extra", "lib.core.extra"})
        EXPECT_EQ(r.out.find("calls.py:" + std::to_string(at(site)) + "\n"), std::string::npos) << site << "\n" << r.out;
}

}  // namespace
}  // namespace tessary::testing

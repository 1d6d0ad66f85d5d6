// Every body of a function has one owner, on a repository built by `tessary build` with the real
// producers: TypeScript overloads (one node over its signatures and implementation), Python's
// accessors and names defined again (one node over all their bodies), `def`s nested in methods
// (one node per definition), and decorators named `overload` that are not typing's (real
// implementations). Each is checked in the graph's nodes and calls, in `scip_refs --callers`, in
// search and in the change detection against a base revision.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "core/common.h"
#include "core/common_json.h"
#include "core/sqlite.h"
#include "support/built_repo.h"
#include "support/symbol_text.h"
#include "support/node_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

// The sources below are built into one repository, and each test compares what the graph or a
// command reports with places in these same texts. Expected line numbers are mostly looked up with
// `line_of` from a piece of the source, so lines can be added without recounting, but a repeated
// piece can then shift which occurrence is meant. The first two tests only read the built graph,
// its nodes and then its edges, and add a search and a caller listing. The last one edits and
// commits the sources, then resets them, so that the shared repository is again the one the graph
// was built from.
const std::string kBodies =
    "import os\n"
    "import typing as t\n"
    "from typing import overload as ovl\n"
    "from plum import overload\n"
    "\n"
    "\n"
    "def helper(x):\n"
    "    return x\n"
    "\n"
    "\n"
    "def other(x):\n"
    "    return x\n"
    "\n"
    "\n"
    "def third(x):\n"
    "    return x\n"
    "\n"
    "\n"
    "class Box:\n"
    "    def __init__(self):\n"
    "        self._v = 0\n"
    "\n"
    "    @property\n"
    "    def value(self):\n"
    "        return helper(self._v)\n"
    "\n"
    "    @value.setter\n"
    "    def value(self, v):\n"
    "        self._v = other(v)\n"
    "\n"
    "    @value.deleter\n"
    "    def value(self):\n"
    "        third(self._v)\n"
    "\n"
    "    def inner(self):\n"
    "        return helper(0)\n"
    "\n"
    "    def first(self):\n"
    "        def inner():\n"
    "            return other(1)\n"
    "        return inner() + self.inner()\n"
    "\n"
    "    def second(self):\n"
    "        def inner():\n"
    "            return third(2)\n"
    "        return inner()\n"
    "\n"
    "\n"
    "if os.environ.get(\"FAST\"):\n"
    "    def pick():\n"
    "        return helper(3)\n"
    "else:\n"
    "    def pick():\n"
    "        return other(3)\n"
    "\n"
    "\n"
    "@overload\n"
    "def dispatch(x: int):\n"
    "    return helper(x)\n"
    "\n"
    "\n"
    "@overload\n"
    "def dispatch(x: str):\n"
    "    return other(x)\n"
    "\n"
    "\n"
    "def make():\n"
    "    overload = lambda f: f\n"
    "\n"
    "    @overload\n"
    "    def local(x: int):\n"
    "        return helper(x)\n"
    "\n"
    "    @overload\n"
    "    def local(x: str):\n"
    "        return third(x)\n"
    "\n"
    "    return local\n"
    "\n"
    "\n"
    "@t.overload\n"
    "def conv(x: int) -> int: ...\n"
    "@ovl\n"
    "def conv(x: str) -> str: ...\n"
    "def conv(x):\n"
    "    return third(x)\n"
    "\n"
    "\n"
    "def user(b):\n"
    "    b.value = 1\n"
    "    return pick() + dispatch(1) + conv(2) + b.first() + b.second()\n";
// A module-level `overload` of the code base's own, defined by a lambda.
const std::string kLambda =
    "from pkg.bodies import helper, other\n"
    "\n"
    "overload = lambda f: f\n"
    "\n"
    "\n"
    "@overload\n"
    "def handle(x: int):\n"
    "    return helper(x)\n"
    "\n"
    "\n"
    "@overload\n"
    "def handle(x: str):\n"
    "    return other(x)\n";
// The forms differ in where a body can be found: `f`, the constructor, `m` and `s` have signatures
// followed by a body, `dd` has its body on a single line, and `n` and `d` have signatures alone.
// The bodies of `f` and `m` both read `return assist(x)`, so the tests tell them apart by
// occurrence or by the text around them.
const std::string kOverloads =
    "export function assist(x: any) { return x; }\n"
    "export function aid(x: any) { return x; }\n"
    "\n"
    "export function f(x: string): string;\n"
    "export function f(x: number): number;\n"
    "export function f(x: any) {\n"
    "  return assist(x);\n"
    "}\n"
    "\n"
    "export class K {\n"
    "  constructor(x: string);\n"
    "  constructor(x: number);\n"
    "  constructor(x: any) {\n"
    "    aid(x);\n"
    "  }\n"
    "  m(x: string): string;\n"
    "  m(x: number): number;\n"
    "  m(x: any) {\n"
    "    return assist(x);\n"
    "  }\n"
    "  static s(x: string): string;\n"
    "  static s(x: any) {\n"
    "    return aid(x);\n"
    "  }\n"
    "}\n"
    "\n"
    "export abstract class A {\n"
    "  abstract n(x: string): void;\n"
    "  abstract n(x: number): void;\n"
    "}\n"
    "\n"
    "export default function dd(x: string): string;\n"
    "export default function dd(x: any) { return aid(x) }\n"
    "\n"
    "declare function d(x: string): string;\n"
    "declare function d(x: number): number;\n"
    "\n"
    "export function user() {\n"
    "  d(\"a\");\n"
    "  return f(1) + new K(1).m(2) + K.s(\"x\") + dd(\"y\");\n"
    "}\n";
// The tests give the lines of this text as plain numbers, 1 to 2 for `e` and 4 to 5 for `m`, so a
// line added above them has to be matched there.
const std::string kDeclarations =
    "export declare function e(x: string): string;\n"
    "export declare function e(x: number): number;\n"
    "export declare class L {\n"
    "  m(x: string): string;\n"
    "  m(x: number): number;\n"
    "}\n";

// Hands its sources to the base template, which builds them and provides `root_` and the readers
// of the graph. The helpers here are static and work on that shared repository, so a test that
// changes a file has to restore it before the next one runs.
class FunctionBodiesE2E : public BuiltRepoTest<FunctionBodiesE2E> {
public:
    // The empty `__init__.py` makes `pkg` a package, which the import in `pkg/lam.py` relies on,
    // and the tsconfig includes only `web`. The lines of `queue.py` and `pkg/lam.py` are given as
    // numbers in the tests, for example 7 to 13 for `handle`, so these texts have to keep their
    // layout.
    static RepoFiles files() {
        return {
            {"pkg/__init__.py", ""},
            {"pkg/bodies.py", kBodies},
            {"pkg/lam.py", kLambda},
            // A module at the root named like one of the standard library's.
            {"queue.py", "def put(x):\n    return stash(x)\n\n\ndef stash(x):\n    return x\n"},
            {"web/over.ts", kOverloads},
            {"web/types.d.ts", kDeclarations},
            {"package.json", "{\"name\": \"fixture\", \"version\": \"0.0.0\"}\n"},
            {"tsconfig.json", "{\"compilerOptions\": {\"strict\": true, \"target\": \"ES2022\"}, \"include\": [\"web\"]}\n"},
        };
    }

protected:
    using Node = std::tuple<std::string, std::string, std::string, int, int>;
    // (symbol's descriptors, name, parent or "-", first line, last line) of every node.
    static std::set<Node> nodes() {
        // Being a set, it folds rows that agree in all five values into one; the counts by name
        // made from it count distinct nodes.
        std::set<Node> out;
        for (const auto& r : graph_rows("SELECT symbol, name, parent_name, line_start, line_end FROM nodes"))
            out.emplace(tail_of(r[0]), r[1], r[2], std::stoi(r[3]), std::stoi(r[4]));
        return out;
    }

    // Runs a query and returns its JSON, which follows a first line such as `[OK] graph_query
    // search`. If that line is missing the failure is recorded and a null value comes back, so a
    // caller's `at()` throws instead of reading a wrong answer.
    static Json graph_query(const std::vector<std::string>& args) {
        std::vector<std::string> all{"graph_query"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"--repo", root_.string()});
        auto r = run_tessary(all);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string head = "[OK] graph_query " + args.front() + "\n";
        EXPECT_TRUE(r.out.starts_with(head)) << r.out;
        return r.out.starts_with(head) ? Json::parse(r.out.substr(head.size())) : Json();
    }
};

// The fronts of the expected symbols. They hold the module or the file name but no folder, since
// symbols are compared by how they end.
const std::string kPy = "`pkg.bodies`/";
const std::string kTs = "`over.ts`/";

TEST_F(FunctionBodiesE2E, EachFunctionIsOneNodeOverItsBodies) {
    const auto got = nodes();
    const std::string& b = kBodies;
    const std::string& o = kOverloads;
    struct Case {
        const char* what;
        Node node;  // the symbol's descriptors are matched by their end
    };
    const std::vector<Case> cases = {
        {"an overloaded function: its signatures and implementation",
         {kTs + "f().", "f", "-", line_of(o, "export function f(x: string)"), line_of(o, "export function f(x: any)") + 2}},
        {"an overloaded constructor: its signatures and implementation",
         {kTs + "K#`<constructor>`().", "constructor", "K", line_of(o, "constructor(x: string)"), line_of(o, "constructor(x: any)") + 2}},
        {"an overloaded method: its signatures and implementation",
         {kTs + "K#m().", "m", "K", line_of(o, "  m(x: string)"), line_of(o, "  m(x: any)") + 2}},
        {"an overloaded static method: its signature and implementation",
         {kTs + "K#s().", "s", "K", line_of(o, "static s(x: string)"), line_of(o, "static s(x: any)") + 2}},
        {"an overloaded default export", {kTs + "dd().", "dd", "-", line_of(o, "dd(x: string)"), line_of(o, "dd(x: any)")}},
        {"abstract overloads: every signature", {kTs + "A#n().", "n", "A", line_of(o, "n(x: string)"), line_of(o, "n(x: number)")}},
        {"declared overloads: every signature", {kTs + "d().", "d", "-", line_of(o, "declare function d(x: string)"), line_of(o, "d(x: number)")}},
        {"overloads of a declaration file", {"`types.d.ts`/e().", "e", "-", 1, 2}},
        {"method overloads of a declaration file", {"`types.d.ts`/L#m().", "m", "L", 4, 5}},
        {"a property: getter to deleter",
         {kPy + "Box#value().", "value", "Box", line_of(b, "def value(self):"), line_of(b, "third(self._v)")}},
        {"a method named like the defs nested in its siblings",
         {kPy + "Box#inner().", "inner", "Box", line_of(b, "def inner(self)"), line_of(b, "def inner(self)") + 1}},
        {"a def nested in one method",
         {kPy + "Box#first().inner().", "inner", "-", line_of(b, "def inner():"), line_of(b, "def inner():") + 1}},
        {"its namesake nested in another",
         {kPy + "Box#second().inner().", "inner", "-", line_of(b, "def inner():", 2), line_of(b, "def inner():", 2) + 1}},
        {"a def in each branch of an if", {kPy + "pick().", "pick", "-", line_of(b, "def pick"), line_of(b, "return other(3)")}},
        {"a dispatch library's overload: every implementation",
         {kPy + "dispatch().", "dispatch", "-", line_of(b, "def dispatch"), line_of(b, "return other(x)")}},
        {"a local overload: every implementation",
         {kPy + "make().local().", "local", "-", line_of(b, "def local"), line_of(b, "return third(x)", 1)}},
        {"typing's overload through aliases: its stubs and implementation",
         {kPy + "conv().", "conv", "-", line_of(b, "def conv(x: int)"), line_of(b, "def conv(x):") + 1}},
        {"a module's own overload lambda: every implementation", {"`pkg.lam`/handle().", "handle", "-", 7, 13}},
        {"a function of a module named like the standard library's", {"`queue`/put().", "put", "-", 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& [symbol, name, parent, first, last] = c.node;
        // The symbol is matched by its end and the other four values exactly, so a node with the
        // right name but one line too many fails. The whole set is printed then, to show what was
        // stored instead.
        const bool found = std::any_of(got.begin(), got.end(), [&](const Node& n) {
            return std::get<0>(n).ends_with(symbol) && std::get<1>(n) == name && std::get<2>(n) == parent &&
                   std::get<3>(n) == first && std::get<4>(n) == last;
        });
        EXPECT_TRUE(found) << ::testing::PrintToString(got);
    }
    // One node per overloaded or redefined name; three functions named inner.
    std::map<std::string, int> named;
    // Counting by name catches what the search above cannot: a second node left over for one of
    // the bodies beside the right one. A name that is missing counts as 0 and fails as well.
    for (const auto& n : got) ++named[std::get<1>(n)];
    for (const char* name : {"f", "constructor", "s", "n", "dd", "d", "e", "value", "pick", "dispatch", "local", "conv", "handle"})
        EXPECT_EQ(named[name], 1) << name;
    EXPECT_EQ(named["m"], 2);  // K's and L's
    // The method and the two nested defs stay three nodes, although they share a name and a class;
    // merging by name alone would give one.
    EXPECT_EQ(named["inner"], 3);
    // Search lists every nested namesake, told apart by its qualified name.
    {
        const Json answer = graph_query({"search", "--query", "inner"});
        // A multiset, so that a result listed twice fails instead of being folded away.
        std::multiset<std::string> found;
        for (const auto& n : answer.at("results")) found.insert(node_label(n));
        EXPECT_EQ(found, (std::multiset<std::string>{"bodies.py::Box.inner", "bodies.py::Box.first.inner",
                                                     "bodies.py::Box.second.inner"}));
    }
}

TEST_F(FunctionBodiesE2E, EveryBodysCallsAreItsOwner) {
    const auto got = graph_edges();
    const std::string& b = kBodies;
    const std::string& o = kOverloads;
    struct Case {
        const char* what;
        std::string caller, callee;
        int line;
    };
    // An edge is identified by caller, callee and line, so two calls on one line are two cases:
    // `return inner() + self.inner()` has to give one edge to the nested def and one to the
    // method. Occurrences matter here: `        return inner()` is first found at the start of
    // that same line in `first`, so the call in `second` is the second one. Likewise `return
    // helper(x)` stands first in `dispatch` and then in `local`, and `return third(x)` first in
    // `local` and then in `conv`.
    const std::vector<Case> calls = {
        {"in an overloaded function's implementation", kTs + "f().", kTs + "assist().", line_of(o, "return assist(x)")},
        {"in an overloaded constructor", kTs + "K#`<constructor>`().", kTs + "aid().", line_of(o, "    aid(x);")},
        {"in an overloaded method", kTs + "K#m().", kTs + "assist().", line_of(o, "return assist(x)", 2)},
        {"in an overloaded static method", kTs + "K#s().", kTs + "aid().", line_of(o, "return aid(x)")},
        {"in a one-line overloaded default export", kTs + "dd().", kTs + "aid().", line_of(o, "dd(x: any)")},
        {"of an overloaded function", kTs + "user().", kTs + "f().", line_of(o, "return f(1)")},
        {"of an overloaded method", kTs + "user().", kTs + "K#m().", line_of(o, "return f(1)")},
        {"of a declared overload", kTs + "user().", kTs + "d().", line_of(o, "d(\"a\")")},
        {"in a getter", kPy + "Box#value().", kPy + "helper().", line_of(b, "return helper(self._v)")},
        {"in a setter", kPy + "Box#value().", kPy + "other().", line_of(b, "self._v = other(v)")},
        {"in a deleter", kPy + "Box#value().", kPy + "third().", line_of(b, "third(self._v)")},
        {"in a def nested in one method", kPy + "Box#first().inner().", kPy + "other().", line_of(b, "return other(1)")},
        {"in its namesake", kPy + "Box#second().inner().", kPy + "third().", line_of(b, "return third(2)")},
        {"of a nested def", kPy + "Box#first().", kPy + "Box#first().inner().", line_of(b, "return inner() + self.inner()")},
        {"of the method beside it", kPy + "Box#first().", kPy + "Box#inner().", line_of(b, "return inner() + self.inner()")},
        {"of the namesake nested def", kPy + "Box#second().", kPy + "Box#second().inner().", line_of(b, "        return inner()", 2)},
        {"in the if branch", kPy + "pick().", kPy + "helper().", line_of(b, "return helper(3)")},
        {"in the else branch", kPy + "pick().", kPy + "other().", line_of(b, "return other(3)")},
        {"in a dispatch library's first implementation", kPy + "dispatch().", kPy + "helper().", line_of(b, "return helper(x)")},
        {"in its second", kPy + "dispatch().", kPy + "other().", line_of(b, "return other(x)")},
        {"in a local overload's first implementation", kPy + "make().local().", kPy + "helper().", line_of(b, "return helper(x)", 2)},
        {"in its second", kPy + "make().local().", kPy + "third().", line_of(b, "return third(x)", 1)},
        {"in a typing overload's implementation", kPy + "conv().", kPy + "third().", line_of(b, "return third(x)", 2)},
        {"in a lambda overload's first implementation", "`pkg.lam`/handle().", kPy + "helper().", 8},
        {"in its second", "`pkg.lam`/handle().", kPy + "other().", 13},
        {"in a module named like the standard library's", "`queue`/put().", "`queue`/stash().", 2},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        // This shows that the edge is there; the loop below covers edges that should not be.
        EXPECT_TRUE(has_call(got, c.caller, c.callee, c.line)) << ::testing::PrintToString(got);
    }
    // No body lends its calls to a namesake, and the method is not the nested def.
    for (const auto& [kind, caller, callee, line] : got) {
        // The kind of edge is not looked at, so these rules hold for whatever edges the graph
        // returns. Each of the three functions named `inner` calls one helper of its own: `other`
        // in `first`, `third` in `second` and `helper` in the method. An edge to another helper
        // therefore means that a body was given to the wrong owner.
        EXPECT_FALSE(caller.ends_with("Box#first().inner().") && !callee.ends_with(kPy + "other().")) << caller << " " << callee;
        EXPECT_FALSE(caller.ends_with("Box#second().inner().") && !callee.ends_with(kPy + "third().")) << caller << " " << callee;
        // The ending `Box#inner().` fits the method alone, because the nested ones end in
        // `first().inner().` or `second().inner().`.
        EXPECT_FALSE(caller.ends_with("Box#inner().") && !callee.ends_with(kPy + "helper().")) << caller << " " << callee;
        // `second` calls only its nested def, so an edge to the method would mean that the name
        // was looked up in the class instead of in the function.
        EXPECT_FALSE(caller.ends_with("Box#second().") && callee.ends_with("Box#inner().")) << caller << " " << callee;
    }
    // The callers of the helpers are those functions, none item-level but an import.
    {
        struct Callers {
            std::string query;
            std::vector<std::string> callers;  // how the callers' symbols end
            std::string item_level;
        };
        const std::vector<Callers> cases = {
            {"third", {kPy + "Box#value().", kPy + "Box#second().inner().", kPy + "make().local().", kPy + "conv()."},
             "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n"},
            {"other",
             {"`pkg.lam`/handle().", kPy + "Box#value().", kPy + "Box#first().inner().", kPy + "pick().", kPy + "dispatch()."},
             "  item-level：1 處（未歸屬 fn——use/const/屬性層）\n    pkg/lam.py:1\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.query);
            auto r = run_tessary({"scip_refs", c.query, "--callers", "--repo", root_.string()});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_NE(r.out.find(c.item_level), std::string::npos) << r.out;
            std::vector<std::string> listed;
            std::istringstream lines(r.out);
            // A caller's line is indented by exactly two spaces; deeper lines are its places and
            // are skipped, and so is the item-level total, which has the same indent. What is kept
            // is the text between the indent and the first （, which is the symbol.
            for (std::string line; std::getline(lines, line);)
                if (line.starts_with("  ") && line[2] != ' ' && !line.starts_with("  item-level"))
                    listed.push_back(line.substr(2, line.find("（") - 2));
            // Each expected caller has to be listed exactly once, so a function split into two
            // entries fails even if both are right.
            for (const auto& w : c.callers)
                EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [&](const std::string& l) { return l.ends_with(w); }), 1)
                    << w << "\n" << r.out;
            // With each expected one found once, equal sizes leave no room for a caller that was
            // not expected.
            EXPECT_EQ(listed.size(), c.callers.size()) << r.out;
        }
    }
}

// Each edit keeps the lines where they are, so the graph built before it still maps them.
TEST_F(FunctionBodiesE2E, AnEditInAnyBodyChangesItsOwnerOnly) {
    struct Case {
        const char* what;
        std::string file, from, to;
        std::multiset<std::string> changed;  // labels of the changed functions
    };
    // Each `from` has to pick out its place as the first match in the file, and some carry the
    // lines after it for that: the text up to `export class` fixes the edit to `f`, and the one up
    // to `static` fixes it to `m`. Every `to` has as many line breaks as its `from`. The edit
    // inside the nested def of `second` names two functions, because its line lies within both,
    // but neither `Box.inner` nor the namesake in `first`.
    const std::vector<Case> cases = {
        {"an overloaded function's implementation", "web/over.ts", "  return assist(x);\n}\n\nexport class",
         "  return assist(x) || 1;\n}\n\nexport class", {"over.ts::f"}},
        {"an overloaded constructor's body", "web/over.ts", "    aid(x);", "    aid(x + 1);", {"over.ts::K.constructor"}},
        {"an overloaded method's body", "web/over.ts", "    return assist(x);\n  }\n  static",
         "    return assist(x) || 2;\n  }\n  static", {"over.ts::K.m"}},
        {"a setter's body", "pkg/bodies.py", "self._v = other(v)", "self._v = other(v) or 0", {"bodies.py::Box.value"}},
        {"a deleter's body", "pkg/bodies.py", "third(self._v)", "third(self._v + 1)", {"bodies.py::Box.value"}},
        {"the else branch's def", "pkg/bodies.py", "return other(3)", "return other(4)", {"bodies.py::pick"}},
        {"one of two nested namesakes", "pkg/bodies.py", "return third(2)", "return third(5)",
         {"bodies.py::Box.second", "bodies.py::Box.second.inner"}},
        {"a dispatch library's first implementation", "pkg/bodies.py", "def dispatch(x: int):\n    return helper(x)",
         "def dispatch(x: int):\n    return helper(x + 1)", {"bodies.py::dispatch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = read_text(root_ / c.file);
        const auto at = text.find(c.from);
        // Stops before anything is written if the source constants have changed and the piece is
        // gone, so the repository is left as it was.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        write_text(root_ / c.file, text);
        // The edit becomes a commit of its own, so that `HEAD~1` as the base is the revision the
        // graph was built from and the difference holds this edit alone.
        commit_all(root_, "edit");
        auto r = run_tessary({"graph_query", "detect_changes", "--repo", root_.string(), "--base", "HEAD~1"});
        // Done before the checks, because a failed assertion leaves the test at once. Without it
        // the next case would start from an edited tree, and its `HEAD~1` would no longer be the
        // built revision.
        git(root_, {"reset", "--quiet", "--hard", "HEAD~1"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string head = "[OK] graph_query detect_changes\n";
        ASSERT_TRUE(r.out.starts_with(head)) << r.out;
        const Json report = Json::parse(r.out.substr(head.size()));
        // Exact equality covers both directions: the owner has to be named, once, and no neighbour
        // or namesake may be named with it.
        std::multiset<std::string> changed;
        for (const auto& f : report.at("changed_functions")) changed.insert(node_label(f));
        EXPECT_EQ(changed, c.changed) << r.out;
        // Only the sign is checked, so the way the score is weighted can change without touching
        // this test.
        EXPECT_GT(report.at("risk_score").get<double>(), 0.0);
    }
}

}  // namespace
}  // namespace tessary::testing

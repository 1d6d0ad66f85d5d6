// What a node owns and what reaches it, on a repository built by `tessary build` with the real
// producers: a function whose definitions have other functions between them owns only its own
// lines in the change detection; TypeScript overload signatures and Python's typing overload
// stubs stay definitions in the index and an edit of any of them changes the function; calling a
// Python class reaches its own `__init__`; a class named like a builtin is the repository's.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/common_json.h"
#include "support/built_repo.h"
#include "support/edit_review.h"
#include "support/symbol_text.h"
#include "support/node_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

// A property whose getter and setter have two methods between them; a function defined twice
// with another between.
const std::string kOwn =
    "class Holder:\n"
    "    @property\n"
    "    def value(self):\n"
    "        return self._v\n"
    "\n"
    "    def other(self):\n"
    "        return 1\n"
    "\n"
    "    def another(self):\n"
    "        return 2\n"
    "\n"
    "    @value.setter\n"
    "    def value(self, v):\n"
    "        self._v = v\n"
    "\n"
    "\n"
    "def twice():\n"
    "    return 1\n"
    "\n"
    "\n"
    "def between():\n"
    "    return 2\n"
    "\n"
    "\n"
    "def twice():\n"
    "    return 3\n";
const std::string kSig =
    "export function helper(x: any) { return x; }\n"
    "\n"
    "export function add(a: string, b: string): string;\n"
    "export function add(\n"
    "  a: number,\n"
    "  b: number,\n"
    "): number;\n"
    "export function add(a: any, b: any) {\n"
    "  return helper(a) + b;\n"
    "}\n"
    "\n"
    "export class Calc {\n"
    "  sum(a: string): string;\n"
    "  sum(a: number): number;\n"
    "  sum(a: any) {\n"
    "    return helper(a);\n"
    "  }\n"
    "}\n"
    "\n"
    "export function user() {\n"
    "  return add(1, 2) + new Calc().sum(3);\n"
    "}\n";
// The two stubs and the implementation follow one another with no blank line: their def lines are
// 5, 7 and 8, each stub's decorator being one line above its def.
const std::string kOv =
    "from typing import overload\n"
    "\n"
    "\n"
    "@overload\n"
    "def conv(x: int) -> int: ...\n"
    "@overload\n"
    "def conv(x: str) -> str: ...\n"
    "def conv(x):\n"
    "    return x\n";
const std::string kMake =
    "class Foo:\n"
    "    def __init__(self, x):\n"
    "        self.x = x\n"
    "\n"
    "\n"
    "class Bare:\n"
    "    pass\n"
    "\n"
    "\n"
    "def make():\n"
    "    f = Foo(1)\n"
    "    return isinstance(f, Foo), Bare()\n"
    "\n"
    "\n"
    "class Sub(Foo):\n"
    "    def __init__(self):\n"
    "        super().__init__(2)\n"
    "        self.twin = Foo(3)\n";
const std::string kErrs =
    "class TimeoutError(Exception):\n"
    "    pass\n"
    "\n"
    "\n"
    "class ConnectionError(OSError):\n"
    "    \"\"\"Ours.\"\"\"\n"
    "\n"
    "\n"
    "class KeyError(KeyError):\n"
    "    pass\n"
    "\n"
    "\n"
    "def wait():\n"
    "    try:\n"
    "        return 1\n"
    "    except ConnectionError:\n"
    "        raise TimeoutError()\n"
    "    finally:\n"
    "        raise KeyError()\n";
const std::string kUse =
    "from pkg.errs import TimeoutError\n"
    "\n"
    "\n"
    "def late():\n"
    "    raise TimeoutError()\n";

// The fixture hands its own type to the base, which can then find the static files() below. The
// static tessary() reads root_, so root_ is one value for the whole class and the tests work on
// the same repository.
class OwnLinesE2E : public BuiltRepoTest<OwnLinesE2E> {
public:
    // The expected symbols and output lines depend on these paths: pkg/make.py appears as
    // `pkg.make` in a symbol and as pkg/make.py in a location. A renamed file needs its
    // expectations renamed too.
    static RepoFiles files() {
        return {
            {"pkg/__init__.py", ""},
            {"pkg/own.py", kOwn},
            {"pkg/make.py", kMake},
            {"pkg/ov.py", kOv},
            {"pkg/errs.py", kErrs},
            {"pkg/use.py", kUse},
            {"web/sig.ts", kSig},
            {"package.json", "{\"name\": \"fixture\", \"version\": \"0.0.0\"}\n"},
            {"tsconfig.json", "{\"compilerOptions\": {\"strict\": true, \"target\": \"ES2022\"}, \"include\": [\"web\"]}\n"},
        };
    }

protected:
    // Takes the arguments by value and appends --repo at the end, so the subcommand stays first
    // and callers pass just the query.
    static common::ProcessResult tessary(std::vector<std::string> args) {
        args.insert(args.end(), {"--repo", root_.string()});
        return run_tessary(args);
    }
};

// Each edit keeps the lines where they are, so the graph built before it still maps them.
TEST_F(OwnLinesE2E, AnEditSelectsOnlyTheFunctionsWhoseOwnLinesItTouches) {
    // `from` is text of the file as built and `to` its replacement. `changed` holds the expected
    // functions as file name, two colons and the qualified name, without the folder.
    struct Case {
        const char* what;
        std::string file, from, to;
        std::set<std::string> changed;
    };
    // Some texts occur twice in own.py. "return 1" is in Holder.other and later in twice(), and
    // the expected set counts on the earlier one being edited. "return 2" is in Holder.another and
    // between(), so those two cases carry neighbouring lines to pick the right place. Every `to`
    // has as many line breaks as its `from`.
    const std::vector<Case> cases = {
        {"a method between a getter and its setter", "pkg/own.py", "return 1", "return 10", {"own.py::Holder.other"}},
        {"the other method between them", "pkg/own.py", "return 2\n\n    @value", "return 20\n\n    @value",
         {"own.py::Holder.another"}},
        {"the getter's body", "pkg/own.py", "return self._v", "return self._v or 0", {"own.py::Holder.value"}},
        {"the setter's body", "pkg/own.py", "self._v = v", "self._v = v or 0", {"own.py::Holder.value"}},
        {"a function between two definitions of a name", "pkg/own.py", "def between():\n    return 2",
         "def between():\n    return 22", {"own.py::between"}},
        {"the second definition's body", "pkg/own.py", "return 3", "return 33", {"own.py::twice"}},
        {"the first overload signature", "web/sig.ts", "add(a: string, b: string): string;",
         "add(a: string, b: bigint): string;", {"sig.ts::add"}},
        {"a parameter line of a signature", "web/sig.ts", "  b: number,", "  b: bigint,", {"sig.ts::add"}},
        {"the implementation's body", "web/sig.ts", "return helper(a) + b;", "return helper(b) + a;", {"sig.ts::add"}},
        {"a method's overload signature", "web/sig.ts", "sum(a: string): string;", "sum(a: symbol): string;",
         {"sig.ts::Calc.sum"}},
        {"a typing overload's stub", "pkg/ov.py", "def conv(x: str) -> str", "def conv(x: bytes) -> str", {"ov.py::conv"}},
    };
    // Every expected set names a single function, so an edit must be judged without any trace of
    // the cases before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EditReview review = review_edit(root_, c.file, c.from, c.to);
        EXPECT_EQ(review.changed, c.changed) << review.run.out;
        // With one changed function there must be one gap: a function with several definitions,
        // such as add with three, may not be counted once for each.
        EXPECT_EQ(review.gaps.size(), c.changed.size()) << review.run.out;
    }
}

TEST_F(OwnLinesE2E, OverloadSignaturesStayDefinitions) {
    // Every definition the producer wrote is in the published index.
    struct Case {
        // `defs` lists the 1-based definition lines in the order the output must print them.
        std::string query, file;
        std::vector<int> defs;
    };
    // The second signature's first line is just "export function add(", with no parameter to
    // search for, so its line is taken as the one after the first signature. For add this gives 3,
    // 4 and 8; for Calc.sum 13, 14 and 15.
    const std::vector<Case> cases = {
        {"add", "web/sig.ts", {line_of(kSig, "add(a: string"), line_of(kSig, "add(a: string") + 1, line_of(kSig, "add(a: any")}},
        {"Calc.sum", "web/sig.ts", {line_of(kSig, "sum(a: string"), line_of(kSig, "sum(a: number"), line_of(kSig, "sum(a: any")}},
        // Python's typing overloads: the producer defines the first stub; the stubs stay.
        {"conv", "pkg/ov.py", {line_of(kOv, "conv(x: int)"), line_of(kOv, "conv(x: str)"), line_of(kOv, "def conv(x):")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = tessary({"scip_refs", c.query});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        std::string want;
        // The DEF lines are joined into one text before the search, so they must be printed in
        // this order with nothing between them. A definition missing from the middle fails the
        // case.
        for (int line : c.defs) want += "  DEF  " + c.file + ":" + std::to_string(line) + "\n";
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
    // One node per overloaded function, over its signatures and implementation, called once.
    const auto rows = graph_rows("SELECT name, line_start, line_end FROM nodes WHERE name IN ('add', 'sum') ORDER BY name");
    // The end line is the last body line plus one, for the closing brace: add spans 3 to 10 and
    // sum 13 to 17. Comparing the whole result also fails if a signature gets a node of its own.
    const std::vector<std::vector<std::string>> want = {
        {"add", std::to_string(line_of(kSig, "add(a: string")), std::to_string(line_of(kSig, "return helper(a) + b") + 1)},
        {"sum", std::to_string(line_of(kSig, "sum(a: string")), std::to_string(line_of(kSig, "return helper(a);") + 1)},
    };
    EXPECT_EQ(rows, want);
    const auto edges = graph_edges();
    EXPECT_TRUE(has_call(edges, "`sig.ts`/user().", "`sig.ts`/add().", line_of(kSig, "return add(1, 2)")));
    EXPECT_TRUE(has_call(edges, "`sig.ts`/user().", "`sig.ts`/Calc#sum().", line_of(kSig, "return add(1, 2)")));
}

TEST_F(OwnLinesE2E, CallingAPythonClassReachesItsOwnInit) {
    const auto edges = graph_edges();
    const std::string m = "`pkg.make`/";
    struct Case {
        const char* what;
        std::string kind, caller, callee;
        int line;
        bool present;
    };
    const int make_line = line_of(kMake, "f = Foo(1)");
    const int ref_line = line_of(kMake, "isinstance(f, Foo)");
    const int twin_line = line_of(kMake, "Foo(3)");
    const std::vector<Case> cases = {
        {"a call of the class", "CALLS", m + "make().", m + "Foo#", make_line, true},
        {"reaches its __init__", "CALLS", m + "make().", m + "Foo#__init__().", make_line, true},
        {"a call inside another __init__", "CALLS", m + "Sub#__init__().", m + "Foo#__init__().", twin_line, true},
        {"a mention of the class is no construction", "REFERENCES", m + "make().", m + "Foo#", ref_line, true},
        {"nor a reference of __init__", "REFERENCES", m + "make().", m + "Foo#__init__().", ref_line, false},
        {"nor a call of it", "CALLS", m + "make().", m + "Foo#__init__().", ref_line, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An edge is kind, caller, callee and line. Symbols are compared by their endings, which
        // leaves out whatever precedes the module, and "Foo#" can't match the __init__ edge
        // because that symbol ends in "__init__().".
        const bool found = std::any_of(edges.begin(), edges.end(), [&](const auto& e) {
            return std::get<0>(e) == c.kind && std::get<1>(e).ends_with(c.caller) && std::get<2>(e).ends_with(c.callee) &&
                   std::get<3>(e) == c.line;
        });
        EXPECT_EQ(found, c.present) << ::testing::PrintToString(edges);
    }
    // A class without an __init__ of its own has only its class edge.
    for (const auto& e : edges) EXPECT_FALSE(std::get<2>(e).ends_with("Bare#__init__().")) << std::get<2>(e);

    auto r = tessary({"scip_refs", "Foo.__init__", "--callers"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[OK] Foo.__init__：2 callers（3 sites）\n"), std::string::npos) << r.out;
    for (int line : {make_line, twin_line, line_of(kMake, "super().__init__(2)")})
        EXPECT_NE(r.out.find("    pkg/make.py:" + std::to_string(line) + "\n"), std::string::npos) << line << "\n" << r.out;
    // The isinstance line must be absent from the callers. The line break after the number keeps
    // 12 from matching a longer number that starts with it.
    EXPECT_EQ(r.out.find("pkg/make.py:" + std::to_string(ref_line) + "\n"), std::string::npos) << r.out;
}

TEST_F(OwnLinesE2E, AClassNamedLikeABuiltinIsTheRepositorys) {
    const std::string e = "`pkg.errs`/";
    struct Node {
        std::string symbol;
        int line;
    };
    // The name condition also brings in nodes of other kinds whose names end in Error, so a class
    // stored under another kind is still found.
    const auto rows = graph_rows("SELECT symbol, line_start FROM nodes WHERE kind = 'Type' OR name LIKE '%Error'");
    for (const Node& n : {Node{e + "TimeoutError#", 1}, Node{e + "ConnectionError#", 5}, Node{e + "KeyError#", 9}}) {
        SCOPED_TRACE(n.symbol);
        const bool found = std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
            return r[0].ends_with(n.symbol) && r[1] == std::to_string(n.line);
        });
        EXPECT_TRUE(found) << ::testing::PrintToString(rows);
    }
    const auto edges = graph_edges();
    EXPECT_TRUE(has_call(edges, e + "wait().", e + "TimeoutError#", line_of(kErrs, "raise TimeoutError()")));
    EXPECT_TRUE(has_call(edges, "`pkg.use`/late().", e + "TimeoutError#", line_of(kUse, "raise TimeoutError()")));
    EXPECT_TRUE(has_call(edges, e + "wait().", e + "KeyError#", line_of(kErrs, "raise KeyError()")));
    // Naming a class in an except clause is no call, so this looks for an edge of whatever kind
    // from wait() to the class on that line, where has_call serves for the raises.
    const bool caught = std::any_of(edges.begin(), edges.end(), [&](const auto& x) {
        return std::get<1>(x).ends_with(e + "wait().") && std::get<2>(x).ends_with(e + "ConnectionError#") &&
               std::get<3>(x) == line_of(kErrs, "except ConnectionError");
    });
    EXPECT_TRUE(caught) << ::testing::PrintToString(edges);

    auto r = tessary({"scip_refs", "TimeoutError"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The DEF line must follow the heading directly, which shows that the bare name was resolved
    // to the class in pkg/errs.py.
    EXPECT_NE(r.out.find("[OK] `pkg.errs`/TimeoutError#\n  DEF  pkg/errs.py:1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    pkg/use.py:5\n"), std::string::npos) << r.out;
    // The base a class names after its own name is still the builtin: the class is no base of itself.
    r = tessary({"scip_refs", "KeyError"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string own = "[OK] `pkg.errs`/KeyError#\n  DEF  pkg/errs.py:9\n  refs: 1 處（跨檔）\n    pkg/errs.py:" +
                            std::to_string(line_of(kErrs, "raise KeyError()")) + "\n";
    EXPECT_NE(r.out.find(own), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tessary::testing

// Functions that the producers define in a form of their own, on a repository built by
// `tessary build` with the real producers: Python's `@overload` groups, the methods of a constant
// typed by an interface, and class fields that hold functions. Each is checked in the graph's
// nodes and calls, in `scip_refs --callers`, and for the overloads in the change detection.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include "core/common.h"
#include "core/common_json.h"
#include "core/sqlite.h"
#include "support/built_repo.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

// The numbers beside the lines are the ones the expectation tables below use, so a line added or
// removed here shifts the later entries for pkg/ov.py. The decorator comes in three spellings: the
// bare imported name on `conv`, `typing.` on `only_stubs` and `typing_extensions.` on `K.m`.
// `only_stubs` has no implementation, so its node can cover nothing but stubs. The texts `y =
// helper(x)` and `return helper(x)` each occur once, which the change detection test relies on
// when it searches for them.
const std::string kOverloads =
    "import typing\n"                                    // 1
    "from typing import overload, Union\n"
    "import typing_extensions\n"
    "\n"
    "\n"
    "def helper(x):\n"                                   // 6
    "    return x\n"
    "\n"
    "\n"
    "@overload\n"                                        // 10
    "def conv(x: int) -> int: ...\n"
    "@overload\n"
    "def conv(x: str) -> str: ...\n"
    "def conv(x: Union[int, str]) -> Union[int, str]:\n"  // 14
    "    y = helper(x)\n"                                // 15
    "    return y\n"
    "\n"
    "\n"
    "@typing.overload\n"                                 // 19
    "def only_stubs(x: int) -> int: ...\n"
    "@typing.overload\n"
    "def only_stubs(x: str) -> str: ...\n"               // 22
    "\n"
    "\n"
    "class K:\n"                                         // 25
    "    @typing_extensions.overload\n"
    "    def m(self, x: int) -> int: ...\n"
    "\n"
    "    @typing_extensions.overload\n"
    "    def m(self, x: str) -> str: ...\n"
    "\n"
    "    def m(self, x):\n"                              // 32
    "        return helper(x)\n"                         // 33
    "\n"
    "\n"
    "def user():\n"                                      // 36
    "    return conv(1) + K().m(2)\n";
// A decorator of the code base's own that happens to be called `overload`: its functions are
// real implementations, all of them bodies of one function.
const std::string kRegistry = "def overload(fn):\n    return fn\n";
const std::string kDispatch =
    "from pkg.registry import overload\n"
    "\n"
    "\n"
    "@overload\n"
    "def handle(x):\n"  // 5
    "    return x\n"
    "\n"
    "\n"
    "@overload\n"
    "def handle(x):\n"  // 10
    "    return x + 1\n";
const std::string kTyped =
    "export interface Provider {\n"
    "  setTimeout(cb: () => void, ms: number): number;\n"  // 2
    "  clear: (id: number) => void;\n"
    "}\n"
    "\n"
    "export const p: Provider = {\n"
    "  setTimeout(cb, ms) {\n"                            // 7
    "    return helper(ms);\n"
    "  },\n"
    "  clear: (id) => {\n"                                // 10
    "    helper(id);\n"
    "  },\n"
    "};\n"
    "\n"
    "export function helper(n: number): number {\n"       // 15
    "  return n;\n"
    "}\n"
    "\n"
    "export function user(): number {\n"                  // 19
    "  p.clear(1);\n"
    "  return p.setTimeout(() => {}, 5);\n"               // 21
    "}\n"
    "\n"
    "export class C {\n"                                  // 24
    "  #resolve = () => {\n"
    "    return helper(1);\n"
    "  };\n"
    "  handler = function () {\n"                         // 28
    "    return helper(2);\n"
    "  };\n"
    "  static create = (n: number) => new C();\n"         // 31
    "  run() {\n"
    "    this.#resolve();\n"                              // 33
    "    this.handler();\n"
    "    return C.create(3);\n"
    "  }\n"
    "}\n";
// These calls reach the same functions through an import, so a symbol for `C.create` or
// `p.setTimeout` that differed between the defining and the importing file would lose them.
const std::string kUses =
    "import { p, C } from \"./typed\";\n"
    "export function other(): number {\n"
    "  C.create(1);\n"                                    // 3
    "  return p.setTimeout(() => {}, 1);\n"
    "}\n";
// This one is plain JavaScript and is indexed under the same tsconfig.json as the TypeScript
// files. Its helper has a name of its own, so it can't be mixed up with the `helper` of the other
// sources.
const std::string kFields =
    "export class J {\n"
    "  run = () => helper2();\n"  // 2
    "  go() {\n"
    "    return this.run();\n"    // 4
    "  }\n"
    "}\n"
    "function helper2() {\n"
    "  return 1;\n"
    "}\n";

// Functions held by constants under parentheses or a type assertion.
const std::string kWrapped =
    "export function g(x: number): number { return x + 1; }\n"
    "type F = (x: number) => number;\n"
    "export const paren = ((x: number) => g(x));\n"        // 3
    "export const cast = ((x: number) => g(x)) as F;\n"    // 4
    "export const sat = ((x: number) => g(x)) satisfies F;\n"
    "export const typedCast: F = ((x: number) => {\n"      // 6
    "  return g(x);\n"
    "}) as F;\n"
    "export function use() {\n"
    "  return paren(1) + cast(2) + sat(3) + typedCast(4);\n"  // 10
    "}\n";

// The class hands itself to its base as the template argument, and the base takes the repository's
// contents from the static `files()`. The tests then read the built graph directly or run the
// tessary binary on `root_`.
class FunctionFormsE2E : public testing::BuiltRepoTest<FunctionFormsE2E> {
public:
    // The tsconfig.json needs `allowJs` for web/fields.js to be part of the TypeScript program at
    // all, and its `include` keeps that program to the web directory. File names are unique across
    // the directories, which `nodes()` depends on because it drops the directory part.
    static testing::RepoFiles files() {
        return {
            {"pkg/__init__.py", ""},
            {"pkg/ov.py", kOverloads},
            {"pkg/registry.py", kRegistry},
            {"pkg/dispatch.py", kDispatch},
            {"web/typed.ts", kTyped},
            {"web/uses.ts", kUses},
            {"web/fields.js", kFields},
            {"web/wrapped.ts", kWrapped},
            {"package.json", "{\"name\": \"fixture\", \"version\": \"0.0.0\"}\n"},
            {"tsconfig.json", "{\"compilerOptions\": {\"strict\": true, \"allowJs\": true, \"target\": \"ES2022\"}, "
                              "\"include\": [\"web\"]}\n"},
        };
    }

protected:
    // (file tail, name, parent or "-", first line, last line) of every node.
    static std::set<std::tuple<std::string, std::string, std::string, int, int>> nodes() {
        // Being a set, this merges rows that agree in all five fields. Two nodes of one name with
        // different ranges stay separate, which is what the count of overloaded names looks for.
        std::set<std::tuple<std::string, std::string, std::string, int, int>> out;
        // A path without a slash is kept whole, since `rfind` then gives npos and adding 1 wraps
        // to 0. The "-" of a node without a parent is already in the row's text; nothing here puts
        // it in.
        for (const auto& r : graph_rows("SELECT file_path, name, parent_name, line_start, line_end FROM nodes"))
            out.emplace(r[0].substr(r[0].rfind('/') + 1), r[1], r[2], std::stoi(r[3]), std::stoi(r[4]));
        return out;
    }
};

// The ranges are compared exactly, so a node that covers just one stub, or just the
// implementation, fails as surely as a missing one.
TEST_F(FunctionFormsE2E, EachFunctionIsOneNodeOverItsBody) {
    const auto got = nodes();
    struct Case {
        const char* what;
        std::tuple<std::string, std::string, std::string, int, int> node;
    };
    const std::vector<Case> cases = {
        {"an overload group: its stubs and implementation", {"ov.py", "conv", "-", 11, 16}},
        {"an overload group without implementation: its stubs", {"ov.py", "only_stubs", "-", 20, 22}},
        {"overloaded methods: stubs and implementation, in their class", {"ov.py", "m", "K", 27, 33}},
        {"a decorator of the code base's own named overload: over every implementation", {"dispatch.py", "handle", "-", 5, 11}},
        // A literal's members have the constant that holds it as their parent.
        {"a method of a typed constant", {"typed.ts", "setTimeout", "p", 7, 9}},
        {"an arrow function under a typed constant's key", {"typed.ts", "clear", "p", 10, 12}},
        {"the interface's member stays a node of its own", {"typed.ts", "setTimeout", "Provider", 2, 2}},
        {"a private field holding an arrow function", {"typed.ts", "#resolve", "C", 25, 27}},
        {"a field holding a function expression", {"typed.ts", "handler", "C", 28, 30}},
        {"a static field holding an arrow function", {"typed.ts", "create", "C", 31, 31}},
        {"a JavaScript class field", {"fields.js", "run", "J", 2, 2}},
        {"a constant's arrow function in parentheses", {"wrapped.ts", "paren", "-", 3, 3}},
        {"a constant's arrow function under `as`", {"wrapped.ts", "cast", "-", 4, 4}},
        {"a constant's arrow function under `satisfies`", {"wrapped.ts", "sat", "-", 5, 5}},
        {"a typed constant's arrow function under `as`, over its lines", {"wrapped.ts", "typedCast", "-", 6, 8}},
    };
    for (const auto& c : cases) {
        // The label lasts for one pass of the loop, and the check below doesn't stop the test, so
        // one run reports each case that fails.
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(got.contains(c.node)) << ::testing::PrintToString(got);
    }
    // One node per overloaded name.
    for (const char* name : {"conv", "only_stubs", "m"})
        EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const auto& n) { return std::get<1>(n) == name; }), 1) << name;
}

// Edges are matched by caller, callee and the line of the call, so a call credited to the right
// function at the wrong place fails too.
TEST_F(FunctionFormsE2E, CallsInsideAndOfTheseFunctionsAreTheirs) {
    const auto got = graph_edges();
    struct Case {
        const char* what;
        std::string caller, callee;
        int line;
    };
    const std::vector<Case> calls = {
        {"inside an overload implementation", "`pkg.ov`/conv().", "`pkg.ov`/helper().", 15},
        {"inside an overloaded method's implementation", "`pkg.ov`/K#m().", "`pkg.ov`/helper().", 33},
        {"of an overloaded function", "`pkg.ov`/user().", "`pkg.ov`/conv().", 37},
        {"of an overloaded method", "`pkg.ov`/user().", "`pkg.ov`/K#m().", 37},
        {"of a typed constant's method", "`typed.ts`/user().", "`typed.ts`/p.setTimeout().", 21},
        {"of a typed constant's arrow key", "`typed.ts`/user().", "`typed.ts`/p.clear().", 20},
        {"of a typed constant's method, from an importing file", "`uses.ts`/other().", "`typed.ts`/p.setTimeout().", 4},
        {"inside a typed constant's method", "`typed.ts`/p.setTimeout().", "`typed.ts`/helper().", 8},
        {"of a private field function", "`typed.ts`/C#run().", "`typed.ts`/C#`#resolve`.", 33},
        {"of a field function", "`typed.ts`/C#run().", "`typed.ts`/C#handler.", 34},
        {"of a static field function", "`typed.ts`/C#run().", "`typed.ts`/C#create.", 35},
        {"of a static field function, from an importing file", "`uses.ts`/other().", "`typed.ts`/C#create.", 3},
        {"inside a field function", "`typed.ts`/C#`#resolve`.", "`typed.ts`/helper().", 26},
        {"inside a static field function", "`typed.ts`/C#create.", "`typed.ts`/C#", 31},
        {"of a JavaScript field function", "`fields.js`/J#go().", "`fields.js`/J#run.", 4},
        {"inside a JavaScript field function", "`fields.js`/J#run.", "`fields.js`/helper2().", 2},
        {"inside a wrapped arrow function", "`wrapped.ts`/paren.", "`wrapped.ts`/g().", 3},
        {"inside an asserted arrow function", "`wrapped.ts`/cast.", "`wrapped.ts`/g().", 4},
        {"inside a satisfying arrow function", "`wrapped.ts`/sat.", "`wrapped.ts`/g().", 5},
        {"inside a typed constant's asserted arrow function", "`wrapped.ts`/typedCast.", "`wrapped.ts`/g().", 7},
        {"of a wrapped arrow function", "`wrapped.ts`/use().", "`wrapped.ts`/paren.", 10},
        {"of a typed constant's asserted arrow function", "`wrapped.ts`/use().", "`wrapped.ts`/typedCast.", 10},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(has_call(got, c.caller, c.callee, c.line)) << ::testing::PrintToString(got);
    }
    // The uses of the typed constant's methods are the methods', not the interface's.
    for (const auto& e : got)
        EXPECT_FALSE(std::get<1>(e).ends_with("user().") && std::get<2>(e).ends_with("Provider#setTimeout().")) << std::get<1>(e);
}

TEST_F(FunctionFormsE2E, CallersOfTheseFunctions) {
    struct Case {
        std::string query;
        std::vector<std::string> callers;  // how the callers' symbols end, in the answer's order
    };
    // A query carries its holder where the bare name would fit more than one function:
    // `setTimeout` is also in `Provider`, and `run` is in both `C` and `J`. `handler` occurs once
    // and is asked for bare.
    const std::vector<Case> cases = {
        {"conv", {"`pkg.ov`/user()."}},
        {"K.m", {"`pkg.ov`/user()."}},
        {"p.setTimeout", {"`typed.ts`/user().", "`uses.ts`/other()."}},
        {"C.create", {"`typed.ts`/C#run().", "`uses.ts`/other()."}},
        {"C.#resolve", {"`typed.ts`/C#run()."}},
        {"handler", {"`typed.ts`/C#run()."}},
        {"J.run", {"`fields.js`/J#go()."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = run_tessary({"scip_refs", c.query, "--callers", "--repo", root_.string()});
        // A failure here ends the whole test, so the queries after it are not tried.
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // The colon is the full-width character the tool prints, not an ASCII one. The noun stays
        // plural for a single result, so `conv` gives "[OK] conv：1 callers".
        const std::string head = "[OK] " + c.query + "：" + std::to_string(c.callers.size()) + " callers";
        EXPECT_NE(r.out.find(head), std::string::npos) << r.out;
        // Each caller is a line of its own, indented by two, its sites below it by four.
        std::vector<std::string> listed;
        std::istringstream lines(r.out);
        // The symbol is the text between the indent and the full-width bracket; in a line without
        // that bracket the length becomes huge and the rest of the line is taken. The "item-level"
        // line has the same indent as a caller and would be counted as one if it weren't skipped.
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("  ") && line[2] != ' ' && !line.starts_with("  item-level"))
                listed.push_back(line.substr(2, line.find("（") - 2));
        // This has to stop the test, because the loop below uses the index of one list on the
        // other.
        ASSERT_EQ(listed.size(), c.callers.size()) << r.out;
        for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_TRUE(listed[i].ends_with(c.callers[i])) << r.out;
    }
}

TEST_F(FunctionFormsE2E, AnEditInsideAnOverloadImplementationIsAChange) {
    std::string edited = kOverloads;
    // 13 and 16 are the lengths of the texts searched for. Both replacements stay on their line,
    // so the line numbers of the graph built before the edit still fit the file.
    edited.replace(edited.find("y = helper(x)"), 13, "y = helper(x) or x");
    edited.replace(edited.find("return helper(x)"), 16, "return helper(x) or x");
    write_text(root_ / "pkg/ov.py", edited);
    // The edit gets a commit of its own, so comparing with `HEAD~1` below yields exactly these two
    // lines.
    commit_all(root_, "both implementations change");
    auto r = run_tessary({"graph_query", "detect_changes", "--repo", root_.string(), "--base", "HEAD~1", "--files",
                          "pkg/ov.py"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string head = "[OK] graph_query detect_changes\n";
    // The JSON starts right after this status line, so the prefix has to be confirmed before it is
    // cut off by length.
    ASSERT_TRUE(r.out.starts_with(head)) << r.out;
    const Json report = Json::parse(r.out.substr(head.size()));
    std::vector<std::string> changed;
    for (const auto& f : report.at("changed_functions")) changed.push_back(f.at("name").get<std::string>());
    // The vectors are compared in order and with repeats, so `conv` reported once for each of its
    // definitions would fail, as would an extra entry for `user`, which calls both.
    EXPECT_EQ(changed, (std::vector<std::string>{"conv", "m"}));
    EXPECT_GT(report.at("risk_score").get<double>(), 0.0);
}

}  // namespace
}  // namespace tessary::testing

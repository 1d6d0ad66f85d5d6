// Call sites that only a careful reading of the source shows, on a repository built by `tessary
// build` with the real scip-typescript: calls through a cast in TypeScript, TSX and JavaScript,
// valid TypeScript that the tree-sitter grammar misreads (generic call signatures with a comment
// between them or in a type literal, variance annotations), a generic call split over two lines in
// a file that needs a repair, a file with a real syntax error, and calls the grammar binds to an
// operator before them (`ok && d.when!(n)`, `!d.get<T>(n)`).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/built_repo.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

const std::string kCasts =
    "export type F = (n: number) => number;\n"                                    // 1
    "export function f(n: number): number { return n; }\n"                        // 2
    "export function viaAs(): number { return (f as F)(1); }\n"                   // 3
    "export function viaAssertion(): number { return (<F>f)(2); }\n"              // 4
    "export function viaSatisfies(): number { return (f satisfies F)(3); }\n"     // 5
    "export function viaParens(): number { return (f)(4); }\n"                    // 6
    "export function viaBang(): number { return f!(5); }\n";                      // 7
// Here `f` and its type come through an import, so the expected callee stays the symbol in
// `casts.ts` while the caller belongs to the `.tsx` file. The import specifier has to match the
// path under which `files()` writes the other text.
const std::string kTsxCasts =
    "import { f, F } from './casts';\n"                                           // 1
    "export function tsxAs(): number { return (f as F)(1); }\n"                   // 2
    "export function tsxSatisfies(): number { return (f satisfies F)(2); }\n";    // 3
const std::string kJsCasts =
    "function g(n) { return n; }\n"                                               // 1
    "function viaJsDoc() { return (/** @type {(n: number) => number} */ (g))(1); }\n"  // 2
    "module.exports = { viaJsDoc };\n";

// Valid TypeScript (`tsc --strict` takes it) that the grammar misreads, around calls.
const std::string kShapes =
    "export function helper(): number { return 1; }\n"           // 1
    "export interface Pick {\n"                                  // 2
    "  <A>(a: A): A\n"                                           // 3
    "  /** second form */\n"                                     // 4
    "  <B>(b: B): B\n"                                           // 5
    "}\n"                                                        // 6
    "export interface Box<in out T> { x: T }\n"                  // 7
    "export type G = {\n"                                        // 8
    "  <A>(a: A): A\n"                                           // 9
    "  <B>(b: B): B\n"                                           // 10
    "};\n"                                                       // 11
    "export function afterShapes(): number { return helper(); }\n";  // 12

// A generic call split over two lines, in a file that the grammar reads only with a repair.
const std::string kSplit =
    "export interface Pick {\n"                                  // 1
    "  <A>(a: A): A\n"                                           // 2
    "  <B>(b: B): B\n"                                           // 3
    "}\n"                                                        // 4
    "export function id<T>(t: T): T { return t; }\n"             // 5
    "export function split(): number {\n"                        // 6
    "  const v = id\n"                                           // 7
    "    <number>(1);\n"                                         // 8
    "  return v;\n"                                              // 9
    "}\n";                                                       // 10

// A real syntax error: an error node around the literal holds smaller ones.
const std::string kBroken =
    "import { helper } from './shapes';\n"                              // 1
    "export function good(): number { return helper(); }\n"             // 2
    "export const table = {\n"                                          // 3
    "  a: helper(),\n"                                                  // 4
    "  b: <T>(,\n"                                                      // 5
    "  c: 1,\n"                                                         // 6
    "};\n"                                                              // 7
    "export function later(): number { return helper(); }\n";           // 8

// Calls the grammar reads as calls of an operator's result: a non-null call right of a binary
// operator or after a unary one (`ok && d.when!(n)` as `(ok && d.when)!(n)`), and a call with type
// arguments after a unary or an arithmetic operator (`!d.get<T>(n)` as `(!d.get)<T>(n)`); beside
// them the shapes the grammar reads right, and operators' results that are called or not.
const std::string kWrapped =
    "export class D {\n"                                                                                // 1
    "  when(n: number): boolean { return n > 0; }\n"                                                    // 2
    "  get<T>(n: number): T | undefined { return undefined; }\n"                                        // 3
    "  run(n: number): boolean { return n > 1; }\n"                                                     // 4
    "  self(): D { return this; }\n"                                                                    // 5
    "}\n"                                                                                               // 6
    "export function inIf(d: D, ok: boolean, n: number): boolean {\n"                                   // 7
    "  if (ok && d.when!(n)) return true;\n"                                                            // 8
    "  return false;\n"                                                                                 // 9
    "}\n"                                                                                               // 10
    "export function viaOr(d: D, n: number): boolean { return n < 1 || d.when!(n); }\n"                 // 11
    "export function viaNullish(d: D, n: number): boolean { return d.get<boolean>(n) ?? d.when!(n); }\n" // 12
    "export function viaTernary(d: D, ok: boolean, n: number): boolean { return ok ? false : d.when!(n); }\n"  // 13
    "export function inConst(d: D, ok: boolean, n: number): boolean { const v = ok && d.when!(n); return v; }\n"  // 14
    "export function inCallback(d: D, xs: number[]): number[] { return xs.filter((x) => x > 0 && d.when!(x)); }\n"  // 15
    "export function viaComma(d: D, n: number): boolean { return (n++, d.when!(n)); }\n"                // 16
    "export function deeper(d: D, a: boolean, b: boolean, n: number): boolean { return a || b && !d.when!(n); }\n"  // 17
    "export function notTyped(d: D, n: number): boolean { return !d.get<number[]>(n); }\n"              // 18
    "export function notTypedInCallback(d: D, xs: number[], v: unknown): number[] {\n"                  // 19
    "  return xs.filter((n) => !d.get<unknown[]>(n)?.includes(v));\n"                                   // 20
    "}\n"                                                                                               // 21
    "export function minusTyped(d: D, n: number): number { return -d.get<number>(n)!; }\n"              // 22
    "export function typeofTyped(d: D, n: number): string { return typeof d.get<number>(n); }\n"        // 23
    "export function voidTyped(d: D, n: number): void { return void d.get<number>(n); }\n"              // 24
    "export async function awaitTyped(d: D, n: number): Promise<number | undefined> { return await d.get<number>(n); }\n"  // 25
    "export function sumTyped(d: D, n: number): number { return n + d.get<number>(n)!; }\n"             // 26
    "export function notBang(d: D, n: number): boolean { return !d.when!(n); }\n"                       // 27
    "export function typeofBang(d: D, n: number): string { return typeof d.when!(n); }\n"               // 28
    "export function midChain(d: D, ok: boolean, n: number): boolean { return ok && d.when!(n) && ok; }\n"  // 29
    "export function chained(d: D, ok: boolean, n: number): boolean { return ok && d.self!().when(n); }\n"  // 30
    "export function notPlain(d: D, n: number): boolean { return !d.run(n); }\n"                        // 31
    "export function typedPlain(d: D, n: number): boolean { return d.get<boolean>(n) === true; }\n"     // 32
    "export function leftBang(d: D, ok: boolean, n: number): boolean { return d.when!(n) && ok; }\n"    // 33
    "export function inParens(d: D, ok: boolean, n: number): boolean { return ok && (d.when!(n)); }\n"  // 34
    "export function plainAnd(d: D, ok: boolean, n: number): boolean { return ok && d.when(n); }\n"     // 35
    "export function ofResult(d: D, ok: boolean, n: number): boolean { return (ok ? d.when : d.run)(n); }\n"  // 36
    "export function ofOr(d: D, n: number): boolean { return (d.when || d.run)(n); }\n"                 // 37
    "export function notCalled(d: D, ok: boolean): unknown { const f = ok && d.when!; return [f, !d.when]; }\n"  // 38
    "export function typedNotCalled(d: D): unknown { return !d.get<number[]>; }\n";                     // 39
const std::string kWrappedView =
    "import { D } from './wrapped';\n"                                                                  // 1
    "declare global { namespace JSX { interface IntrinsicElements { div: unknown } } }\n"               // 2
    "export function View(p: { d: D; ok: boolean; n: number }) {\n"                                     // 3
    "  return <div>{p.ok && p.d.when!(p.n)}{!p.d.get<number[]>(p.n)}</div>;\n"                          // 4
    "}\n";                                                                                              // 5

// The class passes itself to its base template, which is how the base can reach the static
// `files()` without an instance. The tests below share the one set of sources, so a change to a
// text for one test is seen by the others too.
class JsTsCallShapes : public BuiltRepoTest<JsTsCallShapes> {
public:
    // The paths are part of the contract with the tests: they return as symbol prefixes such as
    // "src/`casts.ts`/", and the sources import one another by them (`broken.ts` from `./shapes`,
    // the two `.tsx` files from their `.ts` partners). Renaming a file means changing all three
    // places.
    static RepoFiles files() {
        return {{"src/casts.ts", kCasts},
                {"src/casts_view.tsx", kTsxCasts},
                {"lib/casts.js", kJsCasts},
                {"src/shapes.ts", kShapes},
                {"src/split.ts", kSplit},
                {"src/broken.ts", kBroken},
                {"src/wrapped.ts", kWrapped},
                {"src/wrapped_view.tsx", kWrappedView}};
    }

protected:
    // The call-site warnings of a graph build of the built repository.
    static std::vector<std::string> parse_warnings() {
        // The warnings are taken from the error stream of a graph build started here, so a caller
        // gets those of this run. `root_` is used from a static function and therefore belongs to
        // the class, not to one test object.
        const auto r = run_tessary({"graph_db", "build", "--repo", root_.string()});
        // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot stand in a
        // function with a result. After a failed build the function still returns the warnings it
        // found.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        std::vector<std::string> out;
        // Filtering is by line: a message counts once for each line that carries the `js_ts_calls`
        // tag, and other output of the build is passed over.
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.find("js_ts_calls") != std::string::npos) out.push_back(line);
        // The entries have lost their newline to `getline`, which is what lets a test compare the
        // end of a warning with a file path.
        return out;
    }
};

// Two checks are needed. The table proves that a CALLS edge exists for each form; the loop after
// it proves that no edge of another kind stands beside it, which the table alone would let
// through.
TEST_F(JsTsCallShapes, ACallThroughACastIsACall) {
    const EdgeSet edges = graph_edges();
    struct Case {
        const char* form;
        std::string caller, callee;
        int line;
    };
    // A symbol is the folder, the file name in backquotes and then the function with `().`, so `c
    // + "viaAs()."` reads "src/`casts.ts`/viaAs().". The backquotes must stay, as the edges are
    // matched on this text.
    const std::string c = "src/`casts.ts`/", x = "src/`casts_view.tsx`/", j = "lib/`casts.js`/";
    const std::vector<Case> cases = {
        {"as", c + "viaAs().", c + "f().", 3},
        {"angle-bracket assertion", c + "viaAssertion().", c + "f().", 4},
        {"satisfies", c + "viaSatisfies().", c + "f().", 5},
        {"parentheses", c + "viaParens().", c + "f().", 6},
        {"non-null", c + "viaBang().", c + "f().", 7},
        {"tsx as", x + "tsxAs().", c + "f().", 2},
        {"tsx satisfies", x + "tsxSatisfies().", c + "f().", 3},
        {"JSDoc cast", j + "viaJsDoc().", j + "g().", 2},
    };
    for (const auto& k : cases) EXPECT_TRUE(has_call(edges, k.caller, k.callee, k.line)) << k.form << ::testing::PrintToString(edges);
    // Not one of them is a mere reference.
    for (const auto& e : edges) {
        // The word `casts` in the caller covers all three cast files. The slash before `f().`
        // keeps out functions whose names merely end in f. The JSDoc case calls `g`, so it is
        // outside this loop and rests on the table alone.
        if (std::get<1>(e).find("casts") != std::string::npos && std::get<2>(e).ends_with("/f().")) {
            EXPECT_EQ(std::get<0>(e), "CALLS") << std::get<1>(e);
        }
    }
}

TEST_F(JsTsCallShapes, ValidTypeScriptParsesWithoutTheWarningAndKeepsItsCalls) {
    const std::vector<std::string> warnings = parse_warnings();
    // The broken file alone still warns.
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    // The size assertion above ends the test when there is no warning, so index 0 exists here. The
    // path has to be the last text of the line.
    EXPECT_TRUE(warnings[0].ends_with("src/broken.ts")) << warnings[0];

    const EdgeSet edges = graph_edges();
    const std::string s = "src/`shapes.ts`/";
    EXPECT_TRUE(has_call(edges, s + "afterShapes().", s + "helper().", 12)) << ::testing::PrintToString(edges);
    // The generic call split over two lines stays a call in a file that needs a repair.
    const std::string p = "src/`split.ts`/";
    EXPECT_TRUE(has_call(edges, p + "split().", p + "id().", 7)) << ::testing::PrintToString(edges);
    // This holds for every edge that leaves the two files, not just the two asserted above. A
    // function added to `kShapes` or `kSplit` that mentions another without calling it would fail
    // here if the graph records that reference. `broken.ts` is not covered by the prefixes.
    for (const auto& e : edges) {
        if (std::get<1>(e).starts_with(s) || std::get<1>(e).starts_with(p)) {
            EXPECT_EQ(std::get<0>(e), "CALLS") << std::get<1>(e) << " → " << std::get<2>(e);
        }
    }
}

TEST_F(JsTsCallShapes, AFileWithErrorsKeepsItsCallsOutsideTheSmallestErrorNode) {
    const EdgeSet edges = graph_edges();
    const std::string b = "src/`broken.ts`/", h = "src/`shapes.ts`/helper().";
    EXPECT_TRUE(has_call(edges, b + "good().", h, 2)) << ::testing::PrintToString(edges);
    // After the error, inside the error node that holds the smaller ones.
    EXPECT_TRUE(has_call(edges, b + "later().", h, 8)) << ::testing::PrintToString(edges);
}

TEST_F(JsTsCallShapes, ACallIsACallWhateverOperatorStandsBeforeIt) {
    const EdgeSet edges = graph_edges();
    struct Case {
        const char* form;
        std::string caller, callee;
        int line;
        // The expected kind is a column of the table so that real calls and mere references go
        // through the same check; a rule that turned every such site into a call would fail the
        // REFERENCES rows.
        const char* kind;
    };
    const std::string w = "src/`wrapped.ts`/", v = "src/`wrapped_view.tsx`/";
    // A method's symbol has its class and `#` before the name: "src/`wrapped.ts`/D#when().". The
    // view declares no class of its own, so its rows use these same callees.
    const std::string when = w + "D#when().", get = w + "D#get().", run = w + "D#run().", self = w + "D#self().";
    // The line is that of the call, not of the function's start: `inIf` begins on 7 and is
    // expected at 8, `notTypedInCallback` begins on 19 and is expected at 20. For a call inside an
    // arrow function the caller is the named function around it. Rows that share a line, such as
    // 30 with `self` and `when`, are told apart by callee.
    const std::vector<Case> cases = {
        {"&& inside if", w + "inIf().", when, 8, "CALLS"},
        {"||", w + "viaOr().", when, 11, "CALLS"},
        {"??", w + "viaNullish().", when, 12, "CALLS"},
        {"ternary branch", w + "viaTernary().", when, 13, "CALLS"},
        {"&& in a const", w + "inConst().", when, 14, "CALLS"},
        {"&& in a callback", w + "inCallback().", when, 15, "CALLS"},
        {"comma", w + "viaComma().", when, 16, "CALLS"},
        {"|| over && over !", w + "deeper().", when, 17, "CALLS"},
        {"! before type arguments", w + "notTyped().", get, 18, "CALLS"},
        {"! before type arguments, ?. after, in a callback", w + "notTypedInCallback().", get, 20, "CALLS"},
        {"- before type arguments", w + "minusTyped().", get, 22, "CALLS"},
        {"typeof before type arguments", w + "typeofTyped().", get, 23, "CALLS"},
        {"void before type arguments", w + "voidTyped().", get, 24, "CALLS"},
        {"await before type arguments", w + "awaitTyped().", get, 25, "CALLS"},
        {"+ before type arguments", w + "sumTyped().", get, 26, "CALLS"},
        {"! before a non-null call", w + "notBang().", when, 27, "CALLS"},
        {"typeof before a non-null call", w + "typeofBang().", when, 28, "CALLS"},
        {"&& on both sides", w + "midChain().", when, 29, "CALLS"},
        {"a non-null call as a member's object", w + "chained().", self, 30, "CALLS"},
        {"the member of its result", w + "chained().", when, 30, "CALLS"},
        {"tsx &&", v + "View().", when, 4, "CALLS"},
        {"tsx ! before type arguments", v + "View().", get, 4, "CALLS"},
        // Read right before, and still so.
        {"! before a call", w + "notPlain().", run, 31, "CALLS"},
        {"type arguments alone", w + "typedPlain().", get, 32, "CALLS"},
        {"non-null call on the left", w + "leftBang().", when, 33, "CALLS"},
        {"non-null call in parentheses", w + "inParens().", when, 34, "CALLS"},
        {"&& without !", w + "plainAnd().", when, 35, "CALLS"},
        // An operator's result called under parentheses, and no call at all: references.
        {"a ternary's result called", w + "ofResult().", when, 36, "REFERENCES"},
        {"a ternary's result called", w + "ofResult().", run, 36, "REFERENCES"},
        {"an ||'s result called", w + "ofOr().", when, 37, "REFERENCES"},
        {"an ||'s result called", w + "ofOr().", run, 37, "REFERENCES"},
        {"&& before a non-null member, no call", w + "notCalled().", when, 38, "REFERENCES"},
        {"! before type arguments, no call", w + "typedNotCalled().", get, 39, "REFERENCES"},
    };
    for (const auto& c : cases) {
        // Exactly one edge there, of the kind the code gives it.
        std::vector<std::string> kinds;
        // The kind is left out of the filter on purpose: it collects whatever edges join this
        // caller and callee on this line, so that a wrong kind shows up in the comparison instead
        // of looking like a missing edge.
        for (const auto& e : edges)
            if (std::get<1>(e).ends_with(c.caller) && std::get<2>(e).ends_with(c.callee) && std::get<3>(e) == c.line)
                kinds.push_back(std::get<0>(e));
        EXPECT_EQ(kinds, std::vector<std::string>{c.kind}) << c.form << " at line " << c.line;
    }
}

}  // namespace
}  // namespace tessary::testing

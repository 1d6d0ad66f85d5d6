// Call sites that only a careful reading of the source shows, on a repository built by `tessary
// build` with the real scip-typescript: calls through a cast in TypeScript, TSX and JavaScript,
// valid TypeScript that the tree-sitter grammar misreads (generic call signatures with a comment
// between them or in a type literal, variance annotations), a generic call split over two lines in
// a file that needs a repair, and a file with a real syntax error.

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

class JsTsCallShapes : public BuiltRepoTest<JsTsCallShapes> {
public:
    static RepoFiles files() {
        return {{"src/casts.ts", kCasts},
                {"src/casts_view.tsx", kTsxCasts},
                {"lib/casts.js", kJsCasts},
                {"src/shapes.ts", kShapes},
                {"src/split.ts", kSplit},
                {"src/broken.ts", kBroken}};
    }

protected:
    // The call-site warnings of a graph build of the built repository.
    static std::vector<std::string> parse_warnings() {
        const auto r = run_tessary({"graph_db", "build", "--repo", root_.string()});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        std::vector<std::string> out;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.find("js_ts_calls") != std::string::npos) out.push_back(line);
        return out;
    }
};

TEST_F(JsTsCallShapes, ACallThroughACastIsACall) {
    const EdgeSet edges = graph_edges();
    struct Case {
        const char* form;
        std::string caller, callee;
        int line;
    };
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
        if (std::get<1>(e).find("casts") != std::string::npos && std::get<2>(e).ends_with("/f().")) {
            EXPECT_EQ(std::get<0>(e), "CALLS") << std::get<1>(e);
        }
    }
}

TEST_F(JsTsCallShapes, ValidTypeScriptParsesWithoutTheWarningAndKeepsItsCalls) {
    const std::vector<std::string> warnings = parse_warnings();
    // The broken file alone still warns.
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].ends_with("src/broken.ts")) << warnings[0];

    const EdgeSet edges = graph_edges();
    const std::string s = "src/`shapes.ts`/";
    EXPECT_TRUE(has_call(edges, s + "afterShapes().", s + "helper().", 12)) << ::testing::PrintToString(edges);
    // The generic call split over two lines stays a call in a file that needs a repair.
    const std::string p = "src/`split.ts`/";
    EXPECT_TRUE(has_call(edges, p + "split().", p + "id().", 7)) << ::testing::PrintToString(edges);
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

}  // namespace
}  // namespace tessary::testing

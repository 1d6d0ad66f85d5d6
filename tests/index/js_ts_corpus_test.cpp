/*
 * Holds the nesting measure of JavaScript and TypeScript sources from two sides: text as deep as
 * what overflowed the producer must come out past kProducerNestingLimit, and ordinary code must
 * stay under a small bound. Sources are built by repeating a fragment and go straight to
 * nesting_depth, with a path whose extension tells how to read them. The last test alone writes
 * files, and asks too_deep which of a given corpus are past the limit.
 */
#include "index/js_ts_corpus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using js_ts_corpus::kProducerNestingLimit;
using js_ts_corpus::nesting_depth;

// A count of zero or less gives an empty string.
std::string times(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// Each shape at the least depth that made scip-typescript 0.4.0 overflow its stack: closed, and
// opened only (which the grammar reads as an error).
TEST(JsTsCorpus, EveryNestingTheProducerDiesOnIsPastTheLimit) {
    struct Case {
        const char* shape;
        // Nothing is written at this path; its extension matters. JSX needs a.tsx, since in a .ts
        // file `<a>` opens a type assertion.
        const char* path;
        std::string source;
    };
    // The counts are repeats, not depths: each class repeat leaves two braces open, so 290 of them
    // hold 580. Member chains, negations and conditionals open no bracket at all, so only the
    // depth of the syntax tree can put them past the limit.
    const std::vector<Case> cases = {
        {"functions", "a.ts", times("function f(){", 830) + times("}", 830)},
        {"arrow functions", "a.ts", "const a = " + times("() => ", 1022) + "0;"},
        {"type literals", "a.ts", "type T = " + times("{a:", 480) + "number" + times("}", 480) + ";"},
        {"arrays", "a.ts", "const a = " + times("[", 697) + "1" + times("]", 697) + ";"},
        {"parentheses", "a.ts", "const a = " + times("(", 725) + "1" + times(")", 725) + ";"},
        {"parenthesised types", "a.ts", "type U = " + times("(", 757) + "number" + times(")", 757) + ";"},
        {"classes", "a.ts", "const c = " + times("class { m() { return ", 290) + "0" + times("; } }", 290) + ";"},
        {"generics", "a.ts", "type A<T> = T;\ntype G = " + times("A<", 546) + "number" + times(">", 546) + ";"},
        {"templates", "a.ts", "const t = " + times("`${", 616) + "1" + times("}`", 616) + ";"},
        {"calls", "a.ts", "const c = " + times("f(", 639) + "1" + times(")", 639) + ";"},
        {"member chains", "a.ts", "const m = a" + times(".b", 1735) + ";"},
        {"negations", "a.ts", "const u = " + times("!", 1688) + "1;"},
        {"conditionals", "a.ts", "const t = " + times("x ? 1 : ", 2658) + "0;"},
        {"open parentheses", "a.ts", "const a = " + times("(", 725) + "1;"},
        {"open arrays", "a.ts", "const a = " + times("[", 697) + "1;"},
        {"open functions", "a.ts", times("function f(){", 830)},
        {"open generics", "a.ts", "type G = " + times("A<", 546) + "number;"},
        {"JavaScript functions", "a.js", times("function f(){", 830) + times("}", 830)},
        {"JSX elements", "a.tsx", "const e = " + times("<a>", 1333) + times("</a>", 1333) + ";"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        // The limit is also where measuring stops, so the result says that a source is past it,
        // not by how much.
        EXPECT_GT(nesting_depth(c.path, c.source, kProducerNestingLimit), kProducerNestingLimit);
    }
}

// What ordinary code holds: brackets in strings, comments and regular expressions, comparisons
// that never close, nested generics closed by one ">>>", deep but not producer-deep nesting.
TEST(JsTsCorpus, OrdinaryCodeStaysShallow) {
    struct Case {
        const char* shape;
        const char* path;
        std::string source;
        // The count ends one past the limit, so a bound above the limit could not fail.
        std::size_t at_most;
    };
    // Repeats lie side by side unless the shape nests them. The first line's string alone holds 12
    // opening brackets, so counting brackets inside text would reach 6000 over 500 lines instead
    // of staying within 8. The 40 callbacks really nest, with two brackets each: 80 open at the
    // innermost.
    const std::vector<Case> cases = {
        {"brackets in text", "a.ts",
         times("const s = \"(((([[[[{{{{\"; // ((((\n/* [[[[ */ const r = /[(]{2}/;\nconst t = `(((${s}`;\n", 500), 8},
        {"comparisons", "a.ts", times("if (a < b && c <= d) { x = a << 1; }\n", 1000), 8},
        {"nested generics", "a.ts", times("let m: Map<string, Array<Set<number>>> = new Map<string, Array<Set<number>>>();\n", 1000), 12},
        {"JavaScript comparisons", "a.js", times("while (i < n) i++;\n", 1000), 8},
        {"callbacks", "a.ts", times("f(() => {\n", 40) + times("});\n", 40), 100},
        {"functions", "a.ts", times("function f() {\n", 300) + times("}\n", 300), 302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        EXPECT_LE(nesting_depth(c.path, c.source, kProducerNestingLimit), c.at_most);
    }
}

// The walk ends just past the limit: a hostile file costs its parse and no more.
TEST(JsTsCorpus, NestingIsMeasuredOnlyAsFarAsTheLimit) {
    const std::string deep = times("(", 100000) + "1" + times(")", 100000);
    EXPECT_EQ(nesting_depth("a.ts", deep, 10), 11u);
    // Two brackets; half of the tree's 11 levels below its root (declaration, declarator, eight
    // negations and the number).
    EXPECT_EQ(nesting_depth("a.ts", "const a = [[1]];", 100), 2u);
    EXPECT_EQ(nesting_depth("a.ts", "const a = !!!!!!!!1;", 100), 5u);
    // The same text under a Python path counts as no nesting.
    EXPECT_EQ(nesting_depth("a.py", deep, 10), 0u);
}

TEST(JsTsCorpus, TooDeepNamesTheFilesPastTheLimit) {
    TempDir tmp;
    write_text(tmp / "deep.ts", times("function f(){", 500) + times("}", 500));
    write_text(tmp / "web/open.js", "const a = " + times("[", 500));
    write_text(tmp / "web/ok.ts", "export function ok() {\n  return [1, [2]];\n}\n");
    // missing.ts is never written: a corpus path without a file is left out of the answer and does
    // not fail the call.
    const std::set<std::string> corpus = {"deep.ts", "missing.ts", "web/ok.ts", "web/open.js"};
    EXPECT_EQ(js_ts_corpus::too_deep(tmp.path(), corpus), (std::vector<std::string>{"deep.ts", "web/open.js"}));
}

}  // namespace
}  // namespace tessary::testing

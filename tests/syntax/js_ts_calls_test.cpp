/*
 * Checks that `call_sites` finds the calls in JavaScript and TypeScript files and reports each as
 * path, line, column and called name. Most tests write source text into a temporary directory,
 * pass `call_sites` the root and relative paths, and compare the returned keys and warnings with
 * literal expectations. Lines count from 1, and columns from 0 in UTF-16 units. One test goes
 * below that and calls `repaired_source` on a parsed tree, because the other results rely on a
 * repair leaving offsets alone. The tests with very large inputs guard running time and stack
 * depth as well as the keys.
 */
#include "syntax/js_ts_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/ts_grammars.h"
#include "support/test_util.h"
#include "syntax/js_ts_repair.h"

namespace tessary::js_ts_calls {
namespace {

using tessary::testing::TempDir;
using tessary::testing::write_text;
using Quad = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;

// Flattens the set into tuples ordered by path, line, column and then name, so a comparison does
// not depend on how `KeySet` iterates. Nothing is merged here: two keys that differ only in column
// stay two entries.
std::vector<Quad> sorted(const KeySet& keys) {
    std::vector<Quad> out;
    for (const auto& k : keys) out.emplace_back(k.path, k.line, k.column, k.name);
    std::sort(out.begin(), out.end());
    return out;
}

// One file alone: the keys it gives, and no warning.
struct FileCase {
    const char* what;
    std::string file;
    std::string source;
    // Must be written in the order `sorted` yields, since the vectors are compared element by
    // element. Two names at one position go by byte value, so "B" comes before "constructor".
    std::vector<Quad> want;
};
// Each case gets its own directory, so many cases can reuse the name `a.ts` without seeing each
// other's source. The checks are non-fatal: a failing case is reported with its `what` and the
// remaining ones still run.
void expect_keys(const std::vector<FileCase>& cases) {
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / c.file, c.source);
        auto r = call_sites(dir.path(), {c.file});
        EXPECT_TRUE(r.warnings.empty()) << c.what << ": " << ::testing::PrintToString(r.warnings);
        EXPECT_EQ(sorted(r.keys), c.want) << c.what;
    }
}

// The key sits at the called name, not where the call expression starts: in `const x = new Foo();`
// the name begins at column 14, while `new` is at 10. With the emoji, the quote is at 4, the emoji
// takes 5 and 6, and `f` lands at 10; the two-byte letter takes only column 5, which puts `g` at
// 9. A `super()` call yields up to two keys at the same column, that of `super`: "constructor",
// and the parent's name when the `extends` clause spells one out.
TEST(JsTsCalls, CalleeTokensAndColumns) {
    const std::vector<FileCase> cases = {
        {"new gives the constructor name", "a.js", "const x = new Foo();\n", {{"a.js", 1, 14, "Foo"}}},
        {"member call: the property at its own column", "a.js", "a.b.c();\n", {{"a.js", 1, 4, "c"}}},
        {"await inside parentheses: only the inner call", "a.js", "async function f() { (await getX())(); }\n",
         {{"a.js", 1, 28, "getX"}}},
        {"subscript callee gives nothing", "a.js", "x[0]();\n", {}},
        {"three parentheses are looked through, four are not", "a.js", "(((f)))();\n((((g))))();\n",
         {{"a.js", 1, 3, "f"}}},
        {"an emoji counts two UTF-16 units, a letter one", "a.js",
         "s = '\xF0\x9F\x98\x80'; f();\nt = '\xC3\xA9'; g();\n", {{"a.js", 1, 10, "f"}, {"a.js", 2, 9, "g"}}},
        {"calls nested in callees and arguments", "a.mjs", "outer(inner(1)).then(done);\n",
         {{"a.mjs", 1, 0, "outer"}, {"a.mjs", 1, 6, "inner"}, {"a.mjs", 1, 16, "then"}}},
        {"typescript, including a declaration file", "types.d.ts",
         "declare function f(x: number): void;\nexport const y = g<number>(1);\n", {{"types.d.ts", 2, 17, "g"}}},
        {"tsx", "c.tsx", "const a = <div>{h(1)}</div>;\n", {{"c.tsx", 1, 16, "h"}}},
        {"jsx and cjs use the JavaScript grammar", "c.jsx", "const a = <b>{k()}</b>;\n", {{"c.jsx", 1, 14, "k"}}},
        {"import gives nothing; a private method its name with the \"#\"; super the parent's constructor and "
         "the parent", "a.js",
         "class A extends B { #p() {} constructor() { super(); this.#p(); import('x'); } }\n",
         {{"a.js", 1, 44, "B"}, {"a.js", 1, 44, "constructor"}, {"a.js", 1, 58, "#p"}}},
        {"a TypeScript parent in a namespace, with type arguments", "a.ts",
         "class A extends ns.B<T> { constructor() { super(); } }\n",
         {{"a.ts", 1, 42, "B"}, {"a.ts", 1, 42, "constructor"}}},
        {"super without a static parent name names the constructor only", "a.js",
         "class A extends mixin(B) { constructor() { super(); } }\nclass C { m() { super(); } }\n",
         {{"a.js", 1, 16, "mixin"}, {"a.js", 1, 43, "constructor"}, {"a.js", 2, 16, "constructor"}}},
    };
    expect_keys(cases);
}

// Separates three outcomes: a file whose ending is not accepted is passed over silently, a file
// that cannot be read loses all its keys and warns, and a file with syntax errors warns but keeps
// the calls outside the error nodes.
TEST(JsTsCalls, ErrorsAndSkippedEndings) {
    TempDir dir;
    // The missing parameter type is an error, yet the body parses, so `g` at column 18 must still
    // be reported.
    write_text(dir / "edit.ts", "function f(x: ) { g(); }\n");
    // The decorator's call lies inside the error node; the calls around it do not.
    write_text(dir / "half.ts", "ok();\n@@ in1() % in2();\nfine();\n");
    // The byte 0xFF can never occur in UTF-8, so the file counts as unreadable and even the valid
    // `ok()` on its first line gives no key.
    write_text(dir / "bad.js", "ok();\nconst s = '\xff';\n");
    // Endings are matched with regard to case: `.JS` is skipped just like a name with no ending,
    // with neither key nor warning.
    write_text(dir / "UP.JS", "skipped();\n");
    write_text(dir / "noext", "skipped();\n");
    write_text(dir / "fine.cjs", "run();\n");
    // `gone.tsx` is listed but never written, which covers a path that does not exist.
    auto r = call_sites(dir.path(), {"UP.JS", "bad.js", "edit.ts", "fine.cjs", "gone.tsx", "half.ts", "noext"});
    EXPECT_EQ(sorted(r.keys), (std::vector<Quad>{{"edit.ts", 1, 18, "g"},
                                                 {"fine.cjs", 1, 0, "run"},
                                                 {"half.ts", 1, 0, "ok"},
                                                 {"half.ts", 2, 11, "in2"},
                                                 {"half.ts", 3, 0, "fine"}}));
    // Warnings come out in the order of the paths passed in. The first wording says that reading
    // failed and all refs of the file are marked REFERENCES; the second says that the parse holds
    // error nodes and only refs inside them are marked so.
    EXPECT_EQ(r.warnings, (std::vector<std::string>{
                              "[WARN] js_ts_calls 讀取失敗，該檔 refs 全標 REFERENCES：bad.js",
                              "[WARN] js_ts_calls 剖析含錯誤節點，錯誤區內的 refs 標 REFERENCES：edit.ts",
                              "[WARN] js_ts_calls 讀取失敗，該檔 refs 全標 REFERENCES：gone.tsx",
                              "[WARN] js_ts_calls 剖析含錯誤節點，錯誤區內的 refs 標 REFERENCES：half.ts",
                          }));
}

// The key belongs to the name before the `!`, also when an optional call or type arguments stand
// between the name and its argument list. In `o.f!()` that is column 2, not the column of the `!`.
TEST(JsTsCalls, NonNullCalleeIsACall) {
    TempDir dir;
    write_text(dir / "a.ts", "o.f!();\no.g?.();\nh!<T>(1);\n");
    auto r = call_sites(dir.path(), {"a.ts"});
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(sorted(r.keys), (std::vector<Quad>{{"a.ts", 1, 2, "f"}, {"a.ts", 2, 2, "g"}, {"a.ts", 3, 0, "h"}}));
}

// A cast changes the type and not the value called, so the callee is sought beneath it, along with
// parentheses and `!`. In `(<N>o.n)()` the name is the property `n` at column 6. When the cast
// wraps another call, as in `(make() as F)()`, the outer call invokes a returned value that has no
// name, so only `make` is recorded.
TEST(JsTsCalls, ACallThroughACastIsACall) {
    const std::vector<FileCase> cases = {
        {"as, satisfies and an angle-bracket assertion", "a.ts",
         "(f as F)();\n(g satisfies G)(1);\n(<H>h)();\n(o.m as M)();\n(<N>o.n)();\n",
         {{"a.ts", 1, 1, "f"}, {"a.ts", 2, 1, "g"}, {"a.ts", 3, 4, "h"}, {"a.ts", 4, 3, "m"}, {"a.ts", 5, 6, "n"}}},
        {"a cast inside parentheses, after `!`, with a generic call", "a.ts",
         "((f as F))();\n(f! as F)();\n(f as G<T>)<T>(1);\n",
         {{"a.ts", 1, 2, "f"}, {"a.ts", 2, 1, "f"}, {"a.ts", 3, 1, "f"}}},
        {"a cast of a call calls the inner one only", "a.ts", "(make() as F)();\n", {{"a.ts", 1, 1, "make"}}},
        {"tsx: as and satisfies", "c.tsx", "(f as F)();\n(g satisfies G)();\nconst x = <div>{(h as H)()}</div>;\n",
         {{"c.tsx", 1, 1, "f"}, {"c.tsx", 2, 1, "g"}, {"c.tsx", 3, 17, "h"}}},
        {"JavaScript: a JSDoc cast", "a.js", "(/** @type {F} */ (f))();\n(/** @type {M} */ (o.m))(1);\n",
         {{"a.js", 1, 19, "f"}, {"a.js", 2, 21, "m"}}},
        {"the depth limit counts a cast as a level", "a.ts", "((((f as F))))();\n", {}},
    };
    expect_keys(cases);
}

TEST(JsTsCalls, ACallAfterAnOperatorIsACall) {
    // The grammar reads `a && o.f!(x)` as `(a && o.f)!(x)` and `!o.g<T>(x)` as `(!o.g)<T>(x)`.
    const std::vector<FileCase> cases = {
        {"a non-null call right of a binary operator", "a.ts",
         "a && o.f!(1);\na || o.f!(2);\na ?? o.f!(3);\na + o.f!(4);\na || b && o.f!(5);\n",
         {{"a.ts", 1, 7, "f"}, {"a.ts", 2, 7, "f"}, {"a.ts", 3, 7, "f"}, {"a.ts", 4, 6, "f"}, {"a.ts", 5, 12, "f"}}},
        {"a non-null call after a unary operator, and after both", "a.ts",
         "!o.f!(1);\n-o.f!(2);\ntypeof o.f!(3);\nvoid o.f!(4);\na && !o.f!(5);\na && o.f!!(6);\n",
         {{"a.ts", 1, 3, "f"}, {"a.ts", 2, 3, "f"}, {"a.ts", 3, 9, "f"}, {"a.ts", 4, 7, "f"}, {"a.ts", 5, 8, "f"},
          {"a.ts", 6, 7, "f"}}},
        {"type arguments after a unary or an arithmetic operator", "a.ts",
         "!o.g<T>(1);\n-g<T>(2);\nvoid o.g<T>(3);\na + o.g<T>(4);\n!o.g<T[]>(5)?.h(6);\n!o.f!<T>(7);\n",
         {{"a.ts", 1, 3, "g"}, {"a.ts", 2, 1, "g"}, {"a.ts", 3, 7, "g"}, {"a.ts", 4, 6, "g"}, {"a.ts", 5, 3, "g"},
          {"a.ts", 5, 14, "h"}, {"a.ts", 6, 3, "f"}}},
        {"tsx", "c.tsx", "const x = <div>{a && o.f!(1)}{!o.g<T>(2)}</div>;\n",
         {{"c.tsx", 1, 23, "f"}, {"c.tsx", 1, 33, "g"}}},
        {"an operator's result under parentheses is not what is called", "a.ts",
         "(a && f)(1);\n(a || f)!(2);\n(a && f!)(3);\n(!f)<T>(4);\n",
         {}},
        {"no call, no key", "a.ts", "a && o.f!;\n!o.g<T>;\na && o.f!.h;\n", {}},
        {"a call as the object of the member called", "a.ts", "a && o.f!(1).g!(2);\n",
         {{"a.ts", 1, 7, "f"}, {"a.ts", 1, 13, "g"}}},
    };
    expect_keys(cases);
    // A run of operators as long as a file is crossed in a loop.
    std::string src(20000, '!');
    src += "o.g<T>(1);\n";
    TempDir dir;
    write_text(dir / "long.ts", src);
    auto r = call_sites(dir.path(), {"long.ts"});
    EXPECT_EQ(sorted(r.keys), (std::vector<Quad>{{"long.ts", 1, 20002, "g"}}));
}

// The shapes are valid TypeScript, so a warning would be a false alarm, and an error node reaching
// past the shape could hide the calls below it. `expect_keys` checks both: no warnings, and the
// calls in `tail` found at their true lines.
TEST(JsTsCalls, ValidCodeTheGrammarMisreadsGivesNoWarning) {
    // Each ends with calls below the shape, the first inside a function body.
    const std::string tail = "function use() { return call(); }\nafter();\n";
    const auto at = [](std::uint64_t line) {
        return std::vector<Quad>{{"a.ts", line, 24, "call"}, {"a.ts", line + 1, 0, "after"}};
    };
    const std::vector<FileCase> cases = {
        {"two generic call signatures on consecutive lines", "a.ts",
         "interface Pick {\n  <A>(a: A): A\n  <B>(b: B): B\n}\n" + tail, at(5)},
        {"with tabs, and a member before them", "a.ts",
         "interface P {\n\tx: number\n\t<A>(a: A): A\n\t<B>(b: B): B\n}\n" + tail, at(6)},
        {"a doc comment between two generic call signatures", "a.ts",
         "interface Pick {\n  <A>(a: A): A\n  /** second form */\n  <B>(b: B): B\n}\n" + tail, at(6)},
        {"line and block comments between them, unindented", "a.ts",
         "interface Pick {\n<A>(a: A): A // first\n/* second\n form */\n<B>(b: B): B\n}\n" + tail, at(7)},
        {"generic call signatures in a type alias's literal", "a.ts",
         "type G = {\n  <A>(a: A): A\n  /** c */\n  <B>(b: B): B\n};\n" + tail, at(6)},
        {"in a variable's and a parameter's literal type", "a.ts",
         "declare const g: {\n  <A>(a: A): A\n  <B>(b: B): B\n};\n"
         "function h(f: {\n  <A>(a: A): Array<A>\n  <B>(b: B): B\n}) { return f; }\n" + tail,
         at(9)},
        {"construct signatures and a property before them", "a.ts",
         "type C = {\n  x: number\n  new <A>(a: A): A\n  <B>(b: B): B\n};\n" + tail, at(6)},
        {"variance annotations", "a.ts", "interface Box<in out T> { x: T }\nexport interface Src<\n  out O = unknown,\n  in I,\n> {}\n" + tail,
         at(6)},
        {"variance on a class, a type alias, with a comment and a constraint", "a.ts",
         "class C<in T> { m() { return inner(); } }\ntype F<out T> = () => T;\n"
         "interface E<\n  /** @ts-ignore */\n  out T extends string = string,\n> { v: T }\n" + tail,
         {{"a.ts", 1, 29, "inner"}, {"a.ts", 7, 24, "call"}, {"a.ts", 8, 0, "after"}}},
        {"a function type whose parameter is named like a type", "a.ts",
         "type Hooks = { f: (any) => void, g: ( string ) => void };\n" + tail, at(2)},
    };
    expect_keys(cases);
}

// Keys are read from the repaired text but must match positions in the file on disk, so a repair
// may neither add nor remove a byte.
TEST(JsTsCalls, ARepairChangesNothingOutsideItsSpan) {
    // Every repair keeps every offset: one byte for another, inside the span it repairs.
    const std::string source =
        "interface Pick {\n  <A>(a: A): A\n  <B>(b: B): B\n}\ntype H = (any) => void;\ninterface Box<in out T> {}\n"
        "const v = w\n  <number>(1);\n";
    // The original tree is handed to `repaired_source` together with the text it was parsed from;
    // both have to describe the same bytes.
    const auto tree = common::ts_parse(tree_sitter_typescript(), source);
    ASSERT_TRUE(tree);
    const auto fixed = repaired_source(tree_sitter_typescript(), tree.root(), source);
    ASSERT_TRUE(fixed);
    // Three repairs show up. The blank before `<B>` becomes `;`, ending the first signature; the
    // `a` of the parameter `any` becomes `_`; and `in out ` turns into seven blanks. The last two
    // lines look like the first shape, a `<` starting a new line, but are a generic call of `w`,
    // and a `;` there would destroy it.
    EXPECT_EQ(fixed->text,
              "interface Pick {\n  <A>(a: A): A\n ;<B>(b: B): B\n}\ntype H = (_ny) => void;\ninterface Box<       T> {}\n"
              "const v = w\n  <number>(1);\n");
    // The result carries its own tree of the new text, which must be free of errors.
    EXPECT_FALSE(ts_node_has_error(fixed->tree.root()));

    // A generic call split over two lines stays a call in a file that needs a repair, and one
    // without a repair to make.
    for (const std::string& head : {std::string("interface Pick {\n  <A>(a: A): A\n  <B>(b: B): B\n}\n"),
                                    std::string("interface Box<in out T> { x: T }\n"), std::string("interface Box<T> {}\n")}) {
        TempDir dir;
        write_text(dir / "a.ts", head + "function f() {\n  const v = w\n    <number>(1);\n  return v;\n}\n");
        auto r = call_sites(dir.path(), {"a.ts"});
        EXPECT_TRUE(r.warnings.empty()) << head << ::testing::PrintToString(r.warnings);
        const auto line = static_cast<std::uint64_t>(std::count(head.begin(), head.end(), '\n')) + 2;
        EXPECT_EQ(sorted(r.keys), (std::vector<Quad>{{"a.ts", line, 12, "w"}})) << head;
    }
}

TEST(JsTsCalls, RepairsOfLargeShapesCostTheFileNotItsSquare) {
    // A separator sought through a run of comments with no blank between them once found each
    // comment again from the first: 300,000 of them took over half a minute here, read once a
    // few seconds. The same run with a blank before the signature, and a wide interface with a
    // repair after every member (all checked in one walk of the repaired tree), must read the
    // same way.
    struct Case {
        const char* what;
        std::string head;
        std::size_t units;
        std::string unit, tail;
        std::uint64_t call_line;  // of `after()` below the shape
    };
    const std::vector<Case> cases = {
        {"300,000 comments between a member and a generic signature", "interface I {\n  x: number", 300000, "/*c*/",
         "\n<B>(b: B): B\n}\n", 5},
        {"the same comments with a blank before the signature", "interface I {\n  x: number", 300000, "/*c*/",
         "\n  <B>(b: B): B\n}\n", 5},
        {"20,000 members each followed by a generic signature", "interface I {\n", 20000, "  m0: number\n  <B>(b: B): B\n",
         "}\n", 40003},
    };
    for (const Case& c : cases) {
        std::string src = c.head;
        // The extra 64 bytes leave room for the tail and the final call, so the string does not
        // grow while it is filled.
        src.reserve(src.size() + c.units * c.unit.size() + 64);
        for (std::size_t i = 0; i < c.units; ++i) src += c.unit;
        src += c.tail + "after();\n";
        TempDir dir;
        write_text(dir / "a.ts", src);
        // The clock starts after the source has been built and written, so only the call under
        // test counts against the limit.
        const auto started = std::chrono::steady_clock::now();
        auto r = call_sites(dir.path(), {"a.ts"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(std::chrono::seconds(15))) << c.what;
        // Repaired, the file reads without an error: no warning, and the call below it is found.
        EXPECT_TRUE(r.warnings.empty()) << c.what << ": " << ::testing::PrintToString(r.warnings);
        EXPECT_EQ(sorted(r.keys), (std::vector<Quad>{{"a.ts", c.call_line, 0, "after"}})) << c.what;
    }
}

TEST(JsTsCalls, AFileWithErrorsKeepsItsCallsOutsideTheSmallestErrorNode) {
    // The variance annotation on the last line is repairable, while the faults in the literal are
    // real. Having something to repair must not cost the file the calls that the original parse
    // could find.
    TempDir dir;
    // One error node around the literal holds smaller ones; `a()` lies between them.
    write_text(dir / "a.ts",
               "before();\nconst x = {\n  a: a(),\n  b: <T>(,\n  c: c(),\n  d: @,\n};\n"
               "interface Box<in out T> { x: T }\n");
    auto r = call_sites(dir.path(), {"a.ts"});
    // One warning for the file, however many error nodes it holds.
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"[WARN] js_ts_calls 剖析含錯誤節點，錯誤區內的 refs 標 REFERENCES：a.ts"}));
    const auto got = sorted(r.keys);
    // Only membership is checked here, so the test leaves open whether `c()`, between the two
    // faults, is found as well.
    EXPECT_TRUE(std::find(got.begin(), got.end(), Quad{"a.ts", 1, 0, "before"}) != got.end()) << ::testing::PrintToString(got);
    EXPECT_TRUE(std::find(got.begin(), got.end(), Quad{"a.ts", 3, 5, "a"}) != got.end()) << ::testing::PrintToString(got);
}

TEST(JsTsCalls, DeepNestingIsWalkedWithoutRecursion) {
    // Deep enough that a recursive walk of the tree would exhaust a thread's stack.
    std::string src = "f(";
    // The brackets open and close 20,000 nested arrays inside the argument of `f`. The walk has to
    // go down to the innermost one to know that no further call is hidden there.
    const int depth = 20000;
    for (int i = 0; i < depth; ++i) src += "[";
    for (int i = 0; i < depth; ++i) src += "]";
    src += ");\n";
    TempDir dir;
    write_text(dir / "deep.js", src);
    auto r = call_sites(dir.path(), {"deep.js"});
    EXPECT_EQ(sorted(r.keys), (std::vector<Quad>{{"deep.js", 1, 0, "f"}}));
}

TEST(JsTsCalls, ColumnsOfAOneLineBundleAreCountedOnce) {
    // A minified file: every call on one long line, after a character of two UTF-16 units. The
    // column of each call is its distance from the line start, measured once for the whole line:
    // measured from the line start for each call instead, the 200,000 columns would mean reading
    // 70 GB, where the whole pass parses 700 KB.
    const std::size_t calls = 100000;
    std::string src = "s='\xF0\x9F\x98\x80';";  // columns 0..6, the emoji counting two
    const std::uint64_t first = 7;
    // Each unit is 7 columns wide, with `f` at its offset 0 and `g` at 2. Changing the text means
    // changing the 7 and the 2 in the checks below.
    for (std::size_t i = 0; i < calls; ++i) src += "f(g());";
    src += "\n";
    TempDir dir;
    write_text(dir / "bundle.min.js", src);
    const auto started = std::chrono::steady_clock::now();
    auto r = call_sites(dir.path(), {"bundle.min.js"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(std::chrono::seconds(15)));
    EXPECT_TRUE(r.warnings.empty());
    // Fatal on purpose: if the count is off, the samples below say little. All names repeat, so
    // the keys differ only by column, and a wrong column could make two of them fall together.
    ASSERT_EQ(r.keys.size(), 2 * calls);
    // Samples the first, middle and last unit, since an error that builds up along the line shows
    // most at the end. For `i` = 50,000, `f` is at 7 + 350,000 = 350,007 and `g` at 350,009.
    for (std::size_t i : {std::size_t{0}, calls / 2, calls - 1}) {
        const std::uint64_t at = first + 7 * i;
        EXPECT_TRUE(r.keys.contains(KeyView{"bundle.min.js", 1, at, "f"})) << i;
        EXPECT_TRUE(r.keys.contains(KeyView{"bundle.min.js", 1, at + 2, "g"})) << i;
    }
}

}  // namespace
}  // namespace tessary::js_ts_calls

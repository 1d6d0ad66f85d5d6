/*
 * Checks that the Python `call_sites` reports the calls in source files under the right name and
 * position. The tests on callee forms go through `keys_of`, which writes a single module and
 * compares without columns; a separate test covers columns. The others cover files that cannot be
 * read or parsed, an empty list of paths, and the helpers that turn byte offsets into line
 * numbers.
 */
#include "syntax/py_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_util.h"

namespace tessary::py_calls {
namespace {

using tessary::testing::TempDir;
using tessary::testing::write_text;
using Triple = std::tuple<std::string, std::uint64_t, std::string>;

// The column is dropped, so two calls of one name on the same line appear as two equal triples.
// They are kept, which lets a test count them.
std::vector<Triple> sorted(const KeySet& keys) {
    std::vector<Triple> out;
    for (const auto& k : keys) out.emplace_back(k.path, k.line, k.name);
    std::sort(out.begin(), out.end());
    return out;
}

// The source is always stored as `m.py`, which is why expectations carry that path. It must parse:
// a warning fails the calling test, though the keys are still returned.
std::vector<Triple> keys_of(const std::string& source) {
    TempDir dir;
    write_text(dir / "m.py", source);
    auto r = call_sites(dir.path(), {"m.py"});
    EXPECT_TRUE(r.warnings.empty()) << (r.warnings.empty() ? "" : r.warnings[0]);
    return sorted(r.keys);
}

TEST(PyCalls, CalleeFormsAndLines) {
    struct Case {
        const char* what;
        std::string source;
        std::vector<Triple> want;
    };
    // A callee without a name of its own, such as a subscript, a lambda or the result of another
    // call, is recorded under an empty name instead of being left out. The line is that of the
    // called name: in `y = (\n  a.\n  b(\n 1))` it is 3, where `b` stands, and not 1, where the
    // statement begins. Expected triples must be in sorted order, with the empty name first.
    const std::vector<Case> cases = {
        {"plain and attribute names", "foo()\na.b.run()\n", {{"m.py", 1, "foo"}, {"m.py", 2, "run"}}},
        {"call of a call: the attribute and an empty name, both where obj begins",
         "x = 1\nobj.method()()\n",
         {{"m.py", 2, ""}, {"m.py", 2, "method"}}},
        {"subscript and lambda callees record the empty name", "x[0]()\n(lambda: 1)()\n",
         {{"m.py", 1, ""}, {"m.py", 2, ""}}},
        {"parentheses around a name do not hide it", "(\n  foo\n)()\n", {{"m.py", 2, "foo"}}},
        // The index puts the reference to b on b's own line.
        {"a call spread over lines is keyed at its name", "y = (\n  a.\n  b(\n 1))\n", {{"m.py", 3, "b"}}},
        {"nested: decorators, defaults, lambdas, comprehensions, f-strings, class bodies",
         "@deco(arg())\ndef f(x=dflt()):\n    class C:\n        v = [g(i) for i in h()]\n"
         "    return lambda: k(f\"{m()}\")\n",
         {{"m.py", 1, "arg"}, {"m.py", 1, "deco"}, {"m.py", 2, "dflt"}, {"m.py", 4, "g"}, {"m.py", 4, "h"},
          {"m.py", 5, "k"}, {"m.py", 5, "m"}}},
        // A bare decorator calls the decorator with what it decorates.
        {"a class's bases are no calls, a bare decorator is", "@deco\nclass A(B, metaclass=M):\n    pass\n",
         {{"m.py", 1, "deco"}}},
        {"two calls of one name on a line are two keys, one per column", "g(); g()\n",
         {{"m.py", 1, "g"}, {"m.py", 1, "g"}}},
        {"print and exec are calls like any other", "print(exec('1'))\n", {{"m.py", 1, "exec"}, {"m.py", 1, "print"}}},
        {"CRLF line ends count lines as LF does", "a()\r\nb()\r\n", {{"m.py", 1, "a"}, {"m.py", 2, "b"}}},
        {"CR-only line ends keep every call on line 1", "a()\rb()\rc.d()\r", {{"m.py", 1, "a"}, {"m.py", 1, "b"},
                                                                               {"m.py", 1, "d"}}},
        {"non-ASCII text before a call moves no line", "s = 'é漢'; f()\ng()\n", {{"m.py", 1, "f"}, {"m.py", 2, "g"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.source), c.want) << c.what;
}

// A key sits at the column of the called name, counted in UTF-16 code units as the index counts
// them, so that only the reference at that very position reads as the call.
TEST(PyCalls, KeysSitAtTheNameInUtf16Columns) {
    TempDir dir;
    // On the first line the quote is at 4, the letter at 5, the emoji at 6 and 7, the closing
    // quote at 8, and so `f` at 11; counting bytes would give 14. On the second, `mod.V` is passed
    // and not called, so only the `V` at column 16 may appear.
    write_text(dir / "m.py",
               "s = 'é😀'; f()\n"                                       // é: 2 bytes, 1 unit; 😀: 4 bytes, 2 units
               "self.check(self.V({}), mod.V)\n"
               "@pkg.deco\n"
               "def g(): return (h)(x.y.z())(1)\n");
    auto r = call_sites(dir.path(), {"m.py"});
    ASSERT_TRUE(r.warnings.empty());
    using Quad = std::tuple<std::uint64_t, std::uint64_t, std::string>;
    // Comparing as sets makes the order of iteration irrelevant.
    std::set<Quad> got;
    for (const auto& k : r.keys) got.emplace(k.line, k.column, k.name);
    EXPECT_EQ(got, (std::set<Quad>{{1, 11, "f"},
                                   {2, 5, "check"},
                                   {2, 16, "V"},
                                   {3, 5, "deco"},
                                   {4, 16, ""},  // a call of a call: where its callee begins
                                   {4, 17, "h"},
                                   {4, 24, "z"}}));
}

TEST(PyCalls, UnreadableOrBrokenFilesWarnAndGiveNoKeys) {
    TempDir dir;
    write_text(dir / "ok.py", "run()\n");
    write_text(dir / "bad.py", "ok()\ndef f(:\n    pass\n");
    // A lone 0xE9 followed by a quote is not valid UTF-8, so this fails on reading, before any
    // parsing, and gets the same warning as a missing file.
    write_text(dir / "latin1.py", "s = '\xe9'\nrun()\n");
    auto r = call_sites(dir.path(), {"bad.py", "latin1.py", "missing.py", "ok.py"});
    EXPECT_EQ(sorted(r.keys), (std::vector<Triple>{{"ok.py", 1, "run"}}));
    // Fatal, because the checks below index the three entries. They follow the order of the paths
    // passed in.
    ASSERT_EQ(r.warnings.size(), 3u);
    // The description names where the parser stopped.
    EXPECT_TRUE(r.warnings[0].starts_with("[WARN] py_calls 解析失敗（")) << r.warnings[0];
    EXPECT_NE(r.warnings[0].find(" at line 2, column "), std::string::npos) << r.warnings[0];
    EXPECT_TRUE(r.warnings[0].ends_with("），該檔 refs 全標 REFERENCES：bad.py")) << r.warnings[0];
    EXPECT_EQ(r.warnings[1], "[WARN] py_calls 讀取失敗，該檔 refs 全標 REFERENCES：latin1.py");
    EXPECT_EQ(r.warnings[2], "[WARN] py_calls 讀取失敗，該檔 refs 全標 REFERENCES：missing.py");
}

TEST(PyCalls, EmptyPathSetGivesNothing) {
    // The root does not exist, yet nothing is reported: with no paths there is no file to fail on.
    auto r = call_sites("/nonexistent-root", {});
    EXPECT_TRUE(r.keys.empty());
    EXPECT_TRUE(r.warnings.empty());
}

TEST(PyCalls, LineTableCountsOnlyLineFeeds) {
    // By offset the string is a 0, CR 1, b 2, LF 3, c 4, CR 5, LF 6, d 7. Lines therefore start at
    // 0, 4 and 7, and the lone CR at 1 starts none.
    const auto starts = line_starts("a\rb\nc\r\nd");
    EXPECT_EQ(starts, (std::vector<std::uint32_t>{0, 4, 7}));
    EXPECT_EQ(line_of(starts, 0), 1u);
    // Offset 3 is the line feed itself, which still belongs to the line it ends.
    EXPECT_EQ(line_of(starts, 3), 1u);
    EXPECT_EQ(line_of(starts, 4), 2u);
    EXPECT_EQ(line_of(starts, 7), 3u);
    // A CR becomes LF only when no LF follows it, including one at the very end. The pair CR LF is
    // left alone, and since one byte replaces one byte, all offsets stay valid.
    EXPECT_EQ(lone_cr_as_lf("a\rb\r\nc\r"), "a\nb\r\nc\n");
}

}  // namespace
}  // namespace tessary::py_calls

// The Rust side of the boundary: attribute blocks, item rules and the naming helpers.

#include <gtest/gtest.h>

#include "audit/boundary_build.h"
#include "support/test_util.h"

namespace tessary::boundary_build {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Cuts the text at newlines into views, without the newline itself. Text ending in a newline gives
// a last empty line, and empty text gives one empty line. The views point into the caller's
// string, so that string must be a named object that outlives them.
std::vector<std::string_view> split_lines(const std::string& text) {
    std::vector<std::string_view> lines;
    std::string_view all(text);
    for (std::size_t from = 0;;) {
        auto nl = all.find('\n', from);
        // The last piece has no newline to stop at, so it runs to the end of the text; for the
        // others the length is the distance to the newline.
        lines.push_back(all.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return lines;
}

// Writes the source under the directory and scans it with that same directory as root, so rs_path
// comes out equal to rel. Calling it again with the same rel is meant to replace the file.
RustScan scan(const TempDir& dir, const std::string& rel, const std::string& src) {
    write_text(dir / rel, src);
    return scan_rust_file(dir / rel, dir.path());
}

// Pins which attribute text maps to which kind, including near misses that must give no kind.
TEST(BoundaryScan, AttrKindTable) {
    struct Case {
        const char* attr;
        std::optional<std::string> kind;
    };
    // Matching is not uniform across kinds. A path prefix or a cfg_attr wrapper still yields
    // pyclass, and the gen_stub_ forms are kinds of their own. getter matches as a mere prefix, so
    // getters passes, while pyclassy does not. new counts without arguments only, and pyo3 counts
    // with a parenthesised list only.
    const Case cases[] = {
        {"#[pyclass]", "pyclass"},
        {"#[pyo3::pyclass(name = \"X\")]", "pyclass"},
        {"#[cfg_attr(feature = \"py\", pyclass)]", "pyclass"},
        {"#[gen_stub_pyclass]", "gen_stub_pyclass"},
        {"#[pymethods]", "pymethods"},
        {"#[pyfunction(module = \"m\")]", "pyfunction"},
        {"#[gen_stub_pyfunction]", "gen_stub_pyfunction"},
        {"#[pymodule]", "pymodule"},
        {"#[getter(value)]", "getter"},
        {"#[getters]", "getter"},
        {"#[pyo3::setter]", "setter"},
        {"#[new]", "new"},
        {"#[new(x)]", std::nullopt},
        {"#[pyo3::classmethod]", "classmethod"},
        {"#[staticmethod]", "staticmethod"},
        {"#[pyo3(name = \"size\")]", "pyo3"},
        {"#[pyo3]", std::nullopt},
        {"#[pyo3::other]", std::nullopt},
        {"#[derive(Clone)]", std::nullopt},
        {"#[pyclassy]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attr_kind(c.attr), c.kind) << c.attr;
}

// Covers the small text helpers that the scan's names and crate labels can be traced back to, with
// the edge inputs in the tables.
TEST(BoundaryScan, HelpersTable) {
    // The key must stand as a whole word: filename comes first in the attribute, and a plain
    // substring search for name would return a instead of B.
    EXPECT_EQ(attr_kv("#[pyclass(filename = \"a\", name = \"B\")]", "name"), "B");
    EXPECT_EQ(attr_kv("#[pyclass(filename = \"a\")]", "name"), std::nullopt);
    // An empty value is a found value, distinct from nullopt for a key that is absent.
    EXPECT_EQ(attr_kv("#[pyo3(name=\"\")]", "name"), "");

    // An underscore goes between a lower-case letter or digit and a capital, and before the last
    // capital of a run when a lower-case letter follows, so XMLParser splits as XML and Parser.
    // Text already in this form is unchanged, and upper-casing can lengthen a word: ß becomes SS.
    const std::pair<const char*, const char*> snake[] = {
        {"FooBar", "FOO_BAR"},       {"XMLParser", "XML_PARSER"}, {"Vec3Point", "VEC3_POINT"},
        {"ALREADY_SNAKE", "ALREADY_SNAKE"}, {"Straße", "STRASSE"},     {"a", "A"},
    };
    for (const auto& [in, out] : snake) EXPECT_EQ(screaming_snake(in), out) << in;

    // Under crates/ the second segment is the crate; elsewhere the first segment is taken, even if
    // it is a file name. A lone crates has no second segment and is returned itself.
    EXPECT_EQ(crate_of("crates/model/src/lib.rs"), "model");
    EXPECT_EQ(crate_of("src/lib.rs"), "src");
    EXPECT_EQ(crate_of("lib.rs"), "lib.rs");
    EXPECT_EQ(crate_of("crates"), "crates");
    EXPECT_EQ(crate_of(""), "");

    EXPECT_TRUE(word_re("pyo3::pyclass", "pyclass"));
    // An underscore continues a word, so the gen_stub_ form does not contain pyclass as a word,
    // whereas the :: before it in the line above is a boundary.
    EXPECT_FALSE(word_re("gen_stub_pyclass", "pyclass"));
    EXPECT_FALSE(word_re("pyclassé", "pyclass"));  // a letter beyond ASCII still continues the word
}

// Checks where a braced block ends and how an attribute spread over lines is gathered. Line
// positions here count from zero, unlike the rs_line values of a full scan, which count from one.
TEST(BoundaryScan, BodyEndCountsBracesOutsideCommentsAndCharLiterals) {
    struct Case {
        std::string text;
        std::size_t end;
    };
    // In the third case the braces in the char literal and in the comment are skipped, so the
    // depth goes from 1 to 0 at index 3. In the fourth the brace in the string raises the depth to
    // 2, the first closing brace lowers it to 1 and the second, at index 3, ends the block. With
    // no brace at all the starting line is returned.
    const Case cases[] = {
        {"impl Foo {}\nfn x() {}", 0},
        {"no braces\nx", 0},
        {"impl A {\n let c = '{';\n // {\n}\nrest", 3},
        {"impl A {\n let s = \"{\";\n}\n}\nrest", 3},  // a brace in a string literal counts
        {"impl A {\n {\n", 2},                         // never closed: the last line
    };
    for (const auto& c : cases) {
        const auto lines = split_lines(c.text);
        EXPECT_EQ(impl_body_end(lines, 0), c.end) << c.text;
    }
    // This must stay a named string, since split_lines returns views into it.
    const std::string multi = "#[pyclass(\n  name = \"A\",\n)]\n\n// note\nstruct A;";
    const auto lines = split_lines(multi);
    AttrBlock b = collect_attrs(lines, 0);
    ASSERT_EQ(b.texts.size(), 1u);
    // The pieces are trimmed and joined with one space, so later lookups work on one line of text.
    EXPECT_EQ(b.texts[0], "#[pyclass( name = \"A\", )]");
    // The attribute fills indexes 0 to 2, and next is the line right after it; the blank line and
    // the note are left for the caller.
    EXPECT_EQ(b.next, 3u);
}

// One source exercises the class, field, variant, method and function rules together, so a wrongly
// judged block end shows up as records that are lost or belong to the wrong type.
TEST(BoundaryScan, ClassesMethodsVariantsAndFunctions) {
    TempDir dir;
    // The numbers on the right are the source lines the expectations use; keep them in step when
    // the source changes.
    const std::string src =
        "use pyo3::prelude::*;\n"                               // 1
        "#[pyclass(name = \"Bar\", module = \"pkg.sub\")]\n"    // 2
        "#[derive(Clone)]\n"                                    // 3
        "\n"                                                    // 4
        "pub struct Foo {\n"                                    // 5
        "    pub hidden: i32,\n"                                // 6
        "}\n"                                                   // 7
        "#[pyclass(get_all)]\n"                                 // 8
        "pub struct Pt {\n"                                     // 9
        "    pub a: i32,\n"                                     // 10
        "    b: u8,\n"                                          // 11
        "    pub(crate) c: u8,\n"                               // 12
        "}\n"                                                   // 13
        "#[pyclass]\n"                                          // 14
        "enum Color {\n"                                        // 15
        "    Red,\n"                                            // 16
        "    DarkBlue,\n"                                       // 17
        "    #[pyo3(name = \"LIGHT\")]\n"                       // 18
        "    LightGreen,\n"                                     // 19
        "    Valued = 1,\n"                                     // 20
        "    Tup(i32),\n"                                       // 21
        "}\n"                                                   // 22
        "#[pymethods]\n"                                        // 23
        "impl<T> crate::m::Foo<T> {\n"                          // 24
        "    #[new]\n"                                          // 25
        "    fn new() -> Self { todo!() }\n"                    // 26
        "    #[getter]\n"                                       // 27
        "    fn get_value(&self) -> i32 {\n"                    // 28
        "        fn helper() {}\n"                              // 29
        "        0\n"                                           // 30
        "    }\n"                                               // 31
        "    #[setter]\n"                                       // 32
        "    fn set_value(&mut self, v: i32) {}\n"              // 33
        "    fn py_len(&self) -> usize { 0 }\n"                 // 34
        "    fn __repr__(&self) -> String { todo!() }\n"        // 35
        "    fn __private(&self) {}\n"                          // 36
        "    #[pyo3(name = \"size\")]\n"                        // 37
        "    #[staticmethod]\n"                                 // 38
        "    pub fn count() -> usize { 0 }\n"                   // 39
        "}\n"                                                   // 40
        "#[pymethods]\n"                                        // 41
        "impl Show for Foo {\n"                                 // 42
        "    fn show(&self) {}\n"                               // 43
        "}\n"                                                   // 44
        "#[pymethods]\n"                                        // 45
        "impl Foo {}\n"                                         // 46
        "#[pyfunction(module = \"pkg\")]\n"                     // 47
        "fn py_main() {}\n"                                     // 48
        "#[pyfunction]\n"                                       // 49
        "#[pyo3(name = \"run\")]\n"                             // 50
        "pub fn go() {}\n"                                      // 51
        "#[pyclass]\n"                                          // 52
        "// a comment line ends nothing\n"                      // 53
        "#[pyclass]\n"                                          // 54
        "struct NotSeen;\n";                                    // 55
    const RustScan r = scan(dir, "crates/core/src/lib.rs", src);

    // Foo, Pt and Color. The struct NotSeen, which follows a pyclass attribute, a comment and a
    // second pyclass attribute, yields no record.
    ASSERT_EQ(r.classes.size(), 3u);
    const auto& foo = r.classes[0];
    EXPECT_EQ(foo.rs_path, "crates/core/src/lib.rs");
    EXPECT_EQ(foo.rust_name, "Foo");
    EXPECT_EQ(foo.py_name, "Bar");
    EXPECT_EQ(foo.module, "pkg.sub");
    EXPECT_EQ(foo.rs_line, 2u);
    EXPECT_EQ(r.classes[1].rust_name, "Pt");
    EXPECT_EQ(r.classes[1].py_name, "Pt");
    EXPECT_EQ(r.classes[1].module, std::nullopt);
    EXPECT_EQ(r.classes[2].rust_name, "Color");

    // A local copy of the compared fields, so that the table can be written one row per method.
    struct M {
        std::string type, rust, py, kind;
        std::uint32_t line;
        bool explicit_name;
    };
    const std::vector<M> want = {
        {"Pt", "a", "a", "field_property", 10, false},
        {"Color", "Red", "RED", "variant", 16, false},
        {"Color", "DarkBlue", "DARK_BLUE", "variant", 17, false},
        {"Color", "LightGreen", "LIGHT", "variant", 19, false},
        {"Color", "Tup", "TUP", "variant", 21, false},
        {"Foo", "new", "__new__", "new", 26, false},
        {"Foo", "get_value", "value", "getter", 28, false},
        {"Foo", "helper", "helper", "method", 29, false},
        {"Foo", "set_value", "value", "setter", 33, false},
        {"Foo", "py_len", "len", "method", 34, false},
        {"Foo", "__repr__", "__repr__", "dunder", 35, false},
        {"Foo", "__private", "__private", "method", 36, false},
        {"Foo", "count", "size", "staticmethod", 39, true},
        {"?", "show", "show", "method", 43, false},
    };
    ASSERT_EQ(r.methods.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& m = r.methods[i];
        EXPECT_EQ(m.rust_type, want[i].type) << i;
        EXPECT_EQ(m.rust_name, want[i].rust) << i;
        // The Python name comes from the attribute if it gives one. Otherwise get_value and
        // set_value both become value, py_len becomes len, new becomes __new__ and variants turn
        // to upper snake case, as in DARK_BLUE.
        EXPECT_EQ(m.py_name, want[i].py) << i;
        EXPECT_EQ(m.method_kind, want[i].kind) << i;
        EXPECT_EQ(m.rs_line, want[i].line) << i;
        // True for count alone. The variant LightGreen also takes its name from an attribute, yet
        // its flag stays false.
        EXPECT_EQ(m.explicit_name, want[i].explicit_name) << i;
    }

    ASSERT_EQ(r.functions.size(), 2u);
    EXPECT_EQ(r.functions[0].rust_name, "py_main");
    // The py_ prefix is dropped for free functions as for methods.
    EXPECT_EQ(r.functions[0].py_name, "main");
    EXPECT_EQ(r.functions[0].module, "pkg");
    EXPECT_EQ(r.functions[0].rs_line, 48u);
    // The name comes from a separate pyo3 attribute in the same block as pyfunction, so the block
    // has to be read as a unit.
    EXPECT_EQ(r.functions[1].py_name, "run");
    EXPECT_EQ(r.functions[1].module, std::nullopt);
}

// Checks that the scan picks up again at the right line after a struct without braces, with blank
// lines, an unrelated impl and Windows line ends in between.
TEST(BoundaryScan, TupleStructTakesAFollowingBlockAndOutsidePathsAreEmpty) {
    TempDir dir;
    // The lines that matter are 6, the attribute of Alone right after the closing brace of Wrap's
    // impl, and 11, the function attribute after three blank lines. Swallowing either one would
    // lose a record.
    const std::string src =
        "#[pyclass]\n"
        "pub struct Wrap(i32);\n"
        "\n"
        "impl Wrap {\n"
        "}\n"
        "#[pyclass]\n"
        "struct Alone;\n"
        "\n"
        "\n"
        "\n"
        "#[pyfunction]\r\n"
        "fn after() {}\r\n";
    // Written and scanned by hand rather than through scan, because the root has to be a different
    // directory; rs_path is then empty while the records remain.
    write_text(dir / "in/lib.rs", src);
    TempDir other;
    const RustScan r = scan_rust_file(dir / "in/lib.rs", other.path());
    ASSERT_EQ(r.classes.size(), 2u);
    EXPECT_EQ(r.classes[0].rs_path, "");
    EXPECT_EQ(r.classes[1].rust_name, "Alone");
    EXPECT_EQ(r.classes[1].rs_line, 6u);
    ASSERT_EQ(r.functions.size(), 1u);
    EXPECT_EQ(r.functions[0].rs_line, 12u);

    // An unreadable path gives an empty result, with no error for the caller to look at.
    const RustScan none = scan_rust_file(dir / "missing.rs", dir.path());
    EXPECT_TRUE(none.classes.empty() && none.methods.empty() && none.functions.empty());
}

TEST(BoundaryScan, ImplHeaderTypes) {
    TempDir dir;
    struct Case {
        const char* header;
        const char* type;
    };
    // Generics and the leading path are stripped, and letters beyond ASCII are accepted. A trait
    // impl, a where clause or a reference type is not resolved and gives ?, but its methods are
    // still recorded.
    const Case cases[] = {
        {"impl<T> crate::m::Foo<T> {", "Foo"},
        {"impl Show for Foo {", "?"},
        {"impl Foo where Foo: Clone {", "?"},
        {"impl Über {", "Über"},
        {"impl &'a Foo {", "?"},
    };
    for (const auto& c : cases) {
        const RustScan r = scan(dir, "x.rs", std::string("#[pymethods]\n") + c.header + "\n    fn m(&self) {}\n}\n");
        ASSERT_EQ(r.methods.size(), 1u) << c.header;
        EXPECT_EQ(r.methods[0].rust_type, c.type) << c.header;
    }
    // A header spread over lines is joined until its brace; its later lines are walked too.
    const RustScan r = scan(dir, "y.rs", "#[pymethods]\nimpl\n  Multi\n{\n    fn a(&self) {}\n}\n");
    ASSERT_EQ(r.methods.size(), 1u);
    EXPECT_EQ(r.methods[0].rust_type, "Multi");
    EXPECT_EQ(r.methods[0].rs_line, 5u);
}

// Attributes that stay open across many lines: every line of a method block starts an attribute
// block of its own, and each one's text is joined line by line. Large enough that a scan costing
// more than its input would not end within a test's time.
TEST(BoundaryScan, OpenAttributesCostTheirLengthOnce) {
    // With this size, reading the rest of the block again for each opener would come to about n
    // times n, or 400 million line visits.
    constexpr std::size_t n = 20000;
    std::string openers, closers, header;
    for (std::size_t i = 0; i < n; ++i) {
        openers += "    #[x(\n";
        closers += "    )]\n";
        header += "  where T: A,\n";
    }
    // Holds the four fields compared here; the defaulted equality lets whole vectors be compared
    // in one check.
    struct Method {
        std::string rust_type, rust_name, py_name;
        std::uint32_t line;
        bool operator==(const Method&) const = default;
    };
    // Expected lines follow from n. In the first case a is on 4, n openers and n closers run to 2n
    // + 4, then come let y, the attribute and b on 2n + 7, or 40007. In the third the header lines
    // run to n + 2, the brace is on n + 3 and c on n + 4, or 20004.
    const struct {
        const char* what;
        std::string source;
        std::vector<Method> methods;
        std::size_t functions;
    } cases[] = {
        {"nested openers closed late, inside a method block",
         "#[pymethods]\nimpl Foo {\n    #[pyo3(name = \"first\")]\n    fn a(&self) {}\n" + openers + closers +
             "    let y = 1;\n    #[pyo3(name = \"last\")]\n    fn b(&self) {}\n}\n",
         {{"Foo", "a", "first", 4}, {"Foo", "b", "last", static_cast<std::uint32_t>(2 * n + 7)}},
         0},
        {"an attribute never closed takes the rest of the file", openers + "#[pyfunction]\nfn f() {}\n", {}, 0},
        {"an impl header without a brace for many lines",
         "#[pymethods]\nimpl Foo\n" + header + "{\n    fn c(&self) {}\n}\n#[pyfunction]\nfn g() {}\n",
         {{"?", "c", "c", static_cast<std::uint32_t>(n + 4)}},
         1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const RustScan r = scan(dir, "big.rs", c.source);
        std::vector<Method> got;
        // Kind and explicit_name are dropped on purpose; names and lines are enough to show that
        // the walk resumed at the right place.
        for (const auto& m : r.methods) got.push_back({m.rust_type, m.rust_name, m.py_name, m.rs_line});
        EXPECT_EQ(got, c.methods) << c.what;
        EXPECT_EQ(r.functions.size(), c.functions) << c.what;
        EXPECT_TRUE(r.classes.empty()) << c.what;
    }
}

}  // namespace
}  // namespace tessary::boundary_build

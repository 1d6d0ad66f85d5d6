// The stub side of the boundary: module names and the records of one `.pyi` file.

#include <gtest/gtest.h>

#include "audit/boundary_build.h"
#include "support/test_util.h"

namespace tessary::boundary_build {
namespace {

using testing::TempDir;
using testing::write_text;

// Two tables drive pyi_module: paths that must give a dotted module name, and paths that must fail
// with a fixed message followed by the path exactly as it was passed in.
TEST(BoundaryPyi, ModuleNames) {
    // The last segment equal to velunora starts the name, so a/velunora/b/velunora/c.pyi gives
    // velunora.c and not velunora.b.velunora.c. A doubled .pyi suffix is dropped whole, an
    // __init__ file stands for its package, and a path that ends at the package segment gives just
    // velunora.
    const std::pair<const char*, const char*> ok[] = {
        {"python/velunora/core/data.pyi", "velunora.core.data"},
        {"python/velunora/core/__init__.pyi", "velunora.core"},
        {"velunora/__init__.pyi", "velunora"},
        {"a/velunora/b/velunora/c.pyi", "velunora.c"},
        {"velunora/data.pyi.pyi", "velunora.data"},
        {"x/velunora", "velunora"},
    };
    for (const auto& [path, module] : ok) EXPECT_EQ(pyi_module(path), module) << path;
    // The segment has to match whole and in the same case, so velunora-stubs and VELUNORA do not
    // count as the package.
    for (const char* bad : {"stubs/other/c.pyi", "velunora-stubs/c.pyi", "VELUNORA/c.pyi"}) {
        auto r = pyi_module(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::string("pyi 路徑不含 velunora package 段：") + bad);
    }
}

// The numbers beside the stub are the lines the expected records point to. Inserting or removing a
// stub line shifts the expected numbers after it, in the second parse further down as well.
TEST(BoundaryPyi, ClassesMethodsAttributesAndFunctions) {
    TempDir dir;
    const std::string stub =
        "import sys\n"                                   // 1
        "\"\"\"Docs.\"\"\"\n"                            // 2
        "X = 1\n"                                        // 3
        "if sys.version_info >= (3, 10):\n"              // 4
        "    def guarded() -> None: ...\n"               // 5
        "class Price:\n"                                 // 6
        "    RED = 1\n"                                  // 7
        "    BLUE: int\n"                                // 8
        "    GREEN: int = 2\n"                           // 9
        "    A = B = 3\n"                                // 10
        "    RED = 4\n"                                  // 11
        "    x, y = 1, 2\n"                              // 12
        "    @overload\n"                                // 13
        "    def f(self) -> None: ...\n"                 // 14
        "    @overload\n"                                // 15
        "    def f(self, a: int) -> None: ...\n"         // 16
        "    def f(self, *a) -> None: ...\n"             // 17
        "    @property\n"                                // 18
        "    def get_price(self) -> int: ...\n"          // 19
        "    @builtins.property\n"                       // 20
        "    def amount(self) -> int: ...\n"             // 21
        "    @amount.setter\n"                           // 22
        "    def amount(self, v: int) -> None: ...\n"    // 23
        "    @cached_property\n"                         // 24
        "    def get_cached(self) -> int: ...\n"         // 25
        "    async def fetch(self) -> None: ...\n"       // 26
        "    if sys.version_info >= (3, 10):\n"          // 27
        "        def newer(self) -> None: ...\n"         // 28
        "    class Inner: ...\n"                         // 29
        "@final\n"                                       // 30
        "class Empty: ...\n"                             // 31
        "async def top(x: int) -> int: ...\n"            // 32
        "def top(x: str) -> str: ...\n";                 // 33
    write_text(dir / "python/velunora/core/data.pyi", stub);
    auto r = parse_pyi(dir / "python/velunora/core/data.pyi", dir.path());
    ASSERT_TRUE(r) << r.error();

    // Two classes, because Inner sits inside Price and nested classes get no record of their own.
    ASSERT_EQ(r->classes.size(), 2u);
    const PyClass& price = r->classes[0];
    EXPECT_EQ(price.pyi_path, "python/velunora/core/data.pyi");
    EXPECT_EQ(price.name, "Price");
    EXPECT_EQ(price.pyi_line, 6u);
    // A decorated method is recorded at its first decorator, and a later definition of the same
    // name replaces an earlier one: f ends at 17 after two overloads, amount at 22 from its
    // setter. A property named get_price is entered twice, also as price, while get_cached under
    // cached_property gets no short name. The method newer is absent because it sits under an if.
    const std::map<std::string, std::uint32_t> methods{{"f", 17}, {"get_price", 18}, {"price", 18}, {"amount", 22},
                                                       {"get_cached", 24}, {"fetch", 26}};
    EXPECT_EQ(price.methods, methods);
    const std::map<std::string, std::uint32_t> attributes{{"RED", 7}, {"A", 10}, {"B", 10}};
    EXPECT_EQ(price.attributes, attributes);

    EXPECT_EQ(r->classes[1].name, "Empty");
    // As with methods, the line is that of the decorator: @final is on 30, the class keyword on
    // 31.
    EXPECT_EQ(r->classes[1].pyi_line, 30u);
    EXPECT_TRUE(r->classes[1].methods.empty() && r->classes[1].attributes.empty());

    ASSERT_EQ(r->functions.size(), 2u);
    EXPECT_EQ(r->functions[0].name, "top");
    EXPECT_EQ(r->functions[0].pyi_line, 32u);
    EXPECT_EQ(r->functions[1].pyi_line, 33u);

    // Carriage returns never end a line.
    std::string crlf;
    // Each newline becomes a carriage return plus newline, which must leave the 33 line numbers as
    // they were.
    for (char c : stub) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    write_text(dir / "python/velunora/crlf.pyi", crlf);
    auto w = parse_pyi(dir / "python/velunora/crlf.pyi", dir.path());
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->classes[0].methods, methods);
    EXPECT_EQ(w->functions[1].pyi_line, 33u);
}

TEST(BoundaryPyi, FailuresAndOutsideRoot) {
    TempDir dir;
    write_text(dir / "bad.pyi", "class A:\n    def f(self) -> None: ...\nclass B(:\n");
    auto bad = parse_pyi(dir / "bad.pyi", dir.path());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with((dir / "bad.pyi").string() + " pyi 解析失敗：")) << bad.error();

    // The byte e9 alone is not valid UTF-8. Even inside a comment it makes the file a read
    // failure, reported with the same wording as a file that does not exist, not as a parse
    // failure.
    write_text(dir / "latin1.pyi", "def f() -> None: ...\n# caf\xe9\n");
    auto latin = parse_pyi(dir / "latin1.pyi", dir.path());
    ASSERT_FALSE(latin);
    EXPECT_TRUE(latin.error().starts_with((dir / "latin1.pyi").string() + " 讀取失敗：")) << latin.error();

    auto missing = parse_pyi(dir / "none.pyi", dir.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with((dir / "none.pyi").string() + " 讀取失敗：")) << missing.error();

    // Nothing to record is a success with empty lists, for a file of zero bytes as for one with
    // just an import and a docstring.
    write_text(dir / "empty.pyi", "");
    write_text(dir / "imports.pyi", "from typing import Any\n\"\"\"Only docs.\"\"\"\n");
    for (const char* f : {"empty.pyi", "imports.pyi"}) {
        auto r = parse_pyi(dir / f, dir.path());
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->classes.empty() && r->functions.empty()) << f;
    }

    // A file outside the given root still parses. Its path cannot be made relative to that root,
    // so pyi_path is left empty and the class is kept.
    TempDir other;
    write_text(dir / "out.pyi", "class A: ...\n");
    auto out = parse_pyi(dir / "out.pyi", other.path());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->classes.at(0).pyi_path, "");
}

}  // namespace
}  // namespace tessary::boundary_build

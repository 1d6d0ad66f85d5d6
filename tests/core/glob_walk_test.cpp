/*
 * Checks glob matching on plain strings first, then the validity and literal prefix of patterns,
 * and last the expansion of patterns against real files in a temporary directory. An invalid
 * pattern is expected to yield no match and no files, not an error.
 */
#include "core/glob_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace tessary;

TEST(GlobWalk, MatchTable) {
    struct Case { const char* pat; const char* path; bool crosses; bool want; };
    const Case cases[] = {
        {"*.rs", "lib.rs", false, true},
        {"*.rs", "src/lib.rs", false, false},
        {"*.rs", "src/lib.rs", true, true},
        {"**/*.rs", "lib.rs", false, true},
        {"**/*.rs", "a/b/c/lib.rs", false, true},
        {"src/**/*.pyi", "src/pkg/__init__.pyi", false, true},
        {"src/**/*.pyi", "srcx/pkg/a.pyi", false, false},
        {"**/*.tour", ".tours/.hidden/a.tour", false, true},
        {"a?c", "abc", false, true},
        {"a?c", "a/c", false, false},
        {"a?c", "a/c", true, true},
        {"[ab]x", "bx", false, true},
        {"[!ab]x", "bx", false, false},
        {"[a-c]x", "cx", false, true},
        {"[]]x", "]x", false, true},
        {"é?", "éü", false, true},
        {"Lib.rs", "lib.rs", false, false},
        {"src/**", "src/a/b", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_walk::match(c.pat, c.path, {c.crosses}), c.want) << c.pat << " vs " << c.path;
}

TEST(GlobWalk, InvalidPatternsAndLiteralBase) {
    EXPECT_FALSE(glob_walk::valid("a**/b"));
    EXPECT_FALSE(glob_walk::valid("[ab"));
    // A broken pattern does not fall back to literal comparison, so it fails even against its own
    // text.
    EXPECT_FALSE(glob_walk::match("[ab", "[ab"));
    EXPECT_TRUE(glob_walk::valid("**/x/**"));
    EXPECT_EQ(glob_walk::literal_base("python/pkg/**/*.pyi"), "python/pkg");
    EXPECT_EQ(glob_walk::literal_base("**/*.rs"), "");
    // The base ends before the first component holding a pattern character, so a walk can start
    // there.
    EXPECT_EQ(glob_walk::literal_base("src/[ab]/x.rs"), "src");
}

TEST(GlobWalk, ExpandsBelowARootWhoseNameHoldsPatternCharacters) {
    tessary::testing::TempDir tmp;
    const fs::path root = tmp.path() / "we[ir]d*?root";
    for (const char* rel : {"a.rs", "src/b.rs", "src/deep/c.rs", "src/deep/d.txt", ".hidden/e.rs"}) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "x";
    }
    // Keeps the order expand returned, so the comparisons below also require sorted paths.
    auto rels = [&](const std::vector<fs::path>& got) {
        std::vector<std::string> out;
        for (const auto& p : got) out.push_back(p.lexically_relative(root).generic_string());
        return out;
    };
    // Only the pattern is matched; the brackets and stars in the root's own name must be taken
    // literally.
    EXPECT_EQ(rels(glob_walk::expand(root, "**/*.rs")),
              (std::vector<std::string>{".hidden/e.rs", "a.rs", "src/b.rs", "src/deep/c.rs"}));
    EXPECT_EQ(rels(glob_walk::expand(root, "src/*.rs")), (std::vector<std::string>{"src/b.rs"}));
    EXPECT_EQ(rels(glob_walk::expand(root, "src/deep/d.txt")), (std::vector<std::string>{"src/deep/d.txt"}));
    EXPECT_TRUE(glob_walk::expand(root, "missing/**/*.rs").empty());
    EXPECT_TRUE(glob_walk::expand(root, "[bad").empty());
}

#include "index/shadow_tree.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// The tree links every entry of the repository but the left-out files and the data directory,
// makes anew only the repository's own directories on their way, and writes nothing into the
// repository, not even through a link that stands where a left-out path leads.
TEST(ShadowTree, LinksEverythingButTheLeftOutFiles) {
    TempDir tmp;
    const fs::path root = tmp / "repo";
    for (const char* rel : {"top.py", "a/e.py", "a/b/c.py", "a/b/d.py", "other/f.py", ".tessary/scip/index.scip"})
        write_text(root / rel, "x = 1\n");
    fs::create_directory_symlink(root / "other", root / "lnk");
    const auto before = inventory(root);
    const fs::path dest = tmp / "tree";
    write_text(dest / "stale.py", "left from an earlier run\n");

    ASSERT_TRUE(shadow_tree::make(root, dest, {"a/b/c.py", "lnk/f.py"}));
    EXPECT_EQ(inventory(root), before);
    auto links_to = [&](const std::string& rel) {
        std::error_code ec;
        return fs::is_symlink(fs::symlink_status(dest / rel)) && fs::read_symlink(dest / rel, ec) == root / rel;
    };
    for (const char* rel : {"top.py", "a/e.py", "a/b/d.py", "other", "lnk"}) EXPECT_TRUE(links_to(rel)) << rel;
    for (const char* rel : {"a", "a/b"}) EXPECT_EQ(fs::symlink_status(dest / rel).type(), fs::file_type::directory) << rel;
    for (const char* rel : {"a/b/c.py", ".tessary", "stale.py"}) EXPECT_FALSE(fs::exists(fs::symlink_status(dest / rel))) << rel;
    // A path through a link is not the repository's own: the link stands as it is.
    EXPECT_TRUE(fs::exists(dest / "lnk/f.py"));
}

// A left-out file that a link of the repository also leads to is missing under every path it has;
// links that lead back up, or to the outside, stay links and keep the tree finite.
TEST(ShadowTree, ALeftOutFileIsMissingUnderEveryLinkToIt) {
    TempDir tmp;
    const fs::path root = tmp / "repo";
    const fs::path outside = tmp / "outside";
    for (const char* rel : {"real/k.py", "real/ok.py", "real/sub/s.py", "top.py"}) write_text(root / rel, "x = 1\n");
    write_text(outside / "o.py", "x = 1\n");
    fs::create_directory_symlink("real", root / "lnk");
    fs::create_directory_symlink("..", root / "real/up");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_symlink("real/k.py", root / "alias.py");
    const auto before = inventory(root);
    const fs::path dest = tmp / "tree";

    ASSERT_TRUE(shadow_tree::make(root, dest, {"real/k.py"}));
    EXPECT_EQ(inventory(root), before);
    for (const char* rel : {"real", "lnk"}) EXPECT_EQ(fs::symlink_status(dest / rel).type(), fs::file_type::directory) << rel;
    for (const char* rel : {"real/k.py", "lnk/k.py", "alias.py"}) EXPECT_FALSE(fs::exists(fs::symlink_status(dest / rel))) << rel;
    for (const char* rel : {"real/ok.py", "lnk/ok.py", "lnk/sub/s.py", "top.py", "out/o.py"}) EXPECT_TRUE(fs::exists(dest / rel)) << rel;
    // The link back up is laid out once more at most per level it can be followed, never for ever.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dest / "real/up")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dest / "out")));
}

// The tree lies in the repository's data folder: a link on its way there is refused, and
// neither the link's target nor anything below it is removed or written.
TEST(ShadowTree, NeverGoesThroughALinkInTheDataFolder) {
    TempDir tmp;
    const fs::path root = tmp / "repo";
    write_text(root / "a.py", "x = 1\n");
    write_text(tmp / "outside/python-tree/keep.txt", "precious");
    fs::create_directories(root / ".tessary/scip");
    fs::create_directory_symlink(tmp / "outside", root / ".tessary/scip/.stage-1-0");
    const auto before = inventory(tmp / "outside");

    auto made = shadow_tree::make(root, root / ".tessary/scip/.stage-1-0/python-tree", {"a.py"});
    EXPECT_FALSE(made);
    EXPECT_EQ(inventory(tmp / "outside"), before);
}

}  // namespace
}  // namespace tessary::testing

#include "index/shadow_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// Every file the tree reaches, links followed as a producer follows them: each directory's real
// path is listed once, so links that lead back up end.
std::set<fs::path> reached_files(const fs::path& tree) {
    std::set<fs::path> files, dirs;
    std::vector<fs::path> todo{tree};
    while (!todo.empty()) {
        const fs::path dir = todo.back();
        todo.pop_back();
        std::error_code ec;
        const fs::path real = fs::canonical(dir, ec);
        if (ec || !dirs.insert(real).second) continue;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (fs::is_directory(e.path(), ec)) todo.push_back(e.path());
            else if (fs::is_regular_file(e.path(), ec)) files.insert(fs::canonical(e.path(), ec));
        }
    }
    return files;
}

struct LinkShape {
    const char* what;
    std::vector<std::string> files;                            // repository files, besides real/k.py
    std::vector<std::pair<std::string, std::string>> links;    // name → target as committed
    std::vector<std::string> missing;                          // paths of the tree that must not be
    std::vector<std::string> present;                          // paths of the tree that must reach a file
    std::vector<std::string> whole;                            // paths of the tree that stay links
};

// A left-out file that a link of the repository also leads to is missing under every path it has,
// however the link lies (below a folder that holds no left-out file, a file link, chains, links
// to links, links back up): no path of the tree reaches it, and every other file is still
// reached. Links that lead to the outside stay links, and links that lead back up or fan out
// keep the tree finite.
TEST(ShadowTree, ALeftOutFileIsMissingUnderEveryLinkToIt) {
    std::vector<LinkShape> shapes = {
        {"a link at the top to the killer's folder, a file link, a link back up, a link out",
         {"real/ok.py", "real/sub/s.py", "top.py"},
         {{"lnk", "real"}, {"real/up", ".."}, {"out", "@outside"}, {"alias.py", "real/k.py"}},
         {"real/k.py", "lnk/k.py", "alias.py", "real/up", "lnk/up"},
         {"real/ok.py", "lnk/ok.py", "lnk/sub/s.py", "top.py", "out/o.py"},
         {"out", "top.py", "real/sub", "lnk/sub"}},
        {"a link below a folder that holds no left-out file",
         {"real/ok.py", "pkg/__init__.py", "pkg/deep/er/m.py"},
         {{"pkg/lnk", "../real"}, {"pkg/deep/er/far", "../../../real"}},
         {"pkg/lnk/k.py", "pkg/deep/er/far/k.py"},
         {"pkg/__init__.py", "pkg/lnk/ok.py", "pkg/deep/er/m.py", "pkg/deep/er/far/ok.py"},
         {"pkg/__init__.py", "pkg/deep/er/m.py"}},
        {"a file link straight to the killer, and a link to that link",
         {"real/ok.py", "pkg/__init__.py", "other/o.py"},
         {{"pkg/k2.py", "../real/k.py"}, {"other/k3.py", "../pkg/k2.py"}},
         {"pkg/k2.py", "other/k3.py"},
         {"pkg/__init__.py", "other/o.py", "real/ok.py"},
         {"pkg/__init__.py", "other/o.py"}},
        {"a chain of links to the killer's folder",
         {"real/ok.py", "pkg/__init__.py"},
         {{"pkg/a", "b"}, {"pkg/b", "../c"}, {"c", "real"}},
         {"pkg/a/k.py", "pkg/b/k.py", "c/k.py"},
         {"pkg/a/ok.py", "pkg/b/ok.py", "c/ok.py", "pkg/__init__.py"},
         {"pkg/__init__.py"}},
        {"links to a parent folder below folders that hold no left-out file",
         {"real/ok.py", "pkg/__init__.py", "pkg/sub/s.py", "lib/l.py"},
         {{"pkg/sub/up", "../.."}, {"lib/self", "."}, {"lib/pkg", "../pkg"}},
         {"pkg/sub/up", "lib/pkg/sub/up", "lib/self"},
         {"pkg/sub/s.py", "lib/l.py", "lib/pkg/sub/s.py", "real/ok.py"},
         {"lib/l.py", "real/ok.py"}},
        {"a link out of the repository below a folder, beside one to the killer",
         {"real/ok.py", "pkg/__init__.py"},
         {{"pkg/out", "@outside"}, {"pkg/lnk", "../real"}},
         {"pkg/lnk/k.py"},
         {"pkg/out/o.py", "pkg/lnk/ok.py"},
         {"pkg/out"}},
        {"a link out of the repository to the folder that holds it",
         {"real/ok.py", "pkg/__init__.py"},
         {{"pkg/above", "../.."}},
         {"pkg/above"},
         {"pkg/__init__.py", "real/ok.py"},
         {"pkg/__init__.py"}},
    };
    {
        // Links nested one inside another deeper than they are followed: the deepest are missing.
        LinkShape deep{"links nested 50 deep", {"real/ok.py"}, {}, {}, {}, {}};
        std::string forty = "d00";
        for (int i = 0; i < 50; ++i) {
            deep.files.push_back(fmt::format("d{:02}/f.py", i));
            deep.links.emplace_back(fmt::format("d{:02}/n", i), i == 49 ? "../real" : fmt::format("../d{:02}", i + 1));
            if (i < 40) forty += "/n";
        }
        deep.present = {"d00/f.py", "d49/n/ok.py", "d00/n/n/f.py", forty + "/f.py"};
        deep.missing = {forty + "/n"};
        shapes.push_back(std::move(deep));
    }
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.what);
        TempDir tmp;
        const fs::path root = tmp / "repo";
        const fs::path outside = tmp / "outside";
        write_text(outside / "o.py", "x = 1\n");
        write_text(root / "real/k.py", "x = 1\n");
        for (const auto& rel : shape.files) write_text(root / rel, "x = 1\n");
        for (const auto& [name, target] : shape.links) {
            fs::create_directories((root / name).parent_path());
            fs::create_symlink(target == "@outside" ? outside : fs::path(target), root / name);
        }
        const auto before = inventory(root);
        const fs::path dest = tmp / "tree";

        ASSERT_TRUE(shadow_tree::make(root, dest, {"real/k.py"}));
        EXPECT_EQ(inventory(root), before);
        const auto reached = reached_files(dest);
        EXPECT_FALSE(reached.contains(fs::canonical(root / "real/k.py")));
        for (const auto& rel : shape.files) EXPECT_TRUE(reached.contains(fs::canonical(root / rel))) << rel;
        for (const auto& rel : shape.missing) {
            std::error_code ec;
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest / rel, ec))) << rel;
        }
        for (const auto& rel : shape.present) EXPECT_TRUE(fs::exists(dest / rel)) << rel;
        for (const auto& rel : shape.whole) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dest / rel))) << rel;
    }
}

// Ten folders each linking to all the others, one of them to the left-out file: the ways through
// them are beyond counting, and the tree stops at its bound on folders made for links, with the
// left-out file reached by none of the ways it made.
TEST(ShadowTree, LinksThatFanOutStopAtTheBound) {
    TempDir tmp;
    const fs::path root = tmp / "repo";
    write_text(root / "real/k.py", "x = 1\n");
    for (int i = 0; i < 10; ++i) {
        write_text(root / fmt::format("f{}/x.py", i), "x = 1\n");
        for (int j = 0; j < 10; ++j)
            if (i != j) fs::create_symlink(fmt::format("../f{}", j), root / fmt::format("f{}/l{}", i, j));
    }
    fs::create_symlink("../real/k.py", root / "f9/k.py");
    const fs::path dest = tmp / "tree";

    ASSERT_TRUE(shadow_tree::make(root, dest, {"real/k.py"}));
    std::size_t dirs = 0;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it)
        if (it->symlink_status().type() == fs::file_type::directory) ++dirs;
    EXPECT_EQ(dirs, 4096u + 11u);  // the repository's own eleven, and the bound
    const auto reached = reached_files(dest);
    EXPECT_FALSE(reached.contains(fs::canonical(root / "real/k.py")));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(reached.contains(fs::canonical(root / fmt::format("f{}/x.py", i)))) << i;
}

// The repository's links are looked at once, for the first tree that leaves a file out, and not
// at all while nothing is.
TEST(ShadowTree, LooksAtTheLinksOnceAndOnlyWhenAFileIsLeftOut) {
    TempDir tmp;
    const fs::path root = tmp / "repo";
    for (const char* rel : {"a/b/c.py", "a/d.py", "e/f.py", ".tessary/scip/x/y.txt"}) write_text(root / rel, "x = 1\n");
    fs::create_symlink("../a", root / "e/lnk");
    const fs::path dest = tmp / "tree";
    shadow_tree::Links links(root);
    ASSERT_TRUE(shadow_tree::make(links, dest, {}));
    EXPECT_EQ(links.dirs_listed(), 0u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dest / "e")));
    ASSERT_TRUE(shadow_tree::make(links, dest, {"a/b/c.py"}));
    EXPECT_EQ(links.dirs_listed(), 4u);  // the root, a, a/b and e; not the data directory
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "e/lnk/b/c.py")));
    ASSERT_TRUE(shadow_tree::make(links, dest, {"a/d.py"}));
    EXPECT_EQ(links.dirs_listed(), 4u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "e/lnk/d.py")));
    EXPECT_TRUE(fs::exists(dest / "e/lnk/b/c.py"));
}

// A pipe, a socket or a device, and a link ending at one (inside the repository or out of it),
// are what Links::special names; a tree never holds one in a folder it lists, and none at all once
// they are left out.
TEST(ShadowTree, APipeADeviceOrALinkToOneIsNeverInATree) {
    TempDir tmp;
    const fs::path root = tmp / "repo";
    for (const char* rel : {"a.py", "deep/b.py", "deep/inner/c.py"}) write_text(root / rel, "x = 1\n");
    ASSERT_EQ(::mkfifo((root / "pyproject.toml").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root / "deep/inner/pipe.py").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "zero.toml");
    fs::create_symlink("../pyproject.toml", root / "deep/to_pipe.toml");
    fs::create_symlink("inner", root / "deep/to_dir");
    fs::create_symlink("a.py", root / "to_file.py");
    const fs::path dest = tmp / "tree";

    // Nothing left out: the root is listed, the folders below it are linked whole.
    ASSERT_TRUE(shadow_tree::make(root, dest, {}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "pyproject.toml")));

    shadow_tree::Links links(root);
    const std::set<std::string> special{"deep/inner/pipe.py", "deep/to_pipe.toml", "pyproject.toml", "zero.toml"};
    EXPECT_EQ(links.special(), special);
    ASSERT_TRUE(shadow_tree::make(links, dest, links.special()));
    for (const char* rel : {"pyproject.toml", "zero.toml", "deep/to_pipe.toml", "deep/inner/pipe.py", "deep/to_dir/pipe.py"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / rel))) << rel;
    for (const char* rel : {"a.py", "to_file.py", "deep/b.py", "deep/inner/c.py", "deep/to_dir/c.py"})
        EXPECT_TRUE(fs::is_regular_file(dest / rel)) << rel;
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

// What another writer of the tree's folders does at the moment an entry is made.
enum class Plant { LinkToOutsideFolder, LinkToOutsideFile, FolderOfItsOwn, ParentSwappedForLink };

struct PlantCase {
    const char* what;
    std::string at;   // the tree's entry ("" for the tree itself) at whose making the writer acts
    Plant plant;
    bool refused;     // whether the making ends in an error naming the entry
};

// An entry put at a name of the tree just before the tree makes it, or a folder of the tree swapped
// for a link after it was made: nothing is made through the link, nothing outside is written or
// created, and a name the tree did not make is refused with an error that names it, never used.
TEST(ShadowTree, AnEntryPlantedAtATreeNameIsNeverFollowed) {
    const std::vector<PlantCase> cases = {
        {"a link to an outside folder at a folder's name", "a/b", Plant::LinkToOutsideFolder, true},
        {"a link to an outside folder at a top folder's name", "a", Plant::LinkToOutsideFolder, true},
        {"a link to an outside folder at the tree's own name", "", Plant::LinkToOutsideFolder, true},
        {"a link to an outside file at a link's name", "a/b/d.py", Plant::LinkToOutsideFile, true},
        {"a link to an outside folder at a link's name", "other", Plant::LinkToOutsideFolder, true},
        {"a folder someone else made at a folder's name", "a/b", Plant::FolderOfItsOwn, true},
        {"the folder holding the entry swapped for a link to an outside folder", "a/b/d.py",
         Plant::ParentSwappedForLink, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path root = tmp / "repo";
        for (const char* rel : {"top.py", "a/e.py", "a/b/c.py", "a/b/d.py", "other/f.py"}) write_text(root / rel, "x = 1\n");
        const fs::path outside = tmp / "outside";
        write_text(outside / "keep.txt", "precious");
        write_text(outside / "folder/inside.txt", "precious");
        const auto before = inventory(outside);
        const auto repo_before = inventory(root);
        const fs::path dest = tmp / "stage/tree";
        fs::create_directories(dest.parent_path());
        const fs::path at = c.at.empty() ? dest : dest / c.at;
        const fs::path moved = tmp / "moved";
        int acted = 0;
        shadow_tree::Moments moments;
        moments.before_making = [&](const fs::path& entry) {
            if (entry != at || acted++ > 0) return;
            switch (c.plant) {
                case Plant::LinkToOutsideFolder: fs::create_directory_symlink(outside / "folder", at); break;
                case Plant::LinkToOutsideFile: fs::create_symlink(outside / "keep.txt", at); break;
                case Plant::FolderOfItsOwn: fs::create_directory(at); break;
                case Plant::ParentSwappedForLink:
                    fs::rename(at.parent_path(), moved);
                    fs::create_directory_symlink(outside / "folder", at.parent_path());
                    break;
            }
        };
        shadow_tree::Links links(root, moments);

        const auto made = shadow_tree::make(links, dest, {"a/b/c.py"});
        EXPECT_EQ(acted, 1);
        EXPECT_EQ(inventory(outside), before);
        EXPECT_EQ(inventory(root), repo_before);
        if (c.refused) {
            EXPECT_FALSE(made);
            if (made) continue;
            EXPECT_NE(made.error().find(at.string()), std::string::npos) << made.error();
            EXPECT_NE(made.error().find("拒絕"), std::string::npos) << made.error();
        } else {
            EXPECT_TRUE(made) << made.error();
            // What was still to be made went into the folder the tree had made, wherever it now is.
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(moved / at.filename())));
        }
    }
}

// A folder of the repository swapped for a link to an outside folder, just before the walk of
// the repository's links or the making of the tree lists it: neither lists the outside folder
// through the link, and the tree reaches no outside file; a folder the tree must lay out that has
// become a link fails the making with an error that names it.
TEST(ShadowTree, ARepositoryFolderSwappedForALinkIsNotListedThroughIt) {
    for (const int at_listing : {1, 2}) {
        SCOPED_TRACE(at_listing == 1 ? "at the walk's listing" : "at the tree's listing");
        TempDir tmp;
        const fs::path root = tmp / "repo";
        for (const char* rel : {"top.py", "a/e.py", "a/b/c.py", "a/b/d.py"}) write_text(root / rel, "x = 1\n");
        const fs::path outside = tmp / "outside";
        write_text(outside / "secret.py", "x = 1\n");
        write_text(outside / "deeper/more.py", "x = 1\n");
        const auto before = inventory(outside);
        const fs::path dest = tmp / "tree";
        int listings = 0;
        shadow_tree::Moments moments;
        moments.before_listing = [&](const fs::path& folder) {
            if (folder != root / "a/b" || ++listings != at_listing) return;
            fs::rename(root / "a/b", tmp / "moved");
            fs::create_directory_symlink(outside, root / "a/b");
        };
        shadow_tree::Links links(root, moments);

        const auto made = shadow_tree::make(links, dest, {"a/b/c.py"});
        EXPECT_EQ(inventory(outside), before);
        if (at_listing == 1) {
            // The walk passes over the folder it cannot list; the tree then meets a link out of
            // the repository, which stays a link as a committed one would.
            EXPECT_EQ(links.dirs_listed(), 2u);  // the root and a
            ASSERT_TRUE(made) << made.error();
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dest / "a/b")));
        } else {
            ASSERT_FALSE(made);
            EXPECT_NE(made.error().find((root / "a/b").string()), std::string::npos) << made.error();
            std::error_code ec;
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "a/b", ec)));
        }
    }
}

}  // namespace
}  // namespace tessary::testing

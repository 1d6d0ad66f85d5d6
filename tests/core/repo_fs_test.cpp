// Confined access to a repository: owned folders never through a link, repository reads beneath
// the root, regular and bounded, and the temporaries of dead writers swept at the next write.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "core/fsutil.h"
#include "core/repo_fs.h"
#include "support/test_util.h"

namespace tessary::common {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;


struct Layout {
    fs::path repo, outside;
};

Layout make_layout(const TempDir& tmp) {
    Layout l{tmp / "repo", tmp / "outside"};
    fs::create_directories(l.repo);
    write_text(l.outside / "victim.txt", "precious");
    return l;
}

TEST(RepoFs, OwnedPathsRefuseEveryLinkOnTheWay) {
    struct Case {
        const char* name;
        std::function<void(const Layout&)> plant;
        fs::path target;        // relative to the repository
        std::string refused;    // the component named by the refusal; empty when allowed
    };
    const std::vector<Case> cases = {
        {"linked data folder", [](const Layout& l) { fs::create_directory_symlink(l.outside, l.repo / ".tessary"); },
         ".tessary/snapshots/a.json", ".tessary"},
        {"linked folder below", [](const Layout& l) {
             fs::create_directories(l.repo / ".tessary");
             fs::create_directory_symlink(l.outside, l.repo / ".tessary/projections");
         },
         ".tessary/projections/plan/overlay.scip", ".tessary/projections"},
        {"linked file", [](const Layout& l) {
             fs::create_directories(l.repo / ".tours");
             fs::create_symlink(l.outside / "victim.txt", l.repo / ".tours/manifest.toml");
         },
         ".tours/manifest.toml", ".tours/manifest.toml"},
        {"relative link inside the repository", [](const Layout& l) {
             fs::create_directories(l.repo / "real");
             fs::create_directory_symlink("real", l.repo / ".githooks");
         },
         ".githooks/post-commit", ".githooks"},
        {"plain folders", [](const Layout& l) { fs::create_directories(l.repo / ".tessary/boundary"); },
         ".tessary/boundary/x.db", ""},
        {"not an owned folder", [](const Layout& l) { fs::create_directory_symlink(l.outside, l.repo / "out"); },
         "out/x.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const Layout l = make_layout(tmp);
        c.plant(l);
        const fs::path target = l.repo / c.target;
        auto checked = check_owned(l.repo, target);
        auto inferred = check_owned_path(target);
        auto made = make_owned_dirs(l.repo, target.parent_path());
        auto published = publish_file(target, "new");
        auto written = write_owned_file(target, "new");
        if (c.refused.empty()) {
            EXPECT_TRUE(written) << written.error();
            EXPECT_EQ(read_text(target), "new");
            EXPECT_TRUE(checked) << checked.error();
            EXPECT_TRUE(inferred) << inferred.error();
            EXPECT_TRUE(made) << made.error();
            EXPECT_TRUE(published) << published.error();
            continue;
        }
        const std::string want = owned_link_message(l.repo / c.refused, fs::path(c.target).begin()->string());
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), want);
        ASSERT_FALSE(inferred);
        EXPECT_EQ(inferred.error(), want);
        // Only a link among the folders stops their creation; a linked file is refused at the write.
        EXPECT_EQ(bool(made), c.refused == c.target.string());
        EXPECT_FALSE(published);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), want);
        // Nothing reached the outside folder.
        EXPECT_EQ(read_text(l.outside / "victim.txt"), "precious");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(l.outside)) ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

// What lies at the name of a file written in place is refused as it is: a pipe without a reader
// does not hold the writer, a folder is not entered.
TEST(RepoFs, InPlaceWritesRefuseWhatIsNoRegularFile) {
    TempDir tmp;
    const Layout l = make_layout(tmp);
    const fs::path dir = l.repo / ".tessary/scip";
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    auto piped = write_owned_file(dir / "pipe", "x");
    EXPECT_FALSE(piped);
    auto foldered = write_owned_file(dir / "folder", "x");
    EXPECT_FALSE(foldered);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "folder")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe")));
    ASSERT_TRUE(write_owned_file(dir / "plain", "first, and longer"));
    ASSERT_TRUE(write_owned_file(dir / "plain", "second"));
    EXPECT_EQ(read_text(dir / "plain"), "second");
}

TEST(RepoFs, RemovalNeverFollowsALink) {
    TempDir tmp;
    const Layout l = make_layout(tmp);
    fs::create_directories(l.repo / ".tessary/projections/plan/sub");
    write_text(l.repo / ".tessary/projections/plan/sub/f", "x");
    fs::create_directory_symlink(l.outside, l.repo / ".tessary/projections/plan/escape");
    ASSERT_TRUE(remove_owned(l.repo, l.repo / ".tessary/projections/plan"));
    EXPECT_FALSE(fs::exists(l.repo / ".tessary/projections/plan"));
    EXPECT_EQ(read_text(l.outside / "victim.txt"), "precious");

    // The folder above the removed one is a link: refused, the target's content stays.
    fs::remove_all(l.repo / ".tessary");
    fs::create_directories(l.outside / "plan");
    fs::create_directory_symlink(l.outside, l.repo / ".tessary");
    auto refused = remove_owned(l.repo, l.repo / ".tessary/plan");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), owned_link_message(l.repo / ".tessary", ".tessary"));
    EXPECT_TRUE(fs::is_directory(l.outside / "plan"));
}

TEST(RepoFs, RepositoryReadsStayBeneathTheRootAndAreBounded) {
    struct Case {
        const char* name;
        std::function<void(const Layout&)> plant;
        std::string path;       // relative to the repository
        std::size_t limit;
        std::string want;       // the text read, or a piece of the refusal
        bool ok;
    };
    const std::vector<Case> cases = {
        {"plain file", [](const Layout& l) { write_text(l.repo / "a.py", "x = 1\n"); }, "a.py", 100, "x = 1\n", true},
        {"link inside the repository", [](const Layout& l) {
             write_text(l.repo / "a.py", "inside");
             fs::create_symlink("a.py", l.repo / "b.py");
         },
         "b.py", 100, "inside", true},
        {"dot-dot path", [](const Layout&) {}, "../outside/victim.txt", 100, "位於 repo 之外——拒絕讀取", false},
        {"absolute link out", [](const Layout& l) { fs::create_symlink(l.outside / "victim.txt", l.repo / "s.py"); },
         "s.py", 100, "經連結指向 repo 之外——拒絕讀取", false},
        {"relative link out", [](const Layout& l) {
             fs::create_directories(l.repo / "d");
             fs::create_symlink("../../outside/victim.txt", l.repo / "d/s.py");
         },
         "d/s.py", 100, "經連結指向 repo 之外——拒絕讀取", false},
        {"link to /dev/zero", [](const Layout& l) { fs::create_symlink("/dev/zero", l.repo / "z.json"); }, "z.json",
         100, "經連結指向 repo 之外——拒絕讀取", false},
        {"fifo", [](const Layout& l) { ASSERT_EQ(::mkfifo((l.repo / "p").c_str(), 0600), 0); }, "p", 100,
         "不是一般檔案——拒絕讀取", false},
        {"folder", [](const Layout& l) { fs::create_directories(l.repo / "dir"); }, "dir", 100,
         "Is a directory", false},
        {"past the bound", [](const Layout& l) { write_text(l.repo / "big", std::string(101, 'x')); }, "big", 100,
         "大小 101 bytes 超過上限 100 bytes——拒絕讀取", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const Layout l = make_layout(tmp);
        c.plant(l);
        for (const fs::path& p : {fs::path(c.path), l.repo / c.path}) {
            auto got = read_repo_file(l.repo, p, c.limit);
            if (c.ok) {
                ASSERT_TRUE(got) << got.error();
                EXPECT_EQ(*got, c.want);
            } else {
                ASSERT_FALSE(got);
                EXPECT_NE(got.error().find(c.want), std::string::npos) << got.error();
            }
        }
    }
    // A file the user names may lie anywhere, but it too must be a regular, bounded file.
    EXPECT_NE(read_regular_file("/dev/zero", 100).error().find("不是一般檔案"), std::string::npos);
}

// The whole-file read of the system's own files (the heal lock, the staged parts) refuses a pipe
// put in place of one before reading anything, instead of waiting for a writer that never comes
// (a writer that comes and goes lets a read that waits go). A device is refused the same way.
TEST(RepoFs, WholeFileReadRefusesAPipeWithoutWaiting) {
    TempDir tmp;
    const fs::path pipe = tmp / "lock";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return read_file(pipe); });
    if (read.wait_for(testing::scaled(std::chrono::milliseconds(10000))) != std::future_status::ready) {
        const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
        read.wait();
        FAIL() << "the read waited on the pipe";
    }
    auto got = read.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("不是一般檔案"), std::string::npos) << got.error();
    // The text alone, as for any other failure of the read: the callers name the path.
    EXPECT_EQ(got.error(), "不是一般檔案——拒絕讀取");
    // /dev/null reads as empty without the check: refused too.
    auto null = read_file("/dev/null");
    ASSERT_FALSE(null.has_value());
    EXPECT_NE(null.error().find("不是一般檔案"), std::string::npos) << null.error();
}

TEST(RepoFs, EveryRenameWriterSweepsTheTemporariesOfDeadWriters) {
    TempDir tmp;
    const fs::path dir = tmp / "d";
    fs::create_directories(dir);
    const fs::path target = dir / "table.json";
    const long dead = testing::dead_pid();
    const long live = static_cast<long>(::getpid());
    const fs::path dead_tmp = dir / (".table.json." + std::to_string(dead) + "-3.tmp");
    const fs::path dead_journal = dir / (".table.json." + std::to_string(dead) + "-4.tmp-journal");
    const fs::path live_tmp = dir / (".table.json." + std::to_string(live) + "-999999.tmp");
    const fs::path other = dir / (".other.json." + std::to_string(dead) + "-1.tmp");
    for (const auto& p : {dead_tmp, dead_journal, live_tmp, other}) write_text(p, "left");

    ASSERT_TRUE(publish_file(target, "{}"));
    EXPECT_FALSE(fs::exists(dead_tmp));
    EXPECT_FALSE(fs::exists(dead_journal));
    EXPECT_TRUE(fs::exists(live_tmp)) << "a live writer's temporary is never touched";
    EXPECT_TRUE(fs::exists(other)) << "another target's temporaries are its own writer's business";
    EXPECT_EQ(read_text(target), "{}");

    // The SQLite writers name their temporaries with unique_sibling and sweep through it too.
    write_text(dead_tmp, "left");
    (void)unique_sibling(target);
    EXPECT_FALSE(fs::exists(dead_tmp));
}

// A listing gives each entry's own type, a link as a link whatever it points to, and names a
// folder it cannot list by the system's error.
TEST(RepoFs, ListingGivesEachEntrysOwnType) {
    TempDir tmp;
    const fs::path dir = tmp / "d";
    write_text(dir / "file.py", "x\n");
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "sub", dir / "to_sub");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    auto listed = list_dir(dir);
    ASSERT_TRUE(listed) << listed.error().message();
    std::map<std::string, fs::file_type> types;
    for (const auto& e : *listed) {
        EXPECT_EQ(e.path, dir / e.name);
        types[e.name] = e.type;
    }
    const std::map<std::string, fs::file_type> want{{"dangling", fs::file_type::symlink},
                                                    {"file.py", fs::file_type::regular},
                                                    {"sub", fs::file_type::directory},
                                                    {"to_sub", fs::file_type::symlink}};
    EXPECT_EQ(types, want);
    auto missing = list_dir(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    auto not_dir = list_dir(dir / "file.py");
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace tessary::common

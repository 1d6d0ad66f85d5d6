#include "core/git_head.h"

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "core/common.h"
#include "core/process.h"
#include "support/test_util.h"

namespace tessary::common {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::git;
using testing::write_text;

std::string rev_parse(const fs::path& repo) { return std::string(trim(git(repo, {"rev-parse", "HEAD"}))); }

// Every state the plain reader answers must give git's own answer; the others leave it to git.
TEST(GitHead, PlainReadingAgreesWithGitOrStandsAside) {
    TempDir t;
    const fs::path repo = t / "r";
    write_text(repo / "a.py", "x = 1\n");
    testing::init_git_repo(repo);

    // A loose branch ref.
    auto loose = read_head_plain(repo);
    ASSERT_TRUE(loose);
    EXPECT_EQ(*loose, rev_parse(repo));
    EXPECT_TRUE(is_object_name(*loose));

    // The same branch once packed, and again after a commit leaves a loose ref beside the packed one.
    git(repo, {"pack-refs", "--all"});
    ASSERT_TRUE(fs::exists(repo / ".git/packed-refs"));
    EXPECT_EQ(read_head_plain(repo).value_or("none"), rev_parse(repo));
    write_text(repo / "a.py", "x = 2\n");
    testing::commit_all(repo, "second");
    EXPECT_EQ(read_head_plain(repo).value_or("none"), rev_parse(repo));

    // A detached HEAD.
    git(repo, {"checkout", "-q", "--detach", "HEAD~1"});
    EXPECT_EQ(read_head_plain(repo).value_or("none"), rev_parse(repo));
    git(repo, {"checkout", "-q", "-"});

    // An unborn branch: git fails, and the plain reader leaves that to git.
    git(repo, {"checkout", "-q", "--orphan", "fresh"});
    EXPECT_FALSE(read_head_plain(repo));

    // A folder below the root, a linked worktree and a repository without git: git decides.
    git(repo, {"checkout", "-q", "-f", "-"});
    EXPECT_FALSE(read_head_plain(repo / "sub"));
    git(repo, {"worktree", "add", "-q", (t / "wt").string()});
    EXPECT_FALSE(read_head_plain(t / "wt"));
    EXPECT_FALSE(read_head_plain(t.path()));
}

TEST(GitHead, WhatARepositoryPlantsIsLeftToGit) {
    TempDir t;
    const fs::path repo = t / "r";
    write_text(repo / "a.py", "x = 1\n");
    testing::init_git_repo(repo);
    const std::string head = rev_parse(repo);
    const fs::path git_dir = repo / ".git";

    // HEAD naming a ref outside refs/ or climbing out, a link for HEAD, and text that is not a name.
    write_text(t / "outside", head + "\n");
    for (const std::string& planted : std::vector<std::string>{"ref: ../../outside\n", "ref: refs/../../../outside\n", "ref: HEAD\n",
                                      "ref: refs/heads/x.lock\n", head.substr(0, 39) + "\n", head}) {
        write_text(git_dir / "HEAD", planted);
        EXPECT_FALSE(read_head_plain(repo)) << planted;
    }
    fs::remove(git_dir / "HEAD");
    fs::create_symlink(t / "outside", git_dir / "HEAD");
    EXPECT_FALSE(read_head_plain(repo)) << "a linked HEAD is not read";
}

}  // namespace
}  // namespace tessary::common

/*
 * Checks how git diff output becomes changed line ranges per file on the new side, first from
 * literal diffs and then through a real repository. The parser cases start no process and touch no
 * disk. The later tests call diff_ranges, which yields either the ranges or an error text, and the
 * last test also passes a result on to absolute_ranges. Expected values are compared whole, so a
 * surplus file or range fails as surely as a missing one.
 */
#include "graph/graph_engine_changes.h"

#include <gtest/gtest.h>

#include "core/common.h"
#include "support/test_util.h"

namespace tessary::graph_engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

struct DiffCase {
    const char* what;
    std::string diff;
    // Inclusive first and last lines: `+12,3` gives {12, 14}, a missing count means one line, and
    // a zero count still gives a one-line range, so `+2,0` gives {2, 2}.
    ChangedRanges want;
};

// A header that names no usable file leaves the current file unchanged, which is why later hunks
// are credited to the file before it. Start and count fall back separately: an unreadable start
// with count 2 gives {0, 1}, and start 4 with an unreadable count gives {4, 4}.
TEST(ParseUnifiedDiff, ReadsNewSideRanges) {
    const DiffCase cases[] = {
        {"count, no count, zero count",
         "diff --git a/src/a.py b/src/a.py\nindex 1..2 100644\n--- a/src/a.py\n+++ b/src/a.py\n"
         "@@ -10,2 +12,3 @@ def handler():\n-x\n-y\n+a\n+b\n+c\n"
         "@@ -4 +5 @@\n-p\n+q\n"
         "@@ -2,3 +2,0 @@\n-d\n-e\n-f\n",
         {{"src/a.py", {{12, 14}, {5, 5}, {2, 2}}}}},
        {"a hunk before any file header is ignored", "@@ -1 +1 @@\n-a\n+b\n+++ b/x.py\n@@ -3 +3,2 @@\n-a\n+b\n+c\n",
         {{"x.py", {{3, 4}}}}},
        {"a deleted file's hunk falls to the file before it",
         "--- a/keep.py\n+++ b/keep.py\n@@ -1 +1 @@\n-a\n+b\n"
         "diff --git a/gone.py b/gone.py\ndeleted file mode 100644\n--- a/gone.py\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n",
         {{"keep.py", {{1, 1}, {0, 0}}}}},
        {"carriage returns dropped, last line without a line feed",
         "+++ b/w.py\r\n@@ -1 +7,2 @@\r\n-a\r\n+b\r\n+c\r\n+++ b/v.py\r\n@@ -0,0 +1 @@", {{"v.py", {{1, 1}}}, {"w.py", {{7, 8}}}}},
        {"a file in two sections keeps both, keys sorted",
         "+++ b/z.py\n@@ -1 +1 @@\n-a\n+b\n+++ b/m.py\n@@ -1 +1 @@\n-a\n+b\n+++ b/z.py\n@@ -9 +9 @@\n-a\n+b\n",
         {{"m.py", {{1, 1}}}, {"z.py", {{1, 1}, {9, 9}}}}},
        {"an added line that reads like a file header is content",
         "+++ b/real.py\n@@ -0,0 +1,2 @@\n+++ b/fake.py\n+x\n@@ -5 +6 @@\n-a\n+b\n", {{"real.py", {{1, 2}, {6, 6}}}}},
        {"a path with a blank ends its header with a TAB", "+++ b/my file.py\t\n@@ -1 +1 @@\n-a\n+b\n",
         {{"my file.py", {{1, 1}}}}},
        {"C-quoted headers are decoded",
         "+++ \"b/caf\\303\\251 \\\"q\\\".py\"\t\n@@ -1 +1 @@\n-a\n+b\n+++ \"b/tab\\there.py\"\n@@ -2 +2 @@\n-a\n+b\n",
         {{"caf\xc3\xa9 \"q\".py", {{1, 1}}}, {"tab\there.py", {{2, 2}}}}},
        {"a malformed quoted header is no header", "+++ b/ok.py\n@@ -1 +1 @@\n-a\n+b\n+++ \"b/bad\\q.py\"\n@@ -3 +3 @@\n-a\n+b\n",
         {{"ok.py", {{1, 1}, {3, 3}}}}},
        {"numbers that do not read become 0 and 1", "+++ b/n.py\n@@ -1 +99999999999999999999,2 @@\n+a\n+b\n@@ -1 +4,99999999999999999999 @@\n",
         {{"n.py", {{0, 1}, {4, 4}}}}},
        {"binary notices and no-prefix headers name nothing",
         "+++ src/np.py\n@@ -1 +1 @@\n-a\n+b\nBinary files a/i.png and b/i.png differ\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unified_diff(c.diff), c.want) << c.what;
}

TEST(DiffRanges, RefusesUnsafeRevisionsBeforeGitRuns) {
    for (const char* ok : {"HEAD~1", "main^", "feature-x", "HEAD@{1}", "v1.2/rc_3"}) EXPECT_TRUE(is_safe_ref(ok)) << ok;
    // A repository that does not exist would make git fail with its own text: the refusal must
    // come first.
    for (const char* bad : {"", "a b", "a;b", "-x", "--output=/tmp/owned", "HEAD\n", "x$(id)"}) {
        EXPECT_FALSE(is_safe_ref(bad)) << bad;
        // The same string goes through the predicate and the caller, so the two cannot drift
        // apart.
        auto r = diff_ranges("/nonexistent/repo", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        // The refused text is echoed unchanged, line feed included.
        EXPECT_EQ(r.error(), std::string("Invalid git ref rejected: ") + bad);
    }
    // A well-formed revision passes the check, so this failure comes from running git and carries
    // the other prefix.
    auto r = diff_ranges("/nonexistent/repo", "HEAD");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("git diff 失敗：")) << r.error();
}

TEST(DiffRanges, ReadsEveryPathWhateverTheUserConfigured) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    fs::create_directories(repo / "pkg");
    const std::vector<std::string> names = {"a b.py", "caf\xc3\xa9.py", "x_y.py", "pkg/q\"t.py"};
    for (const auto& n : names) write_text(repo / n, "one\ntwo\nthree\n");
    testing::init_git_repo(repo);
    for (const auto& n : names) write_text(repo / n, "one\nTWO\nthree\nfour\n");
    // Settings that change the prefixes, the quoting, the colour or the whole format.
    write_text(tmp / "ext.sh", "#!/bin/sh\necho external diff\n");
    // Git must be able to execute the script; if it were used, the output would hold no hunks at
    // all.
    fs::permissions(tmp / "ext.sh", fs::perms::owner_all);
    for (auto kv : std::vector<std::pair<std::string, std::string>>{{"diff.noprefix", "true"},
                                                                   {"diff.mnemonicPrefix", "true"},
                                                                   {"diff.external", (tmp / "ext.sh").string()},
                                                                   {"color.diff", "always"},
                                                                   {"core.quotePath", "true"},
                                                                   {"diff.relative", "false"}})
        testing::git(repo, {"config", kv.first, kv.second});

    auto r = diff_ranges(repo.string(), "HEAD");
    ASSERT_TRUE(r.has_value()) << r.error();
    ChangedRanges want;
    for (const auto& n : names) want[n] = {{2, 2}, {4, 4}};
    EXPECT_EQ(*r, want);

    // From a folder below the top of the work tree, paths are relative to that folder.
    auto sub = diff_ranges((repo / "pkg").string(), "HEAD");
    ASSERT_TRUE(sub.has_value()) << sub.error();
    // The three files changed above pkg are left out, although diff.relative is set to false.
    EXPECT_EQ(*sub, (ChangedRanges{{"q\"t.py", {{2, 2}, {4, 4}}}}));

    // The folder is spelled with a `..` on purpose: the resulting key must be the resolved path.
    auto abs = absolute_ranges(sub.value(), (repo / "pkg" / ".." / "pkg").string());
    ASSERT_EQ(abs.size(), 1u);
    EXPECT_EQ(abs.begin()->first, (common::resolve(repo) / "pkg" / "q\"t.py").string());

    auto bad = diff_ranges(repo.string(), "no-such-branch");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("git diff 失敗：")) << bad.error();
    // The message ends without a line feed, so a caller can embed it.
    EXPECT_FALSE(bad.error().ends_with("\n"));
}

}  // namespace
}  // namespace tessary::graph_engine

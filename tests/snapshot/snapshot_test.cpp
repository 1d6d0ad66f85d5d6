// The staleness verdict of a snapshot, test by test, and where an edge endpoint lands.

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Checks whether a snapshot is judged older than HEAD, and which file of the repository an edge
// endpoint belongs to. For staleness the evidence is tried in order: a non-empty git_head_sha
// decides alone, then a readable last_updated, then the file time, and with none of these there is
// no complaint. The answer is the reason as text, or nullopt for a snapshot that counts as
// current.
TEST(SnapshotStale, FirstApplicableTestDecides) {
    using Meta = std::map<std::string, std::string, std::less<>>;
    using Mtime = std::optional<std::pair<std::int64_t, std::string>>;
    // The same instant as the text below: the number is compared and the text is printed, so
    // change them together.
    const std::int64_t commit = 1'700'000'000;  // 2023-11-14T22:13:20Z
    const std::string when = "2023-11-14T22:13:20+00:00";
    struct Case {
        std::string what;
        Meta meta;
        std::optional<std::string> head;
        // Seconds to compare, then the text shown in the reason.
        Mtime mtime;
        std::optional<std::string> reason;
    };
    const std::string sha = "0123456789abcdef0123456789abcdef01234567", other = std::string(40, 'f');
    // Several cases carry contrary later evidence to prove that the search stopped: last_updated
    // at 22:13:20.9 passes although the file time is 0. Only a strictly older time is stale, so
    // 22:13:19 fails and the commit's own second does not.
    const std::vector<Case> cases{
        {"sha equal wins over old times", {{"git_head_sha", sha}, {"last_updated", "2000-01-01T00:00:00Z"}}, sha,
         Mtime{{0, "old"}}, std::nullopt},
        {"sha differs, shown to 8 characters", {{"git_head_sha", sha}}, other, std::nullopt,
         "graph sha 01234567 != HEAD " + other},
        {"sha against no HEAD", {{"git_head_sha", sha}}, std::nullopt, std::nullopt, "graph sha 01234567 != HEAD ?"},
        // A value that names no commit is an unknown build commit, equal text or not; its bytes
        // never reach the reason.
        {"no object name, though equal", {{"git_head_sha", "abc"}, {"last_updated", "2099-01-01T00:00:00Z"}}, "abc",
         Mtime{{commit, "T"}}, "graph sha ? != HEAD abc"},
        {"capitals are no object name", {{"git_head_sha", "0123456789ABCDEF0123456789ABCDEF01234567"}}, other,
         std::nullopt, "graph sha ? != HEAD " + other},
        {"control characters", {{"git_head_sha", "\x1b[2J\n[OK]"}}, other, std::nullopt, "graph sha ? != HEAD " + other},
        {"empty sha falls to last_updated, which is older", {{"git_head_sha", ""}, {"last_updated", "2023-11-14T22:13:19Z"}},
         "x", std::nullopt, "graph last_updated 2023-11-14T22:13:19Z < HEAD commit " + when},
        {"last_updated at the commit second is current", {{"last_updated", "2023-11-14T22:13:20.9+00:00"}}, "x",
         Mtime{{0, "old"}}, std::nullopt},
        {"unreadable last_updated falls to the file time", {{"last_updated", "yesterday"}}, "x", Mtime{{commit - 1, "T-1"}},
         "graph mtime T-1 < HEAD commit " + when},
        {"file time not older", {}, "x", Mtime{{commit, "T"}}, std::nullopt},
        {"nothing to judge by", {}, "x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(snapshot::detect_stale(c.meta, c.head, commit, when, c.mtime), c.reason) << c.what;
}

TEST(SnapshotEndpoint, NodeFileOrSymbolPathInsideTheRoot) {
    testing::TempDir dir;
    const fs::path root = dir.path();
    const std::map<std::string, std::string, std::less<>> files{{"s1", (root / "a/x.py").string()}, {"s2", "/elsewhere/y.py"}};
    // A known node id gives its file relative to the root; a file outside the root gives nothing.
    EXPECT_EQ(snapshot::endpoint_rel("s1", files, root), "a/x.py");
    EXPECT_EQ(snapshot::endpoint_rel("s2", files, root), std::nullopt);
    // An id missing from the map is read as a symbol path: the part before the first "::" is the
    // file, so "::run::inner" is dropped whole.
    EXPECT_EQ(snapshot::endpoint_rel((root / "b/z.rs").string() + "::run::inner", files, root), "b/z.rs");
    // A relative path is not taken as lying inside the root.
    EXPECT_EQ(snapshot::endpoint_rel("rel/path.py::f", files, root), std::nullopt);
    EXPECT_EQ(snapshot::endpoint_rel("no separators", files, root), std::nullopt);
}

}  // namespace
}  // namespace tessary

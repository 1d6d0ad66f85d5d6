// Dates, task names and the clean-up of dated delta tours; arc path rules; git range facts on a
// small repository.

#include "tour/delta_tour.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/common.h"
#include "support/test_util.h"
#include "tour/tour_arc.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Checks the helpers behind dated delta tours: turning dates into day numbers, the rules for names
// and paths, the removal of old tour files, and the facts read from git for a range of commits.
// The pure functions run over tables of input and expected value, while the clean-up and git tests
// work in a temporary directory. The clean-up gets today's date as text, so its result does not
// depend on the clock. The git test makes two commits first and passes their hashes to the
// queries.
TEST(DeltaTourDates, DayNumbersFromIsoTexts) {
    // Day 0 is 1970-01-01. Months and days past their range carry over instead of failing:
    // 2024-13-40 is read as day 40 of January 2025, which is 20089 + 39 = 20128.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"1970-01-01", 0},   {"2000-03-01", 11017}, {"1969-12-31", -1}, {"2024-05-09", 19852},
        {"2024-13-40", 20128}, {"+2024-05-09", 19852}, {"2024-05", std::nullopt}, {"2024-x-01", std::nullopt},
        {"2024-05-09-extra", 19852}, {"", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(delta_tour::iso_to_days(text), want) << text;
    const std::string today = delta_tour::local_today();
    EXPECT_EQ(today.size(), 10u);
    EXPECT_TRUE(delta_tour::iso_to_days(today).has_value());
}

TEST(DeltaTourNames, KebabAndFileNameSafety) {
    // Letters outside ASCII are dropped, so a name made up of them gives an empty text.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"--Foo__Bar--", "foo-bar"}, {"ep-v2_Plan", "ep-v2-plan"}, {"計畫", ""}, {"A1 b2", "a1-b2"}};
    for (const auto& [text, want] : cases) EXPECT_EQ(delta_tour::kebab(text), want) << text;
    // The explicit length keeps the NUL byte in the view; built from the bare literal, it would
    // end at "a".
    for (std::string_view bad : std::vector<std::string_view>{"a/b", "a\\b", std::string_view("a\0b", 3)})
        EXPECT_FALSE(delta_tour::is_file_name_safe(bad)) << bad;
    EXPECT_TRUE(delta_tour::is_file_name_safe("Widget Review"));
    for (std::string_view bad : std::vector<std::string_view>{".", "..", "../x", "x/..", std::string_view("x\0", 2)})
        EXPECT_FALSE(tour::is_arc_id_safe(bad)) << bad;
    // Two dots are refused as a whole path part, not as the start of a longer name.
    EXPECT_TRUE(tour::is_arc_id_safe("..x"));
}

TEST(DeltaTourCleanup, RemovesOnlyDatedToursOlderThanTheLimit) {
    TempDir dir;
    for (const char* name : {"2024-05-01-a.tour", "2024-05-02-seven.tour", "2024-05-09-b.tour", "notes.tour",
                             "2024-05-01-c.json", "2024-04-01-d.TOUR"})
        write_text(dir / name, "{}");
    fs::create_directories(dir / "2024-01-01-sub.tour");
    // The limit itself is kept: 2024-05-02 is exactly 7 days old and stays, 2024-05-01 is 8 days
    // old and goes. The ending is matched by case, and a directory with a fitting name is left
    // alone.
    EXPECT_EQ(delta_tour::cleanup_expired(dir.path(), 7, "2024-05-09"), 1u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"2024-01-01-sub.tour", "2024-04-01-d.TOUR", "2024-05-01-c.json",
                                              "2024-05-02-seven.tour", "2024-05-09-b.tour", "notes.tour"}));
    EXPECT_EQ(delta_tour::cleanup_expired(dir / "missing", 7, "2024-05-09"), 0u);
}

TEST(TourArcPaths, NormaliseAndEpRule) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"a/../../b", "b"}, {"", "/"}, {"/a/b/", "/a/b"}};
    for (const auto& [in, want] : cases) EXPECT_EQ(tour::normalize(in).string(), want) << in;

    TempDir dir;
    const fs::path repo = fs::canonical(dir.path());
    write_text(repo / "docs/ep/plan.md", "x");
    // docs/x does not exist, so the ".." has to be folded in the text, not by walking the file
    // system.
    EXPECT_EQ(tour::ep_path(repo, "./docs/x/../ep/plan.md").text(), "docs/ep/plan.md");
    EXPECT_EQ(tour::ep_path(repo, "docs/none.md").text(), "docs/none.md");
    // A path outside the repository stays absolute, and so does a relative one that climbs out of
    // it.
    EXPECT_EQ(tour::ep_path(repo, "/elsewhere/ep.md").text(), "/elsewhere/ep.md");
    EXPECT_EQ(tour::ep_path(repo, "../outside.md").text(), tour::normalize(repo / "../outside.md").string());
}

TEST(DeltaTourGit, RangeFactsOfRenamesTypeChangesAndFailures) {
    TempDir dir;
    const fs::path repo = dir / "r";
    std::string body;
    for (int i = 1; i <= 12; ++i) body += "line " + std::to_string(i) + "\n";
    write_text(repo / "a/x.py", "def x():\n    return 1\n");
    write_text(repo / "top.py", body);
    write_text(repo / "tool.sh", "echo hi\n");
    testing::init_git_repo(repo);
    const std::string c1(common::trim(testing::git(repo, {"rev-parse", "HEAD"})));
    fs::create_directories(repo / "b");
    testing::git(repo, {"mv", "a/x.py", "b/x.py"});
    // The first hunk deletes the top lines (new-side start 0); the second starts at new line 7.
    std::string changed = body.substr(body.find("line 3\n"));
    changed.replace(changed.find("line 9"), 6, "line nine");
    write_text(repo / "top.py", changed);
    fs::remove(repo / "tool.sh");
    fs::create_symlink("top.py", repo / "tool.sh");
    testing::commit_all(repo, "move");
    const std::string c2(common::trim(testing::git(repo, {"rev-parse", "HEAD"})));

    auto rs = delta_tour::range_status(repo.string(), c1, c2);
    ASSERT_TRUE(rs) << rs.error();
    // The map leads from the new path to the old one, and a renamed file appears under neither A
    // nor D.
    EXPECT_EQ(rs->renames, (std::map<std::string, std::string, std::less<>>{{"b/x.py", "a/x.py"}}));
    EXPECT_EQ(rs->by_status["A"], std::vector<std::string>{});
    // tool.sh turned from a file into a symbolic link, a type change that is filed under M.
    EXPECT_EQ(rs->by_status["M"], (std::vector<std::string>{"tool.sh", "top.py"}));
    EXPECT_EQ(rs->by_status["D"], std::vector<std::string>{});

    auto lines = delta_tour::first_change_lines(repo.string(), c1, c2);
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_EQ(lines->at("top.py"), 7);
    EXPECT_FALSE(lines->contains("b/x.py"));

    auto same = delta_tour::range_status(repo.string(), c2, c2);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->renames.empty() && same->by_status["M"].empty());

    const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
    auto bad = delta_tour::range_status(repo.string(), unknown, c2);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("git [\"diff\", \"--no-ext-diff\", \"--no-color\", \"--name-status\", \"-z\", "
                                        "\"--end-of-options\", \"" + unknown + "\", \"" + c2 + "\"] 失敗："))
        << bad.error();
    // Unlike range_status, this gives an empty list when git fails, not an error.
    EXPECT_TRUE(delta_tour::file_subjects(repo.string(), unknown, c2, "top.py").empty());
    EXPECT_EQ(delta_tour::file_subjects(repo.string(), c1, c2, "top.py"), std::vector<std::string>{"move"});
    EXPECT_EQ(delta_tour::new_file_anchor(repo.string(), c2, "b/x.py"), 1);
    EXPECT_EQ(delta_tour::new_file_anchor(repo.string(), c2, "missing.py"), 1);
}

}  // namespace
}  // namespace tessary

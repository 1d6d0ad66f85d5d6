#include "index/git_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace tessary::git_lines {
namespace {

using Place = std::pair<std::int32_t, std::int32_t>;

Place convert(const LineMap& map, Place p) {
    map.convert(p.first, p.second);
    return p;
}

TEST(GitLineMap, ProducerPlacesInGitLines) {
    const std::string ls = "\xe2\x80\xa8", ps = "\xe2\x80\xa9";
    struct Case {
        std::string name, text;
        Breaks breaks;
        std::vector<std::pair<Place, Place>> places;  // producer's place → git's; none: the text needs no map
    };
    const std::vector<Case> cases = {
        {"LF and CR LF only", "a\r\nb\nc\r\n", Breaks::TypeScript, {}},
        {"U+2028 is no break in Python", "a" + ls + "b\n", Breaks::Python, {}},
        {"U+2028", "a" + ls + "bc\nd", Breaks::TypeScript, {{{0, 0}, {0, 0}}, {{1, 1}, {0, 3}}, {{2, 0}, {1, 0}}}},
        {"U+2029", "ab" + ps + "c", Breaks::TypeScript, {{{1, 0}, {0, 3}}}},
        // A character outside the BMP is two UTF-16 units before the break.
        {"astral", "\xf0\x9f\x98\x80" + ls + "x", Breaks::TypeScript, {{{1, 0}, {0, 3}}}},
        {"lone CR beside CR LF", "x\r\ny\rz\n", Breaks::TypeScript, {{{1, 0}, {1, 0}}, {{2, 0}, {1, 2}}, {{3, 0}, {2, 0}}}},
        {"lone CR in Python", "a" + ls + "b\rc", Breaks::Python, {{{1, 1}, {0, 5}}}},
        {"CR at the end", "a\r", Breaks::Python, {{{1, 0}, {0, 2}}}},
        {"two breaks on one line", "a\rb" + ls + "c\nd", Breaks::TypeScript, {{{2, 1}, {0, 5}}, {{3, 0}, {1, 0}}}},
        // Places the text does not hold stay as they are.
        {"outside", "a\rb", Breaks::TypeScript, {{{5, 3}, {5, 3}}, {{-1, 0}, {-1, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int32_t> asked{0, 1, 2, 3};
        for (const auto& [from, to] : c.places) asked.push_back(from.first);
        const LineMap map = line_map(c.text, c.breaks, asked);
        EXPECT_EQ(map.lines.empty(), c.places.empty());
        for (const auto& [from, to] : c.places) EXPECT_EQ(convert(map, from), to) << from.first << ":" << from.second;
    }
}

TEST(GitLineMap, RebaseKeepsEachRangeItsShape) {
    scip::Document doc;
    auto* occ = doc.add_occurrences();
    for (int v : {1, 0, 2}) occ->add_range(v);
    for (int v : {0, 0, 2, 1}) occ->add_enclosing_range(v);
    auto* odd = doc.add_occurrences();
    odd->add_range(1);  // too short to be a range: left alone
    EXPECT_EQ(range_lines(doc), (std::vector<std::int32_t>{1, 0, 2}));
    const LineMap map = line_map("ab\xe2\x80\xa8" "cd\nef", Breaks::TypeScript, range_lines(doc));
    rebase(doc, map);
    EXPECT_EQ(std::vector<int>(occ->range().begin(), occ->range().end()), (std::vector<int>{0, 3, 5}));
    EXPECT_EQ(std::vector<int>(occ->enclosing_range().begin(), occ->enclosing_range().end()), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(std::vector<int>(odd->range().begin(), odd->range().end()), (std::vector<int>{1}));
}

// A text of lone CRs has a producer line per byte; the map holds the lines asked for.
TEST(GitLineMap, HoldsOnlyTheLinesAsked) {
    const std::string text = "ab" + std::string(200000, '\r') + "z";
    const LineMap map = line_map(text, Breaks::Python, {250000, 3, 200000, 3, 199999, -4});
    EXPECT_EQ(map.lines, (std::vector<std::int32_t>{3, 199999, 200000}));
    EXPECT_EQ(convert(map, {3, 1}), (Place{0, 6}));
    EXPECT_EQ(convert(map, {200000, 1}), (Place{0, 200003}));
    EXPECT_EQ(convert(map, {4, 1}), (Place{4, 1})) << "not asked: left as it is";
    EXPECT_EQ(convert(map, {250000, 0}), (Place{250000, 0}));
}

// The measured child: the document of the index at $GIT_LINES_INDEX restated for the source
// beneath $GIT_LINES_ROOT.
void rebase_child() {
    scip::Index index;
    std::ifstream in(std::getenv("GIT_LINES_INDEX"), std::ios::binary);
    ASSERT_TRUE(index.ParseFromIstream(&in));
    const std::size_t rebased = to_git_lines(index, std::getenv("GIT_LINES_ROOT"), Breaks::Python);
    const auto& range = index.documents(0).occurrences(0).range();
    // Producer line 1000 of a text of lone CRs begins 1000 characters into git's first line.
    const bool cr = std::getenv("GIT_LINES_CR") != nullptr;
    EXPECT_EQ(rebased, cr ? 1u : 0u);
    EXPECT_EQ(std::vector<int>(range.begin(), range.end()), cr ? (std::vector<int>{0, 1002, 1005}) : (std::vector<int>{1000, 2, 5}));
}

// Peak memory of restating a 48 MB text of lone CRs in git's lines stays near that of the same
// text broken by LF, which needs no restating: each measured in a fresh process of its own.
TEST(GitLineMemory, LoneCrTextPeaksLikeItsLfControl) {
    if (std::getenv(testing::kMeasuredChild)) return rebase_child();
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory for a while";
    testing::TempDir tmp;
    scip::Index index;
    auto* doc = index.add_documents();
    doc->set_relative_path("big.py");
    for (int line : {1000, 40000000, 2}) {
        auto* occ = doc->add_occurrences();
        for (int v : {line, 2, 5}) occ->add_range(v);
    }
    {
        std::ofstream out(tmp.path() / "index.scip", std::ios::binary);
        ASSERT_TRUE(index.SerializeToOstream(&out));
    }
    const auto peak_kb = [&](char brk) {
        {
            std::ofstream out(tmp.path() / "big.py", std::ios::binary | std::ios::trunc);
            const std::string chunk(1 << 20, brk);
            for (int i = 0; i < 48; ++i) out << chunk;
        }
        std::vector<std::pair<std::string, std::string>> env{{"GIT_LINES_INDEX", (tmp.path() / "index.scip").string()},
                                                             {"GIT_LINES_ROOT", tmp.path().string()}};
        if (brk == '\r') env.emplace_back("GIT_LINES_CR", "1");
        return testing::rerun_peak_kb("GitLineMemory.LoneCrTextPeaksLikeItsLfControl", env);
    };
    const auto lf = peak_kb('\n');
    const auto cr = peak_kb('\r');
    ASSERT_TRUE(lf && cr);
    EXPECT_LE(*cr, *lf + *lf / 2) << "lone CR peak " << *cr << " kB, LF control " << *lf << " kB";
}

}  // namespace
}  // namespace tessary::git_lines

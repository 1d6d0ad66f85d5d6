#include "index/git_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
        const LineMap map = line_map(c.text, c.breaks);
        EXPECT_EQ(map.starts.empty(), c.places.empty());
        for (const auto& [from, to] : c.places) EXPECT_EQ(convert(map, from), to) << from.first << ":" << from.second;
    }
}

TEST(GitLineMap, RebaseKeepsEachRangeItsShape) {
    const LineMap map = line_map("ab\xe2\x80\xa8" "cd\nef", Breaks::TypeScript);
    scip::Document doc;
    auto* occ = doc.add_occurrences();
    for (int v : {1, 0, 2}) occ->add_range(v);
    for (int v : {0, 0, 2, 1}) occ->add_enclosing_range(v);
    auto* odd = doc.add_occurrences();
    odd->add_range(1);  // too short to be a range: left alone
    rebase(doc, map);
    EXPECT_EQ(std::vector<int>(occ->range().begin(), occ->range().end()), (std::vector<int>{0, 3, 5}));
    EXPECT_EQ(std::vector<int>(occ->enclosing_range().begin(), occ->enclosing_range().end()), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(std::vector<int>(odd->range().begin(), odd->range().end()), (std::vector<int>{1}));
}

}  // namespace
}  // namespace tessary::git_lines

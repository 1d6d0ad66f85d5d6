// The pieces of one tour's upgrade: derived anchors, revived cross-references, brackets.

#include "tour/tour_upgrade.h"

#include <gtest/gtest.h>

#include "core/common_json.h"
#include "support/test_util.h"
#include "tour/tour_validate.h"

namespace tessary::tour_upgrade {
namespace {

using testing::TempDir;
using testing::write_text;

// An exact-line pattern drops the blanks at both ends of the line, escapes the regex punctuation
// and allows spaces or tabs at either end. Inner blanks stay as they are, so a change of spacing
// inside the line breaks the match.
TEST(TourUpgrade, ExactLinePatternKeepsSpacesAndMatchesItsLine) {
    EXPECT_EQ(line_pattern("  pub fn parse(input: &str) -> Ast {\t"),
              "^[ \\t]*pub fn parse\\(input: \\&str\\) \\-> Ast \\{[ \\t]*$");
    EXPECT_EQ(line_pattern("a.b*c+d?e|f^g$h#i~j[k]l\\m"), "^[ \\t]*a\\.b\\*c\\+d\\?e\\|f\\^g\\$h\\#i\\~j\\[k\\]l\\\\m[ \\t]*$");
    // The two anchor forms differ only in how blanks are written.
    EXPECT_EQ(common::anchor_pattern("fn main() {"), "^[ \\t]*fn\\ main\\(\\)\\ \\{[ \\t]*$");
    EXPECT_EQ(line_pattern("fn main() {"), "^[ \\t]*fn main\\(\\) \\{[ \\t]*$");
    // Round trip through the matcher: the pattern made from a line must hit that line and not its
    // neighbour. Hits are indexes from 0, so the second line is 1.
    for (std::string line : {"x = a[0] + {b} - c ~ d # e & f", "\tif (a || b) $x ^= y?;  "}) {
        const std::vector<std::string_view> lines{"other", line};
        EXPECT_EQ(tour_validate::hits(lines, line_pattern(line)), std::vector<std::size_t>{1}) << line;
    }
}

// The number is looked up as an integer, so "03" finds key 3, and the link leads to step 1 of the
// tour found. Blanks before the label are dropped but one behind it stays, as in "[y ]".
TEST(TourUpgrade, CrossReferencesBecomeTourLinks) {
    // The entry for 7 has a "]" in its key. Inside a link that bracket would end the target early,
    // so the reference to 7 is left as it was. The Arabic digit three is left alone too, although
    // 3 is in the map.
    const NumberMap numbers{{3, "Parser"}, {7, "Odd]key"}, {12, "Twelve"}};
    const struct {
        std::string in, out;
        std::size_t n;
    } cases[] = {
        {"[03 - Parser notes]", "[Parser notes][Parser#1]", 1},
        {"see [3-x] and [12 -  y ]", "see [x][Parser#1] and [y ][Twelve#1]", 2},
        {"[123 - x]", "[123 - x]", 0},
        {"[4 - nobody]", "[4 - nobody]", 0},
        {"[7 - bad key]", "[7 - bad key]", 0},
        {"[\u0663 - arabic]", "[\u0663 - arabic]", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        // The count is the number of references rewritten; text that stays the same must report 0.
        auto [out, n] = revive_crossrefs(c.in, numbers);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(n, c.n) << c.in;
    }
}

// A bracket pair within running text is made full width, so it no longer reads as a link. Pairs at
// the very start or end of the text, pairs followed by "(" and doubled brackets keep their form.
TEST(TourUpgrade, StrayBracketsBecomeFullWidth) {
    const struct {
        std::string in, out;
        std::size_t n;
    } cases[] = {
        {"見[註]說明", "見［註］說明", 1},
        {"see [Parser notes][Parser#1]", "see ［Parser notes］[Parser#1]", 1},
        {"[start] x", "[start] x", 0},
        {"x [end]", "x [end]", 0},
        {"a [text](./a.py) b", "a [text](./a.py) b", 0},
        {"a [[x]] b", "a [[x]] b", 0},
        {"a (see [x]) b", "a (see ［x］) b", 1},
        {"a [x][y] b", "a ［x］[y] b", 1},
        {"a [x] b [y] c", "a ［x］ b ［y］ c", 2},
    };
    for (const auto& c : cases) {
        // With two pairs side by side, the first is changed and the second kept: "a [x][y] b"
        // counts 1. The label of a full tour link in the middle of a sentence is therefore changed
        // as well.
        auto [out, n] = sanitize_brackets(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(n, c.n) << c.in;
    }
}

// An anchor comes from the step's own line if that is a declaration, otherwise from a declaration
// quoted in backticks in the description and found at most one line away. The resulting pattern
// must fit a single line of the file; in doubt there is no anchor.
TEST(TourUpgrade, AnchorsAreDerivedOnlyWhenUnambiguous) {
    TempDir repo;
    write_text(repo / "lib.rs",
               "// parses input\n"                    // 1
               "pub fn parse(input: &str) -> Ast {\n"  // 2
               "}\n"                                   // 3
               "fn twice() {}\n"                       // 4
               "fn twice() {}\n"                       // 5
               "async fn helperé() {}\n"               // 6
               "// helper around\n"                    // 7
               "async fn helper() {}\n");              // 8
    // Builds a step whose line is an integer; the cases with 2.0 or a missing file are spelled out
    // in the table instead.
    auto step = [](int line, std::string desc = "") {
        return tour::Json{{"file", "lib.rs"}, {"line", line}, {"description", desc}};
    };
    const struct {
        tour::Json step;
        std::optional<std::string> pattern;
    } cases[] = {
        {step(2), "^[ \\t]*pub fn parse\\(input: \\&str\\) \\-> Ast \\{[ \\t]*$"},
        {step(4, "`fn twice`"), std::nullopt},  // the declaration line occurs twice
        {step(1, "see `fn parse` here"), "^[ \\t]*pub fn parse\\(input: \\&str\\) \\-> Ast \\{[ \\t]*$"},
        {step(3, "`fn nothing` then `pub fn parse`"), "^[ \\t]*pub fn parse\\(input: \\&str\\) \\-> Ast \\{[ \\t]*$"},
        // "helperé" is another name, so only line 8 is a declaration of helper near line 7.
        {step(7, "`async fn helper`"), "^[ \\t]*async fn helper\\(\\) \\{\\}[ \\t]*$"},
        {step(1, "`fn twice`"), std::nullopt},   // more than one line away
        {step(3), std::nullopt},                 // no declaration, no hint
        {step(9), std::nullopt},                 // the empty line after the last line end
        {step(10), std::nullopt},                // past the end
        {tour::Json{{"file", "lib.rs"}, {"line", 2.0}}, std::nullopt},
        {tour::Json{{"file", "gone.rs"}, {"line", 2}}, std::nullopt},
        {tour::Json{{"line", 2}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(build_step_pattern(c.step, repo.path()), c.pattern) << c.step.dump();
}

// One document takes all the changes together: an empty pattern is filled in like a missing one,
// and a pattern that has text is left alone.
TEST(TourUpgrade, UpgradeKeepsKeyOrderAndCountsEachKind) {
    TempDir repo;
    write_text(repo / "a.py", "def run():\n    pass\n");
    tour::Json doc = tour::Json::parse(R"({
        "ref": "abc", "title": "x",
        "steps": [
            {"file": "a.py", "line": 1, "pattern": "", "description": "[05 - five] and [note] here", "x": 1},
            {"file": "a.py", "line": 1, "pattern": "kept", "title": "t"},
            {"file": "a.py", "line": 2},
            "not an object"
        ]})");
    // The document is changed in place. Step 3 points at "pass", which is no declaration, so it
    // gains no pattern key, and the entry that is not an object stays in the list.
    const Counts c = upgrade_tour(doc, repo.path(), NumberMap{{5, "Five"}});
    EXPECT_EQ(c.added, 1u);
    EXPECT_EQ(c.skipped, 2u);
    EXPECT_EQ(c.crossrefs, 1u);
    // Comparing the serialized text, not the parsed values, is what proves the key order: the new
    // pattern sits where the empty one was, between line and description.
    EXPECT_EQ(common::to_json_py_compact(doc),
              R"({"ref": "abc", "title": "x", "steps": [)"
              R"({"file": "a.py", "line": 1, "pattern": "^[ \\t]*def run\\(\\):[ \\t]*$", )"
              R"("description": "[five][Five#1] and ［note］ here", "x": 1}, )"
              R"({"file": "a.py", "line": 1, "pattern": "kept", "title": "t"}, {"file": "a.py", "line": 2}, )"
              R"("not an object"]})");
}

}  // namespace
}  // namespace tessary::tour_upgrade

// The validation checks one by one: title keys, tour links, file links and line anchors.

#include "tour/tour_validate.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tessary::tour_validate {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// A numbered title is an optional "#", digits, a blank and a "-"; its key is what follows, up to
// the next " - ". So "01 - Parser - details" gives "Parser", and "07 -" gives an empty key.
// Without such a prefix the whole title is the key, blanks included.
TEST(TourValidate, TitleKeys) {
    const std::pair<std::string, std::string> cases[] = {
        {"01 - Parser - details", "Parser"},
        {"#3 -Intro", "Intro"},
        {"07 -", ""},
        {"03-Parser", "03-Parser"},          // no blank before "-": not numbered
        {"  Plain title ", "  Plain title "},  // kept whole, untrimmed
        {"12\u3000- 全形空白 ", "全形空白"},   // Unicode blank and trim
        {"\u0663 - Arabic digit", "Arabic digit"},
    };
    for (const auto& [title, key] : cases) EXPECT_EQ(ts_key(title), key) << title;
}

// Flattens the links found to "(label|target|step)", with "-" for a part that is absent, so that a
// case can compare several links and their order as one string.
std::string refs_text(std::string_view text) {
    std::string out;
    for (const auto& m : tour_refs(text))
        out += "(" + m.label.value_or("-") + "|" + m.target.value_or("-") + "|" + m.step.value_or("-") + ")";
    return out;
}

// A step alone, "[#2]", is a link without a target. A bracket followed by "(" is a file link and
// yields nothing here, and neither do empty or blank brackets.
TEST(TourValidate, TourLinkSyntax) {
    const std::pair<std::string, std::string> cases[] = {
        {"[Foo]", "(-|Foo|-)"},
        {"[Foo#2]", "(-|Foo|2)"},
        {"[see][Foo]", "(see|Foo|-)"},
        {"[see][Foo#2]", "(see|Foo|2)"},
        {"[#2]", "(-|-|2)"},
        {"[text](./a.py)", ""},
        {"[] [ ]", ""},
        {"a [x] b [y](./z) c [w#1]", "(-|x|-)(-|w|1)"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(refs_text(text), want) << text;
}

// Makes a tour with one step per description, so the position in the list decides the step number
// that messages show.
Json tour_doc(std::vector<std::string> step_descriptions) {
    Json doc = {{"title", "t"}, {"steps", Json::array()}};
    for (auto& d : step_descriptions) doc["steps"].push_back({{"description", d}});
    return doc;
}

// Links are matched by title key, not by full title: "01 - Foo - two steps" is reached as "Foo",
// while "[Foo - two steps]" finds nothing.
TEST(TourValidate, TourLinksResolveByTitleKey) {
    // Longer than the text quoted in messages: a warning shows 36 characters of it and a failure
    // 40. The match itself uses the full key, so adding one "x" makes the link miss.
    const std::string long_key(45, 'k');
    // Foo has two steps, one of them not an object; it still counts, so step 2 exists and step 3
    // is out of range. Two tours share the key "Dup", which makes that key ambiguous.
    std::vector<TourEntry> corpus{
        {".tours/foo.tour", Json{{"title", "01 - Foo - two steps"}, {"steps", Json::array({Json::object(), 1})}}, {}},
        {".tours/dup1.tour", Json{{"title", "Dup"}}, {}},
        {".tours/dup2.tour", Json{{"title", "Dup"}}, {}},
        {".tours/delta/d.tour", Json{{"title", "Hidden"}, {"steps", Json::array({Json::object()})}}, {}},
        {".tours/long.tour", Json{{"title", long_key}}, {}},
    };
    const KeyIndex index = key_index(corpus);
    TourMap validated;
    // The delta tour is in the index but not among the validated ones. Its link resolves, yet it
    // counts as having no steps, so "#1" is out of range even though the document has one. The map
    // stores pointers into corpus, which must not grow or move afterwards.
    for (const auto& t : corpus)
        if (t.path != ".tours/delta/d.tour") validated.emplace(t.path, &t.doc);

    const struct {
        std::string description;
        std::size_t resolved;
        std::string warnings;
        std::vector<std::string> fails;
    } cases[] = {
        {"[Foo]", 1, "", {}},
        {"[ Foo ] [see][Foo#2] [x][Foo#0]", 3, "", {}},
        {"[Foo - two steps]", 0, "[WARN] x.tour 步1 單括號非 link 文字: [Foo - two steps]\n", {}},
        {"[Nope]", 0, "[WARN] x.tour 步1 單括號非 link 文字: [Nope]\n", {}},
        {"[see][Nope] [Nope#2]", 0, "",
         {"[FAIL] x.tour 步1 tour link 無/歧義目標: Nope", "[FAIL] x.tour 步1 tour link 無/歧義目標: Nope"}},
        {"[Dup#1]", 0, "", {"[FAIL] x.tour 步1 tour link 無/歧義目標: Dup"}},
        {"[x][Foo#3]", 1, "", {"[FAIL] x.tour 步1 步號越界: Foo#3"}},
        {"[Foo#99999999999999999999]", 1, "", {}},  // a step number past 64 bits is not checked
        {"[Hidden#0] [Hidden#1]", 2, "", {"[FAIL] x.tour 步1 步號越界: Hidden#1"}},
        {"[" + long_key + "]", 1, "", {}},
        {"[" + long_key + "x]", 0, "[WARN] x.tour 步1 單括號非 link 文字: [" + std::string(36, 'k') + "]\n", {}},
        {"[a][" + long_key + "x]", 0, "", {"[FAIL] x.tour 步1 tour link 無/歧義目標: " + std::string(40, 'k')}},
    };
    // A target that is missing or ambiguous fails when the link carries a label or a step; a bare
    // bracket might be prose and gets a warning. A link with a step out of range still counts as
    // resolved, and "#0" passes because it is not above the step count.
    for (const auto& c : cases) {
        std::string report;
        auto got = check_links("x.tour", tour_doc({c.description}), index, validated, report);
        EXPECT_EQ(got.resolved, c.resolved) << c.description;
        EXPECT_EQ(report, c.warnings) << c.description;
        EXPECT_EQ(got.fails, c.fails) << c.description;
    }

    // The tour's own description holds no links that count, and steps are numbered from 1.
    Json doc = tour_doc({"plain", "[Dup]"});
    doc["description"] = "[Dup]";
    std::string report;
    // "[Dup]" names two tours and carries neither label nor step: prose, not a broken link.
    EXPECT_TRUE(check_links("x.tour", doc, index, validated, report).fails.empty());
    EXPECT_EQ(report, "[WARN] x.tour 步2 單括號非 link 文字: [Dup]\n");
}

TEST(TourValidate, FileLinksAndAnchors) {
    TempDir repo;
    write_text(repo / "docs/a.md", "x\n");
    std::string src;
    for (int i = 1; i <= 20; ++i) src += (i == 10 || i == 14) ? "    target();\n" : "line " + std::to_string(i) + "\n";
    write_text(repo / "src.py", src);
    write_text(repo / "crlf.txt", "alpha\r\nbeta\r\n");
    write_text(repo / "latin1.txt", "caf\xe9\n");

    // Links that start with "./" are checked against the repository; "docs/x.md" and the web
    // address are passed over. The "#L1" is taken as part of the file name, so that path does not
    // exist.
    Json files = tour_doc({"[ok](./docs/a.md) [gone](./docs/missing.md) [frag](./docs/a.md#L1) [rel](docs/x.md) "
                           "[web](https://example.com)"});
    EXPECT_EQ(check_files("t.tour", files, repo.path()),
              (std::vector<std::string>{"[FAIL] t.tour 步1 file link 路徑不存在: ./docs/missing.md",
                                        "[FAIL] t.tour 步1 file link 路徑不存在: ./docs/a.md#L1"}));

    const std::string target = "^[ \\t]*target\\(\\);[ \\t]*$";
    // The line is passed as JSON so that the cases can also give a float or a number beyond the
    // signed 64-bit range.
    auto step = [](std::string file, Json line, std::string pattern) {
        return Json{{"file", file}, {"line", line}, {"pattern", pattern}};
    };
    const struct {
        Json step;
        std::string warning;
        std::string fail;
    } cases[] = {
        {step("src.py", 10, target), "", ""},
        {step("src.py", 12, target), "[WARN] t.tour 步1 錨 corrected: src.py L12->L10\n", ""},
        {step("src.py", 13, target), "[WARN] t.tour 步1 錨 corrected: src.py L13->L14\n", ""},
        {step("src.py", 0, target), "[WARN] t.tour 步1 錨 corrected: src.py L0->L10\n", ""},
        {step("src.py", 500, target), "[WARN] t.tour 步1 錨 corrected: src.py L500->L14\n", ""},
        {step("src.py", -9223372036854775807LL - 1, target),
         "[WARN] t.tour 步1 錨 corrected: src.py L-9223372036854775808->L10\n", ""},
        {step("src.py", 10, "nowhere"), "", "[FAIL] t.tour 步1 pattern 未命中（unverified）: src.py:10"},
        {step("src.py", 10, "(unclosed"), "", "[FAIL] t.tour 步1 pattern 未命中（unverified）: src.py:10"},
        {step("crlf.txt", 1, "^[ \\t]*alpha[ \\t]*$"), "", "[FAIL] t.tour 步1 pattern 未命中（unverified）: crlf.txt:1"},
        {step("crlf.txt", 3, "^$"), "", ""},  // the final line end makes one more, empty, line
        {step("latin1.txt", 1, "^$"), "", ""},  // not UTF-8: read as the empty text
        {step("missing.py", 1, "x"), "", "[FAIL] t.tour 步1 錨檔不存在: missing.py"},
        {step("src.py", 3.0, "nowhere"), "", ""},                   // a fractional line is no line
        {step("src.py", 9223372036854775808ULL, "nowhere"), "", ""},  // past 2^63-1 is no line
        {step("src.py", 10, ""), "", ""},
        {step("", 10, "x"), "", ""},
    };
    // Without a hit the step fails, and a pattern that is no valid regex counts as no hit. In
    // crlf.txt the "\r" remains at the end of the line, where "[ \t]*$" does not accept it. A step
    // with an empty file, an empty pattern or no usable line is not checked at all.
    for (const auto& c : cases) {
        std::string report;
        Json doc = {{"steps", Json::array({c.step})}};
        auto fails = check_anchors("t.tour", doc, repo.path(), report);
        EXPECT_EQ(report, c.warning) << c.step.dump();
        EXPECT_EQ(fails, c.fail.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fail})
            << c.step.dump();
    }
}

// The corpus folder is removed from the front of the path as whole components, with or without a
// trailing slash. ".toursx" merely begins with the same letters and is kept, and "." removes
// nothing.
TEST(TourValidate, ManifestKeys) {
    const struct {
        const char* tour_path;
        const char* corpus_dir;
        const char* key;
    } cases[] = {
        {".tours/arch/parser/01.tour", ".tours", "arch/parser/01.tour"},
        {".tours/arch/parser/01.tour", ".tours/", "arch/parser/01.tour"},
        {"docs/tours/a.tour", "docs/tours", "a.tour"},
        {"docs/tours/a.tour", ".", "docs/tours/a.tour"},
        {".toursx/a.tour", ".tours", ".toursx/a.tour"},
        {"/abs/corpus/b.tour", "/abs/corpus", "b.tour"},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest_key(c.tour_path, c.corpus_dir), c.key) << c.tour_path;
}

}  // namespace
}  // namespace tessary::tour_validate

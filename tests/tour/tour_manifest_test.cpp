// The manifest model: load, the line-by-line writer, the upserts, the writers' lock.

#include "tour/tour_manifest.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "support/test_util.h"

namespace tessary::tour_manifest {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Every value kind the writer can express, in rows, extras and arcs, with keys and texts that
// need quoting and escaping.
constexpr std::string_view kRich = R"(version = "v2"
zeta = [1, -2, 0.5, true, "a\"b"]
"odd key" = "x\u007fy"
big = 1e19
small = -1e19
half = 0.5
whole = 3.0
tiny = 1e-7

[tour."arch/q\"uote\\d/01.tour"]
generator = "chain_tour"
sources = ["docs/a.md", 7]
anchored_commit = "abc"
"ünïcode" = "line\nbreak\ttab"
count = -12
flag = false

[tour.plain]
generator = 5

[[delta_arc]]
target = "t"
arcId = "arc-1"
base = "b"
quality = 0.25
)";

// Dumps a manifest that holds many value kinds, compares the whole text, then loads and dumps
// again. The layout puts version first, then the other top-level keys in byte order, then the tour
// tables, then the arcs. A tour table opens with generator, sources and anchored_commit; its
// remaining keys follow sorted, and arc keys are simply sorted.
TEST(TourManifest, DumpWritesTheFixedLayoutAndReadsBackUnchanged) {
    TempDir dir;
    const fs::path path = dir / "manifest.toml";
    write_text(path, std::string(kRich));
    auto m = load(path);
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(dump(path, *m));
    const std::string first = read_text(path);
    // Wrong types in the three fixed fields turn into empty text or an empty list: generator = 5
    // comes out as "", and the 7 inside sources becomes "" but keeps its place in the list. A tour
    // that lacks sources or anchored_commit still gets both lines.
    EXPECT_EQ(first,
              "version = \"v2\"\n"
              "big = 1e+19\n"
              "half = 0.5\n"
              "\"odd key\" = \"x\\u007fy\"\n"
              "small = -1e+19\n"
              "tiny = 0.0000001\n"
              "whole = 3\n"
              "zeta = [1, -2, 0.5, true, \"a\\\"b\"]\n"
              "\n"
              "[tour.\"arch/q\\\"uote\\\\d/01.tour\"]\n"
              "generator = \"chain_tour\"\n"
              "sources = [\"docs/a.md\", \"\"]\n"
              "anchored_commit = \"abc\"\n"
              "count = -12\n"
              "flag = false\n"
              "\"ünïcode\" = \"line\\nbreak\\ttab\"\n"
              "\n"
              "[tour.\"plain\"]\n"
              "generator = \"\"\n"
              "sources = []\n"
              "anchored_commit = \"\"\n"
              "\n"
              "[[delta_arc]]\n"
              "arcId = \"arc-1\"\n"
              "base = \"b\"\n"
              "quality = 0.25\n"
              "target = \"t\"\n");

    // What the writer wrote, a reader takes back to the same values (1e19 stays a float).
    auto again = load(path);
    ASSERT_TRUE(again) << again.error();
    // The version key is not among the extras, which leaves seven, in the order written above:
    // index 0 is big, 2 is "odd key" and 3 is small.
    ASSERT_EQ(again->extras.size(), 7u);
    EXPECT_EQ(again->extras[0].first, "big");
    EXPECT_EQ(again->extras[0].second, Value(1e19));
    EXPECT_EQ(again->extras[2].second, Value("x\x7fy"));
    EXPECT_EQ(again->extras[3].second, Value(-1e19));
    EXPECT_EQ(again->tours.at("arch/q\"uote\\d/01.tour").at("ünïcode"), Value("line\nbreak\ttab"));
    // Writing must settle after one pass. The value 3.0 was written as 3 and now loads as an
    // integer, yet the second dump has to give the same bytes, or the file would change on a save
    // that changed nothing.
    ASSERT_TRUE(dump(path, *again));
    EXPECT_EQ(read_text(path), first);
}

// Bare keys take ASCII letters, digits, "_" and "-". The empty key needs quotes to exist at all,
// and "a.b" needs them because a bare dot would make TOML read a table a with a key b inside.
TEST(TourManifest, KeysAreBareOnlyWhenTomlAllowsIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"arcId", "arcId"},         {"a_b-C9", "a_b-C9"},       {"", "\"\""},
        {"two words", "\"two words\""}, {"ünï", "\"ünï\""},       {"a.b", "\"a.b\""},
        {"q\"\\\n\x7f", "\"q\\\"\\\\\\n\\u007f\""},
    };
    for (const auto& [key, text] : cases) EXPECT_EQ(toml_key(key), text) << key;
}

TEST(TourManifest, FloatsReadBackAsTheSameNumber) {
    // The plain form wherever the reader takes it back: up to 128 characters, a sign not counted.
    // Past that, and from 2^63 on, the exponent form.
    const struct {
        double value;
        bool exponent;
    } cases[] = {
        {0.5, false},
        {1.0, false},
        {-2.5, false},
        {1e-7, false},
        {123456.789, false},
        {1e16, false},
        {9.2e18, false},
        {-9.2e18, false},
        {9223372036854775808.0, true},
        {1e19, true},
        {-1e19, true},
        {1.7976931348623157e308, true},
        {1e-30, false},
        {1e-70, false},
        {5e-126, false},         // "0." and 125 digits: 128 characters
        {-5e-126, false},        // the same with its sign
        {1.2345e-122, false},    // 128 characters with several digits
        {5e-127, true},          // 129 characters
        {-1.2345e-123, true},
        {5e-324, true},
        {-0.0, false},
    };
    // Formats the number, checks which form was chosen, then parses it as the value of a one-line
    // document and compares the result with the original double.
    for (const auto& c : cases) {
        auto text = toml_value(Value(c.value));
        ASSERT_TRUE(text) << c.value;
        EXPECT_EQ(text->find_first_of("eE") != std::string::npos, c.exponent) << *text;
        toml::table t;
        ASSERT_NO_THROW(t = toml::parse("x = " + *text)) << *text;
        // A whole number is written without a point, so 1.0 becomes "1" and the parser hands back
        // an integer; it is converted before comparing. From 2^63 on, plain digits would be an
        // integer too large for 64 bits, which is why 9.2e18 stays plain and 9223372036854775808.0
        // does not.
        const double back = t["x"].is_integer() ? static_cast<double>(*t["x"].value<std::int64_t>())
                                                : *t["x"].value<double>();
        // Equality treats 0.0 and -0.0 as the same number, so the -0.0 case says nothing about the
        // sign being kept.
        EXPECT_EQ(back, c.value) << *text;
    }
    EXPECT_EQ(*toml_value(Value(1.0)), "1");
    EXPECT_EQ(*toml_value(Value(0.5)), "0.5");
    // The count at the limit: two characters for "0.", 125 zeros and the digit 5 make 128. One
    // more zero, for 5e-127, gives 129 and moves the number to the exponent form.
    EXPECT_EQ(toml_value(Value(5e-126))->size(), 128u);
    EXPECT_EQ(*toml_value(Value(5e-127)), "5e-127");
    // One character more than the reader takes: the reason the exponent stays there.
    EXPECT_THROW(toml::parse("x = 0." + std::string(126, '0') + "5"), toml::parse_error);
}

// These files load without error and fail at the dump, so a manifest may hold values that cannot
// be saved. The dump must find that out before it replaces anything, since the file on disk is
// then the sole copy of the value.
TEST(TourManifest, ValuesTheFileCannotHoldFailTheDumpAndLeaveTheFile) {
    // Expected for a list that contains something other than scalars: another list, an inline
    // table or a time. Outside a list the message names the kind instead, and a plain date is
    // reported as "datetime" too.
    const std::string nested = "manifest 頂層鍵型別不支援保存（list 內非 scalar）——只支援 scalar／scalar list";
    const struct {
        const char* toml;
        std::string error;
    } cases[] = {
        {"when = 1979-05-27T07:32:00Z\n", "manifest 頂層鍵型別不支援保存（\"datetime\"）——只支援 scalar／scalar list"},
        {"[tour.a]\nat = 1979-05-27\n", "manifest 頂層鍵型別不支援保存（\"datetime\"）——只支援 scalar／scalar list"},
        {"[extra]\nx = 1\n", "manifest 頂層鍵型別不支援保存（\"table\"）——只支援 scalar／scalar list"},
        {"[tour.a]\ninner = { x = 1 }\n", "manifest 頂層鍵型別不支援保存（\"table\"）——只支援 scalar／scalar list"},
        {"x = [[1], 2]\n", nested},
        {"x = [{ a = 1 }]\n", nested},
        {"x = [07:32:00]\n", nested},
        {"x = nan\n", "manifest 頂層鍵含非有限 float（inf/nan）——TOML 無此字面，寫出即非法"},
        {"[[delta_arc]]\narcId = \"a\"\nq = -inf\n", "manifest 頂層鍵含非有限 float（inf/nan）——TOML 無此字面，寫出即非法"},
    };
    // A new folder per case keeps the entry count below meaningful: one entry means the manifest
    // alone, without a temporary from this or an earlier case.
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "manifest.toml";
        write_text(path, c.toml);
        auto m = load(path);
        ASSERT_TRUE(m) << c.toml << m.error();
        auto r = dump(path, *m);
        ASSERT_FALSE(r) << c.toml;
        EXPECT_EQ(r.error(), c.error) << c.toml;
        // Compared byte for byte with the input, so even a rewrite with equal values in another
        // layout would fail here.
        EXPECT_EQ(read_text(path), c.toml);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "temporary left";
    }
}

TEST(TourManifest, LoadKeepsWhatItCanAndNamesWhatItCannotRead) {
    TempDir dir;
    // A file that does not exist is no error: it loads as an empty manifest, which dumps as the
    // single line "version = 1".
    auto missing = load(dir / "none.toml");
    ASSERT_TRUE(missing);
    ASSERT_TRUE(dump(dir / "fresh.toml", *missing));
    EXPECT_EQ(read_text(dir / "fresh.toml"), "version = 1\n");

    // Shapes the model has no place for are dropped: a lone delta_arc table, non-table rows.
    write_text(dir / "odd.toml", "tour = { a = 1, b = { generator = \"manual\" } }\n[delta_arc]\narcId = \"x\"\n");
    // Under tour, a = 1 is not a table and is dropped, while b is kept. The dropped parts must not
    // turn up among the extras either, or the next dump would write tour or delta_arc as an
    // ordinary top-level key.
    auto odd = load(dir / "odd.toml");
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_TRUE(odd->delta_arcs.empty());
    ASSERT_EQ(odd->tours.size(), 1u);
    EXPECT_TRUE(odd->tours.contains("b"));
    EXPECT_TRUE(odd->extras.empty());

    write_text(dir / "bad.toml", "version = \n");
    auto bad = load(dir / "bad.toml");
    ASSERT_FALSE(bad);
    // Just the start of the message is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(bad.error().starts_with((dir / "bad.toml").string() + " TOML 解析失敗：")) << bad.error();

    // The byte 0xE9 followed by a quote is not valid UTF-8. This is reported as a failed read,
    // with a different message from the TOML syntax error above.
    write_text(dir / "latin1.toml", "x = \"\xe9\"\n");
    auto latin1 = load(dir / "latin1.toml");
    ASSERT_FALSE(latin1);
    EXPECT_TRUE(latin1.error().starts_with((dir / "latin1.toml").string() + " 讀取失敗：")) << latin1.error();

    // The dump does not create missing folders; the system's error text ends up in the message
    // after the path.
    auto no_dir = dump(dir / "absent" / "manifest.toml", Manifest{});
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), (dir / "absent" / "manifest.toml").string() + " 寫入失敗：No such file or directory");
}

TEST(TourManifest, UpsertsReplaceWholeRowsInPlace) {
    Manifest m;
    m.tours["a.tour"] = Row{{"generator", Value("x")}, {"custom", Value(std::int64_t{1})}};
    // The old row is thrown away rather than merged: "custom" was in it and must be gone
    // afterwards.
    upsert(m, "a.tour", "manual", {"s1", "s2"}, "abc");
    EXPECT_EQ(m.tours.at("a.tour"), (Row{{"anchored_commit", Value("abc")},
                                         {"generator", Value("manual")},
                                         {"sources", Value(List{Value("s1"), Value("s2")})}}));

    // The tag field is given twice on purpose. The later one wins, so a stored row shows "dup!"
    // and not "dup".
    auto arc = [](Value id, std::string tag) {
        return std::vector<std::pair<std::string, Value>>{{"arcId", id}, {"tag", Value(tag)}, {"tag", Value(tag + "!")}};
    };
    upsert_delta_arc(m, arc(Value("one"), "1"));
    upsert_delta_arc(m, arc(Value("two"), "2"));
    upsert_delta_arc(m, arc(Value("one"), "dup"));
    m.delta_arcs.push_back(Row{{"arcId", Value("two")}, {"tag", Value("second two")}});
    // Two rows now carry the id "two". The first match is replaced where it stands, and "second
    // two" stays behind it untouched.
    upsert_delta_arc(m, arc(Value("two"), "new"));
    // The integer 3 is no text, so it is looked up as "". No row has that id yet and the arc is
    // appended. The next call, with a real "", does not match this row and appends as well; the
    // one with false then replaces that last row.
    upsert_delta_arc(m, arc(Value(std::int64_t{3}), "no text id"));
    upsert_delta_arc(m, arc(Value(""), "empty id"));
    // Fields without a text identifier stand for the empty one: they replace only an "arcId" of "".
    upsert_delta_arc(m, arc(Value(false), "no id again"));
    std::vector<std::string> tags;
    for (const auto& row : m.delta_arcs) tags.push_back(*row.at("tag").text());
    EXPECT_EQ(tags, (std::vector<std::string>{"dup!", "new!", "second two", "no text id!", "no id again!"}));
}

TEST(TourManifest, WritersHoldingTheLockKeepEachOthersRows) {
    TempDir dir;
    const fs::path path = dir / "manifest.toml";
    constexpr int kWriters = 6, kRows = 15;
    std::vector<std::thread> writers;
    // The index w is captured by value because the loop changes it while the threads run. Writer
    // and row numbers together give 6 * 15 = 90 distinct keys, so a lost row shows up in the
    // count.
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRows; ++i) {
                // Loading, changing and dumping must all happen under the lock. If two writers
                // loaded the same state, the later dump would drop the row the earlier one had
                // added. The lock object lives until the end of the loop body, after the dump.
                const Lock lock = Lock::acquire(path);
                // A failed ASSERT returns from this writer's lambda alone; the rows it did not
                // write are then missing from the total checked after the join.
                ASSERT_TRUE(lock.held());
                auto m = load(path);
                ASSERT_TRUE(m) << m.error();
                upsert(*m, "w" + std::to_string(w) + "-" + std::to_string(i) + ".tour", "manual", {}, "c");
                ASSERT_TRUE(dump(path, *m));
            }
        });
    for (auto& t : writers) t.join();
    auto m = load(path);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->tours.size(), static_cast<std::size_t>(kWriters * kRows));
    // The lock lives on the folder: nothing but the manifest is left beside it.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"manifest.toml"});
}

TEST(TourManifest, GitHeadAndToursRoot) {
    TempDir dir;
    // Without a repository the result is the placeholder "unknown" plus a warning text, returned
    // to the caller rather than treated as an error. With a repository the warning is empty.
    auto [head, warning] = git_head(dir.path());
    EXPECT_EQ(head, "unknown");
    EXPECT_EQ(warning, "[WARN] git HEAD 取不到（" + dir.path().string() + " 非 git repo？）——anchored_commit 記 unknown\n");

    testing::init_git_repo(dir.path());
    auto [real, none] = git_head(dir.path());
    // The output of rev-parse ends in a newline; the first 40 characters are the bare hash.
    EXPECT_EQ(real, testing::git(dir.path(), {"rev-parse", "HEAD"}).substr(0, 40));
    EXPECT_EQ(none, "");

    fs::create_directories(dir / ".tours/arch/x");
    // The ".tours" folder is found from the path itself or from a folder below it, and the deeper
    // folders need not exist yet. A path with no ".tours" in it gives "/".
    EXPECT_EQ(tours_root_of(dir / ".tours/arch/x"), dir / ".tours");
    EXPECT_EQ(tours_root_of(dir / ".tours"), dir / ".tours");
    EXPECT_EQ(tours_root_of(dir / ".tours/not/yet/made"), dir / ".tours");
    EXPECT_EQ(tours_root_of(dir / "elsewhere"), fs::path("/"));
}

}  // namespace
}  // namespace tessary::tour_manifest

/*
 * Pins the exact text that the JSON printers write and the documents that the JSON readers build.
 * Expected printer text is mostly written out as literals, while the readers are held against
 * nlohmann's own parser, results and error messages alike. A value or text is built in the test,
 * passed through the functions of core/common_json.h and compared byte for byte. Because the
 * printers share one escaping rule, the same expected string is checked through several of them.
 * The metadata tests also need a temporary directory and git, and the large inputs check that
 * depth and size are handled without deep recursion or quadratic time.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/common_json.h"
#include "core/common_time.h"
#include "support/test_util.h"

namespace tessary::common {
namespace {

using tessary::testing::scaled;

// Each level indents by one space, and an empty container stays on its key's line. Members keep
// the order of insertion: "none" is printed last although it sorts before "obj".
TEST(JsonIndent1, NestedShapes) {
    Json v = Json::object();
    v["empty"] = Json::array();
    v["obj"] = Json::object();
    v["obj"]["k"] = 1;
    v["obj"]["list"] = Json::array({1, "x"});
    v["none"] = Json::object();
    EXPECT_EQ(to_json_indent1(v),
              "{\n"
              " \"empty\": [],\n"
              " \"obj\": {\n"
              "  \"k\": 1,\n"
              "  \"list\": [\n"
              "   1,\n"
              "   \"x\"\n"
              "  ]\n"
              " },\n"
              " \"none\": {}\n"
              "}");
    // At the top level an empty container or a scalar is printed without a line feed.
    EXPECT_EQ(to_json_indent1(Json::object()), "{}");
    EXPECT_EQ(to_json_indent1(Json::array()), "[]");
    EXPECT_EQ(to_json_indent1(Json(3)), "3");
}

// A space follows every comma and colon, as in Python's json.dumps; nlohmann's own dump() writes
// neither.
TEST(JsonCompact, OneLineWithPythonSeparators) {
    Json v = Json::object();
    v["a"] = 1;
    v["b"] = Json::array({true, nullptr});
    EXPECT_EQ(to_json_py_compact(v), "{\"a\": 1, \"b\": [true, null]}");
    Json nested = Json::array({Json::object(), Json::array(), Json::object({{"x", Json::array({1, 2})}}), false});
    EXPECT_EQ(to_json_py_compact(nested), "[{}, [], {\"x\": [1, 2]}, false]");
}

// The quote, the backslash and the controls below 0x20 must be escaped. Five of those controls
// have a short form, while 0x01 and 0x1f take four hex digits. The é, the slash and 0x7f need no
// escape and keep their bytes.
TEST(JsonStrings, EscapesOnlyWhatMustBeEscaped) {
    const std::string s = "l\nq\"\xC3\xA9\\/\t\b\f\r\x01\x1f\x7f";
    const std::string want = "\"l\\nq\\\"\xC3\xA9\\\\/\\t\\b\\f\\r\\u0001\\u001f\x7f\"";
    EXPECT_EQ(json_quote(s), want);
    EXPECT_EQ(to_json_py_compact(Json(s)), want);
    EXPECT_EQ(to_json_indent1(Json::array({s})), "[\n " + want + "\n]");
    // Keys go through the same escaping.
    EXPECT_EQ(to_json_py_compact(Json::object({{"k\"", 1}})), "{\"k\\\"\": 1}");
}

// What a terminal obeys without showing it travels escaped in every printer, the protocol's too;
// every other character, ASCII or not, keeps its bytes.
TEST(JsonStrings, InvisibleControlsAreEscaped) {
    // The literal is split after a hex escape where the next character is itself a hex digit, as
    // in "\x9b" "2J"; joined, the compiler would read the 2 into the escape. U+009B, U+0080,
    // U+202E and U+2066 are escaped, while U+00A0, U+2029 and U+206A, just outside the escaped
    // ranges, stay raw.
    const std::string s = "\xc2\x9b" "2J\xc2\x80\xc2\xa0路\xe2\x80\xae" "exe.py\xe2\x81\xa6\xe2\x80\xa9\xe2\x81\xaa";
    const std::string want = "\"\\u009b2J\\u0080\xc2\xa0路\\u202eexe.py\\u2066\xe2\x80\xa9\xe2\x81\xaa\"";
    EXPECT_EQ(json_quote(s), want);
    EXPECT_EQ(to_json_py_compact(Json::object({{s, s}})), "{" + want + ": " + want + "}");
    EXPECT_EQ(to_json_indent1(Json::array({s})), "[\n " + want + "\n]");
    std::string wire = Json::object({{"text", s}}).dump();
    escape_invisible_controls(wire);
    EXPECT_EQ(wire, "{\"text\":" + want + "}");
    EXPECT_EQ(Json::parse(wire)["text"], s);
    // Text with nothing to escape must come out unchanged, even though it holds multi-byte
    // characters.
    std::string plain = Json::object({{"text", "路徑 é"}}).dump();
    const std::string kept = plain;
    escape_invisible_controls(plain);
    EXPECT_EQ(plain, kept);
}

// nlohmann's dump() throws on invalid UTF-8 by default. Here 0xFF in the key and the lead byte
// 0xC3 without its continuation each become one U+FFFD, and the "(" after 0xC3 is kept rather than
// swallowed with it.
TEST(JsonStrings, InvalidUtf8IsReplacedNotThrown) {
    Json v = Json::object({{"bad\xFF", std::string("a\xC3(b")}});
    const std::string text = to_json_py_compact(v);
    EXPECT_EQ(text, "{\"bad\xEF\xBF\xBD\": \"a\xEF\xBF\xBD(b\"}");
    EXPECT_TRUE(Json::accept(text));
}

// The 64-bit extremes would be rounded if integers passed through a double. A whole float keeps
// its ".0", so it is still a float when read back, and NaN and the infinities become null because
// JSON has no number for them.
TEST(JsonNumbers, IntegersAndFloats) {
    EXPECT_EQ(to_json_py_compact(Json(2)), "2");
    EXPECT_EQ(to_json_py_compact(Json(-7)), "-7");
    EXPECT_EQ(to_json_py_compact(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(to_json_py_compact(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(to_json_py_compact(Json(2.0)), "2.0");
    EXPECT_EQ(to_json_py_compact(Json(0.1)), "0.1");
    EXPECT_EQ(to_json_indent1(Json::array({2.0, std::nan("")})), "[\n 2.0,\n null\n]");
    EXPECT_EQ(to_json_py_compact(Json::array({INFINITY, -INFINITY})), "[null, null]");
}

// Plain notation serves decimal exponents from -4 to 15, and the exponent form the rest, with a
// sign and at least two digits. So 1e15 gives "1000000000000000.0" but 1e16 gives "1e+16", and
// 0.0001 stays as it is while 1e-5 gives "1e-05".
TEST(FormatFloat, ShortestRoundTripText) {
    struct Case {
        double v;
        const char* text;
    };
    // The edges are here: both zeros, the largest double and the smallest subnormal, 5e-324.
    // Doubles near 12345678901234567 lie 2 apart, so that literal is stored as 12345678901234568
    // and the text shows the stored value.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.0, "123456789.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e20, "1e+20"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {1.5e300, "1.5e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-5, "1e-05"},
        {-2.5e-7, "-2.5e-07"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        const std::string text = format_float(c.v);
        EXPECT_EQ(text, c.text);
        // Every form is a JSON number that reads back as the same float.
        Json back = Json::parse(text);
        // The parser tells floats from integers by the text alone; "100" would come back as an
        // integer, so the ".0" or the exponent has to be there.
        ASSERT_TRUE(back.is_number_float()) << text;
        EXPECT_EQ(back.get<double>(), c.v) << text;
        // -0.0 compares equal to 0.0, so the lost sign would pass the check above.
        EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(c.v)) << text;
    }
    EXPECT_EQ(format_float(std::nan("")), "null");
    EXPECT_EQ(format_float(-INFINITY), "null");
}

// The four fixed keys come first and the extras follow in the order given. The extra "commit"
// replaces "abc1234" but keeps second place instead of moving to the end.
TEST(MakeMeta, KeysInOrderAndExtrasReplaceInPlace) {
    testing::TempDir tmp;
    const auto repo = tmp / "myrepo";
    std::filesystem::create_directories(repo);
    // "sub" does not exist, so the name "myrepo" checked below shows that the path is normalised
    // before its name is taken. With a commit passed in, the directory need not be a git
    // repository.
    auto m = make_meta("tessary.snapshot", repo / "sub" / "..", std::string("abc1234"),
                       {{"extra", 5}, {"commit", "override"}, {"more", Json::array({1})}});
    ASSERT_TRUE(m.has_value()) << m.error();
    std::vector<std::string> keys;
    for (auto it = m->begin(); it != m->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"repo", "commit", "created_at", "tool", "extra", "more"}));
    EXPECT_EQ((*m)["repo"], "myrepo");
    EXPECT_EQ((*m)["commit"], "override");
    EXPECT_EQ((*m)["tool"], "tessary.snapshot");
    EXPECT_EQ((*m)["extra"], 5);
    const std::string created = (*m)["created_at"].get<std::string>();
    // The fraction is either absent or exactly six digits, and the UTC offset is written out as
    // +00:00, not as Z.
    EXPECT_TRUE(RE2::FullMatch(created, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")) << created;
    // Written back through our own parser, the stamp is within a minute of now.
    auto parsed = parse_iso_to_epoch(created);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_LT(std::llabs(*parsed - static_cast<long long>(std::time(nullptr))), 60);
}

// Given no commit, make_meta asks git in the repository directory. Outside a repository the result
// is an error that carries git's own message after a fixed prefix.
TEST(MakeMeta, CommitFromGitOrItsMessage) {
    testing::TempDir tmp;
    auto bad = make_meta("tessary.x", tmp.path(), std::nullopt, {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("git rev-parse HEAD 失敗：")) << bad.error();
    EXPECT_NE(bad.error().find("not a git repository"), std::string::npos) << bad.error();

    const auto repo = tmp / "r";
    testing::write_text(repo / "a.txt", "x\n");
    testing::init_git_repo(repo);
    const std::string head = std::string(testing::git(repo, {"rev-parse", "HEAD"}));
    auto ok = make_meta("tessary.x", repo, std::nullopt, {});
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // git ends its output with a line feed, which the stored commit must not contain.
    EXPECT_EQ((*ok)["commit"].get<std::string>() + "\n", head);
    EXPECT_EQ((*ok)["repo"], "r");
}

// Blanks around the line are dropped and replaced by [ \t]* at both ends, so the pattern still
// finds a line whose indentation has changed. Blanks inside the line are matched exactly.
TEST(AnchorPattern, EscapesAndAnchorsTheLine) {
    struct Text {
        const char* line;
        std::string pattern;
    };
    // The expected text for the third entry is built by putting a backslash before each character.
    // A space takes one too, as the first two entries show.
    std::string all_escaped;
    for (char c : std::string_view("\\.+*?()|[]{}^$#&-~")) all_escaped += std::string("\\") + c;
    const std::vector<Text> texts = {
        {"  let x = 1;\t ", "^[ \\t]*let\\ x\\ =\\ 1;[ \\t]*$"},
        {"fn main() {", "^[ \\t]*fn\\ main\\(\\)\\ \\{[ \\t]*$"},
        // Exactly the pattern metacharacters take a backslash; an inner tab, quotes, "=", ":" and
        // non-ASCII text stay as they are.
        {"\\.+*?()|[]{}^$#&-~", "^[ \\t]*" + all_escaped + "[ \\t]*$"},
        {"a\tb:'\"=é", "^[ \\t]*a\tb:'\"=é[ \\t]*$"},
    };
    for (const auto& t : texts) EXPECT_EQ(anchor_pattern(t.line), t.pattern) << t.line;
    struct Case {
        const char* line;
        std::vector<std::string> match, no_match;
    };
    // The no_match lists hold what a weaker pattern would accept: left unescaped, a(b)* would
    // match "ab" and "abbb".
    const std::vector<Case> cases = {
        {"a(b)*", {"a(b)*", "  a(b)*\t", "\ta(b)*"}, {"ab", "abbb", "a(b)", "x a(b)*", "a(b)* ;"}},
        {"x = [1, 2] + {y}", {"x = [1, 2] + {y}", " x = [1, 2] + {y}  "}, {"x =  [1, 2] + {y}", "x = 1"}},
        {"if a.b? ^c$ | d\\e & f ~ #g - h", {"if a.b? ^c$ | d\\e & f ~ #g - h"}, {"if aXb ^c$ | d\\e & f ~ #g - h"}},
        {"print('héllo')  # 註解", {"  print('héllo')  # 註解"}, {"print('hello')  # 註解"}},
        {"x\t= 1", {"\tx\t= 1 "}, {"x = 1", "x\t\t= 1"}},
    };
    for (const auto& c : cases) {
        const std::string pat = anchor_pattern(c.line);
        // PartialMatch searches anywhere in the text, so it is the pattern's own ^ and $ that
        // refuse "x a(b)*" and "a(b)* ;".
        RE2 re(pat, RE2::Quiet);
        ASSERT_TRUE(re.ok()) << pat << ": " << re.error();
        for (const auto& s : c.match) EXPECT_TRUE(RE2::PartialMatch(s, re)) << pat << " vs " << s;
        for (const auto& s : c.no_match) EXPECT_FALSE(RE2::PartialMatch(s, re)) << pat << " vs " << s;
    }
}

TEST(JsonDepth, RefusedPastTheLimitBeforeParsing) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    struct Case {
        std::string text;
        bool within;
    };
    // The limit is inclusive and counts arrays and objects alike, so one object around
    // kMaxJsonDepth arrays is already too deep. Only nesting is judged, not validity: empty text
    // passes, and surplus closing brackets must not upset the count for what follows.
    const std::vector<Case> cases = {
        {nested(kMaxJsonDepth, '[', ']'), true},
        {nested(kMaxJsonDepth + 1, '[', ']'), false},
        {"{\"a\":" + nested(kMaxJsonDepth, '[', ']') + "}", false},
        // Brackets inside strings, escaped quotes included, are text.
        {"[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]", true},
        {"", true},
        {"]]]]" + nested(3, '{', '}'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text), c.within) << c.text.substr(0, 40);

    // 100,000 levels would overflow the stack of a recursive parser; the guard answers first.
    auto deep = parse_json_bounded(nested(100000, '[', ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "JSON nested deeper than 512 levels");
    auto ok = parse_json_bounded("{\"k\": [1, {\"x\": null}]}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["k"][1]["x"], nullptr);
    // Text within the depth limit can still fail, this time in the parser.
    EXPECT_FALSE(parse_json_bounded("{\"k\": ").has_value());
}

// Trees are taken apart without nlohmann's allocating teardown: deep chains past the walk's own
// record of the way back, wide levels, objects and arrays mixed, scalars anywhere.
TEST(ReleaseJson, EmptiesEveryShape) {
    // Builds nested containers from the outside in, with `at` pointing to the innermost one so
    // far.
    const auto chain = [](std::size_t depth, bool objects) {
        Json root = objects ? Json::object() : Json::array();
        Json* at = &root;
        for (std::size_t i = 0; i < depth; ++i) {
            // With `objects` true the inner kinds repeat as object, array, array; with false, as
            // array, object, object.
            Json inner = (i % 3 == 0) == objects ? Json::object() : Json::array();
            if (at->is_object()) {
                (*at)["s"] = "text";
                (*at)["k"] = std::move(inner);
                at = &(*at)["k"];
            } else {
                at->push_back(i);
                at->push_back(std::move(inner));
                // The pointer is taken after the move, to the element in its final place; the
                // address of the local `inner` would dangle. The container is pushed last so that
                // back() finds it, and its parent does not grow again afterwards.
                at = &at->back();
            }
        }
        // A wide level at the bottom, each member a small container of its own.
        for (int i = 0; i < 300; ++i) {
            Json member = Json::array({i, Json::object({{"x", Json::array({1, 2})}})});
            if (at->is_object()) (*at)[std::to_string(i)] = std::move(member);
            else at->push_back(std::move(member));
        }
        return root;
    };
    struct Case {
        const char* what;
        Json value;
    };
    std::vector<Case> cases;
    cases.push_back({"a scalar", Json("text")});
    cases.push_back({"empty containers", Json::array({Json::array(), Json::object()})});
    cases.push_back({"a parsed document", Json::parse(R"({"a": [1, {"b": [[], {"c": null}]}], "d": {"e": [true]}})")});
    cases.push_back({"a shallow chain of arrays", chain(10, false)});
    cases.push_back({"a chain deeper than the walk's record, arrays first", chain(5000, false)});
    cases.push_back({"a chain deeper than the walk's record, objects first", chain(5000, true)});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The value is emptied in place and left null, so destroying `cases` later meets no deep
        // tree.
        release_json(c.value);
        EXPECT_TRUE(c.value.is_null());
    }
}

// The bound is inclusive: exactly full.size() bytes are returned, and one byte less gives nullopt
// rather than cut text.
TEST(JsonPrinters, BoundedIndentTextIsWholeOrNone) {
    const Json doc = Json::parse(R"({"a": [1, {"b": "x"}], "c": [[[[]]]], "d": "é"})");
    const std::string full = to_json_indent1(doc);
    EXPECT_EQ(to_json_indent1_within(doc, full.size()), full);
    EXPECT_EQ(to_json_indent1_within(doc, full.size() - 1), std::nullopt);
    EXPECT_EQ(to_json_indent1_within(doc, 0), std::nullopt);

    // Compact text that the indent makes hundreds of times larger is given up near the bound,
    // not after printing all of it.
    Json deep = Json::array();
    for (int i = 0; i < 400; ++i) deep = Json::array({deep});
    Json many = Json::array();
    for (int i = 0; i < 2000; ++i) many.push_back(deep);
    // One `deep` has 401 levels and prints as about 160 KB, nearly all of it indentation, so 2,000
    // of them make about 320 MB, against 1.6 MB in compact form. The product is used so that the
    // test need not print that much.
    EXPECT_GT(to_json_indent1(deep).size() * many.size(), 100u << 20);
    EXPECT_EQ(to_json_indent1_within(many, 1u << 20), std::nullopt);
}

// The linear reader gives nlohmann's own document, byte for byte once printed, duplicates and
// all: a repeated key keeps its first place and takes the last value, below and above the size
// where objects get their key index.
TEST(ParseJson, SameDocumentAsTheLibraryParser) {
    // With `repeat`, i % 7 leaves only the keys k0 to k6. Without it, n + 1 exceeds every i and
    // the first loop's keys are distinct. The second loop then repeats every fifth key with an
    // array as its value, so many(15, false) sees k0, k5 and k10 twice.
    auto many = [](int n, bool repeat) {
        std::string t = "{";
        for (int i = 0; i < n; ++i) t += fmt::format("{}\"k{}\": {}", i ? ", " : "", i % (repeat ? 7 : n + 1), i);
        for (int i = 0; i < n; i += 5) t += fmt::format(", \"k{}\": [\"again\", {{\"k{}\": {}}}]", i % (repeat ? 7 : n + 1), i, i);
        return t + "}";
    };
    const std::vector<std::string> texts = {
        "null", "true", "-0", "1.5e3", "18446744073709551615", "-9223372036854775808", "\"\\u00e9\\ud83d\\ude00\"",
        "[]", "{}", "[1, [2, [3, {}]], {\"a\": {\"b\": []}}]",
        "{\"a\": 1, \"b\": 2, \"a\": 3}",
        "{\"a\": {\"x\": 1}, \"b\": 2, \"a\": [true]}",
        "{\"a\": [1], \"a\": {\"y\": {\"a\": 1, \"a\": 2}}}",
        many(10, true), many(15, false), many(16, false), many(17, true), many(500, false), many(500, true),
    };
    for (const auto& text : texts) {
        const Json want = Json::parse(text);
        const Json got = parse_json(text);
        // The printed text is compared as well as the value, because it shows member order and
        // tells 1 from 1.0, which compare equal as values.
        EXPECT_EQ(got.dump(), want.dump()) << text.substr(0, 80);
        EXPECT_EQ(got, want) << text.substr(0, 80);
        EXPECT_EQ(parse_json_or_discarded(text).dump(), want.dump());
    }
}

TEST(ParseJson, MalformedTextGivesTheLibraryMessage) {
    // Besides cut-off and misspelt text, the list has a lone high surrogate and a complete
    // document with something after it.
    for (std::string_view text : {"", "{", "{\"a\" 1}", "[1,]", "{\"a\": 1} x", "\"\\ud800\"", "[1, 2", "{\"a\": tru}"}) {
        std::string want;
        try {
            [[maybe_unused]] const Json v = Json::parse(text);
        } catch (const Json::parse_error& e) {
            want = e.what();
        }
        // An empty message would mean that the library accepted the text, leaving nothing to
        // compare.
        ASSERT_FALSE(want.empty()) << text;
        try {
            [[maybe_unused]] const Json v = parse_json(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const Json::parse_error& e) {
            EXPECT_EQ(std::string(e.what()), want);
        }
        // The same refusal takes three forms: parse_json throws, parse_json_or_discarded returns a
        // discarded value, and parse_json_bounded returns the message as its error.
        EXPECT_TRUE(parse_json_or_discarded(text).is_discarded()) << text;
        auto bounded = parse_json_bounded(text);
        ASSERT_FALSE(bounded);
        EXPECT_EQ(bounded.error(), want);
    }
}

// 200,000 distinct keys in one object (about 3 MB) read in well under a second on an idle
// machine; the ordered map's own inserts would take minutes. The same count of one repeated key
// stays one member.
TEST(ParseJson, ManyKeysInOneObjectAreLinear) {
    constexpr int kKeys = 200000;
    std::string distinct = "{", repeated = "{";
    for (int i = 0; i < kKeys; ++i) {
        distinct += fmt::format("{}\"key{}\": {}", i ? "," : "", i, i);
        repeated += fmt::format("{}\"same\": {}", i ? "," : "", i);
    }
    distinct += "}";
    repeated += "}";
    // Only the two parses are timed; the texts are built beforehand. The bound is generous so that
    // it catches quadratic growth and not a busy machine.
    const auto start = std::chrono::steady_clock::now();
    const Json a = parse_json(distinct);
    const Json b = parse_json(repeated);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, scaled(std::chrono::seconds(15)));
    ASSERT_EQ(a.size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(a.begin().key(), "key0");
    EXPECT_EQ(a["key199999"], 199999);
    ASSERT_EQ(b.size(), 1u);
    // The last of the repeated values wins, here 199999.
    EXPECT_EQ(b["same"], kKeys - 1);
}

}  // namespace
}  // namespace tessary::common

// Hazard facts, the rg runner and the detectors: class facts read from Python source, rg's own
// escaping and exit statuses with the real rg, and each detector's search and counting.

#include "audit/hazard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/common.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using hazard::HazardFinding;
using hazard::SymbolFacts;

// Both helpers split on fixed marks. symbol_tail takes the piece after the first "::" and stops at
// the next one, or the whole text when there is no "::". method_name then drops the tail up to its
// first dot, so a nested class stays in the answer.
TEST(HazardNames, TailNameAndMethod) {
    struct Case {
        std::string symbol, tail;
        std::optional<std::string> method;
    };
    // "a::b::c" gives "b", the second piece and not the last. "Cls.Inner.run" gives "Inner.run",
    // split at the first dot. A tail without a dot, the empty one included, has no method.
    for (const auto& c : std::vector<Case>{{"/r/a.py::Cls.run", "Cls.run", "run"},
                                           {"Cls.Inner.run", "Cls.Inner.run", "Inner.run"},
                                           {"a::b::c", "b", std::nullopt},
                                           {"x::", "", std::nullopt},
                                           {"Color", "Color", std::nullopt}}) {
        EXPECT_EQ(hazard::symbol_tail(c.symbol), c.tail) << c.symbol;
        EXPECT_EQ(hazard::method_name(c.symbol), c.method) << c.symbol;
    }
}

// The flags follow the base names as written, with no import resolved: StrEnum sets is_strenum but
// enum.StrEnum does not, and the same holds for Protocol and typing.Protocol. str counts as a
// string enum when Enum stands beside it, not alone.
TEST(HazardFacts, BasesAndFlags) {
    struct Case {
        std::string header;
        std::vector<std::string> bases;
        bool strenum, protocol;
    };
    // Plain names and dotted names are kept as bases. Subscripts, keywords, starred arguments and
    // attributes of a call result are dropped, so Protocol[T] leaves no base and therefore no
    // protocol flag, while a.b.c survives next to f().x.
    const std::vector<Case> cases = {
        {"class C(StrEnum):", {"StrEnum"}, true, false},
        {"class C(BaseStrEnum):", {"BaseStrEnum"}, true, false},
        {"class C(str, Enum):", {"str", "Enum"}, true, false},
        {"class C(str):", {"str"}, false, false},
        {"class C(enum.StrEnum):", {"enum.StrEnum"}, false, false},
        {"class C(Protocol):", {"Protocol"}, false, true},
        {"class C(typing.Protocol):", {"typing.Protocol"}, false, false},
        {"class C(Protocol[T], metaclass=Meta):", {}, false, false},
        {"class C(a.b.c, f().x, *more):", {"a.b.c"}, false, false},
        {"class C:", {}, false, false},
    };
    for (const auto& c : cases) {
        // The body is added because a class header alone is not valid Python, and source that does
        // not parse gives found = false.
        const SymbolFacts f = hazard::parse_symbol_facts(c.header + "\n    pass\n", "C");
        EXPECT_TRUE(f.found) << c.header;
        EXPECT_EQ(f.bases, c.bases) << c.header;
        EXPECT_EQ(f.is_strenum, c.strenum) << c.header;
        EXPECT_EQ(f.is_protocol, c.protocol) << c.header;
        // The parser sees source text and no path, so file, module and kind stay unset here.
        // symbol_facts gives them values from the graph or the search.
        EXPECT_FALSE(f.file || f.module || f.kind);
    }
}

TEST(HazardFacts, StringValuesOfTheClassBody) {
    // The rows up to U are values to collect; the rest must yield nothing. A value counts when one
    // plain name in the class body itself is assigned a pure str literal, so bytes, f-strings,
    // annotated, chained and tuple assignments, numbers, and names inside an if or a method are
    // left out.
    const std::string src =
        "class Color(StrEnum):\n"
        "    RED = 'red'\n"
        "    GREEN = \"gr\" 'een'\n"
        "    BLUE = r'b\\lue'\n"
        "    TAB = 'a\\tb\\x41\\u00e9\\N{BULLET}\\101\\q'\n"
        "    LONG = ('lo'\n"
        "            'ng')\n"
        "    DOC = '''x\\\n"
        "y'''\n"
        "    U = u'uni'\n"
        "    BYTES = b'no'\n"
        "    FMT = f'no{RED}'\n"
        "    MIXED = 'no' f'x'\n"
        "    ANN: str = 'no'\n"
        "    A = B = 'no'\n"
        "    X, Y = 'n', 'o'\n"
        "    NUM = 3\n"
        "    if True:\n"
        "        NESTED = 'no'\n"
        "    def method(self):\n"
        "        INNER = 'no'\n";
    const SymbolFacts f = hazard::parse_symbol_facts(src, "Color");
    ASSERT_TRUE(f.found);
    // Values come in source order after Python's own decoding. Adjacent literals join ("gr" 'een'
    // is green), a raw string keeps its backslash, and a backslash at a line end inside a string
    // vanishes, giving xy. In TAB, \x41 and octal \101 both give A, while the unknown escape \q
    // keeps its backslash.
    EXPECT_EQ(f.string_values, (std::vector<std::string>{"red", "green", "b\\lue", "a\tbAé•A\\q", "long", "xy", "uni"}));
}

TEST(HazardFacts, WhichClassIsFound) {
    // A top-level class wins over nested ones; among nested ones the later block is searched first.
    const std::string src =
        "def f():\n"
        "    class T(A):\n"
        "        pass\n"
        "if x:\n"
        "    pass\n"
        "else:\n"
        "    class T(B):\n"
        "        pass\n"
        "try:\n"
        "    pass\n"
        "except E:\n"
        "    class T(C):\n"
        "        pass\n"
        "@decorated\n"
        "class T(Top):\n"
        "    pass\n";
    // Three nested classes named T come earlier in the text, yet the decorated top-level one is
    // chosen: depth outranks position, and a decorator does not hide a class.
    EXPECT_EQ(hazard::parse_symbol_facts(src, "T").bases, std::vector<std::string>{"Top"});
    const std::string nested =
        "def f():\n"
        "    class T(A):\n"
        "        pass\n"
        "match v:\n"
        "    case 1:\n"
        "        class T(M):\n"
        "            pass\n";
    // Here no top-level T exists. The match block comes after the function, so the class in its
    // case body is taken and A is passed over.
    EXPECT_EQ(hazard::parse_symbol_facts(nested, "T").bases, std::vector<std::string>{"M"});
    // The header of T is well formed, but a syntax error elsewhere in the source means the whole
    // parse gives nothing.
    EXPECT_FALSE(hazard::parse_symbol_facts("class T(A):\n    def broken(:\n", "T").found);
    EXPECT_FALSE(hazard::parse_symbol_facts("class Other:\n    pass\n", "T").found);
    // An unknown character name cannot be decoded, so X adds no value. The check looks at the
    // values alone and does not settle whether the class counts as found.
    EXPECT_FALSE(hazard::parse_symbol_facts("class T:\n    X = '\\N{NO SUCH NAME}'\n", "T").string_values.size());
}

// ---- rg -------------------------------------------------------------------------------------------


TEST(HazardRg, EscapedTextMatchesLiterallyInRealRg) {
    TempDir tmp;
    // One line holding regex metacharacters next to characters such as _, & and ~ that need no
    // escape. rg_escape has to treat the two groups differently, because rg rejects some needless
    // escapes, \_ among them.
    const std::string nasty = R"(a.b+c*d?e(f)g|h[i]j{k}l^m$n#o&p-q~r\s_t)";
    write_text(tmp / "x.py", "x = 1\n" + nasty + "\naXb+c\n");
    const auto rg = hazard::make_rg_runner(tmp.path());
    auto lines = rg({hazard::rg_escape(nasty)});
    ASSERT_TRUE(lines.has_value()) << lines.error();
    EXPECT_EQ(*lines, std::vector<std::string>{"x.py:2:" + nasty});
    // No match is rg's exit status 1: an empty answer, not a failure.
    auto none = rg({"nothing_here_at_all"});
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
    // The exclusion globs keep .venv and the data directory out.
    write_text(tmp / ".venv/lib/y.py", nasty + "\n");
    write_text(tmp / ".tessary/z.py", nasty + "\n");
    // The same text in a .txt file must not turn up either, so the runner's search is limited by
    // file type as well as by directory.
    write_text(tmp / "notes.txt", nasty + "\n");
    auto again = rg({hazard::rg_escape(nasty)});
    ASSERT_TRUE(again.has_value());
    // Four files now hold the text: x.py, .venv/lib/y.py, .tessary/z.py and notes.txt. One line in
    // the answer means the other three were kept out.
    EXPECT_EQ(again->size(), 1u);
}

TEST(HazardRg, FailuresCarryRgsStatusAndText) {
    TempDir tmp;
    const auto rg = hazard::make_rg_runner(tmp.path());
    auto bad = rg({"a\\_b"});  // rg itself refuses the needless escape: exit status 2
    ASSERT_FALSE(bad.has_value());
    // Callers show this text as it is, so the prefix carries rg's exit status, and the next check
    // makes sure rg's own message follows it.
    EXPECT_TRUE(bad.error().starts_with("rg 失敗（exit 2）: ")) << bad.error();
    EXPECT_NE(bad.error().find("unrecognized escape"), std::string::npos) << bad.error();
}

TEST(HazardRg, OutputLinesAndClassification) {
    // Splitting is on the newline alone, so the carriage return stays in the first line. Empty and
    // blank lines are dropped, a leading "./" is cut, and the byte 0xff, which is not valid UTF-8,
    // becomes the three bytes of U+FFFD.
    EXPECT_EQ(hazard::rg_output_lines("./a.py:1:x\r\n\n   \n./tests/t.py:2:y\nb.py:3:\xff\n"),
              (std::vector<std::string>{"a.py:1:x\r", "tests/t.py:2:y", "b.py:3:\xEF\xBF\xBD"}));
    profile::Profile prof;
    prof.exclude.push_back("vendor/");
    const std::vector<std::string> lines{"pkg/a.py:1:x", "tests/t.py:2:y", ".venv/v.py:3:z", "vendor/w.py:4:q",
                                         "pkg/tests/u.py:5:r", "nocolon"};
    const auto c = hazard::classify_rg_lines(lines, &prof);
    // A line is a test line when its path starts with tests/; pkg/tests/u.py is counted as prod. A
    // line without a colon has no path to cut off, and it is kept as prod instead of being lost.
    EXPECT_EQ(c.prod, (std::vector<std::string>{"pkg/a.py:1:x", "pkg/tests/u.py:5:r", "nocolon"}));
    EXPECT_EQ(c.test, std::vector<std::string>{"tests/t.py:2:y"});
    EXPECT_EQ(c.excluded, (std::vector<std::string>{".venv/v.py:3:z", "vendor/w.py:4:q"}));
    // Without a profile there is no vendor/ rule, so the line excluded above now counts as prod.
    EXPECT_EQ(hazard::classify_rg_lines({"vendor/w.py:4:q"}, nullptr).prod.size(), 1u);
}

// ---- Detectors with a recorded runner --------------------------------------------------------------

struct Recorder {
    // Argument lists in call order. Tests compare them to pin the exact search, and use the size
    // to prove that a search did or did not run.
    std::vector<std::vector<std::string>> calls;
    // Replies, used up from the front, one for each call. An error entry stands for a failed rg
    // run.
    std::vector<std::expected<std::vector<std::string>, std::string>> answers;

    // The returned function holds a pointer to this Recorder, so the Recorder must stay in place
    // and outlive every use of the runner.
    hazard::RgRunner runner() {
        return [this](const std::vector<std::string>& args) -> std::expected<std::vector<std::string>, std::string> {
            calls.push_back(args);
            // An empty queue answers like rg without a match, so a test queues replies just for
            // the searches it cares about.
            if (answers.empty()) return std::vector<std::string>{};
            // The reply is copied before the erase, since a reference to the front element would
            // dangle once it is removed.
            auto a = answers.front();
            answers.erase(answers.begin());
            return a;
        };
    }
};

// Facts of a resolved StrEnum class, with no file or graph behind them. Tests change single fields
// to switch detectors on or off; file matters too, because some detectors drop hits in the class's
// own file.
SymbolFacts color_facts() {
    SymbolFacts f;
    f.name = "Color";
    f.file = "pkg/colors.py";
    f.module = "pkg.colors";
    f.kind = "Class";
    f.found = true;
    f.is_strenum = true;
    f.bases = {"StrEnum"};
    f.string_values = {"red", "green"};
    return f;
}

TEST(HazardDetectors, StrEnumSearchDropsItsOwnFileAndCounts) {
    Recorder rec;
    // Of the four hits, the first lies in the class's own file and is dropped. The yaml and app
    // lines are prod and the last is test, which gives count 3 = 2 + 1.
    rec.answers.push_back(std::vector<std::string>{"pkg/colors.py:3:    RED = \"red\"", "conf/a.yaml:1:c: \"red\"",
                                                   "app/b.py:2:x = \"green\"", "tests/t.py:9:\"red\""});
    auto d = hazard::detect_strentenum_string_dispatch(color_facts(), rec.runner(), nullptr);
    ASSERT_TRUE(d.has_value());
    // The result has two layers: the outer one fails when rg fails, the inner one is empty when
    // there is nothing to report. That is why the finding is read with two dereferences.
    ASSERT_TRUE(d->has_value());
    const HazardFinding& f = **d;
    // One rg call covers all values, with an -e for each. -F makes them plain text, so no escaping
    // is needed, and the double quotes are part of what is searched for.
    EXPECT_EQ(rec.calls.at(0), (std::vector<std::string>{"-F", "-e", "\"red\"", "-e", "\"green\""}));
    EXPECT_EQ(f.kind, "strentenum-string-dispatch");
    EXPECT_EQ(f.count, 3u);
    EXPECT_EQ(f.detail, (std::vector<std::pair<std::string, std::uint64_t>>{{"prod", 2}, {"test", 1}}));
    // The test line is counted in detail but not listed here: the evidence holds the two prod
    // lines in rg's order.
    EXPECT_EQ(f.evidence, (std::vector<std::string>{"conf/a.yaml:1:c: \"red\"", "app/b.py:2:x = \"green\""}));
    EXPECT_EQ(f.summary, "StrEnum member 字串值 literal 消費 2 處 prod + 1 處 test（YAML/config/dict key——靜態 callers 圖外）");

    // Every line excluded still makes a finding, with nothing counted.
    profile::Profile prof;
    prof.exclude.push_back("vendor/");
    Recorder ex;
    ex.answers.push_back(std::vector<std::string>{"vendor/x.py:1:\"red\""});
    auto e = hazard::detect_strentenum_string_dispatch(color_facts(), ex.runner(), &prof);
    ASSERT_TRUE(e.has_value() && e->has_value());
    EXPECT_EQ((*e)->count, 0u);
    EXPECT_TRUE((*e)->evidence.empty());
    // Only its own file: no finding.
    Recorder own;
    own.answers.push_back(std::vector<std::string>{"pkg/colors.py:3:    RED = \"red\""});
    auto o = hazard::detect_strentenum_string_dispatch(color_facts(), own.runner(), nullptr);
    ASSERT_TRUE(o.has_value());
    // Set against the excluded case above, this shows the order of steps: own-file hits are
    // removed first, emptiness is judged next, and exclusion is applied after that.
    EXPECT_FALSE(o->has_value());
}

TEST(HazardDetectors, PatternsAndOwnFileRules) {
    SymbolFacts f = color_facts();
    f.is_strenum = false;
    f.is_protocol = true;
    Recorder rec;
    const std::vector<std::string> hits{"pkg/colors.py:1:hit", "app/u.py:2:hit", "tests/t.py:3:hit"};
    // Each detector gets the same three hits, so differences in count and evidence come from the
    // detectors' own rules and not from the input.
    for (int i = 0; i < 3; ++i) rec.answers.push_back(hits);
    auto g = hazard::detect_getattr_dispatch(f, rec.runner(), nullptr);
    auto p = hazard::detect_protocol_duck_typing(f, rec.runner(), nullptr);
    auto m = hazard::detect_importlib_lazy_load(f, rec.runner(), nullptr);
    ASSERT_EQ(rec.calls.size(), 3u);
    // The first argument must be a dotted name and the second the quoted class name: getattr(mod,
    // 'Color') matches, while getattr(f(), "Color") does not because of the inner parentheses.
    EXPECT_EQ(rec.calls[0], std::vector<std::string>{R"(getattr\(\s*[A-Za-z_][A-Za-z0-9_.]*\s*,\s*["']Color["'])"});
    // Three uses are covered: an annotation (x: Color), a return type (-> Color) and the second
    // argument of isinstance. The closing \b keeps Colors from matching.
    EXPECT_EQ(rec.calls[1], std::vector<std::string>{R"((?::\s*|->\s*|isinstance\([^,]*,\s*)Color\b)"});
    // The dot in the module name is escaped, and the closing quote is part of the pattern, so a
    // longer name such as pkg.colors.sub does not match.
    EXPECT_EQ(rec.calls[2], std::vector<std::string>{R"(import_module\(\s*["']pkg\.colors["'])"});
    // getattr drops the class's own file; the protocol and importlib searches keep it.
    EXPECT_EQ((*g)->count, 2u);
    EXPECT_EQ((*g)->summary, "getattr(<obj>, \"Color\") 動態取得 1 prod + 1 test 處");
    EXPECT_EQ((*g)->evidence, (std::vector<std::string>{"app/u.py:2:hit", "tests/t.py:3:hit"}));
    EXPECT_EQ((*p)->count, 3u);
    // Own-file hits count as prod here, hence 2 prod and 1 test. The evidence shows the two prod
    // lines and leaves out the test line.
    EXPECT_EQ((*p)->evidence, (std::vector<std::string>{"pkg/colors.py:1:hit", "app/u.py:2:hit"}));
    EXPECT_EQ((*m)->summary, "import_module(\"pkg.colors\") literal 引用——模組邊經字串");
    EXPECT_EQ((*m)->evidence.size(), 3u);

    // Empty facts: getattr still searches for the name; registry and importlib stay silent.
    SymbolFacts empty;
    empty.name = "Thing";
    Recorder none;
    // Its path is "pkg/" and its name suffix is empty, so the name alone could not rule the class
    // out. It is the missing file and found = false in the facts that keep the registry silent.
    profile::HazardRegistry reg{"pkg/", "", "register", "REG", ""};
    auto all = hazard::full_findings(empty, {reg}, none.runner(), nullptr, nullptr, std::nullopt);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->empty());
    // One call in total: with neither flag set, no StrEnum or Protocol search runs; with no
    // module, no importlib search; and with null callers, no edge search.
    ASSERT_EQ(none.calls.size(), 1u);
    EXPECT_NE(none.calls[0][0].find("Thing"), std::string::npos);
}

TEST(HazardDetectors, RegistryFirstMatchInProfileOrder) {
    SymbolFacts f;
    f.name = "MailHandler";
    f.file = "pkg/plugins/mail.py";
    f.found = true;
    // The first entry fails on the path. The second and third both fit pkg/plugins/mail.py and the
    // suffix Handler, so the result depends on list order: the second wins and LATER is not
    // reported.
    const std::vector<profile::HazardRegistry> regs{{"pkg/other/", "Handler", "x", "X", "no"},
                                                    {"pkg/plugins/", "Handler", "register_handler", "HANDLERS", "pkg/plugins/__init__.py:4"},
                                                    {"pkg/", "Handler", "later", "LATER", ""}};
    auto r = hazard::detect_registry_auto_discovery(f, regs);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summary,
              "經 register_handler() 註冊到 HANDLERS——callers 邊不含 registry 字串 spec_name dispatch 點；「0 callers "
              "可刪」判斷對 registry 成員恆為誤導");
    EXPECT_EQ(r->evidence, std::vector<std::string>{"pkg/plugins/__init__.py:4"});
    // No rg runs for this detector. The count is a plain 1 for the matching entry, detail stays
    // empty, and the evidence is the location given in that entry.
    EXPECT_EQ(r->count, 1u);
    EXPECT_TRUE(r->detail.empty());
    // Path and suffix still match, but a class that was not found gives no finding.
    f.found = false;
    EXPECT_FALSE(hazard::detect_registry_auto_discovery(f, regs));
}

TEST(HazardDetectors, StaticEdgeGap) {
    SymbolFacts f = color_facts();
    const std::set<std::string> callers{"a.py"};
    Recorder rec;
    // The comparison is by file, not by line. The two hits in tests/t.py become one file and the
    // class's own file is dropped, leaving {a.py, tests/t.py}. Taking away the known caller a.py
    // leaves one missing test file.
    rec.answers.push_back(std::vector<std::string>{"a.py:1:x.run()", "tests/t.py:2:y.run()", "tests/t.py:3:z.run()",
                                                   "pkg/colors.py:9:self.run()"});
    auto d = hazard::detect_static_edge_gap(f, &callers, rec.runner(), std::string("run"));
    ASSERT_TRUE(d.has_value() && d->has_value());
    // With a method name the search is for a call on any object, .run( with both marks escaped.
    // Without one, as further down, it is for the class being called, Color( at a word boundary.
    EXPECT_EQ(rec.calls.at(0), std::vector<std::string>{R"(\.run\()"});
    EXPECT_EQ((*d)->summary, ".run 呼叫檔 1 個不在 QGX callers（prod 0 / test 1）——rg 可見但靜態圖漏邊");
    EXPECT_EQ((*d)->detail, (std::vector<std::pair<std::string, std::uint64_t>>{
                                {"rg_files", 2}, {"qgx_files", 1}, {"missing_prod", 0}, {"missing_test", 1}}));
    EXPECT_EQ((*d)->evidence, std::vector<std::string>{"tests/t.py"});
    EXPECT_EQ((*d)->count, 1u);

    Recorder bare;
    auto b = hazard::detect_static_edge_gap(f, &callers, bare.runner(), std::nullopt);
    EXPECT_EQ(bare.calls.at(0), std::vector<std::string>{R"(\bColor\()"});
    // The unfilled Recorder answers with no hits, so no file can be missing and there is no
    // finding.
    EXPECT_FALSE(b->has_value());
    Recorder callees;
    // A null caller set means there is nothing to compare with, so the detector returns before it
    // runs rg at all.
    EXPECT_FALSE(hazard::detect_static_edge_gap(f, nullptr, callees.runner(), std::nullopt)->has_value());
    EXPECT_TRUE(callees.calls.empty());
}

TEST(HazardDetectors, FirstRgFailureEndsTheFullScan) {
    Recorder rec;
    // The first search succeeds and would give a finding, but the failure after it replaces the
    // whole result: the caller gets the error and no partial list.
    rec.answers.push_back(std::vector<std::string>{"conf/a.yaml:1:\"red\""});
    rec.answers.push_back(std::unexpected(std::string("rg 失敗（exit 2）: boom")));
    auto r = hazard::full_findings(color_facts(), {}, rec.runner(), nullptr, nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "rg 失敗（exit 2）: boom");
    // A third search would get an empty success from the Recorder and show up only here, so the
    // size proves that the scan stopped at the failure.
    EXPECT_EQ(rec.calls.size(), 2u);
}

TEST(HazardDetectors, ResidentSetAndGate) {
    SymbolFacts f = color_facts();
    f.is_protocol = true;
    f.string_values = {"a", "b", "c"};
    // This variant takes no runner. It reports from the facts and registries alone, which is why
    // both counts are 0 below.
    auto r = hazard::resident_findings(f, {});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].summary, "StrEnum class（'a', 'b', 'c'）——member 字串值 literal 消費在靜態 callers 圖外");
    EXPECT_EQ(r[1].summary, "Protocol subclass——實作類消費不經繼承邊（structural typing）");
    EXPECT_EQ(r[0].count + r[1].count, 0u);
    // Three values are listed in full. A fourth is not shown; it turns into the suffix 等, so the
    // summary stays short for large enums.
    f.string_values.push_back("d");
    EXPECT_EQ(hazard::resident_findings(f, {})[0].summary,
              "StrEnum class（'a', 'b', 'c' 等）——member 字串值 literal 消費在靜態 callers 圖外");

    std::vector<HazardFinding> found{{"getattr-string-dispatch", "", {}, {}, 1}, {"static-edge-gap", "", {}, {}, 1}};
    // The warning needs both few prod callers and at least one finding. Three callers silence it,
    // and so does an empty list; zero callers with two findings gives the text that names both
    // kinds.
    EXPECT_FALSE(hazard::hazard_gate_warning(3, found));
    EXPECT_FALSE(hazard::hazard_gate_warning(0, {}));
    EXPECT_EQ(hazard::hazard_gate_warning(0, found),
              "[WARN] 靜態 prod callers 僅 0 但命中 2 類 dynamic hazard（getattr-string-dispatch、static-edge-gap）——「無引用可刪」判斷需先查 hazard 明細");
}

// ---- Facts from graph.db and from the sources -------------------------------------------------------

template <typename... Rows>
GraphSpec only(const Rows&... rows) {
    // Builds a graph holding exactly the given rows, in argument order.
    GraphSpec spec;
    (spec.nodes.push_back(rows), ...);
    return spec;
}

TEST(HazardFacts, FromGraphAndFromSearch) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    const std::string colors = "from enum import StrEnum\n\n\nclass Color(StrEnum):\n    RED = 'red'\n";
    write_text(repo / "pkg/colors.py", colors);

    // No graph: empty facts, even though the class is on disk.
    auto none = hazard::symbol_facts("Color", repo.string(), nullptr);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->found);
    EXPECT_EQ(none->name, "Color");

    // A node with a parent name: Class.method asks for (RED, Color).
    NodeRow red = fn_node(repo / "pkg/colors.py", "RED");
    red.parent_name = "Color";
    red.kind = "Variable";
    // The graph holds RED and no row for Color itself. The later lookups of plain "Color"
    // therefore find no node and fall back to the search on disk.
    write_graph_db(repo, only(red));
    auto f = hazard::symbol_facts((repo / "pkg/colors.py").string() + "::Color.RED", repo.string(), nullptr);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_TRUE(f->found);
    EXPECT_EQ(f->kind, "Variable");
    // The module is derived from the path relative to the repository: pkg/colors.py becomes
    // pkg.colors. The kind is that of the graph row, while the string values are those of the
    // class around it.
    EXPECT_EQ(f->module, "pkg.colors");
    EXPECT_EQ(f->string_values, std::vector<std::string>{"red"});

    // No node: the single non-test file that defines the class, found with rg.
    write_text(repo / "tests/test_colors.py", "class Color:\n    pass\n");
    auto s = hazard::symbol_facts("Color", repo.string(), nullptr);
    ASSERT_TRUE(s.has_value()) << s.error();
    // tests/test_colors.py defines Color as well but is passed over, so one candidate is left.
    // With no row to read, the kind is set to Class.
    EXPECT_EQ(s->file, "pkg/colors.py");
    EXPECT_EQ(s->kind, "Class");
    EXPECT_TRUE(s->is_strenum);
    write_text(repo / "other/more.py", "if True:\n    class Color:\n        pass\n");
    EXPECT_FALSE(hazard::symbol_facts("Color", repo.string(), nullptr)->found);  // two files: ambiguous
    EXPECT_EQ(hazard::fs_resolve_class_file("Color", repo.string(), nullptr), std::nullopt);
    profile::Profile prof;
    prof.exclude.push_back("other/");
    // Excluding other/ removes the second candidate, and the name is unique again.
    EXPECT_EQ(hazard::fs_resolve_class_file("Color", repo.string(), &prof), "pkg/colors.py");

    // Two nodes under the repository: ambiguous; a node outside the repository is not counted.
    const NodeRow a = fn_node(repo / "pkg/colors.py", "Color");
    const NodeRow b = fn_node(repo / "other/more.py", "Color");
    const NodeRow outside = fn_node("/elsewhere/x.py", "Color");
    write_graph_db(repo, only(a, b));
    EXPECT_FALSE(hazard::symbol_facts("Color", repo.string(), nullptr)->file);
    write_graph_db(repo, only(a, outside));
    // On disk Color is still defined under both pkg/ and other/, so this answer can only come from
    // the graph row.
    EXPECT_EQ(hazard::symbol_facts("Color", repo.string(), nullptr)->file, "pkg/colors.py");
    write_graph_db(repo, only(a, b));
    // The profile's exclusions apply to graph rows too: dropping the row under other/ leaves one.
    EXPECT_EQ(hazard::symbol_facts("Color", repo.string(), &prof)->file, "pkg/colors.py");

    // A graph that is not a database is a failure, not empty facts.
    write_text(repo / ".tessary/graph.db", "not a database at all, just text of some length....................");
    auto broken = hazard::symbol_facts("Color", repo.string(), nullptr);
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().find("graph.db 讀 nodes 失敗"), std::string::npos) << broken.error();
}

// A graph node whose file is a link leading out of the repository reads as nothing.
TEST(HazardFacts, ALinkedSourceIsNotReadOutsideTheRepository) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    // The value 'secret' would show up in string_values if the link were followed.
    write_text(tmp / "outside/colors.py", "from enum import StrEnum\n\n\nclass Color(StrEnum):\n    RED = 'secret'\n");
    fs::create_directories(repo / "pkg");
    // By its text the node's path lies inside the repository, so a check on the path alone would
    // accept it. Only resolving the link shows that it leads outside.
    fs::create_symlink(tmp / "outside/colors.py", repo / "pkg/colors.py");
    write_graph_db(repo, only(fn_node(repo / "pkg/colors.py", "Color")));
    auto f = hazard::symbol_facts("Color", repo.string(), nullptr);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_FALSE(f->found);
    EXPECT_TRUE(f->string_values.empty());
    // The lookup is not an error. The file is still reported from the node's path, while
    // everything that needs the source stays empty.
    EXPECT_EQ(f->file, "pkg/colors.py");
}

// Graphs of this system leave parent_name empty: Class.method is found by the method's own symbol.
TEST(HazardFacts, ClassMethodThroughTheSymbolsDescriptors) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    write_text(repo / "pkg/colors.py",
               "from enum import StrEnum\n\n\nclass Color(StrEnum):\n    RED = 'red'\n\n    def paint(self):\n        pass\n");
    write_text(repo / "pkg/shade.py", "class Shade:\n    def paint(self):\n        pass\n");
    NodeRow paint = fn_node(repo / "pkg/colors.py", "paint", 7);
    paint.symbol = "scip-python python demo 0.1.0 `pkg.colors`/Color#paint().";
    NodeRow shade = fn_node(repo / "pkg/shade.py", "paint", 2);
    shade.symbol = "scip-python python demo 0.1.0 `pkg.shade`/Shade#paint().";
    NodeRow nested = fn_node(repo / "pkg/shade.py", "paint", 9);
    // This row has no counterpart in shade.py, which has no Outer class: descriptor_nodes works
    // from the rows and does not check them against the source.
    nested.symbol = "scip-python python demo 0.1.0 `pkg.shade`/Outer#Color#paint().";
    write_graph_db(repo, only(paint, shade, nested));

    struct Case {
        std::string typed;
        std::vector<std::string> symbols;
    };
    const std::string r = repo.string();
    // The typed class must equal the outermost class in the symbol, so Outer#Color#paint answers
    // to Outer.paint and not to Color.paint. A path before "::" may be absolute or relative and
    // limits the match to that file. Names must match whole, and a bare method name matches
    // nothing.
    const std::vector<Case> cases = {
        {"Color.paint", {paint.symbol}},
        {"Shade.paint", {shade.symbol}},
        {"Outer.paint", {nested.symbol}},
        {r + "/pkg/colors.py::Color.paint", {paint.symbol}},
        {"pkg/colors.py::Color.paint", {paint.symbol}},
        {r + "/pkg/shade.py::Color.paint", {}},
        {"Colour.paint", {}},
        {"Color.pain", {}},
        {"paint", {}},
    };
    auto db = common::connect_ro(repo / ".tessary/graph.db");
    ASSERT_TRUE(db);
    for (const auto& c : cases) {
        auto nodes = hazard::descriptor_nodes(*db, c.typed, r);
        ASSERT_TRUE(nodes) << nodes.error();
        std::vector<std::string> got;
        for (const auto& n : *nodes) got.push_back(n.symbol);
        EXPECT_EQ(got, c.symbols) << c.typed;
    }

    // The facts are those of the class in the method's file.
    auto f = hazard::symbol_facts("Color.paint", r, nullptr);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_TRUE(f->found);
    EXPECT_TRUE(f->is_strenum);
    EXPECT_EQ(f->file, "pkg/colors.py");
    // The kind describes the method's row, while found, is_strenum and file describe the class
    // that holds it.
    EXPECT_EQ(f->kind, "Function");
    // No such method: the class is looked for on disk, and a misspelled one is not there.
    EXPECT_FALSE(hazard::symbol_facts("Colour.paint", r, nullptr)->found);
}

}  // namespace
}  // namespace tessary::testing

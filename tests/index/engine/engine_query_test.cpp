/*
 * Checks how the engine parses a query, matches it against SCIP symbols and answers from a loaded
 * index. A query goes through Query::parse to find_defs; the symbols found there go on to
 * find_refs or refs_rows, and report turns both maps into text, while fn_spans lists function
 * extents without a query. The early tests use handmade symbols and occurrences for edge cases,
 * the last three run the real Python and TypeScript indexers on small projects. Ranges in an index
 * count lines from zero and the answers count from one, so an expected line is one above the
 * range's number.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "index/engine/engine.h"
#include "index/engine/engine_no_def.h"
#include "support/js_ts_sources.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::engine {
namespace {

namespace fs = std::filesystem;
using testing::DocSpec;
using testing::OccSpec;
using testing::TempDir;
using testing::def_occ;
using testing::make_index;
using testing::ref_occ;

// Writes the documents to a file and reads them back, so handmade indexes pass through the same
// load_index as those of the real indexers.
LoadedIndex load_built(const TempDir& dir, const std::vector<DocSpec>& docs) {
    auto loaded = load_index(testing::write_index(dir / "index.scip", make_index(docs)));
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    return std::move(*loaded);
}

// The split is at the last dot: "pkg.mod.Client.send" gives the owner "pkg.mod.Client" and the
// name "send". A dot at either end still makes a Qualified query with that side empty, and empty
// text is a Bare query with an empty name.
TEST(EngineQuery, Parse) {
    EXPECT_EQ(Query::parse("send"), (Query{Query::Bare{"send"}}));
    EXPECT_EQ(Query::parse("pkg.mod.Client.send"), (Query{Query::Qualified{"pkg.mod.Client", "send"}}));
    EXPECT_EQ(Query::parse("Client."), (Query{Query::Qualified{"Client", ""}}));
    EXPECT_EQ(Query::parse(".send"), (Query{Query::Qualified{"", "send"}}));
    EXPECT_EQ(Query::parse(""), (Query{Query::Bare{""}}));
}

TEST(EngineQuery, MatchingTable) {
    struct Case {
        std::string query, symbol;
        // Path of the document that holds the symbol, where there is one. It decides for
        // TypeScript classes: `Client#` answers to "Client" in src/a.ts but not without a path,
        // whereas the scip-python symbol matches either way.
        std::optional<std::string> path;
        bool want;
    };
    // The prefix before the descriptors changes the answer. The same `mod/Client#` is a match for
    // "Client" under the Python prefix and none under the Rust one, where a bare name reaches
    // functions but not types.
    const std::string rs = "rust-analyzer cargo demo 0.1.0 ";
    const std::string py = "scip-python python demo 0.1.0 ";
    // The owner in a query has to be the whole name of the first type after the last slash, or the
    // type in an impl's brackets. So "Client.send" misses both MyClient#send and
    // Outer#Client#send, while "Outer.m" reaches Outer#Inner#m. Dots inside the owner are compared
    // as they stand: "pkg.Client.send" finds pkg.Client# but not pkg/Client#.
    const std::vector<Case> cases = {
        {"Client.send", rs + "mod/Client#send().", "lib.rs", true},
        {"Client.send", rs + "net/impl#[Client]send().", "lib.rs", true},
        {"Client.send", rs + "mod/MyClient#send().", "lib.rs", false},
        {"Client.send", rs + "mod/Outer#Client#send().", "lib.rs", false},
        {"Outer.m", rs + "mod/Outer#Inner#m().", "lib.rs", true},
        {"Client.send", "Client#send().", std::nullopt, true},
        {"Client.send", rs + "mod/Client#resend().", "lib.rs", false},
        {"Client.send", rs + "mod/計Client#send().", "lib.rs", false},
        {"Client.send", rs + "mod/#Client#x/Client#send().", "lib.rs", true},
        {"pkg.Client.send", rs + "pkg.Client#send().", "lib.rs", true},
        {"pkg.Client.send", rs + "pkg/Client#send().", "lib.rs", false},
        {"Client.", rs + "mod/Client#().", "lib.rs", true},
        {"Client.", rs + "mod/Client#x().", "lib.rs", false},
        {"send", rs + "mod/Client#send().", "lib.rs", true},
        {"send", rs + "mod/Client#send().\n", "lib.rs", true},
        {"send", rs + "net/impl#[Client]send().", "lib.rs", true},
        {"send", rs + "mod/send().", "lib.rs", true},
        {"send", "send().", std::nullopt, true},
        {"send", rs + "mod/Client#resend().", "lib.rs", false},
        {"send", rs + "mod/Client#my_send().", "lib.rs", false},
        {"send", rs + "mod/Client#send(+1).", "lib.rs", false},
        {"send", rs + "mod/Client#計send().", "lib.rs", false},
        {"Client", py + "mod/Client#", "mod.py", true},
        {"Client", py + "mod/Client#", std::nullopt, true},
        {"Client", "scip-typescript npm . . src/`a.ts`/Client#", "src/a.ts", true},
        {"Client", "scip-typescript npm . . src/`a.ts`/Client#", std::nullopt, false},
        {"Client", rs + "mod/Client#", "lib.rs", false},
        {"Clie", py + "mod/Client#", "mod.py", false},
        {"client", py + "mod/Client#", "mod.py", false},
        // A constructor is found as "constructor", alone or with its class; the class by its name.
        {"constructor", "scip-typescript npm . . src/`a.ts`/Obs#`<constructor>`().", "src/a.ts", true},
        {"Obs.constructor", "scip-typescript npm . . src/`a.ts`/Obs#`<constructor>`().", "src/a.ts", true},
        {"Other.constructor", "scip-typescript npm . . src/`a.ts`/Obs#`<constructor>`().", "src/a.ts", false},
        {"Obs", "scip-typescript npm . . src/`a.ts`/Obs#`<constructor>`().", "src/a.ts", false},
        {"Obs.", "scip-typescript npm . . src/`a.ts`/Obs#`<constructor>`().", "src/a.ts", true},
        {"constructor", rs + "mod/Client#constructor().", "lib.rs", true},
        {"constructor", rs + "mod/Client#`<constructor>`().(x)", "lib.rs", false},
        // Accessors answer to their property's name, private methods to theirs with "#"; a
        // method of an object literal to its object's name.
        {"value", "scip-typescript npm . . src/`a.ts`/X#`<get>value`().", "src/a.ts", true},
        {"X.value", "scip-typescript npm . . src/`a.ts`/X#`<set>value`().", "src/a.ts", true},
        {"<get>value", "scip-typescript npm . . src/`a.ts`/X#`<get>value`().", "src/a.ts", false},
        {"#executeFetch", "scip-typescript npm . . src/`a.ts`/X#`#executeFetch`().", "src/a.ts", true},
        {"X.#executeFetch", "scip-typescript npm . . src/`a.ts`/X#`#executeFetch`().", "src/a.ts", true},
        {"executeFetch", "scip-typescript npm . . src/`a.ts`/X#`#executeFetch`().", "src/a.ts", false},
        {"Y.#executeFetch", "scip-typescript npm . . src/`a.ts`/X#`#executeFetch`().", "src/a.ts", false},
        {"factories.box", "scip-typescript npm . . src/`a.ts`/factories.box().", "src/a.ts", true},
        {"box", "scip-typescript npm . . src/`a.ts`/factories.box().", "src/a.ts", true},
        {"other.box", "scip-typescript npm . . src/`a.ts`/factories.box().", "src/a.ts", false},
        {"ories.box", "scip-typescript npm . . src/`a.ts`/factories.box().", "src/a.ts", false},
        {"a.box", "scip-typescript npm . . src/`a.ts`/factories.a.box().", "src/a.ts", true},
        {"factories.box", "scip-typescript npm . . src/`a.ts`/factories.a.box().", "src/a.ts", false},
        // A variable is no function to the symbol rule: find_defs decides by its definition.
        {"twice", "scip-typescript npm . . src/`a.ts`/twice.", "src/a.ts", false},
    };
    for (const auto& c : cases) {
        // The expectation compares two bools, so the trace is what tells which row failed.
        SCOPED_TRACE(c.query + " vs " + c.symbol);
        EXPECT_EQ(matches_query(c.symbol, c.path, Query::parse(c.query)), c.want);
    }
}

// names_value covers symbols that end in a plain "." instead of "().", such as variables and
// fields. It is stricter about owners than the function rule: the owner must be a type directly
// around the value with no other type outside it, so Outer#C#twice. is refused. A member of an
// object, m.twice., is refused too, although a method factories.box(). matches its object's name.
TEST(EngineQuery, ValuesTheQueryNames) {
    const std::string ts = "scip-typescript npm . . src/`a.ts`/";
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"twice", ts + "twice.", true},
        {"twice", ts + "C#twice.", true},
        {"C.twice", ts + "C#twice.", true},
        {"C.twice", ts + "twice.", false},
        {"C.twice", ts + "D#twice.", false},
        {"C.twice", ts + "BC#twice.", false},
        {"C.twice", ts + "Outer#C#twice.", false},
        {"C.twice", ts + "C#twice().", false},
        {"C.#resolve", ts + "C#`#resolve`.", true},
        {"C.resolve", ts + "C#`#resolve`.", false},
        {"#resolve", ts + "C#`#resolve`.", true},
        {"m.twice", ts + "m.twice.", false},
    };
    for (const auto& [query, symbol, want] : cases) {
        SCOPED_TRACE(query + " vs " + symbol);
        EXPECT_EQ(names_value(symbol, Query::parse(query)), want);
    }
}

// Occurrences with flag 0x1 are definitions, and those without it count as references whatever
// other flags they carry. A range that is too short, empty or starts on a negative line keeps its
// entry and prints "?" for the line, so a damaged position does not hide the symbol.
TEST(EngineQuery, LocationsOfOddRanges) {
    TempDir dir;
    const std::string f = "s cargo p v m/f().";
    auto index = load_built(dir, {{"a.rs",
                                   {OccSpec{f, 0x1, {3}, {}}, OccSpec{f, 0x1, {-1, 0, 2}, {}},
                                    OccSpec{f, 0x1, {-7, 0, 2}, {}}, OccSpec{f, 0x1, {5, 1, 6, 2}, {}},
                                    OccSpec{f, 0x8, {}, {}}, OccSpec{f, 0x8 | 0x2, {9, 0, 3}, {}}}}});
    auto defs = find_defs(index, Query::parse("f"));
    EXPECT_EQ(defs.at(f), (std::vector<std::string>{"a.rs:?", "a.rs:?", "a.rs:?", "a.rs:6"}));
    // A symbol that nothing refers to still gets an entry with an empty list, so callers can use
    // at() for each symbol they asked for.
    auto refs = find_refs(index, {f, "never"});
    EXPECT_EQ(refs.at(f), (std::vector<std::string>{"a.rs:?", "a.rs:10"}));
    EXPECT_TRUE(refs.at("never").empty());
    auto rows = refs_rows(index, {f});
    // Rows carry -1 for line and column where find_refs prints "?". Otherwise the line counts from
    // one and the column from zero: {9, 0, 3} becomes 10 and 0.
    EXPECT_EQ(rows, (std::vector<scip_edges::EdgeRow>{{f, "a.rs", -1, -1}, {f, "a.rs", 10, 0}}));
    EXPECT_TRUE(refs_rows(index, {}).empty());
}

TEST(EngineQuery, ReportLayout) {
    // Full symbols sort "b...zeta" before "c...alpha" although their tails sort the other way.
    const std::string s1 = "b npm p v m/zeta().", s2 = "c npm p v m/alpha().";
    // Both symbols are reported although the query passed below is "zeta": report prints all the
    // definitions it receives, and the selection has to happen before it in find_defs.
    DefsMap defs{{s2, {"x.ts:1"}}, {s1, {"y.ts:3", "y.ts:9"}}};
    RefsMap refs;
    // Seven and six references sit on either side of the print limit. Six are listed in full; with
    // seven, the last one gives way to a closing line that repeats the total.
    for (int i = 1; i <= 7; ++i) refs[s1].push_back("r.ts:" + std::to_string(i));
    for (int i = 1; i <= 6; ++i) refs[s2].push_back("q.ts:" + std::to_string(i));
    auto r = report(defs, refs, "[SRC] head", "zeta");
    EXPECT_FALSE(r.no_def);
    EXPECT_EQ(r.text,
              "[SRC] head\n"
              "[OK] m/zeta().\n  DEF  y.ts:3\n  DEF  y.ts:9\n  refs: 7 處（跨檔）\n"
              "    r.ts:1\n    r.ts:2\n    r.ts:3\n    r.ts:4\n    r.ts:5\n    r.ts:6\n    ...共 7 處\n"
              "[OK] m/alpha().\n  DEF  x.ts:1\n  refs: 6 處（跨檔）\n"
              "    q.ts:1\n    q.ts:2\n    q.ts:3\n    q.ts:4\n    q.ts:5\n    q.ts:6\n");
    // A definition absent from the reference map is reported with zero references and is no error.
    auto missing_refs = report({{s1, {"y.ts:3"}}}, {}, std::nullopt, "zeta");
    EXPECT_EQ(missing_refs.text, "[OK] m/zeta().\n  DEF  y.ts:3\n  refs: 0 處（跨檔）\n");
}

TEST(EngineQuery, RustTypeIsNoDefinition) {
    TempDir dir;
    auto index = load_built(dir, {{"src/lib.rs",
                                   {def_occ("rust-analyzer cargo demo 0.1.0 net/Client#", 1, 9),
                                    def_occ("rust-analyzer cargo demo 0.1.0 net/impl#[Client]connect().", 3, 5)}}});
    auto defs = find_defs(index, Query::parse("Client"));
    EXPECT_TRUE(defs.empty());
    // With no definitions there are no symbols to look up, so find_refs gets an empty set. The
    // report then consists of the provenance line and the warning, and no_def is set for the
    // caller.
    auto r = report(defs, find_refs(index, {}), "[SRC] x", "Client");
    EXPECT_TRUE(r.no_def);
    EXPECT_EQ(r.text, "[SRC] x\n[WARN] 查無 DEF：Client\n");
    // The qualified form reaches the impl method of the same type.
    auto q = find_defs(index, Query::parse("Client.connect"));
    EXPECT_EQ(q, (DefsMap{{"rust-analyzer cargo demo 0.1.0 net/impl#[Client]connect().", {"src/lib.rs:4"}}}));
}

// The text has the same form as a report without definitions, and the result code is 1. Without
// provenance the warning becomes the first line, with no blank line in its place.
TEST(EngineQuery, NoDefinitionAnswer) {
    struct Case {
        std::optional<std::string_view> provenance;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{"[SRC] idx", "[SRC] idx\n[WARN] 查無 DEF：Client.send\n"},
                                           {std::nullopt, "[WARN] 查無 DEF：Client.send\n"}}) {
        auto answer = no_def_lines(c.provenance, "Client.send");
        EXPECT_EQ(answer.text, c.want);
        EXPECT_EQ(answer.code, 1);
    }
}

// Sequence numbers run on across documents in the order of the index, so z.rs takes 0 and 1 and
// a.rs goes on with 2. The map by file is sorted by path instead, which puts a.rs first. The
// second range of each occurrence is the enclosing one, and the span comes from it, not from the
// range of the name.
TEST(EngineQuery, FnSpans) {
    TempDir dir;
    const std::string a = "s cargo p v m/a().", b = "s cargo p v m/b().", c = "s cargo p v m/c().";
    auto index = load_built(
        dir, {{"z.rs",
               {OccSpec{a, 0x1, {0, 3, 4}, {0, 0, 9, 1}},          // seq 0
                OccSpec{b, 0x1, {2, 3, 4}, {2, 0, 5}},             // one-line span, seq 1
                OccSpec{c, 0x1, {4, 3, 4}, {4, 0}},                // warned, skipped
                OccSpec{c, 0x1, {5, 3, 4}, {}},                    // silently skipped
                OccSpec{"s cargo p v m/T#", 0x1, {6, 0, 1}, {6, 0, 8, 1}},  // a type: no span
                OccSpec{a, 0x8, {7, 0, 1}, {7, 0, 8, 1}}}},        // a reference: no span
              {"a.rs", {OccSpec{c, 0x1, {1, 3, 4}, {1, 0, 3, 1}}, OccSpec{c, 0x1, {8, 3, 4}, {8, 0, 9, 0}}}},
              {"empty.rs", {}}});
    auto spans = fn_spans(index);
    // Only the two-element enclosing range is reported. A missing one is normal for a definition
    // without a body range and draws no warning.
    EXPECT_EQ(spans.warnings, std::vector<std::string>{"[WARN] fn span enc 元素數 2（預期 4 或 3）——跳過：" + c + "\n"});
    // empty.rs has no spans and therefore no key, so a lookup by file has to allow for a missing
    // entry.
    ASSERT_EQ(spans.by_file.size(), 2u);
    EXPECT_EQ(spans.by_file.begin()->first, "a.rs");
    // Columns as the ranges give them: four elements end on their own line, three on the start line.
    EXPECT_EQ(spans.by_file.at("z.rs"), (std::vector<FnSpan>{{0, a, "z.rs", 1, 10, 0, 1}, {1, b, "z.rs", 3, 3, 0, 5}}));
    // The skipped definition does not take a sequence number; a function defined twice has two spans.
    EXPECT_EQ(spans.by_file.at("a.rs"),
              (std::vector<FnSpan>{{2, c, "a.rs", 2, 4, 0, 1}, {3, c, "a.rs", 9, 10, 0, 0}}));
}

// The queries on what the real producers write.
TEST(EngineQuery, RealPythonIndex) {
    TempDir dir;
    const fs::path proj = dir / "proj";
    testing::write_text(proj / "mod.py",
                        "class Client:\n"
                        "    def send(self, msg):\n"
                        "        return self.resend(msg)\n"
                        "\n"
                        "    def resend(self, msg):\n"
                        "        return msg\n"
                        "\n"
                        "\n"
                        "def helper():\n"
                        "    c = Client()\n"
                        "    return c.send(1)\n");
    testing::write_text(proj / "tests" / "test_mod.py",
                        "from mod import Client, helper\n\n\ndef test_x():\n    helper()\n    Client().send(2)\n");
    auto index = load_index(testing::run_scip_python(proj, dir / "index.scip"));
    ASSERT_TRUE(index.has_value()) << index.error();

    auto defs = find_defs(*index, Query::parse("Client.send"));
    // Exactly one match also shows that resend, in the same class, is not taken for send. The
    // assertion has to stop the test here, because the next line reads the first entry.
    ASSERT_EQ(defs.size(), 1u);
    const std::string send = defs.begin()->first;
    EXPECT_EQ(tail(send), "mod/Client#send().");
    EXPECT_EQ(defs.begin()->second, std::vector<std::string>{"mod.py:2"});
    EXPECT_TRUE(find_defs(*index, Query::parse("Client.resend")).contains("scip-python python demo 0.1.0 mod/Client#resend()."));

    // In Python a bare class name finds the class itself, not its methods.
    auto classes = find_defs(*index, Query::parse("Client"));
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes.begin()->second, std::vector<std::string>{"mod.py:1"});

    auto refs = find_refs(*index, {send});
    EXPECT_EQ(refs.at(send), (std::vector<std::string>{"mod.py:11", "tests/test_mod.py:6"}));
    auto r = report(defs, refs, std::nullopt, "Client.send");
    EXPECT_EQ(r.text, "[OK] mod/Client#send().\n  DEF  mod.py:2\n  refs: 2 處（跨檔）\n"
                      "    mod.py:11\n    tests/test_mod.py:6\n");

    auto spans = fn_spans(*index);
    EXPECT_TRUE(spans.warnings.empty());
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> got;
    for (const auto& s : spans.by_file.at("mod.py")) got.emplace_back(std::string(tail(s.symbol)), s.start_line, s.end_line);
    EXPECT_EQ(got, (decltype(got){{"mod/Client#send().", 2, 3}, {"mod/Client#resend().", 5, 6}, {"mod/helper().", 9, 11}}));
    EXPECT_TRUE(find_defs(*index, Query::parse("nothing_here")).empty());
}

TEST(EngineQuery, RealTypeScriptIndex) {
    TempDir dir;
    const fs::path proj = dir / "proj";
    testing::write_text(proj / "src" / "client.ts",
                        "export class Client {\n"
                        "  send(msg: string): string {\n"
                        "    return msg;\n"
                        "  }\n"
                        "}\n");
    testing::write_text(proj / "src" / "app.tsx",
                        "import { Client } from \"./client\";\n"
                        "export function main(): string {\n"
                        "  return new Client().send(\"y\");\n"
                        "}\n");
    auto index = load_index(testing::run_scip_typescript(proj, dir / "index.scip"));
    ASSERT_TRUE(index.has_value()) << index.error();
    auto classes = find_defs(*index, Query::parse("Client"));
    ASSERT_EQ(classes.size(), 1u);
    // The class is found although python_face is false for its symbol; here the match rests on the
    // TypeScript document, as in the table above.
    EXPECT_FALSE(python_face(classes.begin()->first));
    EXPECT_EQ(classes.begin()->second, std::vector<std::string>{"src/client.ts:1"});
    auto sends = find_defs(*index, Query::parse("Client.send"));
    ASSERT_EQ(sends.size(), 1u);
    auto rows = refs_rows(*index, {sends.begin()->first});
    // The column of "send", as the producer counts it.
    EXPECT_EQ(rows, (std::vector<scip_edges::EdgeRow>{{sends.begin()->first, "src/app.tsx", 3, 22}}));
    auto spans = fn_spans(*index);
    EXPECT_EQ(spans.by_file.at("src/app.tsx").at(0).start_line, 2);
    EXPECT_EQ(spans.by_file.at("src/app.tsx").at(0).end_line, 4);
    EXPECT_EQ(spans.by_file.at("src/app.tsx").at(0).start_col, 0);
    EXPECT_EQ(spans.by_file.at("src/app.tsx").at(0).end_col, 1);
}

// A constructor is a function with a span and the `new` sites of its class; a variable whose
// initializer is a function is a function spanning that initializer; a plain constant is no
// function, but still the definition of its name when nothing callable bears it.
TEST(EngineQuery, RealTypeScriptConstructorsAndFunctionValuedVariables) {
    TempDir dir;
    const fs::path proj = dir / "proj";
    // The line numbers expected below are positions in these shared sources, so an edit there that
    // moves lines has to be followed here.
    testing::write_text(proj / "src/obs.ts", testing::js_ts_sources::kObsTs);
    testing::write_text(proj / "src/use.ts", testing::js_ts_sources::kUseTs);
    auto index = load_index(testing::run_scip_typescript(proj, dir / "index.scip"));
    ASSERT_TRUE(index.has_value()) << index.error();
    const std::string obs = "scip-typescript npm . . src/`obs.ts`/";

    const std::vector<std::pair<std::string, DefsMap>> defs = {
        {"twice", {{obs + "twice.", {"src/obs.ts:12"}}}},
        {"thrice", {{obs + "thrice.", {"src/obs.ts:14"}}}},
        {"limit", {{obs + "limit.", {"src/obs.ts:18"}}}},
        {"constructor", {{obs + "Observable#`<constructor>`().", {"src/obs.ts:7"}}}},
        {"Observable.constructor", {{obs + "Observable#`<constructor>`().", {"src/obs.ts:7"}}}},
        {"Observable", {{obs + "Observable#", {"src/obs.ts:5"}}}},
    };
    // Whole maps are compared, so an extra match fails as well as a missing one. "Observable" must
    // give the class alone, without its constructor.
    for (const auto& [q, want] : defs) EXPECT_EQ(find_defs(*index, Query::parse(q)), want) << q;

    auto spans = fn_spans(*index);
    EXPECT_TRUE(spans.warnings.empty());
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> got;
    for (const auto& s : spans.by_file.at("src/obs.ts")) got.emplace_back(std::string(tail(s.symbol)), s.start_line, s.end_line);
    EXPECT_EQ(got, (decltype(got){{"src/`obs.ts`/helper().", 1, 3},
                                  {"src/`obs.ts`/Observable#`<constructor>`().", 7, 9},
                                  {"src/`obs.ts`/twice.", 12, 12},
                                  {"src/`obs.ts`/thrice.", 14, 16},
                                  {"src/`obs.ts`/make().", 20, 22}}));
    const FnValues values = fn_values(*index);
    EXPECT_EQ(values, (FnValues{obs + "twice.", obs + "thrice."}));
    // The set can be computed from the index or from spans already at hand, and both ways must
    // agree.
    EXPECT_EQ(fn_values(spans.by_file), values);

    // The class's references hold the `new` sites, which the producer gives to the constructor,
    // in scan order with the others; its rows carry the class.
    const std::string cls = obs + "Observable#";
    const std::vector<std::string> sites = {"src/obs.ts:20", "src/obs.ts:21", "src/use.ts:1", "src/use.ts:4"};
    EXPECT_EQ(find_refs(*index, {cls}).at(cls), sites);
    std::vector<std::string> row_sites;
    for (const auto& r : refs_rows(*index, {cls})) {
        // A row taken over from the constructor is relabelled with the class, so callers can group
        // rows by the symbol they asked for.
        EXPECT_EQ(r.symbol, cls);
        row_sites.push_back(r.rel_path + ":" + std::to_string(r.line));
    }
    EXPECT_EQ(row_sites, sites);
    // The constructor asked for itself keeps only its own sites, once.
    const std::string ctor = obs + "Observable#`<constructor>`().";
    // Two sites of the class and two of the constructor make four rows. Counting the constructor's
    // sites under both symbols would make six.
    EXPECT_EQ(refs_rows(*index, {cls, ctor}).size(), 4u);
    EXPECT_EQ(find_refs(*index, {ctor}).at(ctor), (std::vector<std::string>{"src/obs.ts:21", "src/use.ts:4"}));
}

}  // namespace
}  // namespace tessary::engine

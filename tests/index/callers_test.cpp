/*
 * Checks that reference rows are credited to the functions enclosing them, that the result prints
 * as expected text, and that callers of callers are walked level by level. Most cases feed
 * hand-made spans and rows to attribute(), or a hand-made CallersResult to format_callers().
 * closure() gets its data through a callback that answers one symbol at a time, so a small map can
 * stand in for an index. The last test joins the steps on an index made by scip-python: the
 * definition found there gives the symbol, its reference rows are attributed to the index's spans,
 * and the same lambda then drives the closure.
 */
#include "index/callers.h"

#include <gtest/gtest.h>

#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::callers {
namespace {

namespace fs = std::filesystem;
using engine::FnSpan;
using scip_edges::EdgeRow;

const std::string kOuter = "s cargo p v m/outer().";
const std::string kInner = "s cargo p v m/inner().";
const std::string kTwinA = "s cargo p v m/twin_a().";
const std::string kTwinB = "s cargo p v m/twin_b().";
const std::string kOther = "s cargo p v m/other().";

engine::SpansByFile sample_spans() {
    engine::SpansByFile spans;
    // inner lies within outer, and the twins cover the same lines. twin_b has the smaller seq
    // although twin_a sorts first by name, so a tie broken by name would fail the test.
    spans["a.rs"] = {FnSpan{0, kOuter, "a.rs", 1, 20}, FnSpan{1, kInner, "a.rs", 5, 8},
                     FnSpan{2, kTwinB, "a.rs", 30, 32}, FnSpan{3, kTwinA, "a.rs", 30, 32}};
    // A second span of outer in another file, so that one caller can gather sites from two files.
    spans["b.rs"] = {FnSpan{4, kOther, "b.rs", 1, 3}, FnSpan{5, kOuter, "b.rs", 10, 12}};
    return spans;
}

TEST(Callers, Attribution) {
    const std::vector<EdgeRow> rows = {
        {"x", "a.rs", 2},   // outer
        {"x", "a.rs", 6},   // nested: the narrower inner span
        {"x", "b.rs", 2},   // other, between two sites of outer
        {"x", "a.rs", 3},   // outer again: keeps its first position
        {"x", "a.rs", 31},  // equal spans: smaller seq (twin_b)
        {"x", "a.rs", 25},  // outside every span
        {"x", "c.rs", 1},   // a file without spans
        {"x", "b.rs", 11},  // outer reached through another file: same caller
        {"x", "a.rs", -1},  // no line
    };
    auto r = attribute(rows, sample_spans());
    // Callers stand in order of their first row, and sites in row order. outer keeps a.rs as its
    // file although its last site is in b.rs.
    EXPECT_EQ(r.callers, (std::vector<Caller>{{kOuter, "a.rs", {{"a.rs", 2}, {"a.rs", 3}, {"b.rs", 11}}},
                                               {kInner, "a.rs", {{"a.rs", 6}}},
                                               {kOther, "b.rs", {{"b.rs", 2}}},
                                               {kTwinB, "a.rs", {{"a.rs", 31}}}}));
    // Rows that no span covers are kept, even the one with line -1. Six attributed sites and these
    // three account for all nine rows.
    EXPECT_EQ(r.item_level, (std::vector<Site>{{"a.rs", 25}, {"c.rs", 1}, {"a.rs", -1}}));

    EXPECT_EQ(attribute({}, sample_spans()), CallersResult{});
    EXPECT_EQ(attribute(rows, {}).item_level.size(), rows.size());
}

// Functions sharing a line: the column decides (end columns are exclusive), the innermost of
// nested spans on one line wins, and a row without a column falls back to its line alone.
TEST(Callers, AttributionByColumn) {
    engine::SpansByFile spans;
    spans["m.js"] = {FnSpan{0, kTwinA, "m.js", 1, 1, 0, 40}, FnSpan{1, kTwinB, "m.js", 1, 1, 40, 80},
                     FnSpan{2, kInner, "m.js", 1, 1, 50, 60}, FnSpan{3, kOuter, "m.js", 2, 4, 10, 5}};
    struct Case {
        std::int64_t line, column;
        std::string caller;  // empty: item level
    };
    // Columns bound a longer span on its first and last lines alone: 2:9 is before outer and 4:5
    // past it, yet 3:0 is inside although 0 is less than 10. At 1:-1 all three spans of the line
    // match equally, and the smallest seq gives twin_a.
    const std::vector<Case> cases = {
        {1, 0, kTwinA},   {1, 39, kTwinA}, {1, 40, kTwinB}, {1, 49, kTwinB}, {1, 50, kInner},
        {1, 59, kInner},  {1, 60, kTwinB}, {1, 79, kTwinB}, {1, 80, ""},     {1, -1, kTwinA},
        {2, 9, ""},       {2, 10, kOuter}, {3, 0, kOuter},  {4, 4, kOuter},  {4, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.line << ":" << c.column);
        const std::vector<EdgeRow> rows = {{"x", "m.js", c.line, c.column}};
        auto r = attribute(rows, spans);
        if (c.caller.empty()) {
            EXPECT_TRUE(r.callers.empty());
            // A Site carries file and line, so the column that decided the case is absent from the
            // result.
            EXPECT_EQ(r.item_level, (std::vector<Site>{{"m.js", c.line}}));
        } else {
            ASSERT_EQ(r.callers.size(), 1u);
            EXPECT_EQ(r.callers[0].symbol, c.caller);
        }
    }
}

TEST(Callers, RenderCallers) {
    CallersResult r{{{kOuter, "a.rs", {{"a.rs", 2}, {"b.rs", 0}}}, {"local 3", "a.rs", {{"a.rs", 7}}}},
                    {{"c.rs", 4}, {"d.rs", -1}}};
    auto out = format_callers("outer", r, "[SRC] prov");
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.text,
              "[SRC] prov\n"
              "[OK] outer：2 callers（3 sites）\n"
              "  m/outer().（2 處）\n    a.rs:2\n    b.rs:?\n"
              "  local 3（1 處）\n    a.rs:7\n"
              "  item-level：2 處（未歸屬 fn——use/const/屬性層）\n    c.rs:4\n    d.rs:?\n");
    // Without a provenance string the first line is dropped, but the item-level line is printed
    // even at zero.
    EXPECT_EQ(format_callers("f", {}, std::nullopt).text,
              "[OK] f：0 callers（0 sites）\n  item-level：0 處（未歸屬 fn——use/const/屬性層）\n");
}

// A call graph given as callee → callers (with files), answered like the rows of one symbol.
CallersOf graph_of(std::map<std::string, std::vector<std::pair<std::string, std::string>>> edges, int* asked) {
    // The returned function owns the edges but keeps a bare pointer to the counter, so the
    // caller's int must outlive it.
    return [edges = std::move(edges), asked](const std::string& symbol) {
        ++*asked;
        CallersResult r;
        if (auto it = edges.find(symbol); it != edges.end())
            for (const auto& [caller, file] : it->second) r.callers.push_back(Caller{caller, file, {{file, 1}}});
        // Every answer has an item-level site, which must not show up in the file counts of any
        // closure level.
        r.item_level.push_back({"ignored.rs", 1});
        return r;
    };
}

TEST(Callers, Closure) {
    int asked = 0;
    // seed ← a, b ; a ← c, seed ; b ← c, d ; c ← c ; d ← (nothing)
    auto of = graph_of({{"seed", {{"a", "x.rs"}, {"b", "w.rs"}}},
                        {"a", {{"c", "x.rs"}, {"seed", "s.rs"}}},
                        {"b", {{"c", "x.rs"}, {"d", "x.rs"}}},
                        {"c", {{"c", "x.rs"}}}},
                       &asked);
    const std::vector<std::string> seeds{"seed"};
    auto r = closure(seeds, of, 4);
    ASSERT_EQ(r.levels.size(), 4u);
    EXPECT_EQ(r.levels[0], (ClosureLevel{1, {"a", "b"}, {{"w.rs", 1}, {"x.rs", 1}}}));
    // c calls both a and b but is listed once, so x.rs counts two symbols, c and d.
    EXPECT_EQ(r.levels[1], (ClosureLevel{2, {"c", "d"}, {{"x.rs", 2}}}));
    // The walk has run dry, yet a level is still reported for each depth asked for.
    EXPECT_EQ(r.levels[2], (ClosureLevel{3, {}, {}}));
    EXPECT_EQ(r.levels[3], (ClosureLevel{4, {}, {}}));
    // seed met from a, c met again from b, c calling itself.
    EXPECT_EQ(r.cycles, 3u);
    // One question for seed, two for a and b, two for c and d. Symbols met again are not asked
    // again, and empty levels ask nothing.
    EXPECT_EQ(asked, 1 + 2 + 2);

    EXPECT_EQ(format_closure("seed", 4, r, "[SRC] p").text,
              "[SRC] p\n"
              "[OK] closure：seed（depth=4）\n"
              "  depth 1：2 callers\n    w.rs：1 符號\n    x.rs：1 符號\n"
              "  depth 2：2 callers\n    x.rs：2 符號\n"
              "  depth 3：0 callers\n"
              "  depth 4：0 callers\n"
              "  cycles：3 處（frontier 重入已拜訪符號）\n");

    asked = 0;
    EXPECT_EQ(closure(seeds, of, 0), ClosureResult{});
    EXPECT_EQ(asked, 0);

    // A recursive function as the only seed.
    auto self = closure(std::vector<std::string>{"c"}, of, 1);
    // c's one caller is c itself, already visited as the seed: it counts as a cycle and the level
    // stays empty.
    EXPECT_EQ(self.cycles, 1u);
    EXPECT_TRUE(self.levels.at(0).symbols.empty());
}

// Callers of a method on a real scip-python index: rows and spans from the same index.
TEST(Callers, RealPythonIndex) {
    testing::TempDir dir;
    const fs::path proj = dir / "proj";
    // The expected sites below are one-based line numbers in this text, so adding or removing a
    // line here shifts them.
    testing::write_text(proj / "mod.py",
                        "class Client:\n"
                        "    def send(self, msg):\n"
                        "        return self.send(msg)\n"
                        "\n"
                        "\n"
                        "def helper():\n"
                        "    def inner():\n"
                        "        return Client().send(1)\n"
                        "    Client().send(2)\n"
                        "    return inner()\n"
                        "\n"
                        "\n"
                        "def top():\n"
                        "    return helper()\n"
                        "\n"
                        "\n"
                        "SENDER = Client.send\n");
    auto loaded = engine::load_index(testing::run_scip_python(proj, dir / "index.scip"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    auto defs = engine::find_defs(*loaded, engine::Query::parse("Client.send"));
    ASSERT_EQ(defs.size(), 1u);
    const std::string send = defs.begin()->first;
    auto spans = engine::fn_spans(*loaded).by_file;
    // Serves both the direct query and closure(). It holds the index and spans by reference, so
    // both must stay alive while it is used.
    auto callers_of = [&](const std::string& s) { return attribute(engine::refs_rows(*loaded, {s}), spans); };

    auto direct = callers_of(send);
    std::vector<std::pair<std::string, std::vector<Site>>> got;
    for (const auto& c : direct.callers) got.emplace_back(std::string(engine::tail(c.symbol)), c.sites);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::vector<Site>>{"mod/Client#send().", {{"mod.py", 3}}}));
    EXPECT_EQ(got[1].second, (std::vector<Site>{{"mod.py", 8}}));  // the nested function's own span
    EXPECT_TRUE(got[1].first.ends_with("inner().")) << got[1].first;
    EXPECT_EQ(got[2], (std::pair<std::string, std::vector<Site>>{"mod/helper().", {{"mod.py", 9}}}));
    EXPECT_EQ(direct.item_level, (std::vector<Site>{{"mod.py", 17}}));

    auto text = format_callers("Client.send", direct, std::nullopt).text;
    EXPECT_TRUE(text.starts_with("[OK] Client.send：3 callers（3 sites）\n  mod/Client#send().（1 處）\n    mod.py:3\n"))
        << text;

    auto deep = closure(std::vector<std::string>{send}, callers_of, 3);
    ASSERT_EQ(deep.levels.size(), 3u);
    EXPECT_EQ(deep.levels[0].symbols.size(), 2u);  // inner, helper (send itself is a cycle)
    EXPECT_EQ(deep.levels[1].symbols.size(), 1u);  // top (helper → inner is already visited)
    EXPECT_EQ(engine::tail(deep.levels[1].symbols[0]), "mod/top().");
    EXPECT_TRUE(deep.levels[2].symbols.empty());
    // send calling itself, and helper met again as the caller of inner.
    EXPECT_EQ(deep.cycles, 2u);
}

}  // namespace
}  // namespace tessary::callers

// The facts the analyses read of a node's `extra` as its text streams past: each answers as the
// parsed text would (a repeated key's last value, nothing from a text that is no JSON object),
// and reading a text of a million bodies holds none of them.

#include "graph/engine/graph_engine_extra.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::graph_engine {
namespace {

using Runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The runs a text gives, or nothing when none are to be kept.
std::optional<Runs> runs_of(std::string_view extra) {
    Runs runs;
    const bool kept = extra_bodies(
        extra, [&](std::int64_t a, std::int64_t b) { runs.emplace_back(a, b); }, [&] { runs.clear(); });
    if (!kept) return std::nullopt;
    return runs;
}

TEST(ExtraBodies, PairsOfIntegersOfTheLastBodiesOfAnObject) {
    struct Case {
        const char* extra;
        std::optional<Runs> runs;
    };
    const std::vector<Case> cases = {
        {R"({"producer":"graph_db","bodies":[[1,2],[5,9]]})", Runs{{1, 2}, {5, 9}}},
        // Only arrays of exactly two integers are runs; the rest of the list is passed over.
        {R"({"bodies":[[1,2],[3],[4,"x"],[5,6,7],{"a":[1,2]},[[1,2],3],7,[1.0,2],[8,9],[null,1]]})",
         Runs{{1, 2}, {8, 9}}},
        {R"({"bodies":[[-3,4],[0,18446744073709551615]]})", Runs{{-3, 4}, {0, -1}}},
        // A repeated key: the last value counts.
        {R"({"bodies":[[1,2]],"x":0,"bodies":[[7,8]]})", Runs{{7, 8}}},
        {R"({"bodies":[[1,2]],"bodies":"none"})", Runs{}},
        // An escape may spell the key.
        {R"({"b\u006fdies":[[3,4]]})", Runs{{3, 4}}},
        // Nested, or not a list: no runs.
        {R"({"nested":{"bodies":[[1,2]]}})", Runs{}},
        {R"({"bodies":{"a":[1,2]}})", Runs{}},
        // No JSON object: nothing is kept of what was seen.
        {R"({"bodies":[[1,2]])", std::nullopt},
        {R"({"bodies":[[1,2]]} x)", std::nullopt},
        {R"([{"bodies":[[1,2]]}])", std::nullopt},
        {R"({"producer":"graph_db"})", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(runs_of(c.extra), c.runs) << c.extra;
}

TEST(ExtraFacts, KeysStringsAndDecoratorsAsTheParsedTextGivesThem) {
    struct Case {
        const char* extra;
        bool has_verilog;
        std::optional<std::string> scip_kind;
        bool decorated;  // a decorator "app.get"
    };
    const std::vector<Case> cases = {
        {R"({"producer":"graph_db"})", false, std::nullopt, false},
        {R"({"verilog_kind":"module","scip_kind":"Interface"})", true, "Interface", false},
        {R"({"verilog\u005fkind":1,"scip_kind":2})", true, std::nullopt, false},
        {R"({"scip_kind":"A","scip_kind":"TypeAlias"})", false, "TypeAlias", false},
        {R"({"scip_kind":"A","scip_kind":null})", false, std::nullopt, false},
        {R"({"a":{"verilog_kind":1,"scip_kind":"X","decorators":["app.get"]}})", false, std::nullopt, false},
        {R"(["verilog_kind","scip_kind","decorators"])", false, std::nullopt, false},
        {R"({"a":"verilog_kind"})", false, std::nullopt, false},
        {R"({"decorators":"app.get"})", false, std::nullopt, true},
        {R"({"decorators":["x",3,"app.get"]})", false, std::nullopt, true},
        {R"({"decorators":[["app.get"]]})", false, std::nullopt, false},
        {R"({"decorators":{"a":"app.get"}})", false, std::nullopt, false},
        {R"({"decorators":["app.get"],"decorators":[]})", false, std::nullopt, false},
        {R"({"decorators":["app.get"],"verilog_kind":1)", false, std::nullopt, false},
    };
    const auto is_get = [](std::string_view d) { return d == "app.get"; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        EXPECT_EQ(extra_has_key(c.extra, "verilog_kind"), c.has_verilog);
        EXPECT_EQ(extra_string(c.extra, "scip_kind"), c.scip_kind);
        EXPECT_EQ(extra_decorator_matches(c.extra, is_get), c.decorated);
    }
}

// A million runs are handed over one by one, in order; none is held by the reader.
TEST(ExtraBodies, AMillionRunsStreamPast) {
    std::string text = R"({"producer":"graph_db","bodies":[)";
    constexpr int kRuns = 1'000'000;
    for (int i = 0; i < kRuns; ++i) {
        if (i > 0) text += ',';
        text += '[' + std::to_string(2 * i) + ',' + std::to_string(2 * i + 1) + ']';
    }
    text += "]}";
    std::int64_t count = 0;
    bool in_order = true;
    const bool kept = extra_bodies(
        text,
        [&](std::int64_t a, std::int64_t b) {
            in_order = in_order && a == 2 * count && b == a + 1;
            ++count;
        },
        [] {});
    EXPECT_TRUE(kept);
    EXPECT_EQ(count, kRuns);
    EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace tessary::graph_engine

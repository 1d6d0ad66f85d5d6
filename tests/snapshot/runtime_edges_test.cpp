// The streaming trace reader across its read chunks, and the duration arithmetic.

#include "snapshot/runtime_edges.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_util.h"

namespace tessary::runtime_edges {
namespace {

namespace fs = std::filesystem;

// One event larger than a read chunk, with escapes on both sides of the chunk edges, and many
// small events after it: every one is framed and decoded whole.
TEST(RuntimeEdgesTrace, EventsSpanningReadChunks) {
    testing::TempDir tmp;
    std::string big;
    // The brackets and the escaped quote inside the label must not count as structure when events
    // are framed.
    for (int i = 0; i < 1'000'000; ++i) big += "ab\\\"cd[{e";  // 9 bytes of JSON text, 8 of label
    std::string doc = "{\"meta\": {\"a\": [1, 2.5, \"x\"]}, \"traceEvents\": [\n";
    doc += "{\"cat\":\"fee\",\"ph\":\"X\",\"tid\":1,\"ts\":0,\"dur\":1000000,\"name\":\"" + big + "\"}";
    // Event i starts at 1 + 2i and lasts 1, so the last one ends at 400,000. They never overlap
    // and all lie within the big event's 0 to 1,000,000, which makes it the direct caller of each.
    for (int i = 0; i < 200'000; ++i)
        doc += ",\n{\"cat\":\"fee\",\"ph\":\"X\",\"tid\":1,\"ts\":" + std::to_string(1 + i * 2) +
               ",\"dur\":1,\"name\":\"f" + std::to_string(i % 3) + "\"}";
    doc += "\n]}";
    testing::write_text(tmp / "t.json", doc);
    auto loaded = load_trace(tmp / "t.json");
    ASSERT_TRUE(loaded) << loaded.error();
    const Trace& t = loaded->trace;
    EXPECT_EQ(t.total_events, 200'001u);
    EXPECT_EQ(t.function_events, 200'001u);
    // The big label comes first, followed by f0, f1 and f2, as i % 3 repeats just three names.
    ASSERT_EQ(t.labels.size(), 4u);
    EXPECT_EQ(t.labels[0].size(), 8'000'000u) << "one event past a read chunk";
    EXPECT_TRUE(t.labels[0].starts_with("ab\"cd[{eab\"cd"));
    EXPECT_EQ(t.threads.size(), 1u);
    auto edges = extract_edges(loaded->trace);
    ASSERT_TRUE(edges);
    // One edge per call: repeated pairs of labels are not merged here.
    EXPECT_EQ(edges->size(), 200'000u);
}

TEST(RuntimeEdgesArithmetic, PercentilesMillisecondsAndSaturation) {
    struct Case {
        std::vector<double> sorted;
        double median, p95;
    };
    std::vector<double> ten, twenty, twentyone, hundred;
    for (int i = 1; i <= 100; ++i) {
        if (i <= 10) ten.push_back(i);
        if (i <= 20) twenty.push_back(i);
        if (i <= 21) twentyone.push_back(i);
        hundred.push_back(i);
    }
    // The lists count up from 1, so a value equals its rank. The 95th percentile is the value at
    // rank ceil(0.95 * n): for 21 values 19.95 gives rank 20, for 10 values 9.5 gives rank 10.
    const std::vector<Case> cases{
        {{7}, 7, 7}, {{1, 2}, 1.5, 2}, {ten, 5.5, 9 + 1}, {twenty, 10.5, 18 + 1}, {twentyone, 11, 19 + 1},
        {hundred, 50.5, 94 + 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_median(c.sorted), c.median) << c.sorted.size();
        EXPECT_EQ(p95(c.sorted), c.p95) << c.sorted.size();
    }
    // Rounds to hundredths of a millisecond with ties going to the even digit: 15 is 1.5
    // hundredths and gives 0.02, 25 is 2.5 and also gives 0.02, while 5 is 0.5 and gives 0.
    for (auto [us, ms] : std::vector<std::pair<double, double>>{
             {1234, 1.23}, {1235, 1.24}, {5, 0.0}, {15, 0.02}, {25, 0.02}, {2500, 2.5}, {-1235, -1.24}}) {
        EXPECT_EQ(to_ms(us), ms) << us;
    }
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // A sum past either limit stops at that limit instead of overflowing; sums that fit are exact,
    // even right beside it.
    EXPECT_EQ(saturating_end(10, kMax), kMax);
    EXPECT_EQ(saturating_end(-10, kMin), kMin);
    EXPECT_EQ(saturating_end(kMax, -1), kMax - 1);
    EXPECT_EQ(saturating_end(5, -7), -2);
}

TEST(RuntimeEdgesLabels, PathAndQualifiedName) {
    EXPECT_EQ(event_path("main (/repo/app/x.py:12)"), "/repo/app/x.py");
    // The path runs from the first " (" to the line number that closes the label, so parentheses
    // in between belong to it.
    EXPECT_EQ(event_path("f (a) (b.py:3)"), "a) (b.py");
    EXPECT_EQ(event_path("len"), std::nullopt);
    EXPECT_EQ(event_path("f (x.py:12) tail"), std::nullopt);
    EXPECT_EQ(qualname("Cls.m (/r/x.py:1)"), "Cls.m");
    EXPECT_EQ(qualname("builtins.len"), "builtins.len");
    const std::vector<std::string> labels{"a (/r/app/x.py:1)", "b (/r/apple/x.py:2)", "c (rel/x.py:3)", "len"};
    const std::vector<RawEdge> edges{{0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 0, 1}};
    const auto kept = repo_only_filter(edges, labels, "/r/app");
    // An edge stays when either end lies under the root, so the first and last remain. /r/apple
    // only shares letters with /r/app, and a relative path does not count as inside.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].caller, 0u);
    EXPECT_EQ(kept[1].callee, 0u);
}

}  // namespace
}  // namespace tessary::runtime_edges

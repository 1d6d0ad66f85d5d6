#include "index/engine/span_finder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tessary::engine {
namespace {

// Random spans on a few lines and columns, so that they nest, cross, coincide, share lines and
// ends, or hold nothing (an end before the start); seq ascending with some repeats, as the lists
// are kept.
std::vector<FnSpan> random_spans(std::mt19937& rng, const std::string& path, int count) {
    std::uniform_int_distribution<int> line(1, 6), col(0, 8), coin(0, 9);
    std::vector<FnSpan> out;
    std::int64_t seq = 0;
    for (int i = 0; i < count; ++i) {
        FnSpan s;
        s.seq = seq;
        seq += coin(rng) == 0 ? 0 : 1;
        s.symbol = path + "#" + std::to_string(i);
        s.rel_path = path;
        s.start_line = line(rng);
        s.end_line = coin(rng) < 2 ? s.start_line : line(rng);  // some backwards
        s.start_col = col(rng);
        s.end_col = coin(rng) == 0 ? kLineEnd : col(rng);
        out.push_back(std::move(s));
    }
    return out;
}

std::string shown(const FnSpan* span) { return span == nullptr ? "none" : span->symbol; }

// Every place of every file, asked of one finder in an interleaved order, gets the span the scan
// gives; each file is asked far more often than a finder scans before it lays the file out.
TEST(SpanFinder, AnswersEveryPlaceAsTheScanDoes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        SpansByFile spans;
        spans["a.js"] = random_spans(rng, "a.js", 1 + round % 40);
        spans["b.js"] = random_spans(rng, "b.js", 1 + (round * 7) % 25);
        SpanFinder finder(spans);
        for (std::int64_t line = 0; line <= 7; ++line)
            for (std::int64_t column = -1; column <= 9; ++column)
                for (const char* file : {"a.js", "b.js", "c.js"}) {
                    const FnSpan* want = enclosing_span(spans, file, line, column);
                    const FnSpan* got = finder.enclosing(file, line, column);
                    ASSERT_EQ(got, want) << "round " << round << " " << file << ":" << line << ":" << column << " got "
                                         << shown(got) << ", want " << shown(want);
                }
    }
}

// A list that is not in seq order (not one the span sources give) is still answered like the scan.
TEST(SpanFinder, ListOutOfSeqOrderIsAnsweredLikeTheScan) {
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        SpansByFile spans;
        auto list = random_spans(rng, "m.ts", 30);
        std::shuffle(list.begin(), list.end(), rng);
        spans["m.ts"] = std::move(list);
        SpanFinder finder(spans);
        for (std::int64_t line = 0; line <= 7; ++line)
            for (std::int64_t column = -1; column <= 9; ++column)
                ASSERT_EQ(finder.enclosing("m.ts", line, column), enclosing_span(spans, "m.ts", line, column))
                    << round << " " << line << ":" << column;
    }
}

// Thousands of functions side by side on one line, each asked for once: the finder looks at every
// span a few times in all (its first scans and the layout), then at one per answer. A list it
// cannot lay out (not in seq order) is scanned whole for every question, and counted so.
TEST(SpanFinder, LooksAtEachSpanAFewTimesHoweverOftenAsked) {
    constexpr int kSpans = 2000;
    const auto one_line = [](bool in_order) {
        std::vector<FnSpan> list;
        for (int i = 0; i < kSpans; ++i) {
            FnSpan s;
            s.seq = in_order ? i : kSpans - i;
            s.symbol = "f" + std::to_string(i);
            s.rel_path = "min.js";
            s.start_line = s.end_line = 1;
            s.start_col = 10 * i;
            s.end_col = 10 * i + 9;
            list.push_back(std::move(s));
        }
        SpansByFile spans;
        spans["min.js"] = std::move(list);
        return spans;
    };
    for (const bool in_order : {true, false}) {
        SCOPED_TRACE(in_order ? "in seq order" : "out of seq order");
        const SpansByFile spans = one_line(in_order);
        SpanFinder finder(spans);
        for (int i = 0; i < kSpans; ++i) {
            const FnSpan* got = finder.enclosing("min.js", 1, 10 * i + 5);
            ASSERT_NE(got, nullptr) << i;
            ASSERT_EQ(got->symbol, "f" + std::to_string(i));
        }
        const std::uint64_t scans = SpanFinder::kScansBeforeLayout;
        if (in_order) EXPECT_EQ(finder.visits(), (scans + 1) * kSpans + (kSpans - scans));
        else EXPECT_EQ(finder.visits(), std::uint64_t{kSpans} * kSpans);
    }
}

}  // namespace
}  // namespace tessary::engine

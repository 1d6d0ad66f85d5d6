#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/json_writer.h"
#include "core/output_sink.h"

namespace tessary::common {
namespace {

// Writes a tree through the writer's element calls; at `split_depth` and deeper, whole subtrees
// go through json() instead, as callers do for the small parts of a large answer.
void write_tree(JsonWriter& w, const Json& v, std::size_t depth, std::size_t split_depth) {
    if (depth >= split_depth) {
        w.json(v);
        return;
    }
    switch (v.type()) {
        case Json::value_t::object:
            w.begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                w.key(it.key());
                write_tree(w, it.value(), depth + 1, split_depth);
            }
            w.end_object();
            break;
        case Json::value_t::array: {
            w.begin_array();
            // Runs of signed integers go through integers(), after a first element or from the start.
            const bool ints = !v.empty() && std::all_of(v.begin(), v.end(), [](const Json& x) {
                return x.type() == Json::value_t::number_integer;
            });
            if (ints && depth + 1 < split_depth) {
                std::vector<std::int64_t> values;
                for (const auto& x : v) values.push_back(x.get<std::int64_t>());
                const std::size_t first = values.size() % 2;
                if (first) w.integer(values[0]);
                w.integers(std::span<const std::int64_t>(values).subspan(first));
            } else {
                for (const auto& item : v) write_tree(w, item, depth + 1, split_depth);
            }
            w.end_array();
            break;
        }
        case Json::value_t::string: w.string(v.get_ref<const std::string&>()); break;
        case Json::value_t::number_integer: w.integer(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: w.unsigned_integer(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: w.number(v.get<double>()); break;
        case Json::value_t::boolean: w.boolean(v.get<bool>()); break;
        default: w.null(); break;
    }
}

std::string written(const Json& v, JsonWriter::Layout layout, std::size_t split_depth) {
    std::string text;
    CappedStringSink sink(text, std::string::npos);
    {
        JsonWriter w(sink, layout);
        write_tree(w, v, 0, split_depth);
    }
    return text;
}

// Every shape the printers know, written element by element or in parts, gives the printers'
// bytes in both layouts: empty containers, nesting, odd strings, every number kind.
TEST(JsonWriter, WritesThePrintersBytes) {
    Json odd = Json::object();
    odd["quote\"back\\slash"] = "ctl\x01\x1f tab\t nl\n \xff bad utf8 \xc3\xa9 ok";
    odd["ints"] = Json::array({0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::uint64_t>::max()});
    odd["ids"] = Json::array({3, -4, 5, std::numeric_limits<std::int64_t>::min()});
    odd["odd_ids"] = Json::array({1, 2, 3});
    odd["one_id"] = Json::array({9});
    odd["floats"] = Json::array({0.1, 1.0, -2.5e-7, 1e16, 123456789012345678.0, 0.0001, 1e300,
                                 std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
    odd["flags"] = Json::array({true, false, nullptr});
    const std::vector<Json> cases = {
        Json::object(),
        Json::array(),
        Json(7),
        Json("x"),
        Json::array({Json::array(), Json::object(), Json::array({Json::array()})}),
        Json::parse(R"({"a": {"b": {"c": [1, {"d": []}, {}]}}, "e": [[[]]], "f": "g"})"),
        odd,
        Json::array({odd, odd}),
    };
    for (const Json& c : cases) {
        for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{99}}) {
            EXPECT_EQ(written(c, JsonWriter::Layout::indent1, split), to_json_indent1(c)) << c.dump() << " " << split;
            EXPECT_EQ(written(c, JsonWriter::Layout::line, split), to_json_py_compact(c)) << c.dump() << " " << split;
        }
    }
}

// A value written some levels deep lays out as the same value inside its parent.
TEST(JsonWriter, StartsAtAGivenDepth) {
    const Json inner = Json::parse(R"({"path": [1, 2], "none": [], "o": {"k": "v"}})");
    std::string text;
    CappedStringSink sink(text, std::string::npos);
    {
        JsonWriter w(sink, JsonWriter::Layout::indent1, 2);
        write_tree(w, inner, 0, 99);
    }
    std::string expected;
    append_json_indent(expected, inner, 2, 1);
    EXPECT_EQ(text, expected);
}

// An answer far larger than the buffer reaches the sink in pieces and whole; a capped sink keeps
// its head, counts the rest and tells the writer it may stop.
TEST(JsonWriter, LargeAnswerThroughBufferAndCap) {
    Json big = Json::array();
    for (int i = 0; i < 100000; ++i) big.push_back(i * 7919);
    const std::string expected = to_json_indent1(big);
    ASSERT_GT(expected.size(), std::size_t{1} << 17);

    struct Counting final : OutputSink {
        std::string text;
        int writes = 0;
        void write(std::string_view bytes) override {
            text.append(bytes);
            ++writes;
        }
    } counting;
    {
        JsonWriter w(counting);
        write_tree(w, big, 0, 99);
    }
    EXPECT_EQ(counting.text, expected);
    EXPECT_GT(counting.writes, 1);

    std::string head;
    CappedStringSink capped(head, 1000);
    JsonWriter w(capped);
    w.begin_array();
    int written_items = 0;
    for (int i = 0; i < 100000 && !w.saturated(); ++i, ++written_items) w.integer(i * 7919);
    w.end_array();
    w.flush();
    EXPECT_EQ(head, expected.substr(0, 1000));
    EXPECT_TRUE(capped.saturated());
    EXPECT_LT(written_items, 100000);
    EXPECT_GT(capped.dropped(), std::size_t{0});
}

}  // namespace
}  // namespace tessary::common

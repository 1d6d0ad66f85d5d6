#pragma once
// A JSON writer for answers too large to hold as one tree: values go straight into a buffer
// that is handed to an output sink as it fills. It lays text out exactly as the printers of
// common_json do (the one-space indent, or the single line), so a streamed answer and the same
// answer printed from a tree are the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common_json.h"
#include "core/output_sink.h"

namespace tessary::common {

class JsonWriter {
public:
    enum class Layout { indent1, line };

    // `depth`: how many levels deep the first value lands (its brackets close at that indent).
    explicit JsonWriter(OutputSink& sink, Layout layout = Layout::indent1, std::size_t depth = 0);
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;
    ~JsonWriter();

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The member name; its value is the next value written.
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(std::int64_t value);
    // Each value as one more element of the array being written.
    void integers(std::span<const std::int64_t> values);
    void unsigned_integer(std::uint64_t value);
    void number(double value);
    void boolean(bool value);
    void null();
    // A whole tree, laid out for the level it lands at.
    void json(const Json& value);

    // Hands the buffered text to the sink.
    void flush();
    // Whether the sink takes nothing more: the rest of an answer need not be produced.
    bool saturated() const { return sink_.saturated(); }

private:
    struct Level {
        bool object;
        bool empty = true;
    };

    // The separator and line break before a value or a member name.
    void before_item();
    void close(char bracket);
    void maybe_flush() {
        if (buf_.size() >= kFlushAt) flush();
    }

    static constexpr std::size_t kFlushAt = 1 << 16;

    OutputSink& sink_;
    Layout layout_;
    std::size_t base_depth_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    std::string buf_;
};

// The same calls building a tree instead of text: one function that writes an answer with a
// JsonWriter gives, with this, the tree of the same answer.
class JsonTreeWriter {
public:
    JsonTreeWriter() = default;
    // A tree left half built by a throw goes without the allocation nlohmann's teardown needs.
    ~JsonTreeWriter() { release_json(root_); }
    JsonTreeWriter(const JsonTreeWriter&) = delete;
    JsonTreeWriter& operator=(const JsonTreeWriter&) = delete;

    void begin_object() { open(Json::object()); }
    void end_object() { open_.pop_back(); }
    void begin_array() { open(Json::array()); }
    void end_array() { open_.pop_back(); }
    void key(std::string_view name) { key_ = name; }

    void string(std::string_view text) { put(Json(std::string(text))); }
    void integer(std::int64_t value) { put(Json(value)); }
    void integers(std::span<const std::int64_t> values) {
        for (const auto v : values) integer(v);
    }
    void unsigned_integer(std::uint64_t value) { put(Json(value)); }
    void number(double value) { put(Json(value)); }
    void boolean(bool value) { put(Json(value)); }
    void null() { put(Json(nullptr)); }
    void json(const Json& value) { put(value); }
    bool saturated() const { return false; }

    Json take() { return std::move(root_); }

private:
    // Only the innermost open value grows, so the places of the values around it never move.
    Json* put(Json value);
    void open(Json value) { open_.push_back(put(std::move(value))); }

    Json root_;
    std::vector<Json*> open_;
    std::string key_;
};

}  // namespace tessary::common

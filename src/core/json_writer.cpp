/*
 * Streams JSON text through a buffer into a sink, or builds the same answer as a tree. In the text
 * writer, values and member names first pass through one separator step, which reads the innermost
 * open level and whether a key was just written; the buffer goes to the sink once it reaches its
 * threshold. Begin and end calls must pair up, since closing reads the innermost level without
 * checking that one exists.
 */
#include "core/json_writer.h"

#include <charconv>
#include <new>

namespace tessary::common {

JsonWriter::JsonWriter(OutputSink& sink, Layout layout, std::size_t depth)
    : sink_(sink), layout_(layout), base_depth_(depth) {
    // The slack above the threshold lets the item that crosses it usually fit without a
    // reallocation.
    buf_.reserve(kFlushAt + 4096);
}

JsonWriter::~JsonWriter() {
    // A writer that goes away on unwinding (memory that ran out half way) drops what it holds; a
    // finished answer was flushed by its writer, where a failure can still travel.
    try {
        flush();
    } catch (const std::bad_alloc&) {
    }
}

void JsonWriter::flush() {
    if (buf_.empty()) return;
    sink_.write(buf_);
    buf_.clear();
}

void JsonWriter::before_item() {
    // The key already wrote the separator and marked the level as non-empty, so its value follows
    // directly after the colon.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (layout_ == Layout::indent1) {
        if (!level.empty) buf_ += ',';
        buf_ += '\n';
        // One space per open level: with a base depth of 0 and two open levels, the item starts
        // after two spaces.
        buf_.append(base_depth_ + levels_.size(), ' ');
    } else if (!level.empty) {
        buf_ += ", ";
    }
    level.empty = false;
}

void JsonWriter::begin_object() {
    before_item();
    buf_ += '{';
    levels_.push_back({true});
}

void JsonWriter::begin_array() {
    before_item();
    buf_ += '[';
    levels_.push_back({false});
}

void JsonWriter::close(char bracket) {
    const bool empty = levels_.back().empty;
    // Popped before the indent is computed, so the bracket lines up with the line its container
    // began on. An empty container closes on the same line, as "{}" or "[]".
    levels_.pop_back();
    if (!empty && layout_ == Layout::indent1) {
        buf_ += '\n';
        buf_.append(base_depth_ + levels_.size(), ' ');
    }
    buf_ += bracket;
    maybe_flush();
}

void JsonWriter::end_object() { close('}'); }

void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
    before_item();
    append_json_quoted(buf_, name);
    buf_ += ": ";
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    before_item();
    append_json_quoted(buf_, text);
    maybe_flush();
}

void JsonWriter::integer(std::int64_t value) {
    before_item();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    buf_.append(digits, end);
    maybe_flush();
}

void JsonWriter::integers(std::span<const std::int64_t> values) {
    // The separator is the same before every element after the first: laid out once.
    std::string sep = ",";
    if (layout_ == Layout::indent1) {
        sep += '\n';
        sep.append(base_depth_ + levels_.size(), ' ');
    } else {
        sep += ' ';
    }
    std::size_t i = 0;
    // The first element of an empty array goes through integer(), which leaves out the comma and
    // clears the empty flag; the loop can then put the separator before each remaining value. An
    // array must be open here.
    if (!values.empty() && levels_.back().empty) integer(values[i++]);
    char digits[24];
    for (; i < values.size(); ++i) {
        buf_.append(sep);
        const auto end = std::to_chars(digits, digits + sizeof digits, values[i]).ptr;
        buf_.append(digits, end);
        maybe_flush();
    }
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
    before_item();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    buf_.append(digits, end);
    maybe_flush();
}

void JsonWriter::number(double value) {
    before_item();
    append_float(buf_, value);
    maybe_flush();
}

void JsonWriter::boolean(bool value) {
    before_item();
    buf_ += value ? "true" : "false";
}

void JsonWriter::null() {
    before_item();
    buf_ += "null";
}

void JsonWriter::json(const Json& value) {
    before_item();
    if (layout_ == Layout::indent1)
        append_json_indent(buf_, value, base_depth_ + levels_.size(), 1);
    else
        append_json_line(buf_, value);
    maybe_flush();
}

// Returns where the value now lives, so that open() can push that place as the new innermost
// container.
Json* JsonTreeWriter::put(Json value) {
    if (open_.empty()) {
        root_ = std::move(value);
        return &root_;
    }
    Json& into = *open_.back();
    // A repeated key replaces the earlier member, whereas the text writer would emit both.
    if (into.is_object()) return &(into[key_] = std::move(value));
    into.push_back(std::move(value));
    return &into.back();
}

}  // namespace tessary::common

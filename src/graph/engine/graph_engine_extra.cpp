/*
 * Answers small questions about a node's JSON `extra` in one streaming pass. A reader first looks
 * for its key's text or a backslash, then checks the nesting depth, and then runs `walk`, where
 * `MemberWalk` narrows the parser's events to one member of the root object and passes them to a
 * sink written for that question. Sinks collect while the rest of the text is still unread, so
 * what they hold counts only once `object()` has confirmed the whole parse.
 */
#include "graph/engine/graph_engine_extra.h"

#include "core/common_json.h"

namespace tessary::graph_engine {

namespace {

using common::Json;

enum class Scalar { null, boolean, integer, floating, string };

// For a string, `text` views the parser's own buffer and holds only during the sink call; a sink
// that keeps it must copy it, as the one in `extra_string` does.
struct Value {
    Scalar kind = Scalar::null;
    std::int64_t integer = 0;
    std::string_view text;
};

// Streams a JSON text and hands `sink` the events of the value of the root object's member
// `key`, with their depth below that value (0: the value itself). `sink.begin()` starts each
// occurrence of the member: the tree keeps a repeated key's last value.
template <class Sink>
class MemberWalk {
public:
    MemberWalk(std::string_view key, Sink& sink) : key_(key), sink_(sink) {}

    bool null() { return scalar(Value{Scalar::null, 0, {}}); }
    bool boolean(bool) { return scalar(Value{Scalar::boolean, 0, {}}); }
    bool number_integer(Json::number_integer_t v) { return scalar(Value{Scalar::integer, v, {}}); }
    bool number_unsigned(Json::number_unsigned_t v) {
        return scalar(Value{Scalar::integer, static_cast<std::int64_t>(v), {}});
    }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(Value{Scalar::floating, 0, {}}); }
    bool string(Json::string_t& s) { return scalar(Value{Scalar::string, 0, s}); }
    // JSON text yields no binary values, but the parser's handler interface requires the method.
    bool binary(Json::binary_t&) { return scalar(Value{Scalar::null, 0, {}}); }
    bool start_object(std::size_t) { return open(false); }
    bool end_object() { return close(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(true); }
    bool key(Json::string_t& k) {
        // Keys occur only in objects, so depth 1 here means the root object's own keys; a key of
        // the same name further down is ignored.
        if (depth_ == 1) {
            pending_ = k == key_;
            seen_ = seen_ || pending_;
        }
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // Returning false stops the parser. The flag also rejects a text such as `{"a":1} x`,
        // whose object ended well before the error.
        failed_ = true;
        return false;
    }

    // Whether the whole text is one JSON object; what the sink saw counts only then.
    bool object() const { return !failed_ && root_object_; }
    bool seen() const { return seen_; }

private:
    // A key event comes before its value, so `pending_` carries the match to the next value event,
    // scalar or container. Clearing it there keeps nested values from restarting the sink.
    void value_starts() {
        if (depth_ == 1 && pending_) {
            pending_ = false;
            member_ = true;
            sink_.begin();
        }
    }
    bool scalar(const Value& v) {
        if (depth_ == 0) return true;  // a root that is no container: root_object_ stays false
        value_starts();
        if (member_) {
            sink_.scalar(v, depth_ - 1);
            // A scalar directly in the root object is the member's entire value; a deeper one
            // leaves the member open until its container closes.
            if (depth_ == 1) member_ = false;
        }
        return true;
    }
    // The root object counts as one level, hence `depth_ - 1`. For `{"bodies":[[3,9]]}` the sink
    // sees an open at 0, an open at 1, the scalars 3 and 9 at 2, a close at 1 and a close at 0.
    bool open(bool array) {
        if (depth_ == 0) {
            root_object_ = !array;
        } else {
            value_starts();
            if (member_) sink_.open(array, depth_ - 1);
        }
        ++depth_;
        return true;
    }
    bool close(bool array) {
        // Lowered before the report, so that a container closes at the same depth at which it
        // opened.
        --depth_;
        if (member_ && depth_ >= 1) {
            sink_.close(array, depth_ - 1);
            if (depth_ == 1) member_ = false;
        }
        return true;
    }

    std::string_view key_;
    Sink& sink_;
    std::size_t depth_ = 0;
    bool root_object_ = false;
    bool pending_ = false;
    bool member_ = false;
    bool seen_ = false;
    bool failed_ = false;
};

// The parser's result can be dropped because the walker records a failure itself. The returned
// walker still refers to the caller's key and sink, so both must outlive it.
template <class Sink>
MemberWalk<Sink> walk(std::string_view extra, std::string_view key, Sink& sink) {
    MemberWalk<Sink> w(key, sink);
    Json::sax_parse(extra.begin(), extra.end(), &w);
    return w;
}

// For a question that the walker's `seen()` answers without looking at the value.
struct NoSink {
    void begin() {}
    void scalar(const Value&, std::size_t) {}
    void open(bool, std::size_t) {}
    void close(bool, std::size_t) {}
};

}  // namespace

bool extra_has_key(std::string_view extra, std::string_view key) {
    // A key can only be present when its text, or an escape that could spell it, is.
    if (extra.find(key) == std::string_view::npos && extra.find('\\') == std::string_view::npos) return false;
    if (!common::json_depth_within(extra)) return false;
    NoSink sink;
    const auto w = walk(extra, key, sink);
    return w.object() && w.seen();
}

std::optional<std::string> extra_string(std::string_view extra, std::string_view key) {
    if (extra.find(key) == std::string_view::npos && extra.find('\\') == std::string_view::npos) return std::nullopt;
    if (!common::json_depth_within(extra)) return std::nullopt;
    struct Sink {
        std::optional<std::string> value;
        // Without the reset, `{"a":"x","a":1}` would give "x", though the last value is no string.
        void begin() { value.reset(); }
        void scalar(const Value& v, std::size_t depth) {
            if (depth == 0 && v.kind == Scalar::string) value.emplace(v.text);
        }
        void open(bool, std::size_t) {}
        void close(bool, std::size_t) {}
    } sink;
    const auto w = walk(extra, key, sink);
    if (!w.object()) return std::nullopt;
    return std::move(sink.value);
}

bool extra_decorator_matches(std::string_view extra, const std::function<bool(std::string_view)>& match) {
    constexpr std::string_view kKey = "decorators";
    if (extra.find(kKey) == std::string_view::npos && extra.find('\\') == std::string_view::npos) return false;
    if (!common::json_depth_within(extra)) return false;
    struct Sink {
        const std::function<bool(std::string_view)>& match;
        bool array = false;
        bool matched = false;
        void begin() { array = matched = false; }
        void scalar(const Value& v, std::size_t depth) {
            if (v.kind != Scalar::string || matched) return;
            // An object's strings also arrive at depth 1, as in `{"decorators":{"x":"task"}}`;
            // `array` keeps them out.
            if (depth == 0 || (depth == 1 && array)) matched = match(v.text);
        }
        void open(bool is_array, std::size_t depth) {
            if (depth == 0) array = is_array;
        }
        void close(bool, std::size_t) {}
    } sink{match};
    const auto w = walk(extra, kKey, sink);
    return w.object() && sink.matched;
}

// `run` is called while the text is still being read, before a later syntax error can show, so the
// caller must discard its runs when this returns false.
bool extra_bodies(std::string_view extra, const std::function<void(std::int64_t, std::int64_t)>& run,
                  const std::function<void()>& restart) {
    constexpr std::string_view kKey = "bodies";
    if (extra.find(kKey) == std::string_view::npos && extra.find('\\') == std::string_view::npos) return false;
    if (!common::json_depth_within(extra)) return false;
    struct Sink {
        const std::function<void(std::int64_t, std::int64_t)>& run;
        const std::function<void()>& restart;
        bool array = false;  // the member is an array
        bool pair = false;   // inside one of its elements that is an array
        bool ok = false;     // the element holds integers only so far
        std::size_t count = 0;
        std::int64_t values[2] = {0, 0};
        void begin() {
            array = pair = false;
            restart();
        }
        void scalar(const Value& v, std::size_t depth) {
            if (depth != 2 || !pair) return;
            // Further integers are counted but not stored, which keeps the index within the two
            // slots: `[1,2,3]` ends with a count of 3 and is not run.
            if (v.kind == Scalar::integer && count < 2) values[count] = v.integer;
            else ok = false;
            ++count;
        }
        void open(bool is_array, std::size_t depth) {
            if (depth == 0) {
                array = is_array;
            } else if (depth == 1 && array) {
                pair = is_array;
                ok = true;
                count = 0;
            } else if (depth == 2 && pair) {
                // A container inside the element spoils it, so `[1,[2]]` is dropped although its
                // count reaches 2.
                ok = false;
                ++count;
            }
        }
        void close(bool is_array, std::size_t depth) {
            if (depth != 1 || !array || !pair || !is_array) return;
            pair = false;
            if (ok && count == 2) run(values[0], values[1]);
        }
    } sink{run, restart};
    const auto w = walk(extra, kKey, sink);
    return w.object();
}

}  // namespace tessary::graph_engine

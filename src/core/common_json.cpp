#include "core/common_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "core/common.h"
#include "core/common_time.h"
#include "core/keyed_hash.h"

namespace tessary::common {

namespace {

// Whether every byte is printable ASCII other than '"' and '\\', eight bytes at a time.
bool plain_ascii(std::string_view raw) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // Nonzero exactly when some byte of `w` is zero.
    auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
    std::size_t i = 0;
    for (; i + 8 <= raw.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, raw.data() + i, 8);
        if (w & kHigh) return false;
        // Below 0x20: adding 0x60 leaves the byte below 0x80.
        if (~(w + 0x6060606060606060ULL) & kHigh) return false;
        if (has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'))) return false;
    }
    for (; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

// "\u" and the four hex digits of a character of the basic plane.
void append_u_escape(std::string& out, std::uint32_t cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void append_quoted(std::string& out, std::string_view raw) {
    // Most strings (paths, symbols) are printable ASCII: copied whole.
    if (plain_ascii(raw)) {
        out += '"';
        out.append(raw);
        out += '"';
        return;
    }
    // A string that is not valid UTF-8 must still give a document that a JSON reader accepts.
    // Most strings are plain ASCII (paths, symbols): those need no repair and no copy.
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string repaired;
    if (!ascii) repaired = lossy_utf8(raw);
    const std::string_view text = ascii ? raw : std::string_view(repaired);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        // Characters a terminal obeys without showing them travel escaped, as the C0 controls do.
        if (c >= 0x80) {
            if (const auto hidden = invisible_control_at(text, i)) {
                append_u_escape(out, static_cast<std::uint32_t>(hidden->code_point));
                i += hidden->length - 1;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    append_u_escape(out, c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_scalar(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: append_float(out, v.get<double>()); break;
        case Json::value_t::string: append_quoted(out, v.get_ref<const std::string&>()); break;
        default: out += "null"; break;  // null, and the never-serialised discarded/binary kinds
    }
}

// False as soon as the text passes `limit` bytes; the text is then left part written. Each step
// adds at most one indent or one scalar, so the check after each keeps the overshoot small.
bool append_pretty(std::string& out, const Json& v, std::size_t depth, std::size_t width, std::size_t limit) {
    if (v.is_object() || v.is_array()) {
        const bool obj = v.is_object();
        if (v.empty()) {
            out += obj ? "{}" : "[]";
            return out.size() <= limit;
        }
        out += obj ? '{' : '[';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            out += '\n';
            out.append((depth + 1) * width, ' ');
            if (obj) {
                append_quoted(out, it.key());
                out += ": ";
            }
            if (out.size() > limit || !append_pretty(out, it.value(), depth + 1, width, limit)) return false;
        }
        out += '\n';
        out.append(depth * width, ' ');
        out += obj ? '}' : ']';
        return out.size() <= limit;
    }
    append_scalar(out, v);
    return out.size() <= limit;
}

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

void append_compact(std::string& out, const Json& v) {
    if (v.is_object() || v.is_array()) {
        const bool obj = v.is_object();
        out += obj ? '{' : '[';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            if (obj) {
                append_quoted(out, it.key());
                out += ": ";
            }
            append_compact(out, it.value());
        }
        out += obj ? '}' : ']';
        return;
    }
    append_scalar(out, v);
}

}  // namespace

namespace {

bool has_children(const Json& value) {
    return (value.is_array() || value.is_object()) && !value.empty();
}

}  // namespace

void release_json(Json& value) noexcept {
    // A walk down the last children, dropping the leaves and empty containers at the end of every
    // container it passes; a container left empty is a leaf to its parent, where the walk goes
    // back to. The way back is held on the stack, so every node is passed a bounded number of
    // times; below its last entry (a depth no reader of ours accepts) the walk goes back to that
    // entry and down again.
    constexpr std::size_t kPath = 1024;
    Json* path[kPath];
    std::size_t depth = 0;
    Json* node = &value;
    for (;;) {
        Json* next = nullptr;
        if (auto* array = node->get_ptr<Json::array_t*>()) {
            while (!array->empty() && !has_children(array->back())) array->pop_back();
            if (!array->empty()) next = &array->back();
        } else if (auto* object = node->get_ptr<Json::object_t*>()) {
            while (!object->empty() && !has_children(object->back().second)) object->pop_back();
            if (!object->empty()) next = &object->back().second;
        }
        if (next != nullptr) {
            if (depth < kPath) path[depth++] = node;
            node = next;
            continue;
        }
        if (depth == 0) break;
        node = path[--depth];
    }
    value = nullptr;
}

namespace {

// Makes room for one more member without copying a value: an ordered object that grows copies
// its members (a key is const), and a copy cut short goes away with nlohmann's teardown, which
// needs memory. The keys are copied beside null values first; only then do the values change
// places.
void room_for_member(std::vector<std::pair<const std::string, Json>>& members) {
    if (members.size() < members.capacity()) return;
    std::vector<std::pair<const std::string, Json>> grown;
    grown.reserve(members.empty() ? 8 : 2 * members.size());
    for (const auto& [name, unused] : members) grown.emplace_back(name, nullptr);
    for (auto from = members.begin(), to = grown.begin(); from != members.end(); ++from, ++to)
        to->second.swap(from->second);
    members.swap(grown);
}

}  // namespace

void put_json(Json& into, const char* key, Json& value) {
    if (into.is_null()) into = Json::object();
    auto& members = into.get_ref<Json::object_t&>();
    if (auto it = members.find(key); it != members.end()) {
        it->second.swap(value);
        return;
    }
    room_for_member(members);
    members.emplace_back(key, nullptr);
    members.back().second.swap(value);
}

std::string to_json_indent1(const Json& value) {
    std::string out;
    append_pretty(out, value, 0, 1, kNoLimit);
    return out;
}

std::optional<std::string> to_json_indent1_within(const Json& value, std::size_t limit) {
    std::string out;
    if (!append_pretty(out, value, 0, 1, limit)) return std::nullopt;
    return out;
}

void append_json_indent(std::string& out, const Json& value, std::size_t depth, std::size_t width) {
    append_pretty(out, value, depth, width, kNoLimit);
}

std::string to_json_indent2(const Json& value) {
    std::string out;
    append_pretty(out, value, 0, 2, kNoLimit);
    return out;
}

std::string to_json_py_compact(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

void append_json_line(std::string& out, const Json& value) { append_compact(out, value); }

namespace {

// Shortest round-trip digits of a finite value: sign, the digits without a point, and the
// decimal exponent of the first digit. Held on the stack: answers print floats by the hundred
// thousand.
struct Decimal {
    bool negative = false;
    char buf[24];
    std::size_t len = 0;
    int exp = 0;
    std::string_view digits() const { return {buf, len}; }
};

Decimal shortest_digits(double value) {
    char sci_buf[64];
    auto res = std::to_chars(sci_buf, sci_buf + sizeof sci_buf, value, std::chars_format::scientific);
    std::string_view sci(sci_buf, static_cast<std::size_t>(res.ptr - sci_buf));
    Decimal d;
    if (sci.front() == '-') {
        d.negative = true;
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    for (char c : sci.substr(0, epos))
        if (c != '.' && d.len < sizeof d.buf) d.buf[d.len++] = c;
    std::string_view exp_text = sci.substr(epos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), d.exp);
    return d;
}

// Appends the plain decimal form; whether it holds a decimal point.
bool append_plain(std::string& out, const Decimal& d) {
    const std::string_view digits = d.digits();
    if (d.negative) out += '-';
    if (d.exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out += digits;
        return true;
    }
    const auto int_len = static_cast<std::size_t>(d.exp) + 1;
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        return false;
    }
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
    return true;
}

}  // namespace

std::string plain_decimal(double value) {
    std::string out;
    append_plain(out, shortest_digits(value));
    return out;
}

// Shortest round-trip digits, laid out the way Python's float repr lays them out: plain decimal
// for decimal exponents -4..15 (with ".0" when integral), otherwise d[.ddd]e±XX. Every form is a
// valid JSON number and reads back to the same double.
void append_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    const Decimal d = shortest_digits(value);
    if (d.exp >= -4 && d.exp < 16) {
        if (!append_plain(out, d)) out += ".0";
        return;
    }
    const std::string_view digits = d.digits();
    if (d.negative) out += '-';
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += d.exp < 0 ? '-' : '+';
    const int mag = std::abs(d.exp);
    if (mag < 10) out += '0';
    char mag_buf[8];
    out.append(mag_buf, std::to_chars(mag_buf, mag_buf + sizeof mag_buf, mag).ptr);
}

std::string format_float(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

void append_json_quoted(std::string& out, std::string_view text) { append_quoted(out, text); }

void escape_invisible_controls(std::string& json_text) {
    // Most messages hold none: found without a copy.
    static constexpr std::string_view kLeads("\xC2\xE2", 2);
    std::size_t at = json_text.find_first_of(kLeads);
    while (at != std::string::npos && !invisible_control_at(json_text, at))
        at = json_text.find_first_of(kLeads, at + 1);
    if (at == std::string::npos) return;
    std::string out(json_text, 0, at);
    out.reserve(json_text.size() + 16);
    for (std::size_t i = at; i < json_text.size(); ++i) {
        if (const auto hidden = invisible_control_at(json_text, i)) {
            append_u_escape(out, static_cast<std::uint32_t>(hidden->code_point));
            i += hidden->length - 1;
        } else {
            out += json_text[i];
        }
    }
    json_text = std::move(out);
}

std::expected<Json, std::string> make_meta(std::string_view tool, const std::filesystem::path& repo,
                                           std::optional<std::string> commit,
                                           const std::vector<std::pair<std::string, Json>>& extra) {
    const std::filesystem::path resolved = resolve(repo);
    if (!commit) {
        auto head = git_rev_parse_head(resolved);
        if (!head) return std::unexpected(head.error());
        commit = std::move(*head);
    }
    // Held: a header cut short where memory ran out goes away without needing more.
    HeldJson meta = Json::object();
    meta["repo"] = lossy_utf8(resolved.filename().string());
    meta["commit"] = *commit;
    meta["created_at"] = utc_now_iso_micros();
    meta["tool"] = std::string(tool);
    for (const auto& [key, value] : extra) meta[key] = value;
    return meta;
}

std::string anchor_pattern(std::string_view line) {
    // Exactly the characters that carry meaning in a pattern are escaped (a backslash before
    // punctuation is a literal in RE2 and PCRE2 alike); every other character, a tab included,
    // stands for itself, so the stored pattern stays the readable line. A blank becomes "\ ".
    static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~";
    const std::string text = lossy_utf8(trim(line));
    std::string out = "^[ \\t]*";
    for (char c : text) {
        if (c == ' ') {
            out += "\\ ";
        } else {
            if (kSpecial.find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
    }
    out += "[ \\t]*$";
    return out;
}

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[': case '{':
                if (++depth > limit) return false;
                break;
            case ']': case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

std::string json_too_deep_message(std::size_t limit) {
    return fmt::format("JSON nested deeper than {} levels", limit);
}

namespace {

// Builds the document as nlohmann's own DOM builder does, except that an object past a few keys
// gets a hash index of its keys' positions, so a repeated key is found without a scan.
class LinearBuilder {
public:
    using Members = std::vector<std::pair<const std::string, Json>>;

    LinearBuilder(Json& root, bool allow_exceptions) : root_(root), allow_exceptions_(allow_exceptions) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return value(v); }
    bool string(std::string& v) { return value(v); }
    bool binary(Json::binary_t& v) { return value(std::move(v)); }

    bool start_object(std::size_t) {
        stack_.push_back(Frame{place(Json::value_t::object), nullptr});
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back(Frame{place(Json::value_t::array), nullptr});
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool key(std::string& k) {
        Frame& frame = stack_.back();
        Members& members = *frame.value->get_ptr<Json::object_t*>();
        std::size_t at = members.size();
        if (frame.index) {
            if (auto it = frame.index->find(std::string_view(k)); it != frame.index->end()) at = *it;
        } else {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == k) {
                    at = i;
                    break;
                }
        }
        if (at == members.size()) {
            room_for_member(members);
            members.emplace_back(k, Json());
            if (frame.index) {
                frame.index->insert(at);
            } else if (members.size() >= kIndexFrom) {
                frame.index = std::make_unique<Index>(0, KeyHash{&members}, KeyEq{&members});
                for (std::size_t i = 0; i < members.size(); ++i) frame.index->insert(i);
            }
        }
        member_ = &members[at].second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        errored_ = true;
        if (allow_exceptions_) throw ex;
        return false;
    }
    bool errored() const { return errored_; }

private:
    static constexpr std::size_t kIndexFrom = 16;

    // Positions in the member list, hashed and compared by the key text they hold.
    struct KeyHash {
        using is_transparent = void;
        const Members* members;
        std::size_t operator()(std::string_view k) const { return common::keyed_hash(k); }
        std::size_t operator()(std::size_t i) const { return (*this)(std::string_view((*members)[i].first)); }
    };
    struct KeyEq {
        using is_transparent = void;
        const Members* members;
        std::string_view text(std::string_view k) const { return k; }
        std::string_view text(std::size_t i) const { return (*members)[i].first; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const { return text(a) == text(b); }
    };
    using Index = std::unordered_set<std::size_t, KeyHash, KeyEq>;

    struct Frame {
        Json* value;
        std::unique_ptr<Index> index;
    };

    template <class V>
    bool value(V&& v) {
        place(std::forward<V>(v));
        return true;
    }

    // Where the parser's next value goes: the root, the end of the open array, or the member
    // whose key came last (a repeated key's value is replaced in its first place).
    template <class V>
    Json* place(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back().value;
        if (top.is_array()) {
            auto& items = *top.get_ptr<Json::array_t*>();
            items.emplace_back(std::forward<V>(v));
            return &items.back();
        }
        *member_ = Json(std::forward<V>(v));
        return member_;
    }

    Json& root_;
    const bool allow_exceptions_;
    std::vector<Frame> stack_;
    Json* member_ = nullptr;
    bool errored_ = false;
};

Json parse_linear(std::string_view text, bool allow_exceptions) {
    Json root;
    // A document left half built by memory that ran out, or by malformed text, goes without
    // nlohmann's allocating teardown.
    JsonRelease release(root);
    LinearBuilder builder(root, allow_exceptions);
    Json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.errored()) return Json(Json::value_t::discarded);
    Json document = std::move(root);
    return document;
}

}  // namespace

Json parse_json(std::string_view text) { return parse_linear(text, true); }

Json parse_json_or_discarded(std::string_view text) { return parse_linear(text, false); }

std::expected<Json, std::string> parse_json_bounded(std::string_view text) {
    if (!json_depth_within(text)) return std::unexpected(json_too_deep_message());
    try {
        return parse_json(text);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tessary::common

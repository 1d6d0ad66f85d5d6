#pragma once
// The two JSON text forms every report uses, and the `_meta` header.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::common {

using Json = nlohmann::ordered_json;

// One-space indent, no line feed after the last bracket.
std::string to_json_indent1(const Json& value);
// The same text, or none once it would pass `limit` bytes: a document read from a repository
// can grow by its depth in indent on every line, far past the size it was read at.
std::optional<std::string> to_json_indent1_within(const Json& value, std::size_t limit);
// The same layout with a two-space indent (the files beside an index).
std::string to_json_indent2(const Json& value);
// The indent layout of `value` printed `depth` levels deep with `width` spaces a level, appended.
void append_json_indent(std::string& out, const Json& value, std::size_t depth, std::size_t width);
// One line with ", " and ": ".
std::string to_json_py_compact(const Json& value);
// The same line appended.
void append_json_line(std::string& out, const Json& value);
// The float form both printers use: shortest round-trip digits, plain decimal for magnitudes
// 1e-4 <= |x| < 1e16 with "1.0" for integral values, otherwise "1e+16" / "2.5e-07" (the layout of
// Python's float repr); "null" when not finite.
std::string format_float(double value);
// The same text appended.
void append_float(std::string& out, double value);
// The same shortest digits of a finite value in plain decimal: no exponent, no ".0" on whole numbers.
std::string plain_decimal(double value);
// A JSON string literal, escaped the way both printers escape.
std::string json_quote(std::string_view text);
// The same literal appended.
void append_json_quoted(std::string& out, std::string_view text);
// A JSON text printed by another printer (nlohmann's, for the protocol's messages) with the
// characters a terminal obeys without showing them (`invisible_control_at`) escaped as both
// printers above escape them. Outside strings a JSON text holds only ASCII, so every such
// character lies inside a string.
void escape_invisible_controls(std::string& json_text);

// Empties `value` without allocating. nlohmann's own teardown first moves every element of a
// container onto a vector it allocates, inside a destructor that may not throw: where memory has
// run out, destroying a large answer would end the process. Removing leaves and empty containers
// from the bottom up frees memory only.
void release_json(Json& value) noexcept;

// Releases a tree that may be large as it goes away, on unwinding too.
class JsonRelease {
public:
    explicit JsonRelease(Json& value) : value_(value) {}
    ~JsonRelease() { release_json(value_); }
    JsonRelease(const JsonRelease&) = delete;
    JsonRelease& operator=(const JsonRelease&) = delete;

private:
    Json& value_;
};

// A tree that may be large, held as a member: released the same way when its holder goes.
class HeldJson : public Json {
public:
    HeldJson() = default;
    HeldJson(Json value) noexcept : Json(std::move(value)) {}
    HeldJson(const HeldJson&) = default;
    HeldJson(HeldJson&&) noexcept = default;
    HeldJson& operator=(const HeldJson&) = default;
    HeldJson& operator=(HeldJson&&) noexcept = default;
    ~HeldJson() { release_json(*this); }
};

// Puts `value` under `key` of the object `into`, leaving `value` null. The key's place is made
// before the tree moves and without copying the members there (an ordered object that grows
// copies them, and a copy cut short goes away with nlohmann's teardown): where memory runs out,
// every tree stays with its holder, to be released.
void put_json(Json& into, const char* key, Json& value);

}  // namespace tessary::common

// A held tree put into another tree is the tree itself, not a container of its entries: nlohmann
// takes any type not its own through a serializer, before the conversion to its base.
template <>
struct nlohmann::adl_serializer<tessary::common::HeldJson> {
    static void to_json(tessary::common::Json& out, const tessary::common::HeldJson& value) {
        out = static_cast<const tessary::common::Json&>(value);
    }
    static void to_json(tessary::common::Json& out, tessary::common::HeldJson&& value) {
        out = static_cast<tessary::common::Json&&>(value);
    }
};

namespace tessary::common {

std::expected<Json, std::string> make_meta(std::string_view tool, const std::filesystem::path& repo,
                                           std::optional<std::string> commit,
                                           const std::vector<std::pair<std::string, Json>>& extra);

// Nesting past this many arrays and objects is refused before any recursive reader or printer
// sees the document: a committed or received file must not exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether the arrays and objects of a JSON text nest at most `limit` deep (brackets inside
// strings do not count). Linear, no allocation; malformed text is left to the parser to judge.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The message a reader gives for a text that json_depth_within refuses.
std::string json_too_deep_message(std::size_t limit = kMaxJsonDepth);

// The one JSON reader of the programs: the document nlohmann's parser gives (same values, key
// order, messages; a repeated key keeps its first place and takes its last value), in time linear
// in the text however many keys one object holds, where the ordered map alone looks every key up
// linearly. Throws Json::parse_error as Json::parse does; leaves the depth check to the caller.
Json parse_json(std::string_view text);
// The same, giving a discarded value instead of throwing on malformed text.
Json parse_json_or_discarded(std::string_view text);

// Parses a JSON text after the depth check; the error is json_too_deep_message or the parser's
// own text.
std::expected<Json, std::string> parse_json_bounded(std::string_view text);

// "^[ \t]*{}[ \t]*$" around the trimmed line text, its pattern metacharacters escaped and each
// blank written "\ "; valid for RE2 and PCRE2.
std::string anchor_pattern(std::string_view line);

}  // namespace tessary::common

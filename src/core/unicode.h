#pragma once
// Full Unicode case rules and character properties through ICU, opened on the first call that
// needs them. A missing ICU ends the process with the reason (it used to stop every start).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::common {

// Root-locale case mapping of UTF-8 text; an invalid sequence reads as U+FFFD.
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);
// The general category (`UCharCategory`) of a code point.
std::int8_t unicode_char_type(std::int32_t code_point);
// The code point a Unicode character name, or else a name alias, stands for.
std::optional<std::int32_t> unicode_char_from_name(const std::string& name);
// ICU's look-back decoder behind its U8_PREV macro (`utf8_prevCharSafeBody`), same arguments.
std::int32_t unicode_prev_char_safe_body(const std::uint8_t* s, std::int32_t start, std::int32_t* pi,
                                         std::int32_t c, std::int8_t strict);

}  // namespace tessary::common

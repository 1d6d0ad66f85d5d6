/*
 * Maps the case of UTF-8 text and answers character lookups by calling ICU through function
 * pointers bound at run time. Each public function first fetches one shared pointer table, which
 * the first call fills and later calls reuse. Case mapping converts UTF-8 to UTF-16, runs ICU's
 * mapping on that and converts back, because ICU's string case functions work on UTF-16. A
 * conversion or mapping that ICU reports as failed gives an empty string.
 */
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "core/shared_library.h"

// ICU's entry points carry its major version (u_charType_72): the build's headers name them.
#define TQ_ICU_TEXT(x) #x
// The extra macro level lets the argument expand before it becomes a string: ICU's headers define
// u_strToUpper as a macro for the versioned name, and # applied directly would give the bare name.
#define TQ_ICU_NAME(x) TQ_ICU_TEXT(x)

namespace tessary::common {

namespace {

struct IcuLibrary {
    decltype(&u_strFromUTF8WithSub) from_utf8;
    decltype(&u_strToUTF8WithSub) to_utf8;
    decltype(&u_strToUpper) to_upper;
    decltype(&u_strToLower) to_lower;
    decltype(&u_charType) char_type;
    decltype(&u_charFromName) char_from_name;
    decltype(&utf8_prevCharSafeBody) prev_char_safe_body;
};

// The static is initialised once, even when several threads call at the same moment, and it keeps
// a failed result as well as a good one.
const IcuLibrary& icu() {
    static const std::expected<IcuLibrary, std::string> lib = []() -> std::expected<IcuLibrary, std::string> {
        auto h = open_library("ICU", {TESSARY_ICU_SONAME, TESSARY_ICU_PATH});
        if (!h) return std::unexpected(h.error());
        IcuLibrary u{};
        std::string missing;
        bind_symbol(*h, TQ_ICU_NAME(u_strFromUTF8WithSub), u.from_utf8, missing);
        bind_symbol(*h, TQ_ICU_NAME(u_strToUTF8WithSub), u.to_utf8, missing);
        bind_symbol(*h, TQ_ICU_NAME(u_strToUpper), u.to_upper, missing);
        bind_symbol(*h, TQ_ICU_NAME(u_strToLower), u.to_lower, missing);
        bind_symbol(*h, TQ_ICU_NAME(u_charType), u.char_type, missing);
        bind_symbol(*h, TQ_ICU_NAME(u_charFromName), u.char_from_name, missing);
        bind_symbol(*h, TQ_ICU_NAME(utf8_prevCharSafeBody), u.prev_char_safe_body, missing);
        // One name in `missing` rejects the whole table, so callers need not test single pointers.
        if (!missing.empty()) return std::unexpected(missing_symbol("ICU", missing));
        return u;
    }();
    if (!lib) library_unavailable(lib.error());
    return *lib;
}

std::u16string to_utf16(const IcuLibrary& u, std::string_view text) {
    // A UTF-8 byte never yields more than one UTF-16 unit, U+FFFD included.
    std::u16string out(text.size(), u'\0');
    int32_t len = 0;
    UErrorCode status = U_ZERO_ERROR;
    u.from_utf8(out.data(), static_cast<int32_t>(out.size()), &len, text.data(), static_cast<int32_t>(text.size()),
                0xFFFD, nullptr, &status);
    // A result that exactly fills the buffer only sets a not-terminated warning, which U_FAILURE
    // does not count as an error.
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(len));
    return out;
}

std::string to_utf8(const IcuLibrary& u, const std::u16string& text) {
    // Three bytes per unit is enough: a unit standing alone takes at most three, and a surrogate
    // pair takes four for its two units.
    std::string out(text.size() * 3, '\0');
    int32_t len = 0;
    UErrorCode status = U_ZERO_ERROR;
    u.to_utf8(out.data(), static_cast<int32_t>(out.size()), &len, text.data(), static_cast<int32_t>(text.size()),
              0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(len));
    return out;
}

template <class Map>
std::string map_case(std::string_view text, Map map) {
    const IcuLibrary& u = icu();
    const std::u16string source = to_utf16(u, text);
    std::u16string mapped(source.size(), u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        // The root locale: "" (a null locale would be the process's default).
        const int32_t len = map(u, mapped.data(), static_cast<int32_t>(mapped.size()), source.data(),
                                static_cast<int32_t>(source.size()), "", &status);
        // Mapping can lengthen text: upper-casing "ß" starts with room for one unit but needs two
        // for "SS". ICU then returns the full length needed, so the second attempt has enough
        // room.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            mapped.assign(static_cast<std::size_t>(len), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return {};
        mapped.resize(static_cast<std::size_t>(len));
        return to_utf8(u, mapped);
    }
    return {};
}

}  // namespace

std::string unicode_upper(std::string_view text) {
    return map_case(text, [](const IcuLibrary& u, UChar* dest, int32_t cap, const UChar* src, int32_t len,
                             const char* locale, UErrorCode* status) {
        return u.to_upper(dest, cap, src, len, locale, status);
    });
}

std::string unicode_lower(std::string_view text) {
    return map_case(text, [](const IcuLibrary& u, UChar* dest, int32_t cap, const UChar* src, int32_t len,
                             const char* locale, UErrorCode* status) {
        return u.to_lower(dest, cap, src, len, locale, status);
    });
}

std::int8_t unicode_char_type(std::int32_t code_point) { return icu().char_type(code_point); }

std::optional<std::int32_t> unicode_char_from_name(const std::string& name) {
    const IcuLibrary& u = icu();
    UErrorCode status = U_ZERO_ERROR;
    UChar32 cp = u.char_from_name(U_UNICODE_CHAR_NAME, name.c_str(), &status);
    if (U_FAILURE(status)) {
        // ICU functions return at once when handed a failed status, so it must be reset before the
        // alias lookup.
        status = U_ZERO_ERROR;
        cp = u.char_from_name(U_CHAR_NAME_ALIAS, name.c_str(), &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    return cp;
}

std::int32_t unicode_prev_char_safe_body(const std::uint8_t* s, std::int32_t start, std::int32_t* pi,
                                         std::int32_t c, std::int8_t strict) {
    return icu().prev_char_safe_body(s, start, pi, c, strict);
}

}  // namespace tessary::common

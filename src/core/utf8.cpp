/*
 * Decides in one pass, without allocating, whether bytes are well-formed UTF-8, skipping ASCII in
 * blocks and checking each longer sequence against the ranges its lead byte allows.
 */
#include "core/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessary::common {

bool is_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Source text is mostly ASCII: eight bytes at a time while none has its high bit set.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i == n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The same sequences lossy_utf8 keeps.
        std::size_t len = 0;
        // Only the second byte's range depends on the lead: E0 80 80 is overlong and fails while
        // E0 A0 80 passes, ED stops at 9F to keep surrogates out, and F4 stops at 8F to stay
        // within U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        // Length zero means the byte cannot lead a sequence; the bound keeps the loop below inside
        // the text.
        if (len == 0 || i + len > n) return false;
        for (std::size_t j = 1; j < len; ++j) {
            const unsigned char b = p[i + j];
            if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace tessary::common

/*
 * Turns byte offsets into line and UTF-16 column pairs. Wanted offsets are sorted first, so one
 * measure() walks the source from its start, while the other looks lines up in a TextLines table
 * and sweeps only where bytes and units may differ. Both store results by offset for at() to read,
 * so measuring has to come before lookup.
 */
#include "core/source_positions.h"

#include <algorithm>
#include <cstring>

namespace tessary::common {

namespace {

// UTF-16 code units of the UTF-8 bytes [from, to): a lead byte of four counts two.
std::int32_t utf16_units(std::string_view s, std::size_t from, std::size_t to) {
    std::int32_t n = 0;
    for (std::size_t i = from; i < to; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Continuation bytes (10xxxxxx) add nothing: a two-byte "é" counts one unit, and a
        // four-byte emoji led by 0xF0 counts two.
        if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

// Whether [from, to) holds only ASCII bytes, eight at a time.
bool ascii(std::string_view s, std::size_t from, std::size_t to) {
    std::uint64_t high = 0;
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // ORing the words together keeps any high bit seen, so one test at the end covers the
        // whole range.
        high |= w;
    }
    for (; i < to; ++i) high |= static_cast<unsigned char>(s[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace

TextLines::TextLines(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        // Text ending in a newline gets a last empty line: "a\n" gives starts 0 and 2. Empty text
        // still gives one line at 0.
        const void* nl = text.size() > start ? std::memchr(text.data() + start, '\n', text.size() - start) : nullptr;
        const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
        starts_.push_back(static_cast<std::uint32_t>(start));
        plain_.push_back(ascii(text, start, end));
        if (!nl) break;
        start = end + 1;
    }
}

void SourcePositions::sort_offsets() {
    std::sort(offsets_.begin(), offsets_.end());
    offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
}

void SourcePositions::measure(std::string_view source) {
    sort_offsets();
    std::int32_t line = 0, column = 0;
    std::size_t at = 0;
    for (std::uint32_t off : offsets_) {
        // The position carries over between offsets, which is why they must ascend. An offset past
        // the end takes the position of the end.
        for (; at < off && at < source.size(); ++at) {
            const auto c = static_cast<unsigned char>(source[at]);
            if (c == '\n') {
                ++line, column = 0;
            } else if ((c & 0xC0) != 0x80) {
                column += c >= 0xF0 ? 2 : 1;
            }
        }
        pos_.emplace(off, SourcePos{line, column});
    }
}

void SourcePositions::measure(std::string_view source, const TextLines& lines) {
    sort_offsets();
    // A default-constructed table has no lines, and the search below would then subtract one from
    // zero.
    if (lines.starts_.empty()) return measure(source);
    // The sweep of a line with non-ASCII bytes goes on from the last offset measured in it.
    std::size_t line = 0, swept_to = 0;
    std::int32_t swept = 0;
    bool in_line = false;
    for (std::uint32_t wanted : offsets_) {
        // An offset past the end stands where the text ends.
        const auto off = static_cast<std::uint32_t>(std::min<std::size_t>(wanted, source.size()));
        const std::size_t found =
            static_cast<std::size_t>(std::upper_bound(lines.starts_.begin() + static_cast<std::ptrdiff_t>(line),
                                                      lines.starts_.end(), off) - lines.starts_.begin()) - 1;
        if (found != line) line = found, in_line = false;
        const std::uint32_t start = lines.starts_[line];
        std::int32_t column;
        if (lines.plain_[line]) {
            column = static_cast<std::int32_t>(off - start);
        } else {
            if (!in_line) swept_to = start, swept = 0, in_line = true;
            swept += utf16_units(source, swept_to, off);
            swept_to = off;
            column = swept;
        }
        // Stored under the offset as requested, not the clamped one, so that at() finds it.
        pos_.emplace(wanted, SourcePos{static_cast<std::int32_t>(line), column});
    }
}

SourcePos SourcePositions::at(std::uint32_t offset) const {
    auto it = pos_.find(offset);
    return it == pos_.end() ? SourcePos{-1, -1} : it->second;
}

}  // namespace tessary::common

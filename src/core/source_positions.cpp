#include "core/source_positions.h"

#include <algorithm>

namespace tessary::common {

void SourcePositions::measure(std::string_view source) {
    std::sort(offsets_.begin(), offsets_.end());
    offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
    std::int32_t line = 0, column = 0;
    std::size_t at = 0;
    for (std::uint32_t off : offsets_) {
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

SourcePos SourcePositions::at(std::uint32_t offset) const {
    auto it = pos_.find(offset);
    return it == pos_.end() ? SourcePos{-1, -1} : it->second;
}

}  // namespace tessary::common

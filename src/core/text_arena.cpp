/*
 * Copies texts back to back into blocks of at least 1 MiB that never move, so views survive growth
 * and adoption.
 */
#include "core/text_arena.h"

#include <algorithm>
#include <cstring>

namespace tessary::common {

std::string_view TextArena::store(std::string_view text) {
    constexpr std::size_t kBlock = 1 << 20;
    if (text.size() > left_) {
        // Left uninitialised: a page is only touched when a text lands on it.
        const std::size_t size = std::max(kBlock, text.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        pos_ = blocks_.back().get();
        left_ = size;
    }
    // An empty text may come while pos_ is still null, which memcpy must not get.
    if (!text.empty()) std::memcpy(pos_, text.data(), text.size());
    std::string_view stored(pos_, text.size());
    pos_ += text.size();
    left_ -= text.size();
    return stored;
}

void TextArena::adopt(TextArena&& other) {
    // pos_ stays in this arena's own block, no longer necessarily blocks_.back().
    for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
    other.blocks_.clear();
    other.left_ = 0;
    other.pos_ = nullptr;
}

}  // namespace tessary::common

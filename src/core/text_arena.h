#pragma once
// Texts copied into large blocks that live as long as their owner: many small texts held for one
// answer cost a few allocations instead of one each, and the views handed out stay valid when
// the owner moves.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tessary::common {

class TextArena {
public:
    // A copy of `text` that lives as long as this arena (or the one that adopts its blocks).
    std::string_view store(std::string_view text);
    // Keeps the blocks of `other` (their views stay valid); `other` starts afresh.
    void adopt(TextArena&& other);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t left_ = 0;
    char* pos_ = nullptr;
};

}  // namespace tessary::common

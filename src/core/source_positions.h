#pragma once
// SCIP positions (0-based line, column in UTF-16 code units) of byte offsets into a source text.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessary::common {

using SourcePos = std::pair<std::int32_t, std::int32_t>;

// The offsets are collected first and measured in one forward sweep, so that a long line with
// many positions costs its length once. Only "\n" ends a line.
class SourcePositions {
public:
    void want(std::uint32_t offset) { offsets_.push_back(offset); }
    void measure(std::string_view source);
    // {-1, -1} for an offset that was not measured.
    SourcePos at(std::uint32_t offset) const;

private:
    std::vector<std::uint32_t> offsets_;
    std::unordered_map<std::uint32_t, SourcePos> pos_;
};

}  // namespace tessary::common

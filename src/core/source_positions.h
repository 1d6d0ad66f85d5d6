#pragma once
// SCIP positions (0-based line, column in UTF-16 code units) of byte offsets into a source text.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessary::common {

using SourcePos = std::pair<std::int32_t, std::int32_t>;

// Where each line of a text begins and whether it is all ASCII, found in one pass over the text:
// the readers of one text measure their offsets from it instead of sweeping the text each. Only
// "\n" ends a line. Holds offsets only, so it serves any copy of the text it was made from.
class TextLines {
public:
    TextLines() = default;
    explicit TextLines(std::string_view text);
    std::size_t lines() const { return starts_.size(); }

private:
    friend class SourcePositions;
    std::vector<std::uint32_t> starts_;
    std::vector<bool> plain_;  // by line: all ASCII, so a column is a byte count
};

// The offsets are collected first and measured in one forward sweep, so that a long line with
// many positions costs its length once.
class SourcePositions {
public:
    void want(std::uint32_t offset) { offsets_.push_back(offset); }
    void measure(std::string_view source);
    // The same positions, found from the text's lines: only the lines that hold a non-ASCII
    // byte before a wanted offset are swept, each at most once.
    void measure(std::string_view source, const TextLines& lines);
    // {-1, -1} for an offset that was not measured.
    SourcePos at(std::uint32_t offset) const;

private:
    void sort_offsets();
    std::vector<std::uint32_t> offsets_;
    std::unordered_map<std::uint32_t, SourcePos> pos_;
};

}  // namespace tessary::common

#pragma once
// Producers' positions restated in lines as git counts them. scip-typescript breaks lines where
// TypeScript does (LF, CR LF, a lone CR, U+2028, U+2029) and scip-python where Python does (LF,
// CR LF, a lone CR); diffs, tree-sitter rows and every reader of the index count LF alone. A
// document whose source holds one of the other breaks gets its ranges rewritten before the index
// is staged; other documents keep theirs untouched. Columns stay in UTF-16 code units, counted
// from the start of the LF line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "proto/scip.pb.h"

namespace tessary::git_lines {

enum class Breaks {
    TypeScript,  // LF, CR LF, lone CR, U+2028, U+2029
    Python,      // LF, CR LF, lone CR
};

// Where the producer's lines that a document's ranges name start, as (LF line, UTF-16 column
// within it); empty when the text holds no break other than LF and CR LF. It holds only the lines
// asked for: a text of lone CRs has as many producer lines as bytes.
struct LineMap {
    struct Start {
        std::int32_t line = 0, column = 0;
    };
    std::vector<std::int32_t> lines;  // the producer lines placed, ascending
    std::vector<Start> starts;        // where each of `lines` starts

    // (line, column) of the producer's counting → the same place counted in LF lines; a line
    // outside the text, or not asked for, is left as it is.
    void convert(std::int32_t& line, std::int32_t& column) const;
};

// Whether `text` holds a break that the producer counts and git does not.
bool has_other_breaks(std::string_view text, Breaks breaks);

// `asked`: the producer lines to place, in any order, repeats allowed.
LineMap line_map(std::string_view text, Breaks breaks, std::vector<std::int32_t> asked);

// The lines that the ranges and enclosing ranges of `doc` start and end on.
std::vector<std::int32_t> range_lines(const scip::Document& doc);

// Rewrites `range` and `enclosing_range` of every occurrence.
void rebase(scip::Document& doc, const LineMap& map);

// Rebases every document of `index` whose source (read beneath `root` by its relative path) holds
// such a break; a source that cannot be read is left as the producer wrote it. Answers the
// number of documents rewritten.
std::size_t to_git_lines(scip::Index& index, const std::filesystem::path& root, Breaks breaks);

}  // namespace tessary::git_lines

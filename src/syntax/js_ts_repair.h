#pragma once
// Valid TypeScript that the tree-sitter grammar misreads, rewritten in place so that a second parse
// reads it as TypeScript does. Every edit replaces bytes by as many bytes, so every offset of the
// source holds in the repaired text; rows may not (a separator can take a line feed's place), so
// lines are counted in the source.

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts_parse.h"

namespace tessary::js_ts_calls {

// One edit: `size` bytes at `at` replaced by `size` copies of `with`.
struct Repair {
    enum class Shape : std::uint8_t {
        separator,  // a ";" between a member and a generic call signature on a later line
        variance,   // `in` / `out` of a type parameter blanked
        parameter,  // the first letter of a parameter named like a predefined type, `(any) => void`
    };
    Shape shape;
    std::uint32_t at, size;
    char with;
};

// What the tree `root` of `source` (a parse with errors) shows of those shapes: a generic call
// signature (`<B>(b: B): B`) first on its line after a member with no separator, comment lines
// between them or not; `in`/`out` before a type parameter's name; `(any) => void`.
std::vector<Repair> repair_candidates(TSNode root, std::string_view source);

struct Repaired {
    std::string text;
    common::TsTree tree;  // of `text`
};

// `source` with those candidates of its tree `root` applied that the tree of the edited text reads
// as meant (the separator between two members of an object type or an interface, the blank inside
// a type parameter list, the parameter of a function type); an edit read otherwise, such as the
// statement end of a generic call split over two lines, is taken back, so nothing changes outside
// the spans repaired. Nothing when no edit stands.
std::optional<Repaired> repaired_source(const TSLanguage* language, TSNode root, std::string_view source);

// The bytes under the outermost error nodes plus the number of missing nodes: how much of a file a
// parse could not read.
std::uint64_t unread_extent(TSNode root);

}  // namespace tessary::js_ts_calls

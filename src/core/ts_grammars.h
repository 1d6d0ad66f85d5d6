#pragma once
// The tree-sitter grammars compiled into the library.

#include <tree_sitter/api.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/ts_parse.h"

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace tessary::common {

// Marks every symbol of `language` whose name is `kind` (aliases share a name but not an id).
std::vector<bool> kind_ids(const TSLanguage* language, std::string_view kind);
// The same for a node kind that goes by several names (JavaScript's class field and TypeScript's).
std::vector<bool> kind_ids(const TSLanguage* language, std::initializer_list<std::string_view> kinds);
inline bool is_kind(const std::vector<bool>& ids, TSSymbol s) { return s < ids.size() && ids[s]; }
inline bool is_kind(const std::vector<bool>& ids, TSNode node) { return is_kind(ids, ts_node_symbol(node)); }

// One table of a JavaScript-family grammar's node kinds per grammar, built once from the grammar
// it describes.
template <class Kinds>
const Kinds& js_family_kinds(const TSLanguage* language) {
    static const Kinds js(tree_sitter_javascript());
    static const Kinds ts(tree_sitter_typescript());
    static const Kinds tsx(tree_sitter_tsx());
    if (language == tree_sitter_typescript()) return ts;
    if (language == tree_sitter_tsx()) return tsx;
    return js;
}

// The nodes the walks below have stepped to, over all threads: what a test or a benchmark reads as
// a pass's cost, a count and no time. Each walk adds its count once, when it ends.
inline std::atomic<std::uint64_t> ts_steps{0};

// Every node from `root` down, in document order, by cursor: nesting as deep as a file can make
// it cannot overflow the stack. A `visit` that answers a bool decides whether the walk enters the
// node's children.
template <class Visit>
void for_each_node(TSNode root, Visit&& visit) {
    TsCursor cursor(root);
    TSTreeCursor* c = cursor.get();
    std::uint64_t steps = 0;
    for (;;) {
        const TSNode n = ts_tree_cursor_current_node(c);
        bool descend = true;
        if constexpr (std::is_same_v<std::invoke_result_t<Visit&, TSNode>, bool>) descend = visit(n);
        else visit(n);
        ++steps;
        if (descend && ts_tree_cursor_goto_first_child(c)) continue;
        bool more = false;
        while (!(more = ts_tree_cursor_goto_next_sibling(c)))
            if (!ts_tree_cursor_goto_parent(c)) break;
        if (!more) break;
    }
    ts_steps.fetch_add(steps, std::memory_order_relaxed);
}

namespace detail {
template <bool kNamed, class Visit>
void each_child(TSNode parent, Visit&& visit) {
    if (ts_node_is_null(parent) || ts_node_child_count(parent) == 0) return;
    TsCursor cursor(parent);
    TSTreeCursor* c = cursor.get();
    std::uint64_t steps = 0;
    for (bool more = ts_tree_cursor_goto_first_child(c); more; more = ts_tree_cursor_goto_next_sibling(c)) {
        ++steps;
        const TSNode n = ts_tree_cursor_current_node(c);
        if (kNamed && !ts_node_is_named(n)) continue;
        if constexpr (std::is_invocable_v<Visit&, TSNode, TSFieldId>) {
            // A visit that asks for the child's field gets it from the cursor, which knows it.
            const TSFieldId field = ts_tree_cursor_current_field_id(c);
            if constexpr (std::is_same_v<std::invoke_result_t<Visit&, TSNode, TSFieldId>, bool>) {
                if (!visit(n, field)) break;
            } else {
                visit(n, field);
            }
        } else if constexpr (std::is_same_v<std::invoke_result_t<Visit&, TSNode>, bool>) {
            if (!visit(n)) break;
        } else {
            visit(n);
        }
    }
    ts_steps.fetch_add(steps, std::memory_order_relaxed);
}
}  // namespace detail

// The children of `parent` in order (`for_each_named_child`: the named ones), by cursor. Asked by
// position instead, each child costs tree-sitter a step over every child before it; a node the
// parser could not read holds thousands side by side (a whole file's statements), which makes
// such a loop the square of the file. A `visit` that answers a bool stops the walk with false; one
// that takes a second argument gets the child's field.
template <class Visit>
void for_each_child(TSNode parent, Visit&& visit) {
    detail::each_child<false>(parent, visit);
}
template <class Visit>
void for_each_named_child(TSNode parent, Visit&& visit) {
    detail::each_child<true>(parent, visit);
}

// Whether one of the node's anonymous children is the token `type` ("get", "default", "*").
inline bool has_token(TSNode node, std::string_view type) {
    bool found = false;
    for_each_child(node, [&](TSNode c) {
        found = !ts_node_is_named(c) && type == ts_node_type(c);
        return !found;
    });
    return found;
}

// TypeScript reads a source without its leading byte-order mark, so scip-typescript's columns on
// the first line start after it; the JavaScript-family readers parse what follows the mark and
// count from there. (scip-python counts the mark: Python sources are read whole.)
inline std::string_view without_byte_order_mark(std::string_view source) {
    return source.starts_with("\xEF\xBB\xBF") ? source.substr(3) : source;
}

// SCIP producers count a column in UTF-16 code units from the start of its line; tree-sitter
// counts bytes. Lines begin after "\n" only, and are counted on the way. Offsets asked in
// ascending order cost one forward sweep over the source in all, so a minified one-line file costs
// its length, not its length times its calls; an offset below the last one asked starts again at
// the beginning.
class Utf16Columns {
public:
    explicit Utf16Columns(std::string_view source) : source_(source) {}
    std::uint64_t at(std::uint32_t offset) {
        if (offset < at_) at_ = units_ = row_ = 0;
        for (; at_ < offset && at_ < source_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(source_[at_]);
            if (c == '\n') units_ = 0, ++row_;
            else if ((c & 0xC0) != 0x80) units_ += c >= 0xF0 ? 2 : 1;  // a four-byte sequence is a surrogate pair
        }
        return units_;
    }
    // The 0-based line of the offset last asked.
    std::uint64_t row() const { return row_; }

private:
    std::string_view source_;
    std::size_t at_ = 0;
    std::uint64_t units_ = 0, row_ = 0;
};

}  // namespace tessary::common

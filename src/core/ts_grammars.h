#pragma once
// The tree-sitter grammars compiled into the library.

#include <tree_sitter/api.h>

#include <type_traits>

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace tessary::common {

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

// Every node from `root` down, in document order, by cursor: nesting as deep as a file can make
// it cannot overflow the stack. A `visit` that answers a bool decides whether the walk enters the
// node's children.
template <class Visit>
void for_each_node(TSNode root, Visit&& visit) {
    TSTreeCursor c = ts_tree_cursor_new(root);
    for (;;) {
        const TSNode n = ts_tree_cursor_current_node(&c);
        bool descend = true;
        if constexpr (std::is_same_v<std::invoke_result_t<Visit&, TSNode>, bool>) descend = visit(n);
        else visit(n);
        if (descend && ts_tree_cursor_goto_first_child(&c)) continue;
        bool more = false;
        while (!(more = ts_tree_cursor_goto_next_sibling(&c)))
            if (!ts_tree_cursor_goto_parent(&c)) break;
        if (!more) break;
    }
    ts_tree_cursor_delete(&c);
}

}  // namespace tessary::common

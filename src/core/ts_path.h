#pragma once
// A walk over a syntax tree that keeps the nodes from its root down to the one it visits. The
// tree answers a node's parent by a descent from its root, which costs the node's depth and, at
// every level, a step over each child before the one that holds it: asked at every function of a
// source that nests thousands deep, or at every member of a source whose root is an error node
// holding all of its statements side by side, that is the square of the file.

#include <tree_sitter/api.h>

#include <cstddef>
#include <type_traits>
#include <vector>

#include "core/ts_grammars.h"

namespace tessary::common {

class TsPath {
public:
    // The parent of `x`, one of the last few nodes of the path (the visited node or a node just
    // above it); asked of the tree for any other.
    TSNode parent(TSNode x) const {
        constexpr std::size_t kNear = 12;
        for (std::size_t i = nodes_.size(), seen = 0; i-- > 1 && seen < kNear; ++seen)
            if (ts_node_eq(nodes_[i], x)) return nodes_[i - 1];
        return ts_node_parent(x);
    }

    // The nodes above the visited one, nearest first, until `visit` answers false.
    template <class Visit>
    void each_ancestor(Visit&& visit) const {
        for (std::size_t i = nodes_.size(); i-- > 1;)
            if (!visit(nodes_[i - 1])) return;
    }

    // Every node from `root` down, in document order, by cursor, with the path kept. A `visit`
    // that answers a bool decides whether the walk enters the node's children.
    template <class Visit>
    void walk(TSNode root, Visit&& visit) {
        TsCursor cursor(root);
        TSTreeCursor* c = cursor.get();
        nodes_.assign(1, root);
        std::uint64_t steps = 0;
        for (;;) {
            bool descend = true;
            if constexpr (std::is_same_v<std::invoke_result_t<Visit&, TSNode>, bool>) descend = visit(nodes_.back());
            else visit(nodes_.back());
            ++steps;
            if (descend && ts_tree_cursor_goto_first_child(c)) {
                nodes_.push_back(ts_tree_cursor_current_node(c));
                continue;
            }
            bool more = false;
            while (!(more = ts_tree_cursor_goto_next_sibling(c))) {
                if (!ts_tree_cursor_goto_parent(c)) break;
                nodes_.pop_back();
            }
            if (!more) break;
            nodes_.back() = ts_tree_cursor_current_node(c);
        }
        ts_steps.fetch_add(steps, std::memory_order_relaxed);
    }

private:
    std::vector<TSNode> nodes_;
};

}  // namespace tessary::common

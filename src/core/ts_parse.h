#pragma once
// Parsing with tree-sitter where memory may run out. tree-sitter's own allocator ends the process
// when an allocation fails; here every allocation it makes comes from an allocator that throws
// std::bad_alloc instead, and each parse keeps a list of the blocks it took, so that a parse that
// fails gives all of them back and the command (or the one server request) fails, not the process.

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace tessary::common {

// The blocks one parse took for its tree. Freed as a whole, since tree-sitter's own teardown
// allocates a stack as it walks a tree, and may therefore fail where nothing may fail.
struct TsArena;
struct TsArenaRelease {
    void operator()(TsArena* arena) const noexcept;
};

// A syntax tree and the memory it lives in; the nodes taken from it are valid while it lives.
class TsTree {
public:
    TsTree() = default;
    TsTree(TSTree* tree, std::unique_ptr<TsArena, TsArenaRelease> arena) : tree_(tree), arena_(std::move(arena)) {}
    TsTree(TsTree&& other) noexcept : tree_(std::exchange(other.tree_, nullptr)), arena_(std::move(other.arena_)) {}
    TsTree& operator=(TsTree&& other) noexcept {
        tree_ = std::exchange(other.tree_, nullptr);
        arena_ = std::move(other.arena_);
        return *this;
    }
    explicit operator bool() const { return tree_ != nullptr; }
    TSNode root() const { return ts_tree_root_node(tree_); }

private:
    TSTree* tree_ = nullptr;
    std::unique_ptr<TsArena, TsArenaRelease> arena_;
};

// Parses `text` with `language` on a parser of its own. When memory runs out, everything the parse
// took is given back and std::bad_alloc is thrown. A grammar this runtime cannot load is a build
// defect: std::logic_error.
TsTree ts_parse(const TSLanguage* language, std::string_view text);

// How many parses this process has run, of every grammar: what a build costs is seen in its parses.
std::uint64_t ts_parses();

// How many trees (a parse under way counts as one) live now, and the most that lived at once
// since the last ts_trees_restart_peak(): a tree takes a couple of hundred bytes a byte of source,
// so what a pass holds is seen in the trees it keeps.
std::uint64_t ts_trees_alive();
std::uint64_t ts_trees_peak();
void ts_trees_restart_peak();

// A tree cursor released when it goes away, also when a step of the walk runs out of memory.
class TsCursor {
public:
    explicit TsCursor(TSNode node) : cursor_(ts_tree_cursor_new(node)) {}
    ~TsCursor() { ts_tree_cursor_delete(&cursor_); }
    TsCursor(const TsCursor&) = delete;
    TsCursor& operator=(const TsCursor&) = delete;
    TSTreeCursor* get() { return &cursor_; }

private:
    TSTreeCursor cursor_;
};

}  // namespace tessary::common

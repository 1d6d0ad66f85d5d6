#pragma once
// Python call sites, found with tree-sitter-python, so that the graph builder can tell a call
// from any other reference at the same line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ts_grammars.h"
#include "core/ts_parse.h"

namespace tessary::py_calls {

// ---- Parsing Python with tree-sitter (shared with the other Python readers) ---------------------

// tree-sitter-python gives up on lines that end in a lone CR; the copy it parses has each lone CR
// turned into LF. The length is unchanged, so byte offsets into the tree are offsets into `source`.
std::string lone_cr_as_lf(std::string_view source);

// Parses `source` (through lone_cr_as_lf); no tree when the parser returns none. Throws
// std::bad_alloc, with all the parse took given back, when memory runs out.
common::TsTree parse_python(std::string_view source);

// How many Python parses this process has made: what a pass costs is seen in its parses.
std::uint64_t python_parses();

// The first error or missing node below `root` in source order, described for a warning line
// ("invalid syntax at line 3, column 7"); nothing when the tree is clean.
std::optional<std::string> syntax_error(TSNode root);

// The source bytes of a node.
inline std::string_view node_text(TSNode node, std::string_view source) {
    const std::uint32_t b = ts_node_start_byte(node), e = ts_node_end_byte(node);
    return b <= e && e <= source.size() ? source.substr(b, e - b) : std::string_view{};
}

// Byte offset of every line start: 0, then one past each "\n". A lone CR starts no line.
std::vector<std::uint32_t> line_starts(std::string_view text);
// The 1-based line holding byte `offset`.
std::uint64_t line_of(const std::vector<std::uint32_t>& starts, std::uint32_t offset);

// ---- Call-site keys -------------------------------------------------------------------------------

// (repository-relative path, 1-based line of the name token, its 0-based column in UTF-16 code
// units as the SCIP producers count it, the token's text). The name is the called identifier or
// attribute; it is empty, at the callee's start, for a callee that is neither. Python and
// JavaScript/TypeScript keys share this shape.
struct Key {
    std::string path;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::string name;
    bool operator==(const Key&) const = default;
};

struct KeyView {
    std::string_view path;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::string_view name;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept;
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.path, k.line, k.column, k.name}); }
};
struct KeyEq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.path, k.line, k.column, k.name}; }
    static const KeyView& view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        const KeyView& x = view(a);
        const KeyView& y = view(b);
        return x.line == y.line && x.column == y.column && x.path == y.path && x.name == y.name;
    }
};

using KeySet = std::unordered_set<Key, KeyHash, KeyEq>;

struct CallSites {
    KeySet keys;
    std::vector<std::string> warnings;  // without a final line feed, in file order
};

// The visitor state for one file: every call below a node goes into `keys`.
struct CallVisitor {
    std::string_view path;
    const std::vector<std::uint32_t>* starts = nullptr;
    KeySet* keys = nullptr;
    std::string_view source;

    void visit(TSNode root) const;
};

// The calls of one file from its text and its tree (of the text through lone_cr_as_lf; an empty
// tree when the parser gave none): its keys under `path`, or one warning and no keys for a tree
// with a syntax error or none.
CallSites read_calls(std::string_view path, std::string_view text, const common::TsTree& tree);

// Reads root/path for each path in order. A file that cannot be read or parsed adds one warning
// and no keys; nothing here fails, but memory that runs out throws std::bad_alloc.
CallSites call_sites(const std::filesystem::path& root, const std::set<std::string>& paths);

}  // namespace tessary::py_calls

#pragma once
// JavaScript and TypeScript call sites, found with the tree-sitter grammars, keyed by the callee's
// name token so that the graph builder can match a SCIP reference at that exact column.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "graph/py_calls.h"

namespace tessary::js_ts_calls {

// (repository-relative path, 1-based line of the name token, its 0-based column in UTF-16 code
// units, the token's text).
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

// One parser per grammar, made once per call_sites and reused for every file.
struct JsTsParsers {
    py_calls::ParserPtr javascript, typescript, tsx;
    JsTsParsers();
};

// The name token of a static callee (a name, a member's property, a private one with its "#",
// through await and parentheses), looked at no deeper than four levels.
std::optional<TSNode> static_callee_tail_node(TSNode node, int depth);

// The token naming the parent class ("Base" of `extends Base`, "B" of `extends a.B<T>`) of the
// class that holds `node`, when it is a static name.
std::optional<TSNode> extends_token(TSNode node);

// Every call and `new` below `node` whose callee has a static name token.
void collect(TSNode node, std::string_view source, std::string_view path, KeySet& keys);

// Paths ending in js, jsx, mjs, cjs, ts or tsx (after the last "."); others are passed over.
CallSites call_sites(const std::filesystem::path& root, const std::set<std::string>& paths);

}  // namespace tessary::js_ts_calls

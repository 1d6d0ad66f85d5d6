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

#include "core/ts_parse.h"
#include "core/ts_path.h"
#include "syntax/py_calls.h"

namespace tessary::js_ts_calls {

// The key shape the Python detector uses: (path, line of the name token, its UTF-16 column, its
// text).
using Key = py_calls::Key;
using KeyView = py_calls::KeyView;
using KeyHash = py_calls::KeyHash;
using KeyEq = py_calls::KeyEq;

using KeySet = py_calls::KeySet;
using CallSites = py_calls::CallSites;

// The grammar of a path ending in js, jsx, mjs, cjs (JavaScript), ts or tsx; null for others.
const TSLanguage* language_of_path(std::string_view path);

// What a call's callee or a `!` stands for where the grammar binds it looser than TypeScript: it
// reads `ok && f!(x)` as `(ok && f)!(x)` and `!f<T>(x)` as `(!f)<T>(x)`, though no operator's
// result is called or asserted without parentheses; the operand at the right edge of such an
// operator (`f`) is. Any other node is itself.
TSNode misread_operand(TSNode n);

// The name token of a static callee (a name, a member's property, a private one with its "#",
// through await, parentheses, `!` and casts), looked at no deeper than four levels; at depth 0,
// past an operator the grammar puts before a call (misread_operand).
std::optional<TSNode> static_callee_tail_node(TSNode node, int depth);

// The token naming the parent class ("Base" of `extends Base`, "B" of `extends a.B<T>`) of the
// class that holds `node`, the node a walk visits, when it is a static name.
std::optional<TSNode> extends_token(TSNode node, const common::TsPath& path);

// Every call and `new` below `node` whose callee has a static name token, outside the error nodes
// that hold no other; `node`'s tree may be of a repaired copy of `source` (offsets are the same).
void collect(TSNode node, std::string_view source, std::string_view path, KeySet& keys);

struct Kinds;

// The same, read node by node in a walk that the caller may share with other readers.
class Collector {
public:
    Collector(TSNode root, std::string_view source, std::string_view path);
    // Every node the walk visits, `walk` holding the nodes above it; answers whether the walk is
    // to enter its children (not those of an error node that holds no other).
    bool visit(TSNode n, const common::TsPath& walk);
    // The keys of the calls seen.
    void finish(KeySet& keys);

private:
    struct Token {
        std::uint32_t start;
        std::string_view name;
    };
    const Kinds* k_;
    std::string_view source_, path_;
    std::vector<Token> tokens_;
};

// The calls of one file of `language` from its source and the tree of it (empty when the parser
// gave none): valid TypeScript the grammar misreads is parsed again as repaired in place first.
CallSites read_calls(const TSLanguage* language, std::string_view path, std::string_view source,
                     const common::TsTree& tree);

// Paths ending in js, jsx, mjs, cjs, ts or tsx (after the last "."); others are passed over. Memory
// that runs out throws std::bad_alloc.
CallSites call_sites(const std::filesystem::path& root, const std::set<std::string>& paths);

}  // namespace tessary::js_ts_calls

/*
 * Finds where Python source calls something and records each call as a key of path, line, UTF-16
 * column and name. Text is parsed with lone CRs read as LF; a tree that holds a syntax error
 * yields a warning and no keys, while a good one is walked for call and decorator nodes.
 * call_sites reads the files, hands each to read_calls and merges the results. The one thing kept
 * here between calls is an atomic count of parses.
 */
#include "syntax/py_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/keyed_hash.h"
#include "core/py_kinds.h"
#include "core/repo_fs.h"
#include "core/ts_grammars.h"
#include "core/utf8.h"
#include "syntax/call_aliases.h"

namespace tessary::py_calls {

namespace fs = std::filesystem;
using common::is_kind;

std::string lone_cr_as_lf(std::string_view source) {
    std::string copy(source);
    // A CR at the very end counts as lone. In "a\rb\r\n" only the first CR changes, giving
    // "a\nb\r\n"; each change swaps one byte for one, which keeps offsets valid in both texts.
    for (std::size_t i = 0; i < copy.size(); ++i)
        if (copy[i] == '\r' && (i + 1 == copy.size() || copy[i + 1] != '\n')) copy[i] = '\n';
    return copy;
}

namespace {
std::atomic<std::uint64_t> parses{0};
}  // namespace

std::uint64_t python_parses() { return parses.load(std::memory_order_relaxed); }

common::TsTree parse_python(std::string_view source) {
    // Relaxed order is enough, since the counter guards no other data.
    parses.fetch_add(1, std::memory_order_relaxed);
    if (source.find('\r') == std::string_view::npos) return common::ts_parse(tree_sitter_python(), source);
    // The copy is gone once this statement ends. A tree-sitter tree holds offsets and no text, so
    // node text is cut from the caller's source.
    return common::ts_parse(tree_sitter_python(), lone_cr_as_lf(source));
}

std::optional<std::string> syntax_error(TSNode root) {
    if (!ts_node_has_error(root)) return std::nullopt;
    common::TsCursor cursor(root);
    TSTreeCursor* c = cursor.get();
    std::optional<std::string> out;
    // Walks depth first without recursion. Where there is nothing to enter, the cursor goes to the
    // next sibling, or climbs until an ancestor has one; the search ends when it cannot climb
    // further.
    for (;;) {
        const TSNode n = ts_tree_cursor_current_node(c);
        const TSPoint at = ts_node_start_point(n);
        if (ts_node_is_missing(n)) {
            out = fmt::format("missing {} at line {}, column {}", ts_node_type(n), at.row + 1, at.column + 1);
            break;
        }
        if (ts_node_is_error(n)) {
            out = fmt::format("invalid syntax at line {}, column {}", at.row + 1, at.column + 1);
            break;
        }
        // Only subtrees that hold an error are entered, so the first one found is the earliest.
        if (ts_node_has_error(n) && ts_tree_cursor_goto_first_child(c)) continue;
        bool moved = false;
        while (!(moved = ts_tree_cursor_goto_next_sibling(c)))
            if (!ts_tree_cursor_goto_parent(c)) break;
        if (!moved) break;
    }
    // The root did report an error, so the answer must not be empty even when the walk met no node
    // to point at.
    if (!out) out = "invalid syntax";
    return out;
}

std::vector<std::uint32_t> line_starts(std::string_view text) {
    // "ab\n" gives {0, 3}: a final LF opens an empty last line whose start equals the text's size.
    std::vector<std::uint32_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') starts.push_back(static_cast<std::uint32_t>(i + 1));
    return starts;
}

std::uint64_t line_of(const std::vector<std::uint32_t>& starts, std::uint32_t offset) {
    return static_cast<std::uint64_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
}

std::size_t KeyHash::operator()(const KeyView& k) const noexcept {
    std::size_t h = common::keyed_hash(k.path);
    h ^= common::keyed_hash(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>{}(k.line * 1000003ULL + k.column) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

namespace {

// The first named child that is not a comment.
std::optional<TSNode> first_inner(TSNode n) {
    std::optional<TSNode> inner;
    common::for_each_named_child(n, [&](TSNode c) {
        if (!ts_node_is_extra(c)) inner = c;
        return !inner;
    });
    return inner;
}

}  // namespace

// Works in two passes: the walk gathers byte offsets and names, then the sorted tokens are turned
// into lines and columns.
void CallVisitor::visit(TSNode root) const {
    const common::PyKinds& k = common::py_kinds();
    struct Token {
        std::uint32_t start;
        std::string_view name;
    };
    std::vector<Token> tokens;
    common::for_each_node(root, [&](TSNode n) {
        // `@deco` calls deco with the function below it, just as `@deco(x)` calls what deco(x)
        // answers; the latter is a call expression of its own.
        const bool bare_decorator = is_kind(k.decorator, n);
        if (!is_kind(k.call, n) && !bare_decorator) return;
        TSNode callee{};
        if (!bare_decorator) callee = ts_node_child_by_field_id(n, k.function_field);
        else if (auto inner = first_inner(n); inner && !is_kind(k.call, *inner)) callee = *inner;
        // Also reached for `@deco(x)`: the decorator node leaves the callee null, and the call
        // node inside it adds the key.
        if (ts_node_is_null(callee)) return;
        // Parentheses are no expression of their own in Python: (f)() calls f, and the callee
        // begins where f does.
        while (is_kind(k.parenthesized, callee)) {
            auto inner = first_inner(callee);
            if (!inner) break;
            callee = *inner;
        }
        // The index puts the reference at the name token, so the key does too: a.b.run() is keyed
        // at run, and another name on the line is no call of it.
        TSNode token = callee;
        if (is_kind(k.attribute, callee)) {
            const TSNode attr = ts_node_child_by_field_id(callee, k.attribute_field);
            if (!ts_node_is_null(attr)) token = attr;
        }
        std::string_view name;
        if (is_kind(k.identifier, token)) name = node_text(token, source);
        // A callee without an identifier keeps its own start and an empty name. In f()() the outer
        // call and the inner one thus share a position, and only the name tells their keys apart.
        tokens.push_back({ts_node_start_byte(is_kind(k.identifier, token) ? token : callee), name});
    });
    // Walk order need not be token order: in f().g() the outer call is keyed at g, behind the f of
    // the inner one. Sorting lets the columns be asked for at rising offsets.
    std::sort(tokens.begin(), tokens.end(), [](const Token& a, const Token& b) { return a.start < b.start; });
    common::Utf16Columns columns(source);
    for (const Token& t : tokens) {
        const KeyView view{path, line_of(*starts, t.start), columns.at(t.start), t.name};
        // The lookup by view spares building two strings for a key already held. A new key owns
        // copies, so the set may outlive the path and the source.
        if (!keys->contains(view)) keys->insert(Key{std::string(path), view.line, view.column, std::string(t.name)});
    }
}

CallSites read_calls(std::string_view path, std::string_view text, const common::TsTree& tree) {
    CallSites out;
    if (!tree) {
        out.warnings.push_back(
            fmt::format("[WARN] py_calls 解析失敗（{}），該檔 refs 全標 REFERENCES：{}", "parser returned no tree", path));
        return out;
    }
    const TSNode top = tree.root();
    if (auto err = syntax_error(top)) {
        out.warnings.push_back(fmt::format("[WARN] py_calls 解析失敗（{}），該檔 refs 全標 REFERENCES：{}", *err, path));
        return out;
    }
    // Taken from the text as given and not from the parsed copy, so a lone CR starts no line in
    // the keys.
    const auto starts = line_starts(text);
    CallVisitor{path, &starts, &out.keys, text}.visit(top);
    call_aliases::add_imported_names(out.keys, call_aliases::python_aliases(top, text));
    return out;
}

CallSites call_sites(const fs::path& root, const std::set<std::string>& paths) {
    CallSites out;
    if (paths.empty()) return out;
    for (const auto& path : paths) {
        auto text = common::read_repo_file(root, path, common::kSourceLimit);
        if (!text || !common::is_utf8(*text)) {
            out.warnings.push_back(fmt::format("[WARN] py_calls 讀取失敗，該檔 refs 全標 REFERENCES：{}", path));
            continue;
        }
        CallSites one = read_calls(path, *text, parse_python(*text));
        // Moves the entries across without copying them. Each key carries its path, which keeps
        // equal positions in different files apart.
        out.keys.merge(one.keys);
        for (auto& w : one.warnings) out.warnings.push_back(std::move(w));
    }
    return out;
}

}  // namespace tessary::py_calls

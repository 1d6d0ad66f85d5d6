#include "syntax/js_ts_calls.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/keyed_hash.h"
#include "core/repo_fs.h"
#include "core/ts_grammars.h"
#include "core/ts_path.h"
#include "core/utf8.h"
#include "syntax/js_ts_repair.h"

namespace tessary::js_ts_calls {

namespace fs = std::filesystem;
using common::is_kind;
using common::kind_ids;

namespace {

// Node kinds by grammar; the three grammars number their symbols differently.
}  // namespace

struct Kinds {
    std::vector<bool> call, new_expr, identifier, property_identifier, private_property_identifier, member, await_expr, parenthesized, non_null, super_kw,
        class_decl, class_expr, abstract_class, heritage, extends, as_expr, satisfies_expr, type_assertion, comment, binary,
        unary;
    TSFieldId function = 0, constructor = 0, property = 0, value = 0, right = 0, argument = 0;

    explicit Kinds(const TSLanguage* l) {
        call = kind_ids(l, "call_expression");
        new_expr = kind_ids(l, "new_expression");
        identifier = kind_ids(l, "identifier");
        property_identifier = kind_ids(l, "property_identifier");
        private_property_identifier = kind_ids(l, "private_property_identifier");
        member = kind_ids(l, "member_expression");
        await_expr = kind_ids(l, "await_expression");
        parenthesized = kind_ids(l, "parenthesized_expression");
        non_null = kind_ids(l, "non_null_expression");
        as_expr = kind_ids(l, "as_expression");
        satisfies_expr = kind_ids(l, "satisfies_expression");
        type_assertion = kind_ids(l, "type_assertion");
        comment = kind_ids(l, "comment");
        binary = kind_ids(l, "binary_expression");
        unary = kind_ids(l, "unary_expression");
        super_kw = kind_ids(l, "super");
        class_decl = kind_ids(l, "class_declaration");
        class_expr = kind_ids(l, "class");
        abstract_class = kind_ids(l, "abstract_class_declaration");
        heritage = kind_ids(l, "class_heritage");
        extends = kind_ids(l, "extends_clause");
        value = ts_language_field_id_for_name(l, "value", 5);
        function = ts_language_field_id_for_name(l, "function", 8);
        constructor = ts_language_field_id_for_name(l, "constructor", 11);
        property = ts_language_field_id_for_name(l, "property", 8);
        right = ts_language_field_id_for_name(l, "right", 5);
        argument = ts_language_field_id_for_name(l, "argument", 8);
    }
};

namespace {

const Kinds& kinds_of(const TSLanguage* l) { return common::js_family_kinds<Kinds>(l); }

// What a wrapper (`!`, parentheses, `await`, a cast) holds: its first named child that is no
// comment; null where there is none.
TSNode held(TSNode n, const Kinds& k) {
    TSNode inner{};
    common::for_each_named_child(n, [&](TSNode c) {
        if (!is_kind(k.comment, c)) inner = c;
        return ts_node_is_null(inner);
    });
    return inner;
}

}  // namespace

const TSLanguage* language_of_path(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    const std::string_view ext = path.substr(dot + 1);
    if (ext == "js" || ext == "jsx" || ext == "mjs" || ext == "cjs") return tree_sitter_javascript();
    if (ext == "ts") return tree_sitter_typescript();
    if (ext == "tsx") return tree_sitter_tsx();
    return nullptr;
}

TSNode misread_operand(TSNode n) {
    if (ts_node_is_null(n)) return n;
    const Kinds& k = kinds_of(ts_node_language(n));
    // Only an operator's result with nothing around it is misread: under parentheses it is what
    // the code calls or asserts. A loop, not a descent: `!!!…!f<T>()` may be as long as a file.
    TSNode top = n;
    for (;;) {
        TSNode bare = top;
        while (!ts_node_is_null(bare) && is_kind(k.non_null, bare)) bare = held(bare, k);
        TSNode next{};
        if (ts_node_is_null(bare)) return n;
        if (is_kind(k.binary, bare)) next = ts_node_child_by_field_id(bare, k.right);
        else if (is_kind(k.unary, bare)) next = ts_node_child_by_field_id(bare, k.argument);
        else return top;
        if (ts_node_is_null(next)) return n;
        top = next;
    }
}

std::optional<TSNode> static_callee_tail_node(TSNode node, int depth) {
    if (depth >= 4 || ts_node_is_null(node)) return std::nullopt;
    const Kinds& k = kinds_of(ts_node_language(node));
    if (depth == 0) {
        // `ok && f!(x)`, `!f<T>(x)`: the callee the grammar read is an operator's result, which
        // is never called without parentheses; the code calls the operand at its right edge.
        if (const TSNode operand = misread_operand(node); !ts_node_eq(operand, node)) {
            const int asserted_levels = is_kind(k.non_null, node) ? 1 : 0;
            return static_callee_tail_node(operand, asserted_levels);
        }
    }
    if (is_kind(k.identifier, node) || is_kind(k.property_identifier, node)) return node;
    if (is_kind(k.member, node)) {
        const TSNode p = ts_node_child_by_field_id(node, k.property);
        if (ts_node_is_null(p)) return std::nullopt;
        // A private method is named with its "#", as the index names it.
        if (is_kind(k.private_property_identifier, p)) return p;
        return static_callee_tail_node(p, depth + 1);
    }
    // `o.f!()` asserts the callee is there and calls it; a cast (`(f as F)()`, `(f satisfies F)()`,
    // `(<F>f)()`, JSDoc's `(/** @type {F} */ (f))()`) calls what it casts.
    if (is_kind(k.await_expr, node) || is_kind(k.parenthesized, node) || is_kind(k.non_null, node) ||
        is_kind(k.as_expr, node) || is_kind(k.satisfies_expr, node)) {
        const TSNode inner = held(node, k);
        if (ts_node_is_null(inner)) return std::nullopt;
        return static_callee_tail_node(inner, depth + 1);
    }
    // `<F>f`: the type comes first.
    if (is_kind(k.type_assertion, node)) {
        const std::uint32_t n = ts_node_named_child_count(node);
        if (n < 2) return std::nullopt;
        return static_callee_tail_node(ts_node_named_child(node, n - 1), depth + 1);
    }
    return std::nullopt;
}

std::optional<TSNode> extends_token(TSNode node, const common::TsPath& path) {
    const Kinds& k = kinds_of(ts_node_language(node));
    TSNode p{};
    path.each_ancestor([&](TSNode up) {
        if (is_kind(k.class_decl, up) || is_kind(k.class_expr, up) || is_kind(k.abstract_class, up)) p = up;
        return ts_node_is_null(p);
    });
    if (ts_node_is_null(p)) return std::nullopt;
    TSNode heritage{};
    common::for_each_named_child(p, [&](TSNode h) {
        if (is_kind(k.heritage, h) && ts_node_named_child_count(h) != 0) heritage = h;
        return ts_node_is_null(heritage);
    });
    if (ts_node_is_null(heritage)) return std::nullopt;
    const TSNode first = ts_node_named_child(heritage, 0);
    // TypeScript wraps the parent in an extends clause; JavaScript names it directly.
    const TSNode parent = is_kind(k.extends, first) ? ts_node_child_by_field_id(first, k.value) : first;
    if (ts_node_is_null(parent)) return std::nullopt;
    return static_callee_tail_node(parent, 0);
}

Collector::Collector(TSNode root, std::string_view source, std::string_view path)
    : k_(&kinds_of(ts_node_language(root))), source_(source), path_(path) {}

bool Collector::visit(TSNode n, const common::TsPath& walk) {
    const Kinds& k = *k_;
    // What the parser could not read is passed over: an error node that holds none, whole. One
    // that holds others is read, since what lies between them the parser did read.
    bool broken = ts_node_is_missing(n);
    if (ts_node_is_error(n)) {
        // Children by cursor: asked by index, each costs the ones before it, and an error node
        // can hold a whole file's tokens.
        broken = true;
        common::TsCursor children(n);
        for (bool more = ts_tree_cursor_goto_first_child(children.get()); more && broken;
             more = ts_tree_cursor_goto_next_sibling(children.get()))
            if (ts_node_has_error(ts_tree_cursor_current_node(children.get()))) broken = false;
        if (!broken) return true;
    }
    TSNode callee{};
    bool is_call = false;
    if (is_kind(k.call, n)) {
        callee = ts_node_child_by_field_id(n, k.function);
        is_call = true;
    } else if (is_kind(k.new_expr, n)) {
        callee = ts_node_child_by_field_id(n, k.constructor);
        is_call = true;
    }
    if (!broken && is_call && !ts_node_is_null(callee)) {
        const std::uint32_t start = ts_node_start_byte(callee);
        if (auto tok = static_callee_tail_node(callee, 0); tok && !ts_node_is_missing(*tok)) {
            tokens_.push_back({ts_node_start_byte(*tok), py_calls::node_text(*tok, source_)});
        } else if (is_kind(k.super_kw, callee)) {
            // The index puts the parent's constructor (or the parent class, when the code base
            // declares none) at "super"; either name makes the site a call.
            tokens_.push_back({start, "constructor"});
            if (auto parent = extends_token(n, walk)) tokens_.push_back({start, py_calls::node_text(*parent, source_)});
        }
    }
    return !broken;
}

void Collector::finish(KeySet& keys) {
    std::stable_sort(tokens_.begin(), tokens_.end(), [](const Token& a, const Token& b) { return a.start < b.start; });
    common::Utf16Columns columns(source_);
    for (const Token& t : tokens_) {
        // The line is counted in the source: a repaired text may hold a separator for a line feed.
        const std::uint64_t column = columns.at(t.start);
        const KeyView view{path_, columns.row() + 1, column, t.name};
        if (!keys.contains(view)) keys.insert(Key{std::string(path_), view.line, view.column, std::string(t.name)});
    }
    tokens_.clear();
}

void collect(TSNode node, std::string_view source, std::string_view path, KeySet& keys) {
    Collector collector(node, source, path);
    common::TsPath walk;
    walk.walk(node, [&](TSNode n) { return collector.visit(n, walk); });
    collector.finish(keys);
}

CallSites read_calls(const TSLanguage* language, std::string_view path, std::string_view source,
                     const common::TsTree& tree) {
    CallSites out;
    if (!tree) {
        out.warnings.push_back(fmt::format("[WARN] js_ts_calls 解析失敗（無樹），該檔 refs 全標 REFERENCES：{}", path));
        return out;
    }
    // Valid TypeScript the grammar misreads is read again as repaired in place (every offset
    // kept), where the repair leaves no more unread than the first reading.
    std::optional<Repaired> repaired;
    if (language != tree_sitter_javascript() && ts_node_has_error(tree.root()))
        if (repaired = repaired_source(language, tree.root(), source);
            repaired && unread_extent(repaired->tree.root()) > unread_extent(tree.root()))
            repaired.reset();
    const TSNode top = repaired ? repaired->tree.root() : tree.root();
    if (ts_node_has_error(top))
        out.warnings.push_back(fmt::format("[WARN] js_ts_calls 剖析含錯誤節點，錯誤區內的 refs 標 REFERENCES：{}", path));
    collect(top, source, path, out.keys);
    return out;
}

CallSites call_sites(const fs::path& root, const std::set<std::string>& paths) {
    CallSites out;
    for (const auto& path : paths) {
        const TSLanguage* language = language_of_path(path);
        if (language == nullptr) continue;

        auto text = common::read_repo_file(root, path, common::kSourceLimit);
        if (!text || !common::is_utf8(*text)) {
            out.warnings.push_back(fmt::format("[WARN] js_ts_calls 讀取失敗，該檔 refs 全標 REFERENCES：{}", path));
            continue;
        }
        const std::string_view source = common::without_byte_order_mark(*text);
        CallSites one = read_calls(language, path, source, common::ts_parse(language, source));
        out.keys.merge(one.keys);
        for (auto& w : one.warnings) out.warnings.push_back(std::move(w));
    }
    return out;
}

}  // namespace tessary::js_ts_calls

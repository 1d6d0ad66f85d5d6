#include "index/complete/ts_complete.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/parallel.h"
#include "core/repo_fs.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "core/ts_path.h"
#include "core/utf8.h"
#include "index/engine/engine.h"
#include "index/complete/ts_function_members.h"
#include "index/complete/ts_links.h"
#include "index/complete/ts_nested.h"
#include "syntax/js_ts_calls.h"
#include "syntax/known_calls.h"
#include "syntax/py_calls.h"

namespace tessary::ts_complete {

using engine::is_local;
using engine::kDefinitionRole;
using engine::set_enclosing_range;

namespace fs = std::filesystem;
using common::is_kind;
using common::kind_ids;

namespace {

constexpr std::string_view kAnonymous = "scip-typescript npm . . ";

struct Kinds {
    std::vector<bool> method, program, export_stmt, lexical, variable, declarator, object, pair, function_expr,
        function_old, arrow, identifier, property_identifier, private_property_identifier, call, super_kw, as_expr,
        satisfies_expr, field, const_kw, shorthand, member, parenthesized, non_null, computed, string, class_decl,
        class_expr, abstract_class, property_signature, method_signature, type_alias;
    TSFieldId name = 0, value = 0, key = 0, function = 0, property = 0, kind = 0, object_field = 0;

    explicit Kinds(const TSLanguage* l) {
        method = kind_ids(l, "method_definition");
        program = kind_ids(l, "program");
        export_stmt = kind_ids(l, "export_statement");
        lexical = kind_ids(l, "lexical_declaration");
        variable = kind_ids(l, "variable_declaration");
        declarator = kind_ids(l, "variable_declarator");
        object = kind_ids(l, "object");
        pair = kind_ids(l, "pair");
        function_expr = kind_ids(l, "function_expression");
        function_old = kind_ids(l, "function");
        arrow = kind_ids(l, "arrow_function");
        identifier = kind_ids(l, "identifier");
        property_identifier = kind_ids(l, "property_identifier");
        private_property_identifier = kind_ids(l, "private_property_identifier");
        call = kind_ids(l, "call_expression");
        super_kw = kind_ids(l, "super");
        as_expr = kind_ids(l, "as_expression");
        satisfies_expr = kind_ids(l, "satisfies_expression");
        field = kind_ids(l, {"field_definition", "public_field_definition"});
        const_kw = kind_ids(l, "const");
        shorthand = kind_ids(l, "shorthand_property_identifier");
        member = kind_ids(l, "member_expression");
        parenthesized = kind_ids(l, "parenthesized_expression");
        non_null = kind_ids(l, "non_null_expression");
        computed = kind_ids(l, "computed_property_name");
        string = kind_ids(l, "string");
        class_decl = kind_ids(l, "class_declaration");
        class_expr = kind_ids(l, "class");
        abstract_class = kind_ids(l, "abstract_class_declaration");
        property_signature = kind_ids(l, "property_signature");
        method_signature = kind_ids(l, "method_signature");
        type_alias = kind_ids(l, "type_alias_declaration");
        name = ts_language_field_id_for_name(l, "name", 4);
        value = ts_language_field_id_for_name(l, "value", 5);
        key = ts_language_field_id_for_name(l, "key", 3);
        function = ts_language_field_id_for_name(l, "function", 8);
        property = ts_language_field_id_for_name(l, "property", 8);
        kind = ts_language_field_id_for_name(l, "kind", 4);
        object_field = ts_language_field_id_for_name(l, "object", 6);
    }
    bool function_value(TSNode n) const {
        return !ts_node_is_null(n) && (is_kind(function_expr, n) || is_kind(function_old, n) || is_kind(arrow, n));
    }
};

const Kinds& kinds_of(const TSLanguage* l) { return common::js_family_kinds<Kinds>(l); }

// A position as SCIP gives it: 0-based line and UTF-16 column.
using Pos = common::SourcePos;
using Positions = common::SourcePositions;

struct MethodSpan {
    std::uint32_t name, start, end;
};
struct LiteralMethod {
    std::uint32_t owner, key, key_end, start, end;
    std::string name;
    bool constant;  // bound by `const`: the variable holds this literal for good
};
// A member of a `const` literal that holds a named value (`{ fmt }`, `{ f: fmt }`).
struct LiteralValue {
    std::uint32_t owner, key, value;
    std::string name;
};
struct SuperCall {
    std::uint32_t at, parent;
};
// A method whose name is computed (`[kRun]()`, `['named']()`): the producer defines none.
struct ComputedMethod {
    std::uint32_t class_name, name, name_end, inner, start, end;
    std::string written;          // a string key's text, else the brackets and what they hold
    std::string producers;        // the producer's name for a string key ("['named']"), else empty
    std::string_view accessor;    // "<get>", "<set>" or empty
};
// A class's constructor: the producer defines none where a modifier comes first
// (`public constructor(…)`).
struct Constructor {
    std::uint32_t class_name, name, name_end, start, end;
};
// A member use not written `object.property` (`p?.m`, `p!.m`, `(p).m`, a line break before
// ".m"): where its object's name stands.
struct LooseMember {
    std::uint32_t property, object;
};

struct Found {
    std::vector<MethodSpan> methods;
    // Class fields whose value is a function, and variables whose value is one only under
    // parentheses or a type assertion (`((x) => g(x)) as F`), which the producer gives no range.
    std::vector<MethodSpan> fields;
    std::vector<LiteralMethod> literals;
    std::vector<LiteralValue> values;
    std::vector<SuperCall> supers;
    std::vector<ComputedMethod> computed;
    std::vector<Constructor> constructors;
    // Members whose type may be a function's, and the aliases such a type may name.
    ts_function_members::Syntax members;
    std::vector<LooseMember> loose;
    ts_links::Syntax links;
    std::vector<ts_nested::Frame> nested;
};

TSNode child(TSNode n, TSFieldId field) { return field == 0 ? TSNode{} : ts_node_child_by_field_id(n, field); }

// The methods of object literals bound by the top-level declarations (exported or not).
void literal_methods(TSNode program, std::string_view source, const Kinds& k, Found& out) {
    const auto member_of = [&](TSNode name, TSNode member, bool constant) {
        TSNode key{};
        if (constant && is_kind(k.shorthand, member)) {
            out.values.push_back({ts_node_start_byte(name), ts_node_start_byte(member), ts_node_start_byte(member),
                                  std::string(py_calls::node_text(member, source))});
            return;
        }
        if (is_kind(k.method, member)) {
            key = child(member, k.name);
        } else if (is_kind(k.pair, member)) {
            const TSNode held = child(member, k.value);
            key = child(member, k.key);
            if (constant && !ts_node_is_null(held) && is_kind(k.identifier, held) && !ts_node_is_null(key) &&
                is_kind(k.property_identifier, key)) {
                out.values.push_back({ts_node_start_byte(name), ts_node_start_byte(key), ts_node_start_byte(held),
                                      std::string(py_calls::node_text(key, source))});
                return;
            }
            if (!k.function_value(held)) return;
        }
        if (ts_node_is_null(key) || !is_kind(k.property_identifier, key)) return;
        out.literals.push_back({ts_node_start_byte(name), ts_node_start_byte(key), ts_node_end_byte(key),
                                ts_node_start_byte(member), ts_node_end_byte(member),
                                std::string(py_calls::node_text(key, source)), constant});
    };
    // A source the parser cannot read may have an error node for its root, all of its statements
    // side by side beneath it: the children are walked, never asked by position.
    common::for_each_named_child(program, [&](TSNode decl) {
        if (is_kind(k.export_stmt, decl)) {
            TSNode inner = ts_node_child_by_field_name(decl, "declaration", 11);
            if (ts_node_is_null(inner)) return;
            decl = inner;
        }
        if (!is_kind(k.lexical, decl) && !is_kind(k.variable, decl)) return;
        const TSNode keyword = child(decl, k.kind);
        const bool constant = is_kind(k.lexical, decl) && !ts_node_is_null(keyword) && is_kind(k.const_kw, keyword);
        common::for_each_named_child(decl, [&](TSNode var) {
            if (!is_kind(k.declarator, var)) return;
            TSNode name = child(var, k.name), value = child(var, k.value);
            // `{…} as const` and `{…} satisfies T` bind the literal all the same.
            if (!ts_node_is_null(value) && (is_kind(k.as_expr, value) || is_kind(k.satisfies_expr, value)) &&
                ts_node_named_child_count(value) > 0)
                value = ts_node_named_child(value, 0);
            if (ts_node_is_null(name) || ts_node_is_null(value) || !is_kind(k.identifier, name) ||
                !is_kind(k.object, value))
                return;
            common::for_each_named_child(value, [&](TSNode member) { member_of(name, member, constant); });
        });
    });
}

// The name of the class whose body holds `method`; null for an anonymous class.
TSNode class_name_of(TSNode method, const Kinds& k, const common::TsPath& path) {
    const TSNode body = path.parent(method);
    const TSNode cls = ts_node_is_null(body) ? body : path.parent(body);
    if (ts_node_is_null(cls) || !(is_kind(k.class_decl, cls) || is_kind(k.class_expr, cls) || is_kind(k.abstract_class, cls)))
        return TSNode{};
    return child(cls, k.name);
}

void computed_method(TSNode method, TSNode name, std::string_view source, const Kinds& k, const common::TsPath& path,
                     Found& out) {
    const TSNode cls = class_name_of(method, k, path);
    if (ts_node_is_null(cls) || ts_node_named_child_count(name) != 1) return;
    const TSNode inner = ts_node_named_child(name, 0);
    ComputedMethod m{ts_node_start_byte(cls), ts_node_start_byte(name), ts_node_end_byte(name), ts_node_start_byte(inner),
                     ts_node_start_byte(method), ts_node_end_byte(method), {}, {}, {}};
    const std::string_view text = py_calls::node_text(name, source);
    if (text.find('\n') != std::string_view::npos) return;
    if (is_kind(k.string, inner)) {
        const std::string_view quoted = py_calls::node_text(inner, source);
        if (quoted.size() < 2) return;
        m.written = quoted.substr(1, quoted.size() - 2);
        m.producers = text;
    } else {
        m.written = text;
    }
    if (m.written.empty()) return;
    if (common::has_token(method, "get")) m.accessor = "<get>";
    else if (common::has_token(method, "set")) m.accessor = "<set>";
    out.computed.push_back(std::move(m));
}

// The constructor of a named class (an anonymous one has no symbol to define it under); a static
// method named `constructor` is none.
void constructor_of(TSNode method, TSNode name, std::string_view source, const Kinds& k, const common::TsPath& path,
                    Found& out) {
    if (!is_kind(k.property_identifier, name) || py_calls::node_text(name, source) != "constructor" ||
        common::has_token(method, "static"))
        return;
    const TSNode cls = class_name_of(method, k, path);
    if (ts_node_is_null(cls)) return;
    out.constructors.push_back({ts_node_start_byte(cls), ts_node_start_byte(name), ts_node_end_byte(name),
                                ts_node_start_byte(method), ts_node_end_byte(method)});
}

// What `n` holds under parentheses, `!`, `as T` and `satisfies T` (a few levels deep); `wrapped`
// tells whether there were any.
TSNode unwrapped(TSNode n, const Kinds& k, bool& wrapped) {
    wrapped = false;
    for (int depth = 0; depth < 4 && !ts_node_is_null(n) &&
                        (is_kind(k.parenthesized, n) || is_kind(k.non_null, n) || is_kind(k.as_expr, n) ||
                         is_kind(k.satisfies_expr, n));
         ++depth) {
        if (ts_node_named_child_count(n) == 0) return TSNode{};
        n = ts_node_named_child(n, 0);
        wrapped = true;
    }
    return n;
}

// `p?.m`, `p!.m`, `(p).m` and `p⏎.m` name the member of p as `p.m` does.
void loose_member(TSNode n, std::string_view source, const Kinds& k, Found& out) {
    const TSNode property = child(n, k.property);
    if (ts_node_is_null(property) || !is_kind(k.property_identifier, property)) return;
    bool wrapped = false;
    const TSNode object = unwrapped(child(n, k.object_field), k, wrapped);
    if (ts_node_is_null(object) || !is_kind(k.identifier, object)) return;
    const std::uint32_t end = ts_node_end_byte(object), at = ts_node_start_byte(property);
    if (!wrapped && at == end + 1 && source[end] == '.') return;
    out.loose.push_back({at, ts_node_start_byte(object)});
}

// One walk of the tree serves every reader of it (`calls` too, when given): each walk of its own
// cost as much as a sixth of a parse.
Found find(TSNode root, std::string_view source, js_ts_calls::Collector* calls) {
    const Kinds& k = kinds_of(ts_node_language(root));
    Found out;
    literal_methods(root, source, k, out);
    ts_links::Reader links(root, source);
    ts_nested::Finder nested(root, source);
    common::TsPath path;
    path.walk(root, [&](TSNode n) {
        links.visit(n);
        nested.visit(n, path);
        if (calls != nullptr) calls->visit(n, path);
        if (is_kind(k.property_signature, n) || is_kind(k.method_signature, n) || is_kind(k.field, n) ||
            is_kind(k.type_alias, n))
            ts_function_members::visit(n, path, source, out.members);
        if (is_kind(k.method, n)) {
            TSNode name = child(n, k.name);
            if (!ts_node_is_null(name) && is_kind(k.computed, name)) computed_method(n, name, source, k, path, out);
            else if (!ts_node_is_null(name)) {
                out.methods.push_back({ts_node_start_byte(name), ts_node_start_byte(n), ts_node_end_byte(n)});
                constructor_of(n, name, source, k, path, out);
            }
        } else if (is_kind(k.member, n)) {
            loose_member(n, source, k, out);
        } else if (is_kind(k.field, n) && k.function_value(child(n, k.value))) {
            TSNode name = child(n, k.name);
            if (ts_node_is_null(name)) name = child(n, k.property);
            if (!ts_node_is_null(name) && (is_kind(k.property_identifier, name) || is_kind(k.private_property_identifier, name)))
                out.fields.push_back({ts_node_start_byte(name), ts_node_start_byte(n), ts_node_end_byte(n)});
        } else if (is_kind(k.declarator, n)) {
            bool wrapped = false;
            const TSNode value = unwrapped(child(n, k.value), k, wrapped);
            const TSNode name = child(n, k.name);
            if (wrapped && k.function_value(value) && !ts_node_is_null(name) && is_kind(k.identifier, name))
                out.fields.push_back({ts_node_start_byte(name), ts_node_start_byte(value), ts_node_end_byte(value)});
        } else if (is_kind(k.call, n)) {
            TSNode callee = child(n, k.function);
            if (!ts_node_is_null(callee) && is_kind(k.super_kw, callee))
                if (auto parent = js_ts_calls::extends_token(n, path))
                    out.supers.push_back({ts_node_start_byte(callee), ts_node_start_byte(*parent)});
        }
    });
    out.links = links.take();
    out.nested = nested.take();
    return out;
}

// What one source gives the completion: its findings and the positions they need.
struct Scanned {
    Found found;
    Positions pos;
};

// With `calls`, the file's call sites go there as well, so that the graph need not parse it again.
std::optional<Scanned> scan(const fs::path& root, std::string_view path, std::optional<known_calls::File>* calls) {
    const TSLanguage* language = js_ts_calls::language_of_path(path);
    if (language == nullptr) return std::nullopt;
    auto text = common::read_repo_file(root, path, common::kSourceLimit);
    if (!text || !common::is_utf8(*text)) return std::nullopt;
    const std::string_view source = common::without_byte_order_mark(*text);
    const common::TsTree tree = common::ts_parse(language, source);
    // The calls of a tree without errors are read in the completion's own walk; one with errors
    // is read apart, as repaired where the grammar misread it.
    std::optional<js_ts_calls::Collector> collector;
    if (calls != nullptr) {
        if (tree && !ts_node_has_error(tree.root())) collector.emplace(tree.root(), source, path);
        else *calls = known_calls::compact(js_ts_calls::read_calls(language, path, source, tree), false);
    }
    if (!tree) return std::nullopt;
    Scanned out{find(tree.root(), source, collector ? &*collector : nullptr), {}};
    if (collector) {
        js_ts_calls::CallSites sites;
        collector->finish(sites.keys);
        *calls = known_calls::compact(std::move(sites), false);
    }
    const Found& f = out.found;
    if (f.methods.empty() && f.fields.empty() && f.literals.empty() && f.values.empty() && f.supers.empty() &&
        f.computed.empty() && f.constructors.empty() && f.members.empty() && f.loose.empty() &&
        f.links.empty() && f.nested.empty())
        return std::nullopt;
    for (const auto& m : f.methods) out.pos.want(m.name), out.pos.want(m.start), out.pos.want(m.end);
    for (const auto& x : f.fields) out.pos.want(x.name), out.pos.want(x.start), out.pos.want(x.end);
    for (const auto& m : f.literals)
        out.pos.want(m.owner), out.pos.want(m.key), out.pos.want(m.key_end), out.pos.want(m.start), out.pos.want(m.end);
    for (const auto& v : f.values) out.pos.want(v.owner), out.pos.want(v.key), out.pos.want(v.value);
    for (const auto& c : f.supers) out.pos.want(c.at), out.pos.want(c.parent);
    for (const auto& c : f.computed)
        for (auto o : {c.class_name, c.name, c.name_end, c.inner, c.start, c.end}) out.pos.want(o);
    for (const auto& c : f.constructors)
        for (auto o : {c.class_name, c.name, c.name_end, c.start, c.end}) out.pos.want(o);
    f.members.want(out.pos);
    for (const auto& l : f.loose) out.pos.want(l.property), out.pos.want(l.object);
    f.links.want(out.pos);
    ts_nested::want(f.nested, out.pos);
    out.pos.measure(source);
    return out;
}

Pos start_of(const scip::Occurrence& occ) {
    return occ.range_size() >= 2 ? Pos{occ.range(0), occ.range(1)} : Pos{-1, -1};
}

// The line and the end column of a one-line occurrence.
std::optional<Pos> end_of(const scip::Occurrence& occ) {
    if (occ.range_size() == 3) return Pos{occ.range(0), occ.range(2)};
    if (occ.range_size() == 4 && occ.range(0) == occ.range(2)) return Pos{occ.range(0), occ.range(3)};
    return std::nullopt;
}


// A definition the producer left out: its name on one line, from `name` to `name_end`, and the
// whole declaration from `start` to `end`.
scip::Occurrence definition(const std::string& symbol, Pos name, Pos name_end, Pos start, Pos end) {
    scip::Occurrence occ;
    occ.set_symbol(symbol);
    occ.set_symbol_roles(kDefinitionRole);
    occ.add_range(name.first);
    occ.add_range(name.second);
    occ.add_range(name_end.second);
    set_enclosing_range(occ, start, end);
    return occ;
}

template <typename Fn>
void each_symbol(scip::Index& index, Fn&& fn) {
    for (auto& doc : *index.mutable_documents()) {
        for (auto& occ : *doc.mutable_occurrences()) fn(*occ.mutable_symbol());
        for (auto& info : *doc.mutable_symbols()) {
            fn(*info.mutable_symbol());
            fn(*info.mutable_enclosing_symbol());
            for (auto& rel : *info.mutable_relationships()) fn(*rel.mutable_symbol());
        }
    }
    for (auto& info : *index.mutable_external_symbols()) {
        fn(*info.mutable_symbol());
        fn(*info.mutable_enclosing_symbol());
        for (auto& rel : *info.mutable_relationships()) fn(*rel.mutable_symbol());
    }
}

constexpr std::string_view kConstructor = "`<constructor>`().";

// `new C()` of a class declared inside a function names "local N`<constructor>`()." after the
// class's local symbol, also where the producer defines no constructor (one with a modifier): a
// constructor defined for such a class takes those uses.
void nested_constructors(const std::vector<ts_nested::Defined>& defined, ts_nested::Renames& local_renames) {
    std::vector<const ts_nested::Defined*> constructors;
    for (const auto& d : defined)
        if (d.symbol.ends_with(kConstructor)) constructors.push_back(&d);
    if (constructors.empty()) return;
    common::TextMap<std::string> local_of;  // a nested class's symbol → its local symbol
    for (const auto& [local, named] : local_renames)
        if (named.ends_with('#')) local_of.emplace(named, local);
    for (const auto* d : constructors) {
        const std::string_view cls = std::string_view(d->symbol).substr(0, d->symbol.size() - kConstructor.size());
        if (auto it = local_of.find(cls); it != local_of.end())
            local_renames.emplace(it->second + std::string(kConstructor), d->symbol);
    }
}

struct PendingSuper {
    int doc;
    Pos at;
    std::string parent;
};

struct PendingValue {
    std::string owner;   // the literal's variable
    std::string member;  // the member's own symbol; empty where an interface types the literal
    std::string name;
    std::string held;    // what the member holds
};

}  // namespace

std::string root_descriptors(const fs::path& root) {
    std::string out;
    for (const auto& part : root.lexically_normal()) {
        const std::string text = part.string();
        if (text.empty() || text == "/") continue;
        out += engine::escaped_name(text);
        out.push_back('/');
    }
    return out;
}

Completed complete(scip::Index& index, const fs::path& root, known_calls::Store* calls) {
    Completed done;

    const std::string absolute = std::string(kAnonymous) + root_descriptors(root);
    if (absolute.size() > kAnonymous.size())
        each_symbol(index, [&](std::string& s) {
            if (!s.starts_with(absolute) || s.size() == absolute.size()) return;
            s.erase(kAnonymous.size(), absolute.size() - kAnonymous.size());
            ++done.relocated;
        });

    common::TextMap<std::string> global_renames;
    // Per defining document: local symbol → (owner variable's symbol, new symbol).
    struct LocalMint {
        std::string owner, symbol;
    };
    std::map<std::string, LocalMint> leaked;  // local symbols that other documents may reuse
    // Constants typed by an interface: owner's symbol → member name → the literal's method.
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> typed;
    std::vector<PendingSuper> supers;
    // Occurrences the producer left out, by document; merged into source order at the end.
    std::map<int, std::vector<scip::Occurrence>> added;
    // Literal members holding a named value, until it is known whether the value is a function.
    std::vector<PendingValue> values;
    std::set<std::string, std::less<>> constructors;  // the constructors defined here
    ts_links::Linker linker;
    ts_function_members::Resolver function_members;

    auto* docs = index.mutable_documents();
    // Per document: its loose member uses, by the property's position.
    std::vector<std::vector<std::pair<Pos, Pos>>> loose(static_cast<std::size_t>(docs->size()));
    // The sources are read and parsed on every core, a batch at a time (so that only a batch's
    // findings are held); the index is changed in document order, on this thread.
    const unsigned workers = common::worker_count();
    constexpr int kBatch = 256;
    std::vector<std::optional<Scanned>> batch;
    std::vector<std::optional<known_calls::File>> batch_calls;
    for (int di = 0; di < docs->size(); ++di) {
        if (di % kBatch == 0) {
            const int n = std::min(kBatch, docs->size() - di);
            batch.assign(static_cast<std::size_t>(n), std::nullopt);
            batch_calls.assign(calls != nullptr ? static_cast<std::size_t>(n) : 0, std::nullopt);
            // A source whose parse does not fit in memory is left as the producer wrote it.
            const auto starved = common::parallel_for_files(
                static_cast<std::size_t>(n), workers,
                [&](std::size_t i, unsigned) {
                    batch[i] = scan(root, docs->Get(di + static_cast<int>(i)).relative_path(),
                                    calls != nullptr ? &batch_calls[i] : nullptr);
                },
                [&](std::size_t i) -> std::string_view { return docs->Get(di + static_cast<int>(i)).relative_path(); });
            if (calls != nullptr) {
                for (std::size_t i : starved) batch_calls[i].reset();
                for (std::size_t i = 0; i < batch_calls.size(); ++i)
                    if (batch_calls[i]) calls->put(docs->Get(di + static_cast<int>(i)).relative_path(), std::move(*batch_calls[i]));
            }
        }
        if (!batch[static_cast<std::size_t>(di % kBatch)]) continue;
        scip::Document& doc = *docs->Mutable(di);
        const Found& found = batch[static_cast<std::size_t>(di % kBatch)]->found;
        const Positions& pos = batch[static_cast<std::size_t>(di % kBatch)]->pos;

        std::map<Pos, std::vector<int>> by_start;
        for (int i = 0; i < doc.occurrences_size(); ++i) by_start[start_of(doc.occurrences(i))].push_back(i);
        auto definition_at = [&](Pos p) -> scip::Occurrence* {
            auto it = by_start.find(p);
            if (it == by_start.end()) return nullptr;
            for (int i : it->second)
                if (doc.occurrences(i).symbol_roles() & kDefinitionRole) return doc.mutable_occurrences(i);
            return nullptr;
        };

        for (const auto& m : found.methods) {
            scip::Occurrence* def = definition_at(pos.at(m.name));
            if (def == nullptr || def->enclosing_range_size() != 0 || !engine::fn_tail_name(def->symbol())) continue;
            set_enclosing_range(*def, pos.at(m.start), pos.at(m.end));
            ++done.accessor_spans;
        }

        // A field holding a function is a function: the field's range makes it one, as an
        // initializer's range makes a variable one. A variable whose function is wrapped gets the
        // function's range, as an unwrapped one has it from the producer.
        for (const auto& f : found.fields) {
            scip::Occurrence* def = definition_at(pos.at(f.name));
            if (def == nullptr || def->enclosing_range_size() != 0 || is_local(def->symbol()) ||
                engine::fn_tail_name(def->symbol()) || !engine::term_tail_name(def->symbol()))
                continue;
            set_enclosing_range(*def, pos.at(f.start), pos.at(f.end));
            ++done.field_functions;
        }

        common::TextMap<std::string> local_renames;
        for (const auto& m : found.literals) {
            const scip::Occurrence* owner = definition_at(pos.at(m.owner));
            if (owner == nullptr || is_local(owner->symbol()) || !owner->symbol().ends_with('.')) continue;
            const std::string minted = owner->symbol() + engine::escaped_name(m.name) + "().";
            scip::Occurrence* def = definition_at(pos.at(m.key));
            if (def == nullptr) {
                // A literal typed by an interface: the key only refers to the interface's member.
                const Pos key = pos.at(m.key), key_end = pos.at(m.key_end);
                if (key.first < 0 || key_end.first != key.first) continue;
                added[di].push_back(definition(minted, key, key_end, pos.at(m.start), pos.at(m.end)));
                ++done.literal_methods;
                if (m.constant) typed[owner->symbol()].emplace(m.name, minted);
                continue;
            }
            const std::string old = def->symbol();
            if (is_local(old)) {
                local_renames.emplace(old, minted);
                leaked.insert_or_assign(old, LocalMint{owner->symbol(), minted});
            } else {
                global_renames.emplace(old, minted);
            }
            set_enclosing_range(*def, pos.at(m.start), pos.at(m.end));
            ++done.literal_methods;
        }
        for (const auto& v : found.values) {
            const scip::Occurrence* owner = definition_at(pos.at(v.owner));
            if (owner == nullptr || is_local(owner->symbol()) || !owner->symbol().ends_with('.')) continue;
            // A named value of the module, never a member of a type (the interface's member that
            // a typed literal's key also references).
            const std::string* held = nullptr;
            if (auto it = by_start.find(pos.at(v.value)); it != by_start.end())
                for (int i : it->second) {
                    const auto& occ = doc.occurrences(i);
                    if ((occ.symbol_roles() & kDefinitionRole) || is_local(occ.symbol()) ||
                        occ.symbol().find('#') != std::string::npos)
                        continue;
                    held = &occ.symbol();
                    break;
                }
            if (held == nullptr) continue;
            const scip::Occurrence* key = definition_at(pos.at(v.key));
            values.push_back({owner->symbol(), key ? key->symbol() : std::string(), v.name, *held});
        }

        for (const auto& c : found.computed) {
            const scip::Occurrence* cls = definition_at(pos.at(c.class_name));
            if (cls == nullptr || is_local(cls->symbol()) || !cls->symbol().ends_with('#')) continue;
            const Pos from = pos.at(c.name), to = pos.at(c.name_end);
            if (from.first < 0 || to.first != from.first) continue;
            const std::string minted = cls->symbol() + engine::escaped_name(std::string(c.accessor) + c.written) + "().";
            std::string theirs;
            if (!c.producers.empty()) {
                theirs = cls->symbol() + engine::escaped_name(std::string(c.accessor) + c.producers) + "().";
                if (theirs != minted) global_renames.emplace(theirs, minted);
            }
            // The producer references a string key where it names it: that occurrence defines it.
            scip::Occurrence* named = nullptr;
            if (auto it = by_start.find(pos.at(c.inner)); it != by_start.end() && !theirs.empty())
                for (int i : it->second)
                    if (doc.occurrences(i).symbol() == theirs) named = doc.mutable_occurrences(i);
            if (named != nullptr) {
                named->set_symbol_roles(named->symbol_roles() | kDefinitionRole);
                set_enclosing_range(*named, pos.at(c.start), pos.at(c.end));
            } else {
                added[di].push_back(definition(minted, from, to, pos.at(c.start), pos.at(c.end)));
            }
            ++done.computed_methods;
        }

        // A constructor written with a modifier is defined as a plain one is: `new C()` names it
        // already, and the calls in it have it as their caller.
        for (const auto& c : found.constructors) {
            if (definition_at(pos.at(c.name)) != nullptr) continue;
            std::optional<std::string> minted;
            if (auto it = by_start.find(pos.at(c.class_name)); it != by_start.end())
                for (int i : it->second) {
                    const std::string& cls = doc.occurrences(i).symbol();
                    if (is_local(cls) || !cls.ends_with('#')) continue;
                    minted = engine::constructor_symbol(cls);
                    break;
                }
            const Pos from = pos.at(c.name), to = pos.at(c.name_end);
            if (!minted || from.first < 0 || to.first != from.first || !constructors.insert(*minted).second) continue;
            added[di].push_back(definition(*minted, from, to, pos.at(c.start), pos.at(c.end)));
            ++done.constructors;
        }

        auto& mine = loose[static_cast<std::size_t>(di)];
        for (const auto& l : found.loose) mine.emplace_back(pos.at(l.property), pos.at(l.object));
        std::sort(mine.begin(), mine.end());

        linker.read(di, doc, by_start, found.links, pos);

        // What is declared inside functions, in scopes the module-level names above may head.
        const ts_nested::Named nested = ts_nested::name(doc, found.nested, pos, local_renames, global_renames);
        done.nested_functions += nested.count;
        for (const auto& d : nested.defined) added[di].push_back(definition(d.symbol, d.name, d.name_end, d.start, d.end));
        nested_constructors(nested.defined, local_renames);
        ts_nested::rename_locals(doc, local_renames);

        // A member whose type is a function's is called as a method signature's name is: it gets
        // a method's symbol, and with it a node and its calls. Read once the members of classes
        // declared inside functions have their names.
        done.function_members += function_members.read(di, doc, by_start, found.members, pos, global_renames);

        for (const auto& s : found.supers) {
            auto it = by_start.find(pos.at(s.parent));
            if (it == by_start.end()) continue;
            for (int i : it->second) {
                const std::string& parent = doc.occurrences(i).symbol();
                if (is_local(parent) || !parent.ends_with('#')) continue;
                supers.push_back({di, pos.at(s.at), parent});
                break;
            }
        }
    }

    // A member holds a function when what it names is one: a function, or a variable whose
    // definition carries its initializer's range.
    common::TextMap<std::string> value_renames;  // a member's own symbol → the function it holds
    if (!values.empty()) {
        std::set<std::string, std::less<>> variables, functions;
        for (const auto& v : values)
            if (!engine::fn_tail_name(v.held)) variables.insert(v.held);
        if (!variables.empty())
            for (const auto& doc : *docs)
                for (const auto& occ : doc.occurrences())
                    if ((occ.symbol_roles() & kDefinitionRole) && variables.contains(occ.symbol()) &&
                        engine::fn_value_def(occ.symbol(), doc.relative_path(), occ.enclosing_range_size()))
                        functions.insert(occ.symbol());
        for (const auto& v : values) {
            if (!engine::fn_tail_name(v.held) && !functions.contains(v.held)) continue;
            typed[v.owner].emplace(v.name, v.held);
            if (is_local(v.member)) leaked.insert_or_assign(v.member, LocalMint{v.owner, v.held});
            else if (!v.member.empty()) value_renames.emplace(v.member, v.held);
            ++done.literal_values;
        }
    }

    if (!leaked.empty() || !typed.empty() || !value_renames.empty()) {
        // A use of a literal's member follows "<owner>." (or "<owner>?.", "(<owner>)." …).
        // scip-typescript hands the defining document's local symbol to the uses in other
        // documents too, and names the interface's member where the owner is typed by one: both
        // become the literal's method, or the function its member holds.
        for (int di = 0; di < docs->size(); ++di) {
            scip::Document& doc = *docs->Mutable(di);
            const auto& mine = loose[static_cast<std::size_t>(di)];
            std::map<Pos, const std::string*> by_end, by_start;
            for (const auto& occ : doc.occurrences()) {
                if (auto e = end_of(occ)) by_end.emplace(*e, &occ.symbol());
                if (!mine.empty()) by_start.emplace(start_of(occ), &occ.symbol());
            }
            for (auto& occ : *doc.mutable_occurrences()) {
                if (occ.symbol_roles() & kDefinitionRole) continue;
                if (auto it = value_renames.find(occ.symbol()); it != value_renames.end()) {
                    occ.set_symbol(it->second);
                    continue;
                }
                const Pos at = start_of(occ);
                const auto owner_before = [&]() -> const std::string* {
                    if (auto before = by_end.find(Pos{at.first, at.second - 1}); before != by_end.end())
                        return before->second;
                    auto l = std::lower_bound(mine.begin(), mine.end(), at,
                                              [](const std::pair<Pos, Pos>& e, Pos p) { return e.first < p; });
                    if (l == mine.end() || l->first != at) return nullptr;
                    auto object = by_start.find(l->second);
                    return object == by_start.end() ? nullptr : object->second;
                };
                if (is_local(occ.symbol())) {
                    auto mint = leaked.find(occ.symbol());
                    if (mint == leaked.end()) continue;
                    const std::string* owner = owner_before();
                    if (owner != nullptr && *owner == mint->second.owner) occ.set_symbol(mint->second.symbol);
                    continue;
                }
                if (typed.empty()) continue;
                const std::string* owner = owner_before();
                auto members = owner == nullptr ? typed.end() : typed.find(*owner);
                if (members == typed.end()) continue;
                auto name = engine::fn_tail_name(occ.symbol());
                if (!name) name = engine::term_tail_name(occ.symbol());
                if (!name) continue;
                if (auto method = members->second.find(*name); method != members->second.end()) {
                    occ.set_symbol(method->second);
                    ++done.typed_member_uses;
                }
            }
        }
    }
    done.function_members += function_members.resolve(index, global_renames);
    if (!global_renames.empty())
        each_symbol(index, [&](std::string& s) {
            if (auto it = global_renames.find(s); it != global_renames.end()) s = it->second;
        });
    const ts_links::Counts linked = linker.apply(index, added);
    done.type_calls = linked.type_calls;
    done.namespace_members = linked.namespace_members;

    if (!supers.empty()) {
        std::set<std::string, std::less<>> defined = constructors;
        for (const auto& doc : *docs)
            for (const auto& occ : doc.occurrences())
                if (occ.symbol_roles() & kDefinitionRole) defined.insert(occ.symbol());
        for (const auto& s : supers) {
            auto ctor = engine::constructor_symbol(s.parent);
            scip::Occurrence occ;
            occ.set_symbol(ctor && defined.contains(*ctor) ? *ctor : s.parent);
            occ.add_range(s.at.first);
            occ.add_range(s.at.second);
            occ.add_range(s.at.second + 5);
            added[s.doc].push_back(std::move(occ));
            ++done.super_calls;
        }
    }
    // Merged into source order: each one ahead of the first occurrence that starts later.
    for (auto& [di, extra] : added) {
            std::stable_sort(extra.begin(), extra.end(),
                             [](const scip::Occurrence& a, const scip::Occurrence& b) { return start_of(a) < start_of(b); });
            auto* occs = docs->Mutable(di)->mutable_occurrences();
            google::protobuf::RepeatedPtrField<scip::Occurrence> merged;
            std::size_t j = 0;
            for (auto& occ : *occs) {
                while (j < extra.size() && start_of(extra[j]) < start_of(occ)) *merged.Add() = std::move(extra[j++]);
                *merged.Add() = std::move(occ);
            }
            while (j < extra.size()) *merged.Add() = std::move(extra[j++]);
            occs->Swap(&merged);
    }
    // One SymbolInformation a symbol in each document, as SCIP readers expect: a local renamed to
    // a name the document already describes adds no second entry.
    for (auto& doc : *docs) {
        auto* infos = doc.mutable_symbols();
        if (infos->size() < 2) continue;
        common::ViewSet seen;  // the entries are moved by pointer, so the views stay valid
        int kept = 0;
        for (int i = 0; i < infos->size(); ++i) {
            if (!seen.insert(infos->Get(i).symbol()).second) continue;
            if (kept != i) infos->SwapElements(kept, i);
            ++kept;
        }
        if (kept != infos->size()) infos->DeleteSubrange(kept, infos->size() - kept);
    }
    return done;
}

}  // namespace tessary::ts_complete

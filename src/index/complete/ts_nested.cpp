#include "index/complete/ts_nested.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/ts_grammars.h"
#include "core/ts_path.h"
#include "index/engine/engine.h"
#include "index/complete/nested_scope.h"
#include "syntax/py_calls.h"

namespace tessary::ts_nested {

using engine::is_local;
using engine::kDefinitionRole;
using engine::set_enclosing_range;

using common::is_kind;
using common::kind_ids;

namespace {

constexpr std::string_view kConstructor = "`<constructor>`().";

using nested_scope::kMaxDepth;
using nested_scope::kMaxSymbol;

}  // namespace

struct Kinds {
    std::vector<bool> function_decl, generator_decl, function_expr, function_old, arrow, generator, method, class_decl,
        abstract_class, class_body, declarator, object, pair, field, identifier, property_identifier,
        private_property_identifier, as_expr, satisfies_expr, parenthesized, return_stmt;
    TSFieldId name = 0, value = 0, key = 0, property = 0, body = 0;

    explicit Kinds(const TSLanguage* l) {
        function_decl = kind_ids(l, "function_declaration");
        generator_decl = kind_ids(l, "generator_function_declaration");
        function_expr = kind_ids(l, "function_expression");
        function_old = kind_ids(l, "function");
        arrow = kind_ids(l, "arrow_function");
        generator = kind_ids(l, "generator_function");
        method = kind_ids(l, "method_definition");
        class_decl = kind_ids(l, "class_declaration");
        abstract_class = kind_ids(l, "abstract_class_declaration");
        class_body = kind_ids(l, "class_body");
        declarator = kind_ids(l, "variable_declarator");
        object = kind_ids(l, "object");
        pair = kind_ids(l, "pair");
        field = kind_ids(l, {"field_definition", "public_field_definition"});
        identifier = kind_ids(l, "identifier");
        property_identifier = kind_ids(l, "property_identifier");
        private_property_identifier = kind_ids(l, "private_property_identifier");
        as_expr = kind_ids(l, "as_expression");
        satisfies_expr = kind_ids(l, "satisfies_expression");
        parenthesized = kind_ids(l, "parenthesized_expression");
        return_stmt = kind_ids(l, "return_statement");
        name = ts_language_field_id_for_name(l, "name", 4);
        value = ts_language_field_id_for_name(l, "value", 5);
        key = ts_language_field_id_for_name(l, "key", 3);
        property = ts_language_field_id_for_name(l, "property", 8);
        body = ts_language_field_id_for_name(l, "body", 4);
    }
    // Named: the keyword `function` goes by the name of the old function expression's node.
    bool function_value(TSNode n) const {
        return !ts_node_is_null(n) && ts_node_is_named(n) && (is_kind(function_expr, n) || is_kind(function_old, n) || is_kind(arrow, n) ||
                                       is_kind(generator, n));
    }
    bool wrapper(TSNode n) const { return is_kind(as_expr, n) || is_kind(satisfies_expr, n) || is_kind(parenthesized, n); }
};

namespace {

const Kinds& kinds_of(const TSLanguage* l) { return common::js_family_kinds<Kinds>(l); }

TSNode child(TSNode n, TSFieldId field) { return field == 0 ? TSNode{} : ts_node_child_by_field_id(n, field); }

// What `n` holds under parentheses, `as T` and `satisfies T`, a few levels deep.
TSNode unwrapped(TSNode n, const Kinds& k) {
    for (int depth = 0; depth < 4 && !ts_node_is_null(n) && k.wrapper(n); ++depth)
        n = ts_node_named_child_count(n) == 0 ? TSNode{} : ts_node_named_child(n, 0);
    return n;
}

// What holds `n` above parentheses, `as T` and `satisfies T`, a few levels up.
TSNode holder_of(TSNode n, const Kinds& k, const common::TsPath& path) {
    TSNode up = path.parent(n);
    for (int depth = 0; depth < 4 && !ts_node_is_null(up) && k.wrapper(up); ++depth) up = path.parent(up);
    return up;
}

// The variable's name token that holds the object literal `object` (`const ops = {…}`, also
// under `as T` or `satisfies T`); null when the literal is held by no variable.
TSNode literal_holder(TSNode object, const Kinds& k, const common::TsPath& path) {
    const TSNode up = holder_of(object, k, path);
    if (ts_node_is_null(up) || !is_kind(k.declarator, up)) return TSNode{};
    const TSNode name = child(up, k.name);
    return !ts_node_is_null(name) && is_kind(k.identifier, name) ? name : TSNode{};
}

// A class member's descriptor as scip-typescript writes it: "size().", "`<get>big`().",
// "`<constructor>`().", "`#run`()."; empty for a computed or quoted name.
std::string member_descriptor(TSNode method, TSNode name, std::string_view source, const Kinds& k) {
    if (ts_node_is_null(name)) return {};
    const std::string_view text = py_calls::node_text(name, source);
    if (is_kind(k.private_property_identifier, name)) return engine::escaped_name(text) + "().";
    if (!is_kind(k.property_identifier, name) || text.empty()) return {};
    if (text == "constructor" && !common::has_token(method, "static")) return std::string(kConstructor);
    if (common::has_token(method, "get")) return engine::escaped_name("<get>" + std::string(text)) + "().";
    if (common::has_token(method, "set")) return engine::escaped_name("<set>" + std::string(text)) + "().";
    return engine::escaped_name(text) + "().";
}

using Pos = common::SourcePos;

// A symbol as the scope of what is declared inside it: a function's or a class's as it stands, a
// variable's term as a method ("make." → "make()."); nothing for any other.
std::optional<std::string> as_scope(const std::string& symbol) {
    if (symbol.ends_with("().") || symbol.ends_with('#')) return symbol;
    if (symbol.ends_with('.')) return symbol.substr(0, symbol.size() - 1) + "().";
    return std::nullopt;
}

}  // namespace

Finder::Finder(TSNode root, std::string_view source) : k_(&kinds_of(ts_node_language(root))), source_(source) {}

void Finder::visit(TSNode n, const common::TsPath& path) {
    const Kinds& k = *k_;
    const std::string_view source = source_;
    std::vector<Frame>& frames = frames_;
    std::vector<Open>& open = open_;
    std::size_t& functions = functions_;
    bool& any_nested = any_nested_;
    const std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
    while (!open.empty() && !(open.back().start <= s && e <= open.back().end)) {
        if (open.back().function) --functions;
        open.pop_back();
    }
    const std::uint32_t current = open.empty() ? kNone : open.back().frame;
    const auto push = [&](std::uint32_t frame, bool function, bool scope = false) {
        open.push_back({s, e, frame == kNone ? current : frame, function, scope});
        if (function) ++functions;
    };
    const auto add = [&](TSNode name, std::uint32_t parent, std::string descriptor, bool nested) {
        frames.push_back({ts_node_start_byte(name), ts_node_end_byte(name), s, e, parent, std::move(descriptor), nested});
        any_nested = any_nested || nested;
        return static_cast<std::uint32_t>(frames.size() - 1);
    };
    // The frame of the class whose body holds the member `n`, when there is one.
    const auto class_frame = [&]() -> std::uint32_t {
        const TSNode body = path.parent(n);
        if (ts_node_is_null(body) || !is_kind(k.class_body, body) || current == kNone) return kNone;
        const TSNode cls = path.parent(body);
        const Frame& f = frames[current];
        return !ts_node_is_null(cls) && f.start == ts_node_start_byte(cls) && f.end == ts_node_end_byte(cls) ? current
                                                                                                        : kNone;
    };
    // The scope of a named function that returns the literal `object` (`return {…}`, or an
    // arrow's body `() => ({…})`); none for a literal an anonymous callback returns.
    const auto returning_scope = [&](TSNode object) -> std::uint32_t {
        const TSNode up = holder_of(object, k, path);
        if (ts_node_is_null(up)) return kNone;
        const auto f = std::find_if(open.rbegin(), open.rend(), [](const Open& o) { return o.function; });
        if (f == open.rend() || !f->scope) return kNone;
        if (is_kind(k.return_stmt, up)) return f->frame;
        if (!is_kind(k.arrow, up) || f->start != ts_node_start_byte(up)) return kNone;
        const TSNode body = child(up, k.body);
        return !ts_node_is_null(body) && ts_node_start_byte(body) <= ts_node_start_byte(object) &&
                       ts_node_end_byte(object) <= ts_node_end_byte(body)
                   ? f->frame
                   : kNone;
    };
    // A literal's method (or function-valued member) `n` keyed by `key`: a frame when a
    // variable holds the literal or a named function returns it.
    const auto literal_member = [&](TSNode key) -> std::uint32_t {
        if (ts_node_is_null(key) || !is_kind(k.property_identifier, key)) return kNone;
        const TSNode object = path.parent(n);
        std::string member = engine::escaped_name(py_calls::node_text(key, source)) + "().";
        if (const TSNode holder = literal_holder(object, k, path); !ts_node_is_null(holder))
            return add(key, current, engine::escaped_name(py_calls::node_text(holder, source)) + "." + member,
                       functions > 0);
        const std::uint32_t scope = returning_scope(object);
        return scope == kNone ? kNone : add(key, scope, std::move(member), true);
    };

    if (is_kind(k.function_decl, n) || is_kind(k.generator_decl, n)) {
        const TSNode name = child(n, k.name);
        if (ts_node_is_null(name) || !is_kind(k.identifier, name)) return push(kNone, true);
        return push(add(name, current, engine::escaped_name(py_calls::node_text(name, source)) + "().", functions > 0),
                    true, true);
    }
    if (k.function_value(n)) {
        // A function a variable, a literal's key or a field holds is that frame's scope.
        const TSNode up = holder_of(n, k, path);
        const bool held = current != kNone && !ts_node_is_null(up) && frames[current].start == ts_node_start_byte(up) &&
                          frames[current].end == ts_node_end_byte(up);
        return push(kNone, true, held);
    }
    if (is_kind(k.class_decl, n) || is_kind(k.abstract_class, n)) {
        const TSNode name = child(n, k.name);
        if (ts_node_is_null(name)) return;
        return push(add(name, current, engine::escaped_name(py_calls::node_text(name, source)) + "#", functions > 0),
                    false);
    }
    if (is_kind(k.method, n)) {
        const TSNode name = child(n, k.name);
        const TSNode parent = path.parent(n);
        std::uint32_t frame = kNone;
        if (!ts_node_is_null(parent) && is_kind(k.object, parent)) {
            frame = literal_member(name);
        } else if (const std::uint32_t cls = class_frame(); cls != kNone) {
            std::string descriptor = member_descriptor(n, name, source, k);
            if (!ts_node_is_null(name) && (!frames[cls].nested || !descriptor.empty()))
                frame = add(name, cls, std::move(descriptor), frames[cls].nested);
        }
        // A computed name is no scope: what the method returns would be named under its class.
        return push(frame, true, frame != kNone && !frames[frame].descriptor.empty());
    }
    if (is_kind(k.pair, n)) {
        const TSNode parent = path.parent(n);
        if (!k.function_value(unwrapped(child(n, k.value), k)) || ts_node_is_null(parent) || !is_kind(k.object, parent))
            return;
        if (const std::uint32_t frame = literal_member(child(n, k.key)); frame != kNone) push(frame, false);
        return;
    }
    if (is_kind(k.declarator, n)) {
        const TSNode name = child(n, k.name);
        if (ts_node_is_null(name) || !is_kind(k.identifier, name) || !k.function_value(unwrapped(child(n, k.value), k)))
            return;
        return push(add(name, current, engine::escaped_name(py_calls::node_text(name, source)) + "().", functions > 0),
                    false);
    }
    if (is_kind(k.field, n) && k.function_value(unwrapped(child(n, k.value), k))) {
        TSNode name = child(n, k.name);
        if (ts_node_is_null(name)) name = child(n, k.property);
        const std::uint32_t cls = class_frame();
        if (ts_node_is_null(name) || cls == kNone ||
            !(is_kind(k.property_identifier, name) || is_kind(k.private_property_identifier, name)))
            return;
        return push(add(name, cls, engine::escaped_name(py_calls::node_text(name, source)) + "().", frames[cls].nested),
                    false);
    }
}

std::vector<Frame> Finder::take() {
    if (!any_nested_) frames_.clear();
    return std::move(frames_);
}

std::vector<Frame> find(TSNode root, std::string_view source) {
    Finder finder(root, source);
    common::TsPath path;
    path.walk(root, [&](TSNode n) { finder.visit(n, path); });
    return finder.take();
}

void want(const std::vector<Frame>& frames, common::SourcePositions& pos) {
    for (const Frame& f : frames) {
        pos.want(f.name);
        if (f.nested) pos.want(f.name_end), pos.want(f.start), pos.want(f.end);
    }
}

Named name(scip::Document& doc, const std::vector<Frame>& frames, const common::SourcePositions& pos,
           Renames& local_renames, Renames& global_renames) {
    Named out;
    if (frames.empty()) return out;
    std::map<Pos, int> defs;  // the first definition at each start
    // The symbols this document defines or will define: a nested declaration takes none of them.
    std::set<std::string, std::less<>> taken;
    std::string module;
    for (int i = 0; i < doc.occurrences_size(); ++i) {
        const scip::Occurrence& occ = doc.occurrences(i);
        if (!(occ.symbol_roles() & kDefinitionRole) || occ.range_size() < 2) continue;
        defs.emplace(Pos{occ.range(0), occ.range(1)}, i);
        if (is_local(occ.symbol())) continue;
        taken.insert(occ.symbol());
        if (module.empty() && occ.symbol().ends_with('/')) module = occ.symbol();
    }

    std::vector<std::optional<std::string>> symbol(frames.size());
    // A nested frame left local leaves what it declares local too: named under a scope further
    // out, it would claim a name that is not its own.
    const auto scope_prefix = [&](std::uint32_t f) -> std::optional<std::string> {
        for (; f != kNone; f = frames[f].parent) {
            if (symbol[f]) {
                if (auto p = as_scope(*symbol[f])) return p;
            } else if (frames[f].nested) {
                return std::nullopt;
            }
        }
        if (module.empty()) return std::nullopt;
        return module;
    };
    // The module's own names first (the producer's, or the ones an earlier completion gave them;
    // else the name the scopes make: a typed literal's method is defined by a later step, by that
    // name), so that a namesake declared in a callback above them does not take theirs.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (f.nested) continue;
        if (auto at = defs.find(pos.at(f.name)); at != defs.end()) {
            const std::string& old = doc.occurrences(at->second).symbol();
            const Renames& renames = is_local(old) ? local_renames : global_renames;
            if (auto r = renames.find(old); r != renames.end()) symbol[i] = r->second;
            else if (!is_local(old)) symbol[i] = old;
        }
        if (!symbol[i] && !f.descriptor.empty())
            if (auto base = scope_prefix(f.parent)) symbol[i] = *base + f.descriptor;
        if (symbol[i]) taken.insert(*symbol[i]);
    }
    std::vector<std::uint32_t> depth(frames.size(), 0);
    nested_scope::Namesakes namesakes;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (!f.nested) continue;
        depth[i] = (f.parent == kNone ? 0 : depth[f.parent]) + 1;
        auto at = defs.find(pos.at(f.name));
        scip::Occurrence* occ = at == defs.end() ? nullptr : doc.mutable_occurrences(at->second);
        if (occ != nullptr && !is_local(occ->symbol()) && !occ->symbol().ends_with(':')) {
            symbol[i] = occ->symbol();  // named by the producer after all
            continue;
        }
        auto base = scope_prefix(f.parent);
        if (!base || depth[i] > kMaxDepth) continue;
        std::string minted = *base + f.descriptor;
        if (taken.contains(minted)) {
            // A namesake. Under a module-level name (or a class's) it stays local: it is no
            // redefinition of that name. In a function's scope, declared in another callback of
            // it, it is a function of its own: the scope's descriptor takes a disambiguator,
            // "run(+1).inner()." beside "run().inner().", and what it declares follows.
            auto numbered = namesakes.next(*base, f.descriptor, [&](const std::string& s) { return taken.contains(s); });
            if (!numbered) continue;
            minted = std::move(*numbered);
        }
        if (minted.size() > kMaxSymbol) continue;
        if (occ == nullptr) {
            // A typed literal's member: its key names the interface's member, on one line.
            const Pos key = pos.at(f.name), key_end = pos.at(f.name_end);
            if (key.first < 0 || key_end.first != key.first) continue;
            out.defined.push_back({minted, key, key_end, pos.at(f.start), pos.at(f.end)});
        } else {
            const std::string& old = occ->symbol();
            Renames& renames = is_local(old) ? local_renames : global_renames;
            const auto [it, fresh] = renames.emplace(old, minted);
            if (!fresh && it->second != minted) continue;
            if (occ->enclosing_range_size() == 0) set_enclosing_range(*occ, pos.at(f.start), pos.at(f.end));
        }
        taken.insert(minted);
        symbol[i] = std::move(minted);
        ++out.count;
    }
    return out;
}

void rename_locals(scip::Document& doc, const Renames& renames) {
    if (renames.empty()) return;
    common::ViewSet targets;
    for (const auto& [from, to] : renames) targets.insert(to);
    const auto renamed = [&](const std::string& s) -> std::optional<std::string> {
        if (!is_local(s)) return std::nullopt;
        if (auto it = renames.find(s); it != renames.end()) return it->second;
        std::size_t end = 6;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        if (end == 6 || end == s.size()) return std::nullopt;
        auto it = renames.find(std::string_view(s).substr(0, end));
        if (it == renames.end()) return std::nullopt;
        std::string whole = it->second + s.substr(end);
        if (s.substr(end) == kConstructor && !targets.contains(whole)) return it->second;
        return whole;
    };
    const auto rename = [&](std::string& s) {
        if (auto r = renamed(s)) s = std::move(*r);
    };
    for (auto& occ : *doc.mutable_occurrences()) rename(*occ.mutable_symbol());
    for (auto& info : *doc.mutable_symbols()) {
        rename(*info.mutable_symbol());
        rename(*info.mutable_enclosing_symbol());
        for (auto& rel : *info.mutable_relationships()) rename(*rel.mutable_symbol());
    }
}

}  // namespace tessary::ts_nested

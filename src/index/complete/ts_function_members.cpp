#include "index/complete/ts_function_members.h"

#include <algorithm>
#include <optional>

#include "core/ts_grammars.h"
#include "core/ts_path.h"
#include "index/complete/ts_nested.h"
#include "index/engine/engine.h"
#include "syntax/py_calls.h"

namespace tessary::ts_function_members {

using engine::is_local;
using engine::kDefinitionRole;
using common::is_kind;
using common::kind_ids;

namespace {

// Aliases followed from a member's type (`x: A` with `type A = B`, `type B = () => void` follows
// two) before it is left a property: a longer chain is as good as unresolved.
constexpr int kMaxLinks = 8;
// How deep a written type is entered (parentheses and unions in one another).
constexpr int kMaxNesting = 32;

struct Kinds {
    std::vector<bool> property_signature, method_signature, public_field, type_alias, function_type, parenthesized_type,
        union_type, intersection_type, object_type, type_identifier, generic_type, type_arguments, array_type,
        readonly_type, nested_type_identifier,
        property_identifier, private_property_identifier, function_expr, function_old, arrow, owner, type_annotation,
        parameter, formal_parameters, named_function, variable_declarator, pair, identifier;
    TSFieldId name = 0, type = 0, value = 0, pattern = 0, key = 0;

    explicit Kinds(const TSLanguage* l) {
        property_signature = kind_ids(l, "property_signature");
        method_signature = kind_ids(l, "method_signature");
        public_field = kind_ids(l, "public_field_definition");
        type_alias = kind_ids(l, "type_alias_declaration");
        function_type = kind_ids(l, "function_type");
        parenthesized_type = kind_ids(l, "parenthesized_type");
        union_type = kind_ids(l, "union_type");
        intersection_type = kind_ids(l, "intersection_type");
        object_type = kind_ids(l, "object_type");
        type_identifier = kind_ids(l, "type_identifier");
        generic_type = kind_ids(l, "generic_type");
        type_arguments = kind_ids(l, "type_arguments");
        array_type = kind_ids(l, "array_type");
        readonly_type = kind_ids(l, "readonly_type");
        nested_type_identifier = kind_ids(l, "nested_type_identifier");
        property_identifier = kind_ids(l, "property_identifier");
        private_property_identifier = kind_ids(l, "private_property_identifier");
        function_expr = kind_ids(l, "function_expression");
        function_old = kind_ids(l, "function");
        arrow = kind_ids(l, "arrow_function");
        owner = kind_ids(l, {"class_declaration", "class", "abstract_class_declaration", "interface_declaration"});
        type_annotation = kind_ids(l, "type_annotation");
        parameter = kind_ids(l, {"required_parameter", "optional_parameter"});
        formal_parameters = kind_ids(l, "formal_parameters");
        named_function = kind_ids(l, {"function_declaration", "generator_function_declaration", "method_definition",
                                      "function_signature", "method_signature", "abstract_method_signature"});
        variable_declarator = kind_ids(l, "variable_declarator");
        pair = kind_ids(l, "pair");
        identifier = kind_ids(l, "identifier");
        name = ts_language_field_id_for_name(l, "name", 4);
        type = ts_language_field_id_for_name(l, "type", 4);
        value = ts_language_field_id_for_name(l, "value", 5);
        pattern = ts_language_field_id_for_name(l, "pattern", 7);
        key = ts_language_field_id_for_name(l, "key", 3);
    }
};

const Kinds& kinds_of(const TSLanguage* l) { return common::js_family_kinds<Kinds>(l); }

TSNode child(TSNode n, TSFieldId field) { return field == 0 ? TSNode{} : ts_node_child_by_field_id(n, field); }

// The start of the type name `n` writes (`Logger`, `Handler<T>`, `ns.Logger`), if it is one.
std::optional<std::uint32_t> type_name(TSNode n, const Kinds& k) {
    if (is_kind(k.generic_type, n)) n = child(n, k.name);
    if (!ts_node_is_null(n) && is_kind(k.nested_type_identifier, n)) n = child(n, k.name);
    if (ts_node_is_null(n) || !is_kind(k.type_identifier, n)) return std::nullopt;
    return ts_node_start_byte(n);
}

// Whether the code after `n` begins with "=>", past blanks and comments.
bool arrow_follows(TSNode n, std::string_view source) {
    std::size_t at = ts_node_end_byte(n);
    while (at < source.size()) {
        const char c = source[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++at;
        } else if (source.substr(at, 2) == "//") {
            at = source.find('\n', at);
        } else if (source.substr(at, 2) == "/*") {
            at = source.find("*/", at + 2);
            if (at != std::string_view::npos) at += 2;
        } else {
            break;
        }
    }
    return at < source.size() && source.substr(at, 2) == "=>";
}

// A function type's parameter list the grammar takes for a parenthesized type: a parameter left
// without a type may have a type's name (`(any) => void`, `(string) => void`), which the grammar
// reads as the type `(any)`, the rest of the function type as an error after it. A type is never
// followed by "=>": a parenthesized type that is opens a function type, whatever it holds.
bool misread_parameters(TSNode n, std::string_view source, const Kinds& k) {
    return !ts_node_is_null(n) && is_kind(k.parenthesized_type, n) && arrow_follows(n, source);
}

// `(any) =>⏎ void`: the misread parameter list inside an error node among the children of `n` (a
// type annotation, a type alias), the return type after it; null where there is none.
TSNode misread_in_error(TSNode n, std::string_view source, const Kinds& k) {
    TSNode out{};
    common::for_each_named_child(n, [&](TSNode c) {
        if (!ts_node_is_error(c)) return true;
        if (ts_node_named_child_count(c) > 0 && misread_parameters(ts_node_named_child(c, 0), source, k))
            out = ts_node_named_child(c, 0);
        return false;
    });
    return out;
}

// Adds what `type` may hold to `shape`; false where it may hold something that is no function,
// nor `null` or `undefined`, nor a named type.
bool shape_of(TSNode type, std::string_view source, const Kinds& k, Shape& shape, int depth = 0) {
    if (ts_node_is_null(type) || depth > kMaxNesting) return false;
    if ((is_kind(k.function_type, type) && !ts_node_has_error(type)) || misread_parameters(type, source, k)) {
        shape.function = true;
        return true;
    }
    if (is_kind(k.parenthesized_type, type)) {
        // `((any) => void)`: the misread parameter list first, the rest in an error beside it.
        const TSNode first = ts_node_named_child_count(type) == 0 ? TSNode{} : ts_node_named_child(type, 0);
        if (misread_parameters(first, source, k)) {
            shape.function = true;
            return true;
        }
        return ts_node_named_child_count(type) == 1 && shape_of(first, source, k, shape, depth + 1);
    }
    if (is_kind(k.union_type, type)) {
        bool all = true;
        common::for_each_named_child(type, [&](TSNode member) { return all = shape_of(member, source, k, shape, depth + 1); });
        return all;
    }
    if (ts_node_has_error(type)) return false;
    if (auto at = type_name(type, k)) {
        shape.names.push_back(*at);
        return true;
    }
    const std::string_view text = py_calls::node_text(type, source);
    return text == "undefined" || text == "null";
}

// The type of a member's annotation (`: T`), if it has exactly one.
TSNode annotated(TSNode member, std::string_view source, const Kinds& k) {
    const TSNode annotation = child(member, k.type);
    if (ts_node_is_null(annotation) || ts_node_named_child_count(annotation) == 0) return TSNode{};
    if (ts_node_named_child_count(annotation) == 1) return ts_node_named_child(annotation, 0);
    return misread_in_error(annotation, source, k);
}

// Where the name of the class or interface whose body holds `member` stands.
std::uint32_t owner_of(TSNode member, const Kinds& k, const common::TsPath& path) {
    const TSNode body = path.parent(member);
    const TSNode owner = ts_node_is_null(body) ? body : path.parent(body);
    if (ts_node_is_null(owner) || !is_kind(k.owner, owner)) return Syntax::kNoOwner;
    const TSNode name = child(owner, k.name);
    return ts_node_is_null(name) ? Syntax::kNoOwner : ts_node_start_byte(name);
}

// Where a type literal holding the visited member is written in place, when the producer gives
// its members local symbols: the names of what holds it, nearest first. A type literal stands in
// the written type of a holder alone, or joined with other types by `&` or `|`, under
// parentheses, as an array's element or as a type argument (`Readonly<Base & { clear(): void }>`);
// the holder is a property of another such literal (whose own holder follows it), or ends the
// list: the type alias, parameter, property, class field or variable whose type it is. A
// parameter's list also carries the name of its function, for a parameter whose own symbol is
// local.
struct InPlace {
    std::vector<Syntax::Holder> owners;
    std::uint32_t scope = Syntax::kNoOwner;
    std::string parameter;
};

// The start of `n`'s name in `field` when it is a plain name (or, with `type`, a type's name).
std::uint32_t name_in(TSNode n, TSFieldId field, const Kinds& k, bool type = false) {
    const TSNode name = child(n, field);
    if (ts_node_is_null(name) || !(is_kind(k.identifier, name) || is_kind(k.property_identifier, name) ||
                                   (type && is_kind(k.type_identifier, name))))
        return Syntax::kNoOwner;
    return ts_node_start_byte(name);
}

InPlace in_place(const Kinds& k, const common::TsPath& path, std::string_view source) {
    InPlace out;
    enum class At { literal, type, arguments, annotated, property, parameter, parameters, value } at = At::literal;
    int step = 0;
    const auto holder = [&](std::uint32_t name) {
        if (name != Syntax::kNoOwner) out.owners.push_back({name, {}});
    };
    path.each_ancestor([&](TSNode up) {
        // Each literal nested in another costs a few steps.
        if (++step > 4 * kMaxNesting) return false;
        switch (at) {
            case At::literal:
                at = At::type;
                return is_kind(k.object_type, up);
            case At::type:
                if (is_kind(k.intersection_type, up) || is_kind(k.union_type, up) || is_kind(k.parenthesized_type, up) ||
                    is_kind(k.array_type, up) || is_kind(k.readonly_type, up))
                    return true;
                if (is_kind(k.type_arguments, up)) {
                    at = At::arguments;
                    return true;
                }
                if (is_kind(k.type_alias, up)) {
                    holder(name_in(up, k.name, k, true));
                    return false;
                }
                at = At::annotated;
                return is_kind(k.type_annotation, up);
            case At::arguments:
                at = At::type;
                return is_kind(k.generic_type, up);
            case At::annotated:
                if (is_kind(k.parameter, up)) {
                    const std::uint32_t name = name_in(up, k.pattern, k);
                    if (name == Syntax::kNoOwner) return false;
                    holder(name);
                    out.parameter = py_calls::node_text(child(up, k.pattern), source);
                    at = At::parameter;
                    return true;
                }
                if (is_kind(k.property_signature, up)) {
                    // Named as written, should the producer leave it a local too.
                    const std::uint32_t name = name_in(up, k.name, k);
                    if (name == Syntax::kNoOwner) return false;
                    out.owners.push_back({name, std::string(py_calls::node_text(child(up, k.name), source))});
                    at = At::property;
                    return true;
                }
                if (is_kind(k.public_field, up) || is_kind(k.variable_declarator, up)) holder(name_in(up, k.name, k));
                return false;
            case At::property:
                // A property of a class or an interface ends the list: its owner names it.
                at = At::type;
                return is_kind(k.object_type, up);
            case At::parameter:
                at = At::parameters;
                return is_kind(k.formal_parameters, up);
            case At::parameters:
                if (is_kind(k.named_function, up)) {
                    out.scope = name_in(up, k.name, k);
                    return false;
                }
                at = At::value;
                return is_kind(k.arrow, up) || is_kind(k.function_expr, up) || is_kind(k.function_old, up);
            case At::value:
                // A function held by a variable, a literal's key or a class field is named by it.
                if (is_kind(k.variable_declarator, up) || is_kind(k.public_field, up)) out.scope = name_in(up, k.name, k);
                else if (is_kind(k.pair, up)) out.scope = name_in(up, k.key, k);
                return false;
        }
        return false;
    });
    return out;
}

std::string method_of(const std::string& term) { return term.substr(0, term.size() - 1) + "()."; }

std::string keyed(int doc, const std::string& symbol) {
    return is_local(symbol) ? symbol + " @" + std::to_string(doc) : symbol;
}

}  // namespace

void Syntax::want(common::SourcePositions& pos) const {
    for (const auto* list : {&members, &aliases})
        for (const auto& t : *list) {
            pos.want(t.name);
            for (auto n : t.shape.names) pos.want(n);
            for (const auto& o : t.owners) pos.want(o.at);
            if (t.scope != kNoOwner) pos.want(t.scope);
        }
}

void visit(TSNode n, const common::TsPath& path, std::string_view source, Syntax& out) {
    const Kinds& k = kinds_of(ts_node_language(n));
    const bool signature = is_kind(k.property_signature, n), field = is_kind(k.public_field, n);
    if (signature || field) {
        const TSNode name = child(n, k.name);
        if (ts_node_is_null(name) ||
            !(is_kind(k.property_identifier, name) || (field && is_kind(k.private_property_identifier, name))))
            return;
        // A field initialised with a function is one by its range already.
        const TSNode value = child(n, k.value);
        if (field && !ts_node_is_null(value) &&
            (is_kind(k.function_expr, value) || is_kind(k.function_old, value) || is_kind(k.arrow, value)))
            return;
        Shape shape;
        if (shape_of(annotated(n, source, k), source, k, shape) && (shape.function || !shape.names.empty())) {
            InPlace place;
            if (const std::uint32_t owner = owner_of(n, k, path); owner != Syntax::kNoOwner)
                place.owners.push_back({owner, {}});
            else
                place = in_place(k, path, source);
            out.members.push_back({ts_node_start_byte(name), std::move(shape), std::move(place.owners),
                                   std::string(py_calls::node_text(name, source)), place.scope,
                                   std::move(place.parameter)});
        }
    } else if (is_kind(k.method_signature, n)) {
        // A method signature has a method's symbol, except in a type literal written in place
        // where the producer gives it a local one.
        const TSNode name = child(n, k.name);
        if (ts_node_is_null(name) || !is_kind(k.property_identifier, name)) return;
        InPlace place = in_place(k, path, source);
        if (!place.owners.empty())
            out.members.push_back({ts_node_start_byte(name), Shape{true, {}}, std::move(place.owners),
                                   std::string(py_calls::node_text(name, source)), place.scope,
                                   std::move(place.parameter)});
    } else if (is_kind(k.type_alias, n)) {
        const TSNode name = child(n, k.name);
        const TSNode misread = misread_in_error(n, source, k);
        Shape shape;
        if (!ts_node_is_null(name) &&
            shape_of(ts_node_is_null(misread) ? child(n, k.value) : misread, source, k, shape))
            out.aliases.push_back({ts_node_start_byte(name), std::move(shape), {}, {}, Syntax::kNoOwner, {}});
    }
}

std::size_t Resolver::read(int doc, scip::Document& document, const ByStart& by_start, const Syntax& syntax,
                           const common::SourcePositions& pos, common::TextMap<std::string>& renames) {
    const auto definition_at = [&](std::uint32_t offset) -> const std::string* {
        auto it = by_start.find(pos.at(offset));
        if (it == by_start.end()) return nullptr;
        for (int i : it->second)
            if (document.occurrences(i).symbol_roles() & kDefinitionRole) return &document.occurrences(i).symbol();
        return nullptr;
    };
    const auto written = [&](const Shape& shape) {
        Written w{shape.function, {}};
        w.names.reserve(shape.names.size());
        for (auto at : shape.names) {
            auto& symbols = w.names.emplace_back();
            if (auto it = by_start.find(pos.at(at)); it != by_start.end())
                for (int i : it->second) {
                    const auto& occ = document.occurrences(i);
                    if (!(occ.symbol_roles() & kDefinitionRole)) symbols.push_back(keyed(doc, occ.symbol()));
                }
        }
        return w;
    };

    for (const auto& a : syntax.aliases) {
        const std::string* symbol = definition_at(a.name);
        if (symbol == nullptr) continue;
        aliases_.try_emplace(keyed(doc, *symbol), Alias{written(a.shape)});
    }
    std::size_t renamed = 0;
    ts_nested::Renames locals;
    for (const auto& m : syntax.members) {
        const std::string* symbol = definition_at(m.name);
        if (symbol == nullptr || engine::fn_tail_name(*symbol)) continue;
        Member member{*symbol, {}, -1, {}};
        if (is_local(*symbol)) {
            // A member of a class declared in a function, or of a type literal written in place:
            // named under its nearest owner that has a name (a class, an alias, a parameter,
            // property or variable), past the properties of literals that have none, or under the
            // function of a parameter that has none of its own.
            const auto named = [](const std::string* s) {
                return s != nullptr && !is_local(*s) && (s->ends_with('#') || s->ends_with('.') || s->ends_with(')'));
            };
            std::string base, through;
            for (const auto& o : m.owners) {
                if (const std::string* owner = definition_at(o.at); named(owner)) {
                    base = *owner;
                    break;
                }
                if (o.property.empty()) break;  // the last owner
                through.insert(0, engine::escaped_name(o.property) + ".");
            }
            if (base.empty()) {
                if (const std::string* scope = m.scope == Syntax::kNoOwner ? nullptr : definition_at(m.scope);
                    named(scope) && !m.parameter.empty())
                    base = *scope + "(" + engine::escaped_name(m.parameter) + ")";
            }
            if (base.empty() || m.text.empty()) continue;
            member.doc = doc;
            member.minted = base + through + engine::escaped_name(m.text) + "().";
        } else {
            if (!engine::term_tail_name(*symbol)) continue;
            member.minted = method_of(*symbol);
        }
        if (!m.shape.names.empty()) {
            member.written = written(m.shape);
            members_.push_back(std::move(member));
            continue;
        }
        const bool entered = member.doc < 0 ? renames.emplace(member.symbol, member.minted).second
                                            : locals.emplace(member.symbol, member.minted).second;
        if (entered) ++renamed;
    }
    ts_nested::rename_locals(document, locals);
    return renamed;
}

Resolver::Read Resolver::held_by_alias(const std::string& key, int budget) {
    auto it = aliases_.find(key);
    if (it == aliases_.end()) return {Held::other, 0};
    Alias& alias = it->second;  // the reading below finds, never inserts: `alias` stays valid
    if (alias.state == 2) return alias.chain <= budget ? Read{alias.held, alias.chain} : Read{Held::far, 0};
    if (alias.state == 1) return {Held::other, 0};  // a cycle
    if (budget <= alias.longer_than) return {Held::far, 0};
    alias.state = 1;
    const Read read = held_by(alias.written, budget - 1);
    if (read.held == Held::far) {
        alias.state = 0;
        alias.longer_than = budget;
        return read;
    }
    alias.held = read.held;
    alias.chain = read.held == Held::other ? 0 : read.chain + 1;
    alias.state = 2;
    return {alias.held, alias.chain};
}

Resolver::Read Resolver::held_by(const Written& w, int budget) {
    Read out{w.function ? Held::function : Held::nothing, 0};
    for (const auto& symbols : w.names) {
        // The producer may give a name both a type and a value: an alias among them decides.
        Read named{Held::other, 0};
        for (const auto& s : symbols)
            if (aliases_.contains(s)) {
                named = held_by_alias(s, budget);
                break;
            }
        if (named.held == Held::other || named.held == Held::far) return named;
        if (named.held == Held::function) out.held = Held::function;
        out.chain = std::max(out.chain, named.chain);
    }
    return out;
}

std::size_t Resolver::resolve(scip::Index& index, common::TextMap<std::string>& renames) {
    std::size_t renamed = 0;
    std::map<int, ts_nested::Renames> locals;
    for (const auto& m : members_) {
        if (held_by(m.written, kMaxLinks).held != Held::function) continue;
        const bool entered = m.doc < 0 ? renames.emplace(m.symbol, m.minted).second
                                       : locals[m.doc].emplace(m.symbol, m.minted).second;
        if (entered) ++renamed;
    }
    for (const auto& [doc, names] : locals) ts_nested::rename_locals(*index.mutable_documents(doc), names);
    return renamed;
}

}  // namespace tessary::ts_function_members

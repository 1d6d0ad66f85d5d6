/*
 * Corrects symbols in a SCIP index of JavaScript and TypeScript where a namespace import or a type
 * and value sharing a name leaves an occurrence unlinked or linked to the type. Reader gathers
 * byte offsets from one syntax tree into a Syntax. Linker::read turns them into positions, matches
 * them with the document's occurrences and keeps exports, namespace member uses and calls that
 * name a type. Linker::apply then rewrites or drops occurrences and hands new ones to the caller.
 * It must run after read has seen the documents, since an export or a type's declaration may stand
 * in a later one than its use.
 */
#include "index/complete/ts_links.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/keyed_hash.h"
#include "core/ts_grammars.h"
#include "index/engine/engine.h"
#include "syntax/js_ts_calls.h"
#include "syntax/py_calls.h"

namespace tessary::ts_links {

using engine::is_local;
using engine::kDefinitionRole;

using common::is_kind;
using common::kind_ids;

// Node kinds and field ids belong to one grammar, so a table built for one language must not be
// used on nodes of another.
struct Kinds {
    std::vector<bool> program, type_alias, interface, call, new_expr, export_stmt, export_clause, export_specifier,
        namespace_export, lexical, variable, declarator, identifier, property_identifier, import_stmt, import_clause,
        namespace_import, member, string;
    // 0 is tree-sitter's answer for a field name the grammar lacks. field_of turns it into a null
    // node, so callers need only test for null.
    TSFieldId name = 0, alias = 0, declaration = 0, value = 0, source = 0, function = 0, constructor = 0, object = 0,
              property = 0;

    explicit Kinds(const TSLanguage* l) {
        program = kind_ids(l, "program");
        type_alias = kind_ids(l, "type_alias_declaration");
        interface = kind_ids(l, "interface_declaration");
        call = kind_ids(l, "call_expression");
        new_expr = kind_ids(l, "new_expression");
        export_stmt = kind_ids(l, "export_statement");
        export_clause = kind_ids(l, "export_clause");
        export_specifier = kind_ids(l, "export_specifier");
        namespace_export = kind_ids(l, "namespace_export");
        lexical = kind_ids(l, "lexical_declaration");
        variable = kind_ids(l, "variable_declaration");
        declarator = kind_ids(l, "variable_declarator");
        identifier = kind_ids(l, "identifier");
        property_identifier = kind_ids(l, "property_identifier");
        import_stmt = kind_ids(l, "import_statement");
        import_clause = kind_ids(l, "import_clause");
        namespace_import = kind_ids(l, "namespace_import");
        member = kind_ids(l, "member_expression");
        string = kind_ids(l, "string");
        const auto field = [l](std::string_view n) {
            return ts_language_field_id_for_name(l, n.data(), static_cast<std::uint32_t>(n.size()));
        };
        name = field("name");
        alias = field("alias");
        declaration = field("declaration");
        value = field("value");
        source = field("source");
        function = field("function");
        constructor = field("constructor");
        object = field("object");
        property = field("property");
    }
};

namespace {

// The start module is at depth 0 and a module at depth 16 is still asked for its own names but not
// for its stars, so a name is found through at most 16 `export *` steps. The 256 modules include
// the start module, which is in the seen set from the beginning.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxModules = 256;

const Kinds& kinds_of(const TSLanguage* l) { return common::js_family_kinds<Kinds>(l); }

TSNode field_of(TSNode n, TSFieldId f) { return f == 0 ? TSNode{} : ts_node_child_by_field_id(n, f); }


// A document's own symbol, and what a module text resolves to: the descriptors end in "/".
bool is_module(std::string_view symbol) { return !is_local(symbol) && symbol.ends_with('/'); }

// The names an export statement gives, and where the index puts each one's symbol.
void exports_of(TSNode stmt, std::string_view source, const Kinds& k, Syntax& out) {
    const TSNode from = field_of(stmt, k.source);
    const bool is_default = common::has_token(stmt, "default");
    const TSNode declaration = field_of(stmt, k.declaration);
    if (!ts_node_is_null(declaration)) {
        // One statement can export several names: `export const a = 1, b = 2` enters "a" and "b".
        // A destructuring pattern has no plain identifier as its name and enters nothing.
        if (is_kind(k.lexical, declaration) || is_kind(k.variable, declaration)) {
            common::for_each_named_child(declaration, [&](TSNode var) {
                const TSNode name = field_of(var, k.name);
                if (!is_kind(k.declarator, var) || ts_node_is_null(name) || !is_kind(k.identifier, name)) return;
                out.exports.push_back({std::string(py_calls::node_text(name, source)), ts_node_start_byte(name)});
            });
            return;
        }
        const TSNode name = field_of(declaration, k.name);
        if (ts_node_is_null(name)) return;
        // `export default function run() {}` is entered as "default", because importers ask for
        // that name, but with the offset of `run`, where the symbol's occurrence stands.
        out.exports.push_back({is_default ? std::string("default") : std::string(py_calls::node_text(name, source)),
                               ts_node_start_byte(name)});
        return;
    }
    if (is_default) {
        // `export default run` takes its symbol from the use of `run`. Other expressions, such as
        // an object literal, have no single name to look up and enter nothing.
        const TSNode value = field_of(stmt, k.value);
        if (!ts_node_is_null(value) && is_kind(k.identifier, value))
            out.exports.push_back({"default", ts_node_start_byte(value)});
        return;
    }
    bool clause = false, namespace_export = false;
    common::for_each_named_child(stmt, [&](TSNode c) {
        // The flag is assigned anew for each child, so the walk has to end on a match: the source
        // string that follows in `export * as ns from './x'` would set it back to false.
        namespace_export = is_kind(k.namespace_export, c);  // `export * as ns`: a namespace of its own
        if (namespace_export) return false;
        if (!is_kind(k.export_clause, c)) return true;
        clause = true;
        common::for_each_named_child(c, [&](TSNode spec) {
            if (!is_kind(k.export_specifier, spec)) return;
            const TSNode name = field_of(spec, k.name), alias = field_of(spec, k.alias);
            // The producer resolves the exported name, not always the one it stands for.
            const TSNode shown = ts_node_is_null(alias) ? name : alias;
            // `export { a as b }` enters "b" with the offset of `b`, not of `a`. A name written as
            // a string literal is no identifier and is passed over.
            if (ts_node_is_null(shown) || !is_kind(k.identifier, shown)) return;
            out.exports.push_back({std::string(py_calls::node_text(shown, source)), ts_node_start_byte(shown)});
        });
        return true;
    });
    if (namespace_export) return;
    // Only a bare `export * from './x'` gets here as a star. What is kept is the offset of the
    // source string, where Linker::read looks for the occurrence that carries the other module's
    // symbol.
    if (!clause && !ts_node_is_null(from) && common::has_token(stmt, "*")) out.star_sources.push_back(ts_node_start_byte(from));
}

// The local names `import * as L` binds.
std::vector<std::string_view> namespace_names(TSNode stmt, std::string_view source, const Kinds& k) {
    std::vector<std::string_view> out;
    common::for_each_named_child(stmt, [&](TSNode clause) {
        if (!is_kind(k.import_clause, clause)) return;
        common::for_each_named_child(clause, [&](TSNode ns) {
            if (!is_kind(k.namespace_import, ns)) return;
            common::for_each_named_child(ns, [&](TSNode id) {
                if (is_kind(k.identifier, id)) out.push_back(py_calls::node_text(id, source));
            });
        });
    });
    return out;
}

}  // namespace

bool Syntax::empty() const {
    return type_names.empty() && callees.empty() && exports.empty() && star_sources.empty() && namespace_members.empty();
}

// Each offset that Linker::read later passes to pos.at is registered here, so an offset field
// added to Syntax has to be added in both places.
void Syntax::want(common::SourcePositions& pos) const {
    for (auto t : type_names) pos.want(t);
    for (auto c : callees) pos.want(c);
    for (const auto& e : exports) pos.want(e.symbol_at);
    for (auto s : star_sources) pos.want(s);
    for (const auto& m : namespace_members) pos.want(m.object), pos.want(m.property), pos.want(m.property_end);
}

// Top-level imports and exports are gathered before any node is visited. visit needs the full set
// of namespace names, as a use may stand above its import in the text. Exports nested in a block
// or a namespace are not read.
Reader::Reader(TSNode root, std::string_view source) : k_(&kinds_of(ts_node_language(root))), source_(source) {
    const Kinds& k = *k_;
    if (is_kind(k.program, root)) {
        common::for_each_named_child(root, [&](TSNode stmt) {
            if (is_kind(k.export_stmt, stmt)) exports_of(stmt, source, k, out_);
            else if (is_kind(k.import_stmt, stmt))
                for (auto n : namespace_names(stmt, source, k)) namespaces_.insert(n);
        });
    }
}

void Reader::visit(TSNode n) {
    const Kinds& k = *k_;
    if (is_kind(k.type_alias, n) || is_kind(k.interface, n)) {
        const TSNode name = field_of(n, k.name);
        if (!ts_node_is_null(name)) out_.type_names.push_back(ts_node_start_byte(name));
    } else if (is_kind(k.call, n) || is_kind(k.new_expr, n)) {
        // A call keeps its callee under the field `function`, a `new` expression under
        // `constructor`.
        const TSNode callee = field_of(n, is_kind(k.call, n) ? k.function : k.constructor);
        if (auto token = js_ts_calls::static_callee_tail_node(callee, 0)) out_.callees.push_back(ts_node_start_byte(*token));
    } else if (!namespaces_.empty() && is_kind(k.member, n)) {
        // In `ns.a.b` only the inner `ns.a` has an identifier as its object, so the outer member
        // expression is left alone. A call `ns.f()` reaches this branch too, when the walk visits
        // its callee.
        const TSNode object = field_of(n, k.object), property = field_of(n, k.property);
        if (ts_node_is_null(object) || ts_node_is_null(property) || !is_kind(k.identifier, object) ||
            !is_kind(k.property_identifier, property))
            return;
        const std::string_view name = py_calls::node_text(object, source_);
        // Only the name is compared here, so a parameter that shadows the import passes as well.
        // Linker::read sorts that out by requiring a module symbol on the object's occurrence.
        if (!namespaces_.contains(name)) return;
        out_.namespace_members.push_back({ts_node_start_byte(object), ts_node_start_byte(property), ts_node_end_byte(property),
                                          std::string(py_calls::node_text(property, source_))});
    }
}

Syntax find(TSNode root, std::string_view source) {
    Reader reader(root, source);
    common::for_each_node(root, [&](TSNode n) { reader.visit(n); });
    return reader.take();
}

// Records facts only and changes no occurrence. `doc` is kept and later used by apply as an index
// into the documents, so their order must not change in between.
void Linker::read(int doc, const scip::Document& document, const ByStart& by_start, const Syntax& syntax,
                  const common::SourcePositions& pos) {
    const auto& occs = document.occurrences();
    const auto at = [&](std::uint32_t offset) -> const std::vector<int>* {
        auto it = by_start.find(pos.at(offset));
        return it == by_start.end() ? nullptr : &it->second;
    };

    // A class merged with an interface of its name is called all the same: a symbol is a type only
    // while none of its definitions is something else.
    std::set<Pos> type_names;
    for (auto t : syntax.type_names) type_names.insert(pos.at(t));
    for (const auto& occ : occs) {
        if (!(occ.symbol_roles() & kDefinitionRole) || is_local(occ.symbol()) || !occ.symbol().ends_with('#')) continue;
        // An occurrence without a usable range gets {-1, -1}, which stands for no place in the
        // source. Its symbol then counts as declared otherwise, which keeps apply from touching
        // its calls.
        const Pos start = occ.range_size() >= 2 ? Pos{occ.range(0), occ.range(1)} : Pos{-1, -1};
        (type_names.contains(start) ? declared_as_type_ : declared_otherwise_).insert(occ.symbol());
    }
    // Calls that name any type symbol are kept, classes included, because a later document may
    // still declare the symbol as something else. apply does the filtering.
    for (auto c : syntax.callees) {
        const auto* list = at(c);
        if (list == nullptr) continue;
        for (int i : *list) {
            const auto& occ = occs.Get(i);
            if ((occ.symbol_roles() & kDefinitionRole) || is_local(occ.symbol()) || !occ.symbol().ends_with('#')) continue;
            type_calls_.push_back({doc, pos.at(c), occ.symbol()});
        }
    }

    // The module is known by the first definition whose symbol ends in "/". Without one, the
    // document's exports can't be filed and are passed over, while its namespace uses are still
    // read.
    std::string_view self;
    for (const auto& occ : occs)
        if ((occ.symbol_roles() & kDefinitionRole) && is_module(occ.symbol())) {
            self = occ.symbol();
            break;
        }
    if (!self.empty() && (!syntax.exports.empty() || !syntax.star_sources.empty())) {
        Module& m = modules_[std::string(self)];
        for (const auto& e : syntax.exports) {
            const auto* list = at(e.symbol_at);
            if (list == nullptr) continue;
            for (int i : *list) {
                const std::string& s = occs.Get(i).symbol();
                // A local symbol means nothing outside its document, so it can't be the target of
                // a link from another one.
                if (is_local(s) || is_module(s)) continue;
                auto& names = m.names[e.name];
                // One name may carry several symbols, such as "OK." and "OK#" for a value and a
                // type. Each is kept once, in the order found, and resolve chooses among them.
                if (std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
            }
        }
        for (auto s : syntax.star_sources)
            if (const auto* list = at(s))
                for (int i : *list)
                    if (is_module(occs.Get(i).symbol())) m.stars.push_back(occs.Get(i).symbol());
    }

    for (const auto& m : syntax.namespace_members) {
        const auto* list = at(m.object);
        if (list == nullptr) continue;
        for (int i : *list) {
            if (!is_module(occs.Get(i).symbol())) continue;
            // One module symbol is enough: going on would enter the same use twice and link it
            // twice.
            uses_.push_back({doc, pos.at(m.property), pos.at(m.property_end), occs.Get(i).symbol(), m.name});
            break;
        }
    }
}

// Searches depth first and returns the first hit, or null. The result points into modules_, and
// `seen` holds views of strings there, so modules_ must not change while either is in use.
const std::string* Linker::resolve(std::string_view module, std::string_view name, std::set<std::string_view>& seen,
                                   int depth) const {
    auto m = modules_.find(module);
    if (m == modules_.end()) return nullptr;
    // A module's own export comes before anything its stars pass on, as in the language itself.
    if (auto it = m->second.names.find(name); it != m->second.names.end() && !it->second.empty()) {
        // A name that is a value and a type: the value is what a member use reads.
        for (const auto& s : it->second)
            if (!s.ends_with('#')) return &s;
        return &it->second.front();
    }
    // `export *` passes every name on but the default; a cycle of re-exports ends where it began,
    // and a lookup reads a bounded number of modules however they re-export each other.
    if (name == "default" || depth >= kMaxDepth) return nullptr;
    for (const auto& star : m->second.stars) {
        if (seen.size() >= kMaxModules || !seen.insert(star).second) continue;
        if (const std::string* s = resolve(star, name, seen, depth + 1)) return s;
    }
    return nullptr;
}

// Symbols are changed in place, but new occurrences go to `added` under the document's index, and
// the caller has to merge them. The counts cover links made and type calls changed or dropped, not
// uses left as they were.
Counts Linker::apply(scip::Index& index, std::map<int, std::vector<scip::Occurrence>>& added) {
    Counts done;
    auto* docs = index.mutable_documents();

    // A type's value namesake: "<module>/OK." or "<module>/OK()." beside "<module>/OK#".
    const auto namesakes = [](std::string_view type) {
        // Cutting the last character is right only for a symbol ending in "#", which read has
        // checked for everything in type_calls_.
        const std::string_view base = type.substr(0, type.size() - 1);
        return std::array<std::string, 2>{std::string(base) + ".", std::string(base) + "()."};
    };
    // An interface `Box` merged with a class `Box` lands in both sets, so calls to it keep their
    // type symbol.
    const auto type_only = [&](const std::string& type) {
        return declared_as_type_.contains(type) && !declared_otherwise_.contains(type);
    };
    // The scan of the whole index looks only for the value names some call could use, and is
    // skipped when there are none.
    std::set<std::string, std::less<>> wanted, defined;
    for (const auto& t : type_calls_)
        if (type_only(t.type))
            for (auto& n : namesakes(t.type)) wanted.insert(std::move(n));
    if (!wanted.empty())
        for (const auto& doc : *docs)
            for (const auto& occ : doc.occurrences())
                if ((occ.symbol_roles() & kDefinitionRole) && wanted.contains(occ.symbol())) defined.insert(occ.symbol());

    // Each (module, name) is looked up once.
    std::map<std::pair<std::string_view, std::string_view>, const std::string*> resolved;
    // The work by document, so that each document's positions are looked up once.
    std::map<int, std::pair<std::vector<const NamespaceUse*>, std::vector<const TypeAtCall*>>> work;
    // The work lists hold pointers into uses_ and type_calls_, so neither vector may grow before
    // the loop below is done.
    for (const auto& u : uses_) work[u.doc].first.push_back(&u);
    for (const auto& t : type_calls_)
        if (type_only(t.type)) work[t.doc].second.push_back(&t);

    for (const auto& [d, todo] : work) {
        auto* occs = docs->Mutable(d)->mutable_occurrences();
        // Indices are taken from the occurrences as they stand now, since read kept only positions
        // and symbols. They stay valid through both loops: symbols are replaced in place,
        // additions go elsewhere and removal waits until the end.
        ByStart by_start;
        for (int i = 0; i < occs->size(); ++i) {
            const auto& occ = occs->Get(i);
            if (occ.range_size() >= 2) by_start[Pos{occ.range(0), occ.range(1)}].push_back(i);
        }
        static const std::vector<int> none;
        const auto at = [&](Pos p) -> const std::vector<int>& {
            auto it = by_start.find(p);
            return it == by_start.end() ? none : it->second;
        };

        for (const NamespaceUse* use : todo.first) {
            auto [known, fresh] = resolved.try_emplace(std::pair<std::string_view, std::string_view>(use->module, use->name));
            // A failed lookup is remembered as null, so a name that can't be resolved is not
            // searched for again.
            if (fresh) {
                std::set<std::string_view> seen{use->module};
                known->second = resolve(use->module, use->name, seen, 0);
            }
            const std::string* target = known->second;
            // The occurrence added below has a range of three numbers, line, start and end column,
            // which can only describe a name on a single line.
            if (target == nullptr || use->end.first != use->at.first) continue;
            int loose = -1;
            bool linked = false;
            for (int i : at(use->at)) {
                // A global symbol already on the property is kept as the index gave it. Otherwise
                // the first local one is reused, which avoids a second occurrence at the same
                // place.
                if (!is_local(occs->Get(i).symbol())) linked = true;
                else if (loose < 0) loose = i;
            }
            if (linked) continue;
            if (loose >= 0) {
                occs->Mutable(loose)->set_symbol(*target);
            } else {
                scip::Occurrence occ;
                occ.set_symbol(*target);
                occ.add_range(use->at.first);
                occ.add_range(use->at.second);
                occ.add_range(use->end.second);
                added[d].push_back(std::move(occ));
            }
            ++done.namespace_members;
        }

        // Removal is put off because deleting now would shift the indices held in by_start and in
        // this set.
        std::set<int> dropped;
        for (const TypeAtCall* t : todo.second) {
            const auto values = namesakes(t->type);
            int type_at = -1;
            bool value_there = false;
            for (int i : at(t->at)) {
                const auto& occ = occs->Get(i);
                if (occ.symbol() == t->type && !(occ.symbol_roles() & kDefinitionRole)) type_at = i;
                if (occ.symbol() == values[0] || occ.symbol() == values[1]) value_there = true;
            }
            // The type's occurrence may be gone from this place, given another symbol by an
            // earlier entry, or already marked for removal. It must not be counted again.
            if (type_at < 0 || dropped.contains(type_at)) continue;
            // The term "OK." is preferred to the method "OK()." when the index defines both.
            const std::string* value =
                defined.contains(values[0]) ? &values[0] : defined.contains(values[1]) ? &values[1] : nullptr;
            // If the value is already named here, changing the type's occurrence would only
            // duplicate it. If the index defines no value of that name, nothing callable is left
            // to point to.
            if (value_there || value == nullptr) dropped.insert(type_at);
            else occs->Mutable(type_at)->set_symbol(*value);
            ++done.type_calls;
        }
        if (dropped.empty()) continue;
        // Kept occurrences move to the front in their old order. With five of them and {1, 3}
        // dropped, 2 is swapped into place 1 and 4 into place 2, then the last two are deleted.
        // Testing `i` against the old indices works because a swap touches only places up to `i`,
        // never one still to be read.
        int w = 0;
        for (int i = 0; i < occs->size(); ++i) {
            if (dropped.contains(i)) continue;
            if (i != w) occs->SwapElements(i, w);
            ++w;
        }
        occs->DeleteSubrange(w, occs->size() - w);
    }
    return done;
}

}  // namespace tessary::ts_links

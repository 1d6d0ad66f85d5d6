#include "index/complete/py_complete.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/language.h"
#include "core/parallel.h"
#include "core/py_kinds.h"
#include "core/repo_fs.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "core/utf8.h"
#include "index/complete/py_top_level.h"
#include "index/engine/engine.h"
#include "index/complete/nested_scope.h"
#include "index/complete/py_branch_defs.h"
#include "index/complete/py_own_defs.h"
#include "index/complete/py_own_classes.h"
#include "index/complete/py_star_imports.h"
#include "syntax/known_calls.h"
#include "syntax/py_calls.h"

namespace tessary::py_complete {

using engine::is_local;
using engine::kDefinitionRole;
using engine::set_enclosing_range;
using engine::kReadAccessRole;

namespace fs = std::filesystem;
using common::SourcePos;
using common::is_kind;
using common::PyKinds;

namespace {

// A decorator that may be `overload`: a bare name (an alias of typing's is as good), or
// `<object>.overload`. The offsets of the name and of the object.
struct Marker {
    std::uint32_t name = 0;
    std::optional<std::uint32_t> object;
};

// One `def` with its name, where the name begins, its whole extent with its decorators, and the
// `def` whose body holds it with no class between (-1 for none).
struct Def {
    std::size_t block = 0;
    std::string name;
    std::uint32_t name_at = 0, start = 0, end = 0;
    std::vector<Marker> markers;
    int parent = -1;
    bool decorated = false;
};

struct Scanned {
    std::vector<Def> defs;
    // Bare uses (no attribute, no keyword) of the names of nested defs, the defs' own names included.
    std::vector<std::uint32_t> bare;
    // The aliases of `import typing as t` and `import typing_extensions as t`.
    std::vector<std::uint32_t> typing_aliases;
    common::SourcePositions pos;
};

std::optional<Marker> decorator_marker(TSNode decorator, std::string_view source, const PyKinds& k) {
    if (ts_node_named_child_count(decorator) == 0) return std::nullopt;
    const TSNode e = ts_node_named_child(decorator, 0);
    if (is_kind(k.identifier, e)) return Marker{ts_node_start_byte(e), {}};
    if (!is_kind(k.attribute, e)) return std::nullopt;
    const TSNode name = ts_node_child_by_field_id(e, k.attribute_field);
    const TSNode object = ts_node_child_by_field_id(e, k.object_field);
    if (ts_node_is_null(name) || ts_node_is_null(object) || py_calls::node_text(name, source) != "overload")
        return std::nullopt;
    return Marker{ts_node_start_byte(name), ts_node_start_byte(object)};
}

// The `def` whose body holds `n` when no class lies between, as a start offset of its node.
std::optional<std::uint32_t> enclosing_function(TSNode n, const PyKinds& k) {
    for (TSNode p = ts_node_parent(n); !ts_node_is_null(p); p = ts_node_parent(p)) {
        if (is_kind(k.function, p)) return ts_node_start_byte(p);
        if (is_kind(k.class_def, p) || is_kind(k.module, p)) return std::nullopt;
    }
    return std::nullopt;
}

void find_defs(TSNode root, std::string_view source, Scanned& out) {
    const PyKinds& k = common::py_kinds();
    std::size_t blocks = 0;
    std::map<std::uint32_t, int> by_node;  // a function node's start → its def
    common::for_each_node(root, [&](TSNode n) {
        if (!is_kind(k.module, n) && !is_kind(k.block, n)) return;
        const std::size_t block = blocks++;
        common::for_each_named_child(n, [&](TSNode outer, TSFieldId) {
            TSNode fn = outer;
            std::vector<Marker> markers;
            if (is_kind(k.decorated, outer)) {
                fn = ts_node_child_by_field_id(outer, k.definition_field);
                for (std::uint32_t d = 0; d < ts_node_named_child_count(outer); ++d) {
                    const TSNode dec = ts_node_named_child(outer, d);
                    if (!is_kind(k.decorator, dec)) continue;
                    if (auto m = decorator_marker(dec, source, k)) markers.push_back(*m);
                }
            }
            if (ts_node_is_null(fn) || !is_kind(k.function, fn)) return;
            const TSNode name = ts_node_child_by_field_id(fn, k.name_field);
            if (ts_node_is_null(name)) return;
            int parent = -1;
            if (auto around = enclosing_function(outer, k))
                if (auto it = by_node.find(*around); it != by_node.end()) parent = it->second;
            by_node.emplace(ts_node_start_byte(fn), static_cast<int>(out.defs.size()));
            out.defs.push_back(Def{block, std::string(py_calls::node_text(name, source)), ts_node_start_byte(name),
                                   ts_node_start_byte(outer), ts_node_end_byte(outer), std::move(markers), parent,
                                   is_kind(k.decorated, outer)});
        });
    });

    common::ViewSet nested;
    for (const Def& d : out.defs)
        if (d.parent >= 0) nested.insert(d.name);
    common::for_each_node(root, [&](TSNode n) {
        if (is_kind(k.import_stmt, n)) {
            for (std::uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
                const TSNode a = ts_node_named_child(n, i);
                if (!is_kind(k.aliased_import, a)) continue;
                const TSNode module = ts_node_child_by_field_id(a, k.name_field);
                const TSNode alias = ts_node_child_by_field_id(a, k.alias_field);
                if (ts_node_is_null(module) || ts_node_is_null(alias)) continue;
                const std::string_view m = py_calls::node_text(module, source);
                if (m == "typing" || m == "typing_extensions") out.typing_aliases.push_back(ts_node_start_byte(alias));
            }
            return;
        }
        if (nested.empty() || !is_kind(k.identifier, n) || !nested.contains(py_calls::node_text(n, source))) return;
        const TSNode p = ts_node_parent(n);
        if (!ts_node_is_null(p)) {
            if (is_kind(k.attribute, p) && ts_node_eq(ts_node_child_by_field_id(p, k.attribute_field), n)) return;
            if (is_kind(k.keyword_argument, p) && ts_node_eq(ts_node_child_by_field_id(p, k.name_field), n)) return;
        }
        out.bare.push_back(ts_node_start_byte(n));
    });
}


// Some name after a `def` is read by the producer as a use: a function defined again (an
// accessor, a def in each branch of an `if`). The word "def" inside a string may point at a name
// wrongly; that costs a parse, nothing more.
bool def_read_as_use(py_top_level::Source& source, const scip::Document& doc) {
    const std::vector<std::uint32_t> names = py_top_level::names_after(source.text(), "def");
    if (names.empty()) return false;
    common::SourcePositions pos;
    for (std::uint32_t n : names) pos.want(n);
    pos.measure(source.text(), source.lines());
    std::vector<SourcePos> at;
    for (std::uint32_t n : names) at.push_back(pos.at(n));
    std::sort(at.begin(), at.end());
    for (const auto& occ : doc.occurrences()) {
        if ((occ.symbol_roles() & kDefinitionRole) != 0 || occ.range_size() < 2 || is_local(occ.symbol())) continue;
        if (std::binary_search(at.begin(), at.end(), SourcePos{occ.range(0), occ.range(1)}) && engine::fn_tail_name(occ.symbol()))
            return true;
    }
    return false;
}

// The enclosing range of an occurrence as (start, end) positions; nothing for another shape.
std::optional<std::pair<SourcePos, SourcePos>> extent(const scip::Occurrence& occ) {
    const auto& r = occ.enclosing_range();
    if (r.size() == 4) return std::pair{SourcePos{r[0], r[1]}, SourcePos{r[2], r[3]}};
    if (r.size() == 3) return std::pair{SourcePos{r[0], r[1]}, SourcePos{r[0], r[2]}};
    return std::nullopt;
}

// A function defined inside another whose symbol does not extend the outer one's: the producer
// named it after a class instead of the function around it.
bool misnamed_nested_def(const scip::Document& doc) {
    struct Fn {
        SourcePos start, end;
        const std::string* symbol;
    };
    std::vector<Fn> fns;
    for (const auto& occ : doc.occurrences()) {
        if ((occ.symbol_roles() & kDefinitionRole) == 0 || is_local(occ.symbol()) || !engine::fn_tail_name(occ.symbol()))
            continue;
        if (auto e = extent(occ)) fns.push_back(Fn{e->first, e->second, &occ.symbol()});
    }
    std::sort(fns.begin(), fns.end(), [](const Fn& a, const Fn& b) { return a.start < b.start; });
    std::vector<const Fn*> open;
    for (const Fn& f : fns) {
        while (!open.empty() && open.back()->end <= f.start) open.pop_back();
        if (!open.empty() && f.end <= open.back()->end && !f.symbol->starts_with(*open.back()->symbol)) return true;
        open.push_back(&f);
    }
    return false;
}

// A function defined here without an extent: scip-python gives none to the definitions of a module
// it takes for the standard library's (a `queue.py` at the repository's root).
bool def_without_extent(const scip::Document& doc) {
    return std::any_of(doc.occurrences().begin(), doc.occurrences().end(), [](const scip::Occurrence& occ) {
        return (occ.symbol_roles() & kDefinitionRole) != 0 && occ.enclosing_range_size() == 0 &&
               !is_local(occ.symbol()) && engine::fn_tail_name(occ.symbol());
    });
}

std::optional<Scanned> scan(const scip::Document& doc, py_top_level::Source& source) {
    const std::string& text = source.text();
    // Only a file that names `overload`, defines a name the producer reads as a use, nests a def
    // the producer misnamed, or defines a function without its extent can need mending.
    if (text.find("overload") == std::string::npos && !misnamed_nested_def(doc) && !def_without_extent(doc) &&
        !def_read_as_use(source, doc))
        return std::nullopt;
    const common::TsTree* tree = source.tree();
    if (tree == nullptr) return std::nullopt;
    Scanned out;
    find_defs(tree->root(), text, out);
    if (out.defs.empty()) return std::nullopt;
    for (const Def& d : out.defs) {
        out.pos.want(d.name_at), out.pos.want(d.start), out.pos.want(d.end);
        for (const Marker& m : d.markers) {
            out.pos.want(m.name);
            if (m.object) out.pos.want(*m.object);
        }
    }
    for (std::uint32_t b : out.bare) out.pos.want(b);
    for (std::uint32_t a : out.typing_aliases) out.pos.want(a);
    out.pos.measure(text, source.lines());
    return out;
}

// The descriptors of a symbol without their grave accents: "typing/overload().".
std::string plain_descriptors(std::string_view symbol) {
    std::string out;
    for (char c : engine::tail(symbol))
        if (c != '`') out.push_back(c);
    return out;
}

bool typing_module(std::string_view descriptors) {
    return descriptors.starts_with("typing/") || descriptors.starts_with("typing_extensions/");
}

struct DocView {
    scip::Document& doc;
    std::map<SourcePos, std::vector<int>> by_start;

    explicit DocView(scip::Document& d) : doc(d) {
        for (int i = 0; i < doc.occurrences_size(); ++i) {
            const auto& r = doc.occurrences(i).range();
            if (r.size() >= 2) by_start[SourcePos{r[0], r[1]}].push_back(i);
        }
    }
    // The first occurrence of a global symbol that starts at `at`.
    std::optional<int> global_at(SourcePos at) const {
        auto it = by_start.find(at);
        if (it == by_start.end()) return std::nullopt;
        for (int i : it->second)
            if (!is_local(doc.occurrences(i).symbol())) return i;
        return std::nullopt;
    }
    // The symbol of the first occurrence that starts at `at`.
    const std::string* symbol_at(SourcePos at) const {
        auto it = by_start.find(at);
        return it == by_start.end() || it->second.empty() ? nullptr : &doc.occurrences(it->second.front()).symbol();
    }
};

// A decorator is typing's `overload` only when the index says so: the name resolves to it, or
// (the producer leaves `typing.overload` itself unresolved) the object before it is the module
// typing or typing_extensions, by its own name or by an alias of an import. A name that resolves
// to nothing, or to anything else, marks no stub.
bool is_typing_overload(const Marker& m, const DocView& view, const common::SourcePositions& pos,
                        const std::set<std::string, std::less<>>& typing_aliases) {
    if (auto at = view.global_at(pos.at(m.name))) {
        const std::string d = plain_descriptors(view.doc.occurrences(*at).symbol());
        return d == "typing/overload()." || d == "typing_extensions/overload().";
    }
    if (!m.object) return false;
    if (auto at = view.global_at(pos.at(*m.object))) return typing_module(plain_descriptors(view.doc.occurrences(*at).symbol()));
    const std::string* local = view.symbol_at(pos.at(*m.object));
    return local != nullptr && typing_aliases.contains(*local);
}

// Nested defs that the producer named after a class get a symbol under the function around them:
// their name where they are defined, and the bare uses of that name inside that function. The
// defs come outer first, so a def nested deeper renames its own scope again after its parent did.
std::size_t rename_nested(DocView& view, const Scanned& scanned) {
    const common::SourcePositions& pos = scanned.pos;
    std::set<SourcePos> bare;
    for (std::uint32_t b : scanned.bare) bare.insert(pos.at(b));
    std::size_t renamed = 0;
    // A function around it that the producer read as a use of what another module binds (a
    // fallback `def` of an imported name) lends it no scope: its own module's name comes later.
    const auto module = engine::python_module_prefix(view.doc);
    for (const Def& d : scanned.defs) {
        if (d.parent < 0) continue;
        const Def& p = scanned.defs[static_cast<std::size_t>(d.parent)];
        const auto own = view.global_at(pos.at(d.name_at));
        const auto around = view.global_at(pos.at(p.name_at));
        if (!own || !around) continue;
        const std::string old = view.doc.occurrences(*own).symbol();
        const std::string outer = view.doc.occurrences(*around).symbol();
        if (engine::fn_tail_name(old) != std::string_view(d.name) || engine::fn_tail_name(outer) != std::string_view(p.name))
            continue;
        if (!module || !outer.starts_with(*module)) continue;
        const std::string fresh = outer + engine::escaped_name(d.name) + "().";
        if (old == fresh) continue;
        // A method and the def of its own name inside it may share the producer's symbol: the
        // method's name stays its own.
        const SourcePos parent_name = pos.at(p.name_at);
        const auto from = view.by_start.lower_bound(pos.at(p.start));
        const auto to = view.by_start.lower_bound(pos.at(p.end));
        for (auto it = from; it != to; ++it) {
            if (it->first == parent_name || !bare.contains(it->first)) continue;
            for (int i : it->second)
                if (view.doc.occurrences(i).symbol() == old) view.doc.mutable_occurrences(i)->set_symbol(fresh);
        }
        ++renamed;
    }
    return renamed;
}

// `def`s of one name in one function's body, after the first, are functions of their own: the
// producer names them all by the first one's symbol, so the node would carry the first's lines
// and every body's calls. The k-th takes a disambiguator in its scope ("f(+1).pick()."), with
// what it declares; a use reaches the last `def` of that name above it in that function. Outer
// functions come first, so a namesake nested in a renamed one starts from its new scope.
// Namesakes at a module's or a class's top level keep one symbol: other modules and attribute
// uses name them by it, and no reader can tell which `def` they meant. A decorated later `def`
// stays with the first too: its decorator may gather both into one dispatcher (an overload or
// dispatch library's, a `register`), which is what the name then holds.
std::size_t split_namesakes(DocView& view, const Scanned& scanned, const std::set<const Def*>& merged) {
    const common::SourcePositions& pos = scanned.pos;
    std::map<std::pair<int, std::string_view>, std::vector<const Def*>> groups;
    for (const Def& d : scanned.defs)
        if (d.parent >= 0 && !merged.contains(&d)) groups[{d.parent, std::string_view(d.name)}].push_back(&d);
    common::TextSet taken;
    for (const auto& occ : view.doc.occurrences())
        if ((occ.symbol_roles() & kDefinitionRole) != 0 && !is_local(occ.symbol())) taken.insert(occ.symbol());
    nested_scope::Namesakes namesakes;
    std::size_t split = 0;
    for (auto& [key, defs] : groups) {
        if (defs.size() < 2) continue;
        std::sort(defs.begin(), defs.end(), [](const Def* a, const Def* b) { return a->start < b->start; });
        const Def& parent = scanned.defs[static_cast<std::size_t>(key.first)];
        const std::string descriptor = engine::escaped_name(key.second) + "().";
        for (std::size_t k = 1; k < defs.size(); ++k) {
            const Def& d = *defs[k];
            if (d.decorated) continue;
            const auto at = view.global_at(pos.at(d.name_at));
            if (!at) continue;
            const std::string old = view.doc.occurrences(*at).symbol();
            if (!old.ends_with(descriptor) || engine::fn_tail_name(old) != key.second) continue;
            const std::string_view scope = std::string_view(old).substr(0, old.size() - descriptor.size());
            auto minted = namesakes.next(scope, descriptor, [&](const std::string& s) { return taken.contains(s); });
            if (!minted || minted->size() > nested_scope::kMaxSymbol) continue;
            taken.insert(*minted);
            scip::Occurrence& def = *view.doc.mutable_occurrences(*at);
            def.set_symbol(*minted);
            def.set_symbol_roles((def.symbol_roles() & ~kReadAccessRole) | kDefinitionRole);
            set_enclosing_range(def, pos.at(d.start), pos.at(d.end));
            // What it declares: its parameters and nested names extend its symbol.
            for (auto it = view.by_start.lower_bound(pos.at(d.start)), to = view.by_start.lower_bound(pos.at(d.end));
                 it != to; ++it)
                for (int i : it->second) {
                    const std::string& s = view.doc.occurrences(i).symbol();
                    if (s.size() > old.size() && s.starts_with(old))
                        view.doc.mutable_occurrences(i)->set_symbol(*minted + s.substr(old.size()));
                }
            // The uses that follow its name, up to the next namesake's name or the function's end.
            const SourcePos from = pos.at(d.name_at);
            const SourcePos to = k + 1 < defs.size() ? pos.at(defs[k + 1]->name_at) : pos.at(parent.end);
            for (auto it = view.by_start.upper_bound(from), end = view.by_start.lower_bound(to); it != end; ++it)
                for (int i : it->second) {
                    scip::Occurrence& use = *view.doc.mutable_occurrences(i);
                    if ((use.symbol_roles() & kDefinitionRole) == 0 && use.symbol() == old) use.set_symbol(*minted);
                }
            ++split;
        }
    }
    return split;
}

// Mends one document.
Completed mend(scip::Document& doc, const Scanned& scanned) {
    Completed done;
    DocView view(doc);
    const common::SourcePositions& pos = scanned.pos;
    done.nested_renamed = rename_nested(view, scanned);

    std::set<std::string, std::less<>> typing_aliases;
    for (std::uint32_t a : scanned.typing_aliases)
        if (const std::string* s = view.symbol_at(pos.at(a))) typing_aliases.insert(*s);

    // Stubs wait, per block and name, for the def that closes their group.
    std::vector<std::vector<const Def*>> groups;
    std::map<std::pair<std::size_t, std::string_view>, std::vector<const Def*>> open;
    for (const Def& d : scanned.defs) {
        const bool stub = std::any_of(d.markers.begin(), d.markers.end(), [&](const Marker& m) {
            return is_typing_overload(m, view, pos, typing_aliases);
        });
        auto key = std::make_pair(d.block, std::string_view(d.name));
        if (stub) {
            open[key].push_back(&d);
            continue;
        }
        auto it = open.find(key);
        if (it == open.end()) continue;
        it->second.push_back(&d);
        groups.push_back(std::move(it->second));
        open.erase(it);
    }
    for (auto& [key, stubs] : open) groups.push_back(std::move(stubs));

    // Every def of a group, stubs and implementation, is a definition of the group's symbol with
    // its own extent: the stubs stay where a user asks for them, and the graph makes one node.
    std::set<const Def*> merged;
    for (const auto& group : groups) {
        if (group.size() < 2) continue;
        const Def& target = *group.back();
        const auto at = view.global_at(pos.at(target.name_at));
        if (!at || engine::fn_tail_name(doc.occurrences(*at).symbol()) != std::string_view(target.name)) continue;
        const std::string symbol = doc.occurrences(*at).symbol();
        for (const Def* d : group) {
            auto it = view.by_start.find(pos.at(d->name_at));
            if (it == view.by_start.end()) continue;
            for (int o : it->second) {
                if (doc.occurrences(o).symbol() != symbol) continue;
                scip::Occurrence& def = *doc.mutable_occurrences(o);
                def.set_symbol_roles((def.symbol_roles() & ~kReadAccessRole) | kDefinitionRole);
                set_enclosing_range(def, pos.at(d->start), pos.at(d->end));
            }
        }
        merged.insert(group.begin(), group.end());
        ++done.overload_groups;
    }
    done.namesakes = split_namesakes(view, scanned, merged);

    // Every other def that the producer read as a use of a name this document defines is a body
    // of that function; a definition the producer gave no extent gets its def's, or the calls in
    // its body have no owner.
    common::TextSet defined;
    for (int i = 0; i < doc.occurrences_size(); ++i)
        if ((doc.occurrences(i).symbol_roles() & kDefinitionRole) != 0) defined.insert(doc.occurrences(i).symbol());
    for (const Def& d : scanned.defs) {
        if (merged.contains(&d)) continue;
        const auto at = view.global_at(pos.at(d.name_at));
        if (!at) continue;
        scip::Occurrence& occ = *doc.mutable_occurrences(*at);
        if (engine::fn_tail_name(occ.symbol()) != std::string_view(d.name)) continue;
        if ((occ.symbol_roles() & kDefinitionRole) == 0) {
            if (!defined.contains(occ.symbol())) continue;
            occ.set_symbol_roles((occ.symbol_roles() & ~kReadAccessRole) | kDefinitionRole);
        } else if (occ.enclosing_range_size() != 0) {
            continue;
        }
        set_enclosing_range(occ, pos.at(d.start), pos.at(d.end));
        ++done.bodies_owned;
    }

    return done;
}

}  // namespace

Completed complete(scip::Index& index, const fs::path& root, known_calls::Store* calls) {
    Completed done;
    auto* docs = index.mutable_documents();
    const unsigned workers = common::worker_count();
    py_branch_defs::Pass branch_defs(index, root);
    // The sources are read once and parsed at most once, on every core, a batch at a time, and
    // shared by the passes that look at one document. A document is mended on the thread that
    // read it, then looked at by the branch-def pass, which sees what the mends made, and its
    // parse goes: a tree takes a couple of hundred bytes a byte of source, so the trees of a
    // batch kept until a later step were the largest part of a build's memory. What changes the
    // index beyond one document, and the counts, are taken in document order on this thread.
    constexpr int kBatch = 256;
    std::vector<Completed> mended;  // by document of the batch: what its mends made
    std::vector<char> applied;      // its mends are in the index: a second run of its task leaves them
    std::atomic<bool> mend_starved{false};
    std::vector<py_branch_defs::Pass::Found> branched;
    std::vector<std::optional<known_calls::File>> batch_calls;
    for (int first = 0; first < docs->size(); first += kBatch) {
        const int n = std::min(kBatch, docs->size() - first);
        const auto count = static_cast<std::size_t>(n);
        mended.assign(count, Completed{});
        applied.assign(count, 0);
        branched.clear();
        branched.resize(count);
        batch_calls.assign(calls != nullptr ? count : 0, std::nullopt);
        const auto path_of = [&](std::size_t i) -> std::string_view {
            return docs->Get(first + static_cast<int>(i)).relative_path();
        };
        // A source whose parse does not fit in memory is left as the producer wrote it, or with
        // its mends when only the branch-def pass or the call sites ran out.
        const auto starved = common::parallel_for_files(
            count, workers,
            [&](std::size_t i, unsigned) {
                const int d = first + static_cast<int>(i);
                branched[i].reset();
                if (calls != nullptr) batch_calls[i].reset();
                if (!py_top_level::python_document(docs->Get(d).relative_path())) return;
                std::optional<py_top_level::Source> source = py_top_level::read_source(root, docs->Get(d).relative_path());
                if (!source) return;
                if (!applied[i]) {
                    scip::Document& doc = *docs->Mutable(d);
                    const std::optional<Scanned> scanned = scan(doc, *source);
                    const std::optional<py_own_classes::Scanned> own = py_own_classes::scan(doc, *source);
                    // From here the document changes: a second run would mend it twice.
                    applied[i] = 1;
                    try {
                        Completed& one = mended[i];
                        if (own) one.own_classes = py_own_classes::mend(doc, *own);
                        if (scanned) {
                            const Completed m = mend(doc, *scanned);
                            one.overload_groups = m.overload_groups;
                            one.bodies_owned = m.bodies_owned;
                            one.nested_renamed = m.nested_renamed;
                            one.namesakes = m.namesakes;
                        }
                    } catch (const std::bad_alloc&) {
                        // A mend takes memory by the document's occurrences, not by its source:
                        // running out there is the build's, as it was when the mends ran here.
                        mend_starved.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
                branched[i] = branch_defs.scan(d, *source);
                // The graph's call sites come from a tree the passes made, before it is let go.
                if (calls != nullptr) batch_calls[i] = py_top_level::calls_of(path_of(i), *source);
            },
            path_of);
        if (mend_starved.load(std::memory_order_relaxed)) throw std::bad_alloc();
        for (std::size_t i : starved) {
            branched[i].reset();
            if (calls != nullptr) batch_calls[i].reset();
        }
        for (const Completed& one : mended) {
            done.own_classes += one.own_classes;
            done.overload_groups += one.overload_groups;
            done.bodies_owned += one.bodies_owned;
            done.nested_renamed += one.nested_renamed;
            done.namesakes += one.namesakes;
        }
        for (std::size_t i = 0; i < batch_calls.size(); ++i)
            if (batch_calls[i]) calls->put(std::string(path_of(i)), std::move(*batch_calls[i]));
        for (int i = 0; i < n; ++i) {
            auto& found = branched[static_cast<std::size_t>(i)];
            if (!found) continue;
            branch_defs.mend(first + i, *found);
            branch_defs.keep(first + i, std::move(found));
        }
    }
    // Before the star imports and the attributes of modules, which pass on what a module defines.
    done.branch_defs = branch_defs.finish(calls);
    done.own_defs = py_own_defs::complete(index, root);
    // After the classes named like builtins are the modules' own: a star import passes them on.
    done.star_names = py_star_imports::complete(index, root);
    // Last, so that no step after it names something by a symbol it dropped.
    for (auto& doc : *docs)
        if (py_top_level::python_document(doc.relative_path())) done.bounded += nested_scope::localize_out_of_bounds(doc);
    return done;
}

}  // namespace tessary::py_complete

#include "index/complete/py_branch_defs.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/language.h"
#include "core/parallel.h"
#include "core/repo_fs.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "index/complete/py_top_level.h"
#include "index/engine/engine.h"
#include "syntax/py_calls.h"

namespace tessary::py_branch_defs {

namespace fs = std::filesystem;
using common::SourcePos;
using engine::is_local;
using engine::kDefinitionRole;
using engine::kReadAccessRole;
using py_calls::is_kind;
using py_calls::kind_ids;
using py_top_level::Token;

namespace {

// How deep the top-level `if`s and `try`s holding a `def` may nest: the shapes this mends nest
// a few levels; a deeper one is left as the producer wrote it, and a hostile file costs nothing.
constexpr int kMaxBranchDepth = 8;
// How many modules a name may be passed on through by `from … import` before it is left alone.
constexpr int kMaxHops = 8;

struct Kinds {
    std::vector<bool> block, decorated, function, class_def, lambda, branching, clause;
    TSFieldId definition = 0, name = 0, body = 0;

    Kinds() {
        const TSLanguage* l = tree_sitter_python();
        block = kind_ids(l, "block");
        decorated = kind_ids(l, "decorated_definition");
        function = kind_ids(l, "function_definition");
        class_def = kind_ids(l, "class_definition");
        lambda = kind_ids(l, "lambda");
        branching = kind_ids(l, {"if_statement", "try_statement"});
        clause = kind_ids(l, {"elif_clause", "else_clause", "except_clause", "except_group_clause", "finally_clause"});
        definition = ts_language_field_id_for_name(l, "definition", 10);
        name = ts_language_field_id_for_name(l, "name", 4);
        body = ts_language_field_id_for_name(l, "body", 4);
    }
};

const Kinds& kinds() {
    static const Kinds k;
    return k;
}

// A `def` or `class` of the module's top level: its name, where the name begins, and its extent
// with its decorators.
struct Def {
    std::string name;
    std::uint32_t name_at = 0, start = 0, end = 0;
    bool is_class = false;
};

struct Scanned {
    std::vector<Def> defs;
    common::SourcePositions pos;
    // The outermost bodies of functions and lambdas, in order: what they hold runs when they are
    // called, once the module has bound its names, not where it stands.
    std::vector<std::pair<SourcePos, SourcePos>> deferred;

    bool is_deferred(SourcePos at) const {
        auto it = std::upper_bound(deferred.begin(), deferred.end(), at,
                                   [](SourcePos p, const auto& body) { return p < body.first; });
        return it != deferred.begin() && at < std::prev(it)->second;
    }
};

void collect(TSNode container, int depth, std::string_view source, std::vector<Def>& out);

// The bodies of a top-level `if` or `try` and of its clauses.
void branches(TSNode statement, int depth, std::string_view source, std::vector<Def>& out) {
    const Kinds& k = kinds();
    for (std::uint32_t i = 0; i < ts_node_named_child_count(statement); ++i) {
        const TSNode c = ts_node_named_child(statement, i);
        if (is_kind(k.block, c)) collect(c, depth, source, out);
        else if (is_kind(k.clause, c)) branches(c, depth, source, out);
    }
}

void collect(TSNode container, int depth, std::string_view source, std::vector<Def>& out) {
    const Kinds& k = kinds();
    for (std::uint32_t i = 0; i < ts_node_named_child_count(container); ++i) {
        const TSNode outer = ts_node_named_child(container, i);
        if (is_kind(k.branching, outer)) {
            if (depth < kMaxBranchDepth) branches(outer, depth + 1, source, out);
            continue;
        }
        const TSNode def = is_kind(k.decorated, outer) ? ts_node_child_by_field_id(outer, k.definition) : outer;
        if (ts_node_is_null(def)) continue;
        const bool is_class = is_kind(k.class_def, def);
        if (!is_class && !is_kind(k.function, def)) continue;
        const TSNode name = ts_node_child_by_field_id(def, k.name);
        if (ts_node_is_null(name)) continue;
        out.push_back(Def{std::string(py_calls::node_text(name, source)), ts_node_start_byte(name),
                          ts_node_start_byte(outer), ts_node_end_byte(outer), is_class});
    }
}

// Whether the producer read some name after a `def` or a `class` as a use and nothing defines
// there: only such a document is parsed. A keyword inside a string costs a parse, nothing more.
bool def_read_as_use(std::string_view text, std::string_view measured, const scip::Document& doc) {
    std::vector<std::uint32_t> names = py_top_level::names_after(text, "def");
    for (std::uint32_t n : py_top_level::names_after(text, "class")) names.push_back(n);
    if (names.empty()) return false;
    common::SourcePositions pos;
    for (std::uint32_t n : names) pos.want(n);
    pos.measure(measured);
    std::map<SourcePos, bool> defines;  // a name's position → whether an occurrence there defines
    for (std::uint32_t n : names) defines.emplace(pos.at(n), false);
    bool used = false;
    for (const auto& occ : doc.occurrences()) {
        if (occ.range_size() < 2) continue;
        auto it = defines.find(SourcePos{occ.range(0), occ.range(1)});
        if (it == defines.end()) continue;
        if ((occ.symbol_roles() & kDefinitionRole) != 0) it->second = true;
        else used = true;
    }
    return used && std::any_of(defines.begin(), defines.end(), [](const auto& d) { return !d.second; });
}

std::optional<Scanned> scan(const fs::path& root, const scip::Document& doc) {
    if (!py_top_level::python_document(doc.relative_path()) || !engine::python_module_prefix(doc)) return std::nullopt;
    const auto text = py_top_level::measured_text(root, doc.relative_path());
    if (!text || !def_read_as_use(*text, *text, doc)) return std::nullopt;
    const common::TsTree tree = py_calls::parse_python(*text);
    if (!tree) return std::nullopt;
    Scanned out;
    collect(tree.root(), 0, *text, out.defs);
    if (out.defs.empty()) return std::nullopt;
    const Kinds& k = kinds();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bodies;
    common::for_each_node(tree.root(), [&](TSNode n) -> bool {
        if (!is_kind(k.function, n) && !is_kind(k.lambda, n)) return true;
        const TSNode body = ts_node_child_by_field_id(n, k.body);
        if (ts_node_is_null(body)) return true;
        bodies.emplace_back(ts_node_start_byte(body), ts_node_end_byte(body));
        return false;
    });
    for (const Def& d : out.defs) out.pos.want(d.name_at), out.pos.want(d.start), out.pos.want(d.end);
    for (const auto& [from, to] : bodies) out.pos.want(from), out.pos.want(to);
    out.pos.measure(*text);
    for (const auto& [from, to] : bodies) out.deferred.emplace_back(out.pos.at(from), out.pos.at(to));
    return out;
}

// A document's tokens with their positions, and what its top level says.
struct Tokens {
    std::string source;
    std::vector<Token> tokens;
    std::vector<SourcePos> at;  // of each token, in order
    py_top_level::Read read;

    std::string_view text(std::size_t k) const {
        return std::string_view(source).substr(tokens[k].begin, tokens[k].end - tokens[k].begin);
    }
    // The token that begins at `p`.
    std::optional<std::size_t> token_at(SourcePos p) const {
        auto it = std::lower_bound(at.begin(), at.end(), p);
        if (it == at.end() || *it != p) return std::nullopt;
        return static_cast<std::size_t>(it - at.begin());
    }
    // The name token at `p`, standing bare (not an attribute, a keyword or inside an import).
    bool bare_name_at(SourcePos p, std::string_view name) const {
        const auto k = token_at(p);
        if (!k || tokens[*k].kind != Token::Kind::Name || text(*k) != name) return false;
        return py_top_level::bare_name(source, tokens, *k, read);
    }
    // Whether the token at `p` lies in an import statement.
    bool in_import(SourcePos p) const {
        const auto k = token_at(p);
        if (!k) return false;
        const std::uint32_t b = tokens[*k].begin;
        auto it = std::upper_bound(read.imports.begin(), read.imports.end(), b,
                                   [](std::uint32_t v, const auto& e) { return v < e.first; });
        return it != read.imports.begin() && b < std::prev(it)->second;
    }
    // The token that begins at byte `offset`.
    std::optional<std::size_t> token_of(std::uint32_t offset) const {
        auto it = std::lower_bound(tokens.begin(), tokens.end(), offset,
                                   [](const Token& t, std::uint32_t v) { return t.begin < v; });
        if (it == tokens.end() || it->begin != offset) return std::nullopt;
        return static_cast<std::size_t>(it - tokens.begin());
    }
};

std::optional<Tokens> tokens_of(const fs::path& root, const scip::Document& doc) {
    auto text = py_top_level::measured_text(root, doc.relative_path());
    if (!text) return std::nullopt;
    Tokens t;
    t.source = std::move(*text);
    t.tokens = py_top_level::tokenize(t.source);
    t.read = py_top_level::read(t.source, t.tokens);
    t.at.resize(t.tokens.size());
    common::Utf16Columns columns(t.source);
    for (std::size_t k = 0; k < t.tokens.size(); ++k) {
        const auto column = static_cast<std::int32_t>(columns.at(t.tokens[k].begin));
        t.at[k] = SourcePos{static_cast<std::int32_t>(columns.row()), column};
    }
    return t;
}

SourcePos start_of(const scip::Occurrence& occ) { return SourcePos{occ.range(0), occ.range(1)}; }

bool defines(const scip::Document& doc, std::string_view symbol) {
    return std::any_of(doc.occurrences().begin(), doc.occurrences().end(), [&](const scip::Occurrence& occ) {
        return (occ.symbol_roles() & kDefinitionRole) != 0 && occ.symbol() == symbol;
    });
}

// What a module binds a name to now, and the symbol the producer had given its uses there.
struct Passed {
    std::string symbol, old;
};
using Passes = std::map<std::string, Passed, std::less<>>;

// The uses in `doc` that the producer named `old` for a name the document binds to `symbol`,
// where `reached` holds: every use of a local (one binding of one name); of a global, the bare
// uses spelled `name` and the occurrence at `import_at`, the name of the import that binds it.
template <class Reached>
std::size_t rename_uses(scip::Document& doc, const std::string& old, const std::string& symbol, std::string_view name,
                        const std::optional<Tokens>& tokens, std::optional<SourcePos> import_at, Reached&& reached) {
    std::size_t renamed = 0;
    const bool local = is_local(old);
    for (auto& occ : *doc.mutable_occurrences()) {
        if ((occ.symbol_roles() & kDefinitionRole) != 0 || occ.symbol() != old || occ.range_size() < 2) continue;
        const SourcePos at = start_of(occ);
        if (!reached(at)) continue;
        if (!local && at != import_at && !(tokens && tokens->bare_name_at(at, name))) continue;
        occ.set_symbol(symbol);
        ++renamed;
    }
    return renamed;
}

// Makes the document's top-level `def`s that the producer read as uses definitions of the
// module's symbols, with the uses of their names in the document; what the module now binds.
std::size_t mend(const fs::path& root, scip::Document& doc, const Scanned& scanned, Passes& passes) {
    const std::string prefix(*engine::python_module_prefix(doc));
    const common::SourcePositions& pos = scanned.pos;
    std::map<SourcePos, std::vector<int>> by_start;
    for (int i = 0; i < doc.occurrences_size(); ++i)
        if (doc.occurrences(i).range_size() >= 2) by_start[start_of(doc.occurrences(i))].push_back(i);
    common::TextSet described;
    for (const auto& info : doc.symbols()) described.insert(info.symbol());

    std::size_t made = 0;
    std::optional<Tokens> tokens;
    bool tokens_read = false;
    for (const Def& d : scanned.defs) {
        auto it = by_start.find(pos.at(d.name_at));
        if (it == by_start.end()) continue;
        if (std::any_of(it->second.begin(), it->second.end(),
                        [&](int i) { return (doc.occurrences(i).symbol_roles() & kDefinitionRole) != 0; }))
            continue;
        const std::string symbol = prefix + engine::escaped_name(d.name) + (d.is_class ? "#" : "().");
        scip::Occurrence& occ = *doc.mutable_occurrences(it->second.front());
        const std::string old = occ.symbol();
        // A local that something defines is a variable of the document, not an import's name;
        // a global the document defines is one of its own definitions.
        if (old != symbol && defines(doc, old)) continue;
        occ.set_symbol(symbol);
        occ.set_symbol_roles((occ.symbol_roles() & ~kReadAccessRole) | kDefinitionRole);
        engine::set_enclosing_range(occ, pos.at(d.start), pos.at(d.end));
        if (described.insert(symbol).second) doc.add_symbols()->set_symbol(symbol);
        ++made;
        if (old == symbol) continue;
        if (!is_local(old) && !tokens_read) {
            tokens = tokens_of(root, doc);
            tokens_read = true;
        }
        // A use reaches the `def` once its statement has bound the name: after it, or in a body
        // that runs when called. What runs before still means the import.
        const SourcePos bound = pos.at(d.end);
        rename_uses(doc, old, symbol, d.name, tokens, std::nullopt,
                    [&](SourcePos at) { return bound <= at || scanned.is_deferred(at); });
        passes.insert_or_assign(d.name, Passed{symbol, old});
    }
    return made;
}

// The last part of a module's dotted name: what an import of it, however written, ends with.
std::string_view last_part(std::string_view dotted) {
    const auto dot = dotted.rfind('.');
    return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

// The module named by a module symbol's descriptors ("`pkg.a`/__init__:", "a/__init__:"), undone.
std::string written_module(std::string_view symbol) {
    std::string_view d = engine::tail(symbol);
    d.remove_suffix(std::string_view("__init__:").size());
    return py_top_level::dotted_name(d);
}

}  // namespace

std::size_t complete(scip::Index& index, const fs::path& root) {
    auto* docs = index.mutable_documents();
    const auto n = static_cast<std::size_t>(docs->size());
    std::vector<std::optional<Scanned>> scanned(n);
    // A source whose parse does not fit in memory keeps the producer's names.
    common::parallel_for_files(
        n, common::worker_count(), [&](std::size_t i, unsigned) { scanned[i] = scan(root, docs->Get(static_cast<int>(i))); },
        [&](std::size_t i) -> std::string_view { return docs->Get(static_cast<int>(i)).relative_path(); });
    std::vector<Passes> passes(n);
    std::size_t made = 0;
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < n; ++i) {
        if (!scanned[i]) continue;
        made += mend(root, *docs->Mutable(static_cast<int>(i)), *scanned[i], passes[i]);
        if (!passes[i].empty()) changed.push_back(i);
    }
    if (changed.empty()) return made;

    // The repository's modules by their dotted names.
    std::vector<std::string> dotted(n);
    std::map<std::string, std::size_t, std::less<>> by_dotted;
    for (std::size_t i = 0; i < n; ++i)
        if (auto prefix = engine::python_module_prefix(docs->Get(static_cast<int>(i)))) {
            dotted[i] = py_top_level::dotted_name(*prefix);
            by_dotted.emplace(dotted[i], i);
        }

    // The modules that import a name from a changed module name it as the producer did there:
    // each such import, and the uses of what it binds, follow. A module that passes the name on
    // is changed in turn, up to kMaxHops modules away.
    // The last parts of the modules each document names, found once.
    std::vector<std::vector<std::string>> names(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (dotted[i].empty()) continue;
        for (const auto& occ : docs->Get(static_cast<int>(i)).occurrences())
            if (occ.symbol().ends_with("/__init__:")) names[i].emplace_back(last_part(written_module(occ.symbol())));
        std::sort(names[i].begin(), names[i].end());
        names[i].erase(std::unique(names[i].begin(), names[i].end()), names[i].end());
    }
    std::vector<std::set<std::size_t>> handled(n);  // the bindings of each document already followed
    for (int hop = 0; hop < kMaxHops && !changed.empty(); ++hop) {
        std::set<std::string, std::less<>> ends;
        for (std::size_t m : changed) ends.emplace(last_part(dotted[m]));
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::none_of(names[i].begin(), names[i].end(), [&](const std::string& e) { return ends.contains(e); }))
                continue;
            scip::Document& doc = *docs->Mutable(static_cast<int>(i));
            // Read again at each hop that reaches the document: few are, and none is kept.
            const std::optional<Tokens> read = tokens_of(root, doc);
            if (!read) continue;
            const Tokens& t = *read;
            std::map<SourcePos, std::vector<int>> by_start;
            for (int o = 0; o < doc.occurrences_size(); ++o)
                if (doc.occurrences(o).range_size() >= 2) by_start[start_of(doc.occurrences(o))].push_back(o);
            // Where each name an import binds begins: a local seen at two of them is not one binding's.
            std::map<std::string, int, std::less<>> local_sites;
            for (const auto& b : t.read.bindings)
                if (auto k = t.token_of(b.at))
                    if (auto it = by_start.find(t.at[*k]); it != by_start.end())
                        for (int o : it->second)
                            if (is_local(doc.occurrences(o).symbol())) ++local_sites[doc.occurrences(o).symbol()];
            bool grew = false;
            for (std::size_t b = 0; b < t.read.bindings.size(); ++b) {
                const auto& binding = t.read.bindings[b];
                if (binding.module.empty() || handled[i].contains(b)) continue;
                const auto target = py_top_level::target_module(binding.module, dotted[i],
                                                                py_top_level::package_file(doc.relative_path()));
                if (!target) continue;
                const auto m = by_dotted.find(*target);
                if (m == by_dotted.end() || m->second == i) continue;
                const auto k = t.token_of(binding.at);
                if (!k) continue;
                const auto passed = passes[m->second].find(t.text(*k));
                if (passed == passes[m->second].end()) continue;
                handled[i].insert(b);
                const SourcePos at = t.at[*k];
                const auto occs = by_start.find(at);
                if (occs == by_start.end()) continue;
                const std::string old = doc.occurrences(occs->second.front()).symbol();
                const std::string& symbol = passed->second.symbol;
                if (old != symbol) {
                    if (is_local(old) ? local_sites[old] != 1 || defines(doc, old) : old != passed->second.old) continue;
                    // A global imported again elsewhere in the document (in a function, from its
                    // own module) has uses that are not this import's.
                    if (!is_local(old) &&
                        std::count_if(doc.occurrences().begin(), doc.occurrences().end(), [&](const auto& occ) {
                            return occ.symbol() == old && occ.range_size() >= 2 && t.in_import(start_of(occ));
                        }) != 1)
                        continue;
                    rename_uses(doc, old, symbol, binding.name, read, at, [](SourcePos) { return true; });
                }
                if (!passes[i].contains(binding.name)) {
                    passes[i].emplace(binding.name, Passed{symbol, old});
                    grew = true;
                }
            }
            if (grew) next.push_back(i);
        }
        changed = std::move(next);
    }
    return made;
}

}  // namespace tessary::py_branch_defs

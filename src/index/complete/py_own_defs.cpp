/*
 * Renames function and class definitions that carry a symbol from another module of the same
 * package, then redirects their uses. own_definitions handles one document and records each change
 * with its old symbol, new symbol, written name and scope. Once the documents are collected,
 * complete builds lookups from those records and visits the uses in two rounds: first in the
 * documents that held such definitions, judged by scope, then in the others, judged by the modules
 * they name. In both rounds the text at the use must equal the name in the `def` or `class`, as
 * one old symbol may stand for several definitions.
 */
#include "index/complete/py_own_defs.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/language.h"
#include "core/repo_fs.h"
#include "core/source_positions.h"
#include "index/complete/py_top_level.h"
#include "index/engine/engine.h"
#include "syntax/py_calls.h"

namespace tessary::py_own_defs {

namespace fs = std::filesystem;
using common::SourcePos;
using engine::is_local;
using engine::kDefinitionRole;

namespace {

// The source of a document by lines, as the producer ends them.
class Lines {
public:
    bool load(const fs::path& root, const std::string& path) {
        auto read = py_top_level::measured_text(root, path);
        if (!read) return false;
        text_ = std::move(*read);
        starts_.push_back(0);
        for (std::size_t i = 0; i < text_.size(); ++i)
            if (text_[i] == '\n') starts_.push_back(i + 1);
        return true;
    }
    // The text an occurrence's range covers on its first line (columns in UTF-16 code units).
    std::string_view at(const scip::Occurrence& occ) const {
        if (occ.range_size() < 3) return {};
        const std::int32_t line = occ.range(0);
        if (line < 0 || static_cast<std::size_t>(line) >= starts_.size()) return {};
        const std::size_t from = starts_[static_cast<std::size_t>(line)];
        // The last line has no successor and runs to the end of the text.
        const std::size_t to = static_cast<std::size_t>(line) + 1 < starts_.size() ? starts_[line + 1] : text_.size();
        const std::string_view l = std::string_view(text_).substr(from, to - from);
        // A range of three numbers is line, start, end; one of four also names its end line. If
        // that is another line, the huge column makes the text run to the end of the first line.
        const std::int32_t end_col = occ.range_size() == 3 ? occ.range(2) : (occ.range(2) == line ? occ.range(3) : INT32_MAX);
        // Walks whole characters until the wanted column is reached. In "é = f" the `f` is at
        // column 4 but at byte 5, since `é` is one unit and two bytes. A column past the end gives
        // the line's length.
        const auto byte_of = [&](std::int32_t col) {
            std::size_t b = 0;
            for (std::int32_t units = 0; b < l.size() && units < col;) {
                const auto c = static_cast<unsigned char>(l[b]);
                const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                units += len == 4 ? 2 : 1;
                b += len;
            }
            return std::min(b, l.size());
        };
        const std::size_t s = byte_of(occ.range(1)), e = byte_of(end_col);
        return e > s ? l.substr(s, e - s) : std::string_view{};
    }

private:
    std::string text_;
    std::vector<std::size_t> starts_;
};

// Guards the names put into new symbols: an empty text, a leading digit or any punctuation is
// refused. Bytes from 0x80 up pass, because Python allows letters outside ASCII.
bool identifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    });
}

// The stored range has four numbers, or three when it stays on one line; any other size counts as
// no extent.
std::optional<std::pair<SourcePos, SourcePos>> extent(const scip::Occurrence& occ) {
    const auto& r = occ.enclosing_range();
    if (r.size() == 4) return std::pair{SourcePos{r[0], r[1]}, SourcePos{r[2], r[3]}};
    if (r.size() == 3) return std::pair{SourcePos{r[0], r[1]}, SourcePos{r[0], r[2]}};
    return std::nullopt;
}

// A symbol of another module of the same package as the module `prefix` names: a definition
// the producer named by a builtin, or by another package's name, is left as it is.
bool misnamed_symbol(std::string_view symbol, std::string_view prefix) {
    if (symbol.starts_with(prefix) || !engine::python_face(symbol)) return false;
    // What precedes the descriptors is the package part. With the same package part, a symbol in
    // `pkg.a` found as a definition in `pkg.b` is misnamed.
    const std::string_view package = symbol.substr(0, symbol.size() - engine::tail(symbol).size());
    return !package.empty() && prefix.starts_with(package);
}

SourcePos start_of(const scip::Occurrence& occ) { return {occ.range(0), occ.range(1)}; }

// A definition given a symbol of its own module.
struct Owned {
    std::string old_symbol, symbol, name, module;
    std::pair<SourcePos, SourcePos> scope;  // the extent of the definition around it (the document's for none)
    SourcePos name_at;
};

struct DocWork {
    int doc = 0;
    Lines lines;
    std::vector<Owned> owned;
};

// Gives the misnamed definitions of one document their own symbols; false when it has none.
bool own_definitions(scip::Document& doc, std::string_view prefix, DocWork& work) {
    struct Def {
        SourcePos start, end;
        int occ;
        bool misnamed;
    };
    std::vector<Def> defs;
    bool any = false;
    for (int i = 0; i < doc.occurrences_size(); ++i) {
        const scip::Occurrence& occ = doc.occurrences(i);
        const std::string& s = occ.symbol();
        if ((occ.symbol_roles() & kDefinitionRole) == 0 || is_local(s) || occ.range_size() < 3) continue;
        if (!engine::fn_tail_name(s) && !engine::class_tail_name(s)) continue;
        const auto e = extent(occ);
        const bool misnamed = misnamed_symbol(s, prefix);
        // A well-named definition is still needed as a possible scope for others, but without an
        // extent it can enclose nothing.
        if (!e && !misnamed) continue;
        // Without an extent both ends are the name's start, so the definition can be renamed but
        // is not pushed as a scope below.
        defs.push_back(Def{e ? e->first : start_of(occ), e ? e->second : start_of(occ), i, misnamed});
        any = any || misnamed;
    }
    if (!any) return false;
    std::stable_sort(defs.begin(), defs.end(), [](const Def& a, const Def& b) { return a.start < b.start; });
    // Outer definitions come first, so a misnamed one nested in another takes the other's new name.
    std::vector<const Def*> open;
    const std::pair<SourcePos, SourcePos> whole{SourcePos{0, 0}, SourcePos{INT32_MAX, INT32_MAX}};
    // `open` is the stack of definitions around the current one. Those that end at or before its
    // start are popped, so the top is the innermost that encloses it. `defs` no longer changes
    // here, so the pointers into it stay valid.
    for (const Def& d : defs) {
        while (!open.empty() && open.back()->end <= d.start) open.pop_back();
        if (d.misnamed) {
            scip::Occurrence& occ = *doc.mutable_occurrences(d.occ);
            const std::string_view name = work.lines.at(occ);
            const bool function = engine::fn_tail_name(occ.symbol()).has_value();
            // Where the range does not cover a plain name in the source, the definition keeps the
            // producer's symbol.
            if (identifier(name)) {
                std::string scope(prefix);
                std::pair<SourcePos, SourcePos> around = whole;
                if (!open.empty()) {
                    // Read from the document again rather than from a saved copy, because the
                    // outer definition may just have been renamed: with `outer` made
                    // "…`pkg.b`/outer().", a nested `inner` becomes "…`pkg.b`/outer().inner().".
                    const std::string& outer = doc.occurrences(open.back()->occ).symbol();
                    if (outer.ends_with("().") || outer.ends_with('#')) scope = outer;
                    around = {open.back()->start, open.back()->end};
                }
                std::string symbol = scope + engine::escaped_name(name) + (function ? "()." : "#");
                // The record copies the old symbol, so it has to be made before the occurrence is
                // overwritten.
                work.owned.push_back(Owned{occ.symbol(), symbol, std::string(name), std::string(prefix), around, start_of(occ)});
                occ.set_symbol(std::move(symbol));
            }
        }
        if (d.end > d.start) open.push_back(&d);
    }
    return !work.owned.empty();
}

// The start is included and the end is not, so of two adjoining scopes only the second holds their
// shared position.
bool holds(const std::pair<SourcePos, SourcePos>& extent, SourcePos at) { return extent.first <= at && at < extent.second; }

// The definition a use written `name` at `at` reaches among `owned`: the one whose scope holds it
// most narrowly, the last above it among those.
const Owned* reached(const std::vector<const Owned*>& owned, SourcePos at) {
    const Owned* best = nullptr;
    for (const Owned* o : owned) {
        if (!holds(o->scope, at)) continue;
        // Scopes that hold one position are nested, so the one that starts later is the narrower.
        if (best == nullptr || best->scope.first < o->scope.first) {
            best = o;
        } else if (best->scope.first == o->scope.first && o->name_at < at && (best->name_at < o->name_at || at <= best->name_at)) {
            best = o;
        }
    }
    return best;
}

}  // namespace

std::size_t complete(scip::Index& index, const fs::path& root) {
    std::vector<DocWork> work;
    for (int i = 0; i < index.documents_size(); ++i) {
        scip::Document& doc = *index.mutable_documents(i);
        if (!py_top_level::python_document(doc.relative_path())) continue;
        const auto prefix = engine::python_module_prefix(doc);
        if (!prefix) continue;
        const std::string module(*prefix);
        // A look at the symbols alone decides whether the source has to be read, so documents
        // without a misnamed definition cost no file access.
        bool misnamed = false;
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) == 0 || is_local(occ.symbol())) continue;
            if (misnamed_symbol(occ.symbol(), module) &&
                (engine::fn_tail_name(occ.symbol()) || engine::class_tail_name(occ.symbol())))
                misnamed = true;
        }
        if (!misnamed) continue;
        DocWork w;
        w.doc = i;
        if (!w.lines.load(root, doc.relative_path())) continue;
        if (own_definitions(doc, module, w)) work.push_back(std::move(w));
    }
    if (work.empty()) return 0;

    // The producer's symbol → the definitions it stood for, by name.
    common::TextMap<std::map<std::string, std::vector<const Owned*>, std::less<>>> by_old;
    std::size_t count = 0;
    // The maps hold pointers into `work`, so it must not grow or be moved from this point on.
    for (const DocWork& w : work)
        for (const Owned& o : w.owned) by_old[o.old_symbol][o.name].push_back(&o), ++count;

    // Uses in the documents that held the misnamed definitions.
    std::vector<bool> done(static_cast<std::size_t>(index.documents_size()), false);
    for (DocWork& w : work) {
        done[static_cast<std::size_t>(w.doc)] = true;
        scip::Document& doc = *index.mutable_documents(w.doc);
        // Looks at this document's own definitions alone, because positions and scopes can be
        // compared only within one document.
        common::TextMap<std::map<std::string, std::vector<const Owned*>, std::less<>>> mine;
        for (const Owned& o : w.owned) mine[o.old_symbol][o.name].push_back(&o);
        for (auto& occ : *doc.mutable_occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) != 0 || occ.range_size() < 3) continue;
            const auto it = mine.find(occ.symbol());
            if (it == mine.end()) continue;
            const auto named = it->second.find(w.lines.at(occ));
            if (named == it->second.end()) continue;
            if (const Owned* o = reached(named->second, start_of(occ))) occ.set_symbol(o->symbol);
        }
        // The symbol's information can follow the rename only if the old symbol stood for exactly
        // one definition here. With two, nothing tells which one it describes, so it stays as it
        // is.
        for (auto& info : *doc.mutable_symbols())
            if (auto it = mine.find(info.symbol()); it != mine.end() && it->second.size() == 1 && it->second.begin()->second.size() == 1)
                info.set_symbol(it->second.begin()->second.front()->symbol);
    }

    // Uses in the other documents: the definition whose module the document imports.
    for (int i = 0; i < index.documents_size(); ++i) {
        // These documents had their turn above, where scope decides; import matching is for the
        // rest.
        if (done[static_cast<std::size_t>(i)]) continue;
        scip::Document& doc = *index.mutable_documents(i);
        if (!py_top_level::python_document(doc.relative_path())) continue;
        const auto own = engine::python_module_prefix(doc);
        bool uses = false;
        common::ViewSet modules;  // the modules the document names ("…`pkg.a`/")
        for (const auto& occ : doc.occurrences()) {
            const std::string& s = occ.symbol();
            // Nine characters are cut, "__init__:" without the slash, so the remainder has the
            // same form as the module prefix recorded with a definition. The views stay valid
            // during the rewriting below, which changes function and class symbols but not these
            // module symbols.
            if (s.ends_with("/__init__:")) modules.insert(std::string_view(s).substr(0, s.size() - 9));
            // A symbol that belongs to this very module is its real definition and not a misnamed
            // one, so uses of it are left alone here and in the loop below.
            if ((occ.symbol_roles() & kDefinitionRole) == 0 && by_old.contains(s) && !(own && s.starts_with(*own)))
                uses = true;
        }
        if (!uses) continue;
        Lines lines;
        if (!lines.load(root, doc.relative_path())) continue;
        for (auto& occ : *doc.mutable_occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) != 0) continue;
            const auto it = by_old.find(occ.symbol());
            if (it == by_old.end() || (own && occ.symbol().starts_with(*own))) continue;
            const auto named = it->second.find(lines.at(occ));
            if (named == it->second.end()) continue;
            const Owned* only = nullptr;
            std::size_t imported = 0;
            // Counts the definitions of this name whose module the document names. If `load` was
            // redefined in both `pkg.b` and `pkg.c` and just `pkg.b` is named here, the use goes
            // to `pkg.b`; with both named, or with none, it keeps the producer's symbol rather
            // than a guess.
            for (const Owned* o : named->second)
                if (modules.contains(o->module)) only = o, ++imported;
            if (imported == 1) occ.set_symbol(only->symbol);
        }
    }
    return count;
}

}  // namespace tessary::py_own_defs

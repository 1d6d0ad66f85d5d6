/*
 * Finds dotted names that start at a module of the repository and sets the symbols of the names
 * after the dots. chains reads one document without changing it: it marks the positions where a
 * module symbol or an import alias stands, then walks the tokens to collect the links that follow.
 * resolve takes those chains, looks up one link at a time in the current module, and moves on
 * while the result is itself a module. Both work on start positions in the producer's coordinates,
 * so the chains must come from the same document that is rewritten.
 */
#include "index/complete/py_module_attrs.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "index/engine/engine.h"

namespace tessary::py_module_attrs {

using common::SourcePos;
using engine::kDefinitionRole;
using Token = py_top_level::Token;

namespace {

bool name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

std::string_view last_component(std::string_view dotted) {
    const auto dot = dotted.rfind('.');
    return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

// The name a symbol's last descriptor gives ("…/f().", "…/f(+1).", "…/C#", "…/x.", "`a.b`/__init__:"
// → f, f, C, x, b); nothing for a shape this pass does not know.
std::optional<std::string> symbol_name(std::string_view symbol) {
    if (engine::is_local(symbol)) return std::nullopt;
    std::string_view d = engine::tail(symbol);
    if (d.ends_with("/__init__:")) {
        d.remove_suffix(10);
        std::string module;
        if (d.size() >= 2 && d.front() == '`' && d.back() == '`') d = d.substr(1, d.size() - 2);
        // Inside an escaped name a doubled grave accent stands for one, so the first of the pair
        // is skipped.
        for (std::size_t i = 0; i < d.size(); ++i)
            if (!(d[i] == '`' && i + 1 < d.size() && d[i + 1] == '`')) module.push_back(d[i]);
        return std::string(last_component(module));
    }
    if (d.ends_with(").")) {
        const auto open = d.rfind('(');
        // The last `(` opens this function's own parentheses: "outer().f(+1)." is cut to
        // "outer().f", and the scan at the end then takes "f" from it.
        if (open == std::string_view::npos) return std::nullopt;
        d = d.substr(0, open);
    } else if (d.ends_with('#') || d.ends_with('.')) {
        d.remove_suffix(1);
    } else {
        return std::nullopt;
    }
    if (d.ends_with('`')) {
        // An escaped name: "`` " inside stands for one grave accent.
        std::size_t i = d.size() - 1;
        std::string name;
        // Reads backwards from the closing accent: two accents in a row are one character of the
        // name, a single one opens it. When no opening accent turns up, the symbol is malformed
        // and gives nothing.
        while (i > 0) {
            --i;
            if (d[i] != '`') {
                name.insert(name.begin(), d[i]);
                continue;
            }
            if (i > 0 && d[i - 1] == '`') {
                name.insert(name.begin(), '`');
                --i;
                continue;
            }
            return name;
        }
        return std::nullopt;
    }
    // A plain name is the run of name characters at the end, so "A#run" gives "run"; an empty run
    // gives nothing.
    std::size_t start = d.size();
    while (start > 0 && name_char(static_cast<unsigned char>(d[start - 1]))) --start;
    if (start == d.size()) return std::nullopt;
    return std::string(d.substr(start));
}

// Columns count UTF-16 code units while the text is UTF-8. Continuation bytes add nothing, and the
// lead byte of a four-byte sequence adds two for its surrogate pair, so "é" counts 1 and a
// character beyond U+FFFF counts 2.
std::int32_t utf16_length(std::string_view s) {
    std::int32_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
    return n;
}

}  // namespace

std::vector<Chain> chains(const scip::Document& doc, std::string_view source, const std::vector<Token>& tokens,
                          const std::vector<SourcePos>& at, const py_top_level::Read& read, const ModuleNames& modules) {
    std::vector<Chain> out;
    const auto token_at = [&](std::uint32_t offset) -> std::optional<std::size_t> {
        // The binary search needs the tokens in order of `begin`; an offset that falls inside a
        // token finds nothing.
        auto it = std::lower_bound(tokens.begin(), tokens.end(), offset,
                                   [](const Token& t, std::uint32_t v) { return t.begin < v; });
        if (it == tokens.end() || it->begin != offset) return std::nullopt;
        return static_cast<std::size_t>(it - tokens.begin());
    };

    // A local that an import binds to a module under another name (`import pkg as nx`).
    std::map<SourcePos, std::vector<int>> by_start;
    // Counts the definitions of each local in this document, so that the alias test below can tell
    // whether anything besides the import binds it.
    common::ViewMap<int> local_defs;
    for (int i = 0; i < doc.occurrences_size(); ++i) {
        const auto& occ = doc.occurrences(i);
        if (occ.range_size() < 2) continue;
        by_start[SourcePos{occ.range(0), occ.range(1)}].push_back(i);
        if ((occ.symbol_roles() & kDefinitionRole) != 0 && engine::is_local(occ.symbol())) ++local_defs[occ.symbol()];
    }
    const auto module_at = [&](SourcePos p) -> std::optional<std::size_t> {
        auto it = by_start.find(p);
        if (it == by_start.end()) return std::nullopt;
        for (int i : it->second) {
            const auto& occ = doc.occurrences(i);
            if ((occ.symbol_roles() & kDefinitionRole) != 0) continue;
            if (auto m = modules.by_symbol.find(occ.symbol()); m != modules.by_symbol.end()) return m->second;
        }
        return std::nullopt;
    };
    common::ViewMap<std::size_t> alias_of;
    for (const auto& a : read.aliases) {
        const auto named = token_at(a.named), alias = token_at(a.alias);
        if (!named || !alias) continue;
        const auto module = module_at(at[*named]);
        auto it = by_start.find(at[*alias]);
        if (!module || it == by_start.end()) continue;
        // The producer may mark the alias as a definition or not; a local defined anywhere else
        // (`nx = other`) is no module.
        for (int i : it->second) {
            const auto& occ = doc.occurrences(i);
            if (!engine::is_local(occ.symbol())) continue;
            // The import's own definition is taken off the count. With `import pkg as nx` marked
            // as a definition the sum is 1 - 1 = 0 and nx is an alias; a further `nx = other`
            // makes it 2 - 1 = 1 and nx is left out. An unmarked alias gives 0 - 0.
            const int elsewhere = local_defs[occ.symbol()] - ((occ.symbol_roles() & kDefinitionRole) != 0 ? 1 : 0);
            if (elsewhere == 0) alias_of.emplace(occ.symbol(), *module);
        }
    }

    // Where a name denoting a module begins; `spelled` when the producer's module symbol stands
    // there, which it also gives a name a star import brings in: only the module's own name is it.
    struct Object {
        std::size_t module;
        bool spelled;
    };
    // Holds one object for a position: the first occurrence there that denotes a module decides,
    // and definitions are passed over.
    std::map<SourcePos, Object> objects;
    for (const auto& [p, list] : by_start)
        for (int i : list) {
            const auto& occ = doc.occurrences(i);
            if ((occ.symbol_roles() & kDefinitionRole) != 0) continue;
            if (auto m = modules.by_symbol.find(occ.symbol()); m != modules.by_symbol.end()) {
                objects.emplace(p, Object{m->second, true});
                break;
            }
            if (auto m = alias_of.find(occ.symbol()); m != alias_of.end()) {
                objects.emplace(p, Object{m->second, false});
                break;
            }
        }
    if (objects.empty()) return out;

    const auto is_op = [&](std::size_t k, char c) {
        return k < tokens.size() && tokens[k].kind == Token::Kind::Op && source[tokens[k].begin] == c;
    };
    const auto text = [&](std::size_t k) { return source.substr(tokens[k].begin, tokens[k].end - tokens[k].begin); };
    const auto in_import = [&](std::uint32_t offset) {
        // `imports` has to be sorted by start. The last range that begins at or before the offset
        // is the one candidate to hold it, and its end is exclusive.
        auto it = std::upper_bound(read.imports.begin(), read.imports.end(), offset,
                                   [](std::uint32_t v, const auto& e) { return v < e.first; });
        return it != read.imports.begin() && std::prev(it)->second > offset;
    };
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].kind != Token::Kind::Name) continue;
        auto o = objects.find(at[k]);
        if (o == objects.end()) continue;
        // Newline tokens are stepped over because a chain may be broken across lines, as inside
        // parentheses. A name that follows a dot is a link of something to its left, so it starts
        // no chain; this also keeps the links collected below from starting chains of their own.
        std::size_t before = k;
        while (before > 0 && is_op(before - 1, '\n')) --before;
        if (before > 0 && is_op(before - 1, '.')) continue;
        // For the module `pkg.core` the text must be `core`. A star-imported `solve` that carries
        // the module's symbol fails here, while an alias, whose text differs by nature, is exempt.
        if (o->second.spelled && text(k) != last_component(modules.dotted[o->second.module])) continue;
        if (in_import(tokens[k].begin)) continue;
        Chain chain{o->second.module, {}};
        std::size_t next = k + 1;
        // Takes dot and name in turn until something else follows: `nx.sub.solve()` gives the
        // links `sub` and `solve` and stops at the parenthesis.
        for (;;) {
            while (is_op(next, '\n')) ++next;
            if (!is_op(next, '.')) break;
            ++next;
            while (is_op(next, '\n')) ++next;
            if (next >= tokens.size() || tokens[next].kind != Token::Kind::Name) break;
            const std::string_view name = text(next);
            chain.links.push_back(Link{std::string(name), at[next], at[next].second + utf16_length(name)});
            ++next;
        }
        if (!chain.links.empty()) out.push_back(std::move(chain));
    }
    return out;
}

std::size_t resolve(scip::Document& doc, const std::vector<Chain>& chains, py_star_search::Searches& searches,
                    const ModuleNames& modules) {
    if (chains.empty()) return 0;
    std::map<SourcePos, std::vector<int>> by_start;
    for (int i = 0; i < doc.occurrences_size(); ++i) {
        const auto& occ = doc.occurrences(i);
        if (occ.range_size() >= 2) by_start[SourcePos{occ.range(0), occ.range(1)}].push_back(i);
    }
    // The flags and the positions in `by_start` refer to occurrence indexes, so nothing is removed
    // or inserted until the chains are done; until then symbols change in place and new
    // occurrences wait in `added`.
    std::vector<bool> drop(static_cast<std::size_t>(doc.occurrences_size()), false);
    std::vector<scip::Occurrence> added;
    std::size_t made = 0;

    // The name at `link` is `target`; with no target (and a search that was neither cut short nor
    // met a module it could not read), a symbol of another name there is dropped.
    const auto apply = [&](const Link& link, const std::string* target, bool sure) {
        bool placed = false;
        if (auto it = by_start.find(link.at); it != by_start.end()) {
            for (int i : it->second) {
                const auto& occ = doc.occurrences(i);
                if ((occ.symbol_roles() & kDefinitionRole) != 0 || engine::is_local(occ.symbol())) continue;
                if (target && occ.symbol().starts_with(*target)) {
                    placed = true;  // the definition, or a member of it at the same place (a class's __init__)
                    continue;
                }
                // The first occurrence that does not already carry the target is renamed to it.
                // Later ones at the same place are dropped if they are known to name something
                // else.
                if (target && !placed) {
                    doc.mutable_occurrences(i)->set_symbol(*target);
                    placed = true;
                    ++made;
                    continue;
                }
                if (!target && !sure) continue;
                // A symbol whose name cannot be read is kept, since it cannot be shown to be
                // wrong.
                const auto named = symbol_name(occ.symbol());
                if (named && *named != link.name) drop[static_cast<std::size_t>(i)] = true;
            }
        }
        // The producer left no usable occurrence at this name, so one is made, as a read on a
        // single line: line, start column, end column.
        if (target && !placed) {
            scip::Occurrence& occ = added.emplace_back();
            occ.add_range(link.at.first);
            occ.add_range(link.at.second);
            occ.add_range(link.end);
            occ.set_symbol(*target);
            occ.set_symbol_roles(engine::kReadAccessRole);
            ++made;
        }
    };

    for (const Chain& chain : chains) {
        std::size_t module = chain.module;
        for (const Link& link : chain.links) {
            // `found` is a reference, and `target` may point into it, so both are used up by apply
            // before the next search is made.
            const py_star_search::Found& found = searches.find(module, link.name, true);
            std::optional<std::size_t> next;
            const std::string* target = nullptr;
            if (found.symbol) {
                target = &*found.symbol;
                // The name may itself be bound to a module, as by `from . import core`; the next
                // link is then looked up in that module.
                if (auto m = modules.by_symbol.find(*found.symbol); m != modules.by_symbol.end()) next = m->second;
            } else if (auto sub = modules.by_dotted.find(modules.dotted[module] + "." + link.name);
                       sub != modules.by_dotted.end() && !modules.dotted[sub->second].empty()) {
                next = sub->second;
                target = &modules.symbol[sub->second];
            }
            apply(link, target, !found.cut && !found.unsure);
            // Past a name that is no module, the remaining links are attributes of a value, which
            // the module search cannot answer.
            if (!next) break;
            module = *next;
        }
    }

    const bool dropping = std::find(drop.begin(), drop.end(), true) != drop.end();
    // Renaming in place moves nothing, so the list needs rebuilding only after a drop or an
    // addition.
    if (!dropping && added.empty()) return made;
    auto* occs = doc.mutable_occurrences();
    if (dropping) {
        // Kept occurrences are swapped down to the front in their order and the dropped ones
        // gather at the tail, which is then cut off. With the second of three dropped, the third
        // moves to index 1 and one element is deleted.
        int w = 0;
        for (int i = 0; i < occs->size(); ++i) {
            if (drop[static_cast<std::size_t>(i)]) continue;
            if (i != w) occs->SwapElements(i, w);
            ++w;
        }
        occs->DeleteSubrange(w, occs->size() - w);
    }
    if (!added.empty()) {
        for (auto& occ : added) *occs->Add() = std::move(occ);
        // Puts the appended occurrences among the others by start position. Sorting the pointers
        // avoids moving the messages, stability keeps the order of occurrences that share a start,
        // and those without a usable range go first.
        std::stable_sort(occs->pointer_begin(), occs->pointer_end(), [](const scip::Occurrence* a, const scip::Occurrence* b) {
            const auto key = [](const scip::Occurrence* o) {
                return o->range_size() >= 2 ? SourcePos{o->range(0), o->range(1)} : SourcePos{-1, -1};
            };
            return key(a) < key(b);
        });
    }
    return made;
}

}  // namespace tessary::py_module_attrs

/*
 * Gives a module's top-level class its own symbol where the index names it by a builtin class, and
 * redirects the uses that mean it. scan reads without changing the document: it narrows the
 * candidates by symbol, then by text, and parses only if some are left. It returns positions
 * rather than byte offsets, because mend matches them against occurrence ranges. mend first turns
 * the class names into definitions and then, knowing where each name is first bound, goes over the
 * uses.
 */
#include "index/complete/py_own_classes.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "core/common.h"
#include "core/language.h"
#include "core/py_kinds.h"
#include "core/repo_fs.h"
#include "core/ts_grammars.h"
#include "core/utf8.h"
#include "index/engine/engine.h"
#include "syntax/py_calls.h"

namespace tessary::py_own_classes {

using engine::kDefinitionRole;
using engine::kReadAccessRole;

namespace fs = std::filesystem;
using common::SourcePos;
using common::is_kind;

namespace {

constexpr std::string_view kBuiltins = "`builtins`/";

// The class name of a builtin class symbol ("`builtins`/TimeoutError#" → "TimeoutError").
std::optional<std::string_view> builtin_class(std::string_view symbol) {
    const std::string_view d = engine::tail(symbol);
    if (!d.starts_with(kBuiltins) || !d.ends_with('#')) return std::nullopt;
    const std::string_view name = d.substr(kBuiltins.size(), d.size() - kBuiltins.size() - 1);
    // Refuses a nested class or an escaped name, which a plain `class` statement at module level
    // could not match by its text.
    if (name.empty() || name.find_first_of("/#`.()[] ") != std::string_view::npos) return std::nullopt;
    return name;
}

// A cheap filter that saves a parse, not a proof: a match in a comment or a string passes too, and
// the tree then decides. At least one blank must stand between `class` and the name, and the name
// must end there, so "class TimeoutErrorBase" does not count for TimeoutError.
bool follows_class(std::string_view text, std::string_view name) {
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        std::size_t i = at;
        while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
        if (i == at || i < 5 || text.substr(i - 5, 5) != "class") continue;
        const std::size_t after = at + name.size();
        if (after < text.size() && (std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '_')) continue;
        return true;
    }
    return false;
}

}  // namespace

std::optional<Scanned> scan(const scip::Document& doc, py_top_level::Source& source) {
    const std::string& path = doc.relative_path();
    auto face = language::LanguageFace::from_path(fs::path(path));
    if (!face || *face != language::LanguageFace::Python) return std::nullopt;
    // These views point into the document's symbols, which scan leaves untouched.
    std::set<std::string_view> names;
    for (const auto& occ : doc.occurrences())
        if ((occ.symbol_roles() & kDefinitionRole) == 0)
            if (auto n = builtin_class(occ.symbol())) names.insert(*n);
    if (names.empty()) return std::nullopt;
    const std::string* text = &source.text();
    std::erase_if(names, [&](std::string_view n) { return !follows_class(*text, n); });
    if (names.empty()) return std::nullopt;

    const common::TsTree* parsed = source.tree();
    if (parsed == nullptr) return std::nullopt;
    const common::TsTree& tree = *parsed;
    const common::PyKinds& k = common::py_kinds();
    struct Offsets {
        std::string name;
        std::uint32_t name_at, start, end;
    };
    std::vector<Offsets> classes;
    const TSNode module = tree.root();
    common::for_each_named_child(module, [&](TSNode outer) {
        // A decorated class sits inside a wrapper node. The name is read from the class itself,
        // but the extent comes from the wrapper, so that it takes in the decorators. Only direct
        // children of the module are seen, so a class under an `if` is not a candidate.
        const TSNode cls = is_kind(k.decorated, outer) ? ts_node_child_by_field_id(outer, k.definition_field) : outer;
        if (ts_node_is_null(cls) || !is_kind(k.class_def, cls)) return;
        const TSNode name = ts_node_child_by_field_id(cls, k.name_field);
        if (ts_node_is_null(name)) return;
        const std::string_view text_name = py_calls::node_text(name, *text);
        if (!names.contains(text_name)) return;
        classes.push_back(Offsets{std::string(text_name), ts_node_start_byte(name), ts_node_start_byte(outer),
                                  ts_node_end_byte(outer)});
    });
    if (classes.empty()) return std::nullopt;
    // What a function or a lambda holds runs when it is called, not where it stands.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bodies;
    common::for_each_node(module, [&](TSNode n) -> bool {
        // Taking the body alone leaves a function's decorators and defaults outside, as they run
        // where the `def` stands. Not descending further keeps the ranges disjoint, which the
        // binary search in mend relies on.
        if (!is_kind(k.function, n) && !is_kind(k.lambda, n)) return true;
        const TSNode body = ts_node_child_by_field_id(n, k.body_field);
        if (ts_node_is_null(body)) return true;
        bodies.emplace_back(ts_node_start_byte(body), ts_node_end_byte(body));
        return false;
    });
    // The shared text already reads a lone CR as a line end, as the producer does.
    common::SourcePositions pos;
    // Each offset must be registered before the text is measured, since the positions are looked
    // up afterwards.
    for (const auto& c : classes) pos.want(c.name_at), pos.want(c.start), pos.want(c.end);
    for (const auto& [from, to] : bodies) pos.want(from), pos.want(to);
    pos.measure(*text, source.lines());
    Scanned out;
    for (auto& c : classes) out.classes.push_back(Found{std::move(c.name), pos.at(c.name_at), pos.at(c.start), pos.at(c.end)});
    for (const auto& [from, to] : bodies) out.deferred.emplace_back(pos.at(from), pos.at(to));
    return out;
}

std::size_t mend(scip::Document& doc, const Scanned& found) {
    const auto prefix = engine::python_module_prefix(doc);
    if (!prefix) return 0;
    struct Own {
        std::string symbol;
        SourcePos bound;  // where the first class statement of the name ends
    };
    std::map<std::string, Own, std::less<>> own;  // class name → the module's class
    std::size_t made = 0;
    for (const Found& f : found.classes) {
        for (auto& occ : *doc.mutable_occurrences()) {
            // The occurrence has to start exactly at the class name and still carry the builtin's
            // symbol without the definition role; otherwise the class is left alone and does not
            // enter `own`.
            if (occ.range_size() < 2 || SourcePos{occ.range(0), occ.range(1)} != f.name_at) continue;
            if ((occ.symbol_roles() & kDefinitionRole) != 0 || builtin_class(occ.symbol()) != std::string_view(f.name))
                continue;
            const std::string symbol = std::string(*prefix) + engine::escaped_name(f.name) + "#";
            auto [it, fresh] = own.try_emplace(f.name, Own{symbol, f.end});
            // When a module defines the name twice, the earlier end counts, because the name stops
            // meaning the builtin there.
            if (!fresh) it->second.bound = std::min(it->second.bound, f.end);
            occ.set_symbol(symbol);
            // The statement binds the name, so the read role is cleared as the definition role is
            // set.
            occ.set_symbol_roles((occ.symbol_roles() & ~kReadAccessRole) | kDefinitionRole);
            engine::set_enclosing_range(occ, f.start, f.end);
            ++made;
            break;
        }
    }
    if (own.empty()) return made;
    const auto deferred = [&](SourcePos at) {
        // Finds the last body that starts at or before the position and checks that the position
        // lies before its end.
        auto it = std::upper_bound(found.deferred.begin(), found.deferred.end(), at,
                                   [](SourcePos p, const auto& body) { return p < body.first; });
        return it != found.deferred.begin() && at < std::prev(it)->second;
    };
    // Runs after the loop above is complete, so a use that stands before its class in the document
    // is judged with the bound already known.
    for (auto& occ : *doc.mutable_occurrences()) {
        if ((occ.symbol_roles() & kDefinitionRole) != 0 || occ.range_size() < 2) continue;
        const auto name = builtin_class(occ.symbol());
        if (!name) continue;
        auto it = own.find(*name);
        const SourcePos at{occ.range(0), occ.range(1)};
        if (it != own.end() && (it->second.bound <= at || deferred(at))) occ.set_symbol(it->second.symbol);
    }
    return made;
}

}  // namespace tessary::py_own_classes

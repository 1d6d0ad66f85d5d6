#include "index/complete/py_star_imports.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/language.h"
#include "core/parallel.h"
#include "core/repo_fs.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "core/utf8.h"
#include "index/engine/engine.h"
#include "index/complete/py_module_attrs.h"
#include "index/complete/py_star_search.h"
#include "index/complete/py_top_level.h"
#include "syntax/py_calls.h"

namespace tessary::py_star_imports {

namespace fs = std::filesystem;
using common::SourcePos;
using engine::kDefinitionRole;
using py_top_level::Token;
using py_star_search::Found;
using py_star_search::Module;
using py_star_search::Searches;
using py_star_search::kVisitsPerName;
using py_top_level::dotted_name;
using py_top_level::package_file;
using py_top_level::target_module;

namespace {

// A star import at the top level: the module as written ("..a", "pkg.a") and where it begins.
struct Star {
    std::string module;
    SourcePos at;
};

// The name a top-level import binds, and where the imported name begins.
struct Binding {
    std::string name;
    SourcePos at;
};

// A bare name at a reference the producer gave a module's symbol: the occurrence and the name.
struct Use {
    int occurrence = 0;
    std::string name;
};

struct Scanned {
    std::vector<Star> stars;
    std::vector<Binding> bindings;
    common::TextSet imported;  // names any non-star import binds, anywhere in the document
    std::optional<common::TextSet> all;
    std::vector<Use> uses;
    std::vector<py_module_attrs::Chain> chains;
};

bool has_star_import(std::string_view text) {
    for (std::size_t at = text.find("import"); at != std::string_view::npos; at = text.find("import", at + 6)) {
        std::size_t i = at + 6;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] == '*') return true;
    }
    return false;
}

// A document's star imports, its top-level bindings and `__all__`; for a document that refers to
// the repository's modules (`refers`), also the bare names at the references that name the module
// of one of its star imports, and the attributes of modules it spells. The text is read and
// tokenized once; nothing is parsed.
std::optional<Scanned> scan(const fs::path& root, const scip::Document& doc, bool refers,
                            const py_module_attrs::ModuleNames& names) {
    const std::string& path = doc.relative_path();
    auto face = language::LanguageFace::from_path(fs::path(path));
    if (!face || *face != language::LanguageFace::Python) return std::nullopt;
    auto text = common::read_repo_file(root, path, common::kSourceLimit);
    if (!text || !common::is_utf8(*text)) return std::nullopt;
    Scanned out;
    if (!refers && text->find("import") == std::string::npos && text->find("__all__") == std::string::npos) return out;
    // The producer ends a line at a lone CR as well.
    const std::string lf_only = text->find('\r') == std::string::npos ? std::string() : py_calls::lone_cr_as_lf(*text);
    const std::string_view source = lf_only.empty() ? std::string_view(*text) : std::string_view(lf_only);
    const std::vector<Token> tokens = py_top_level::tokenize(source);
    py_top_level::Read read = py_top_level::read(source, tokens);

    std::vector<SourcePos> at(tokens.size());
    common::Utf16Columns columns(source);
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const auto column = static_cast<std::int32_t>(columns.at(tokens[k].begin));
        at[k] = SourcePos{static_cast<std::int32_t>(columns.row()), column};
    }
    const auto pos = [&](std::uint32_t offset) {
        auto it = std::lower_bound(tokens.begin(), tokens.end(), offset,
                                   [](const Token& t, std::uint32_t v) { return t.begin < v; });
        return it == tokens.end() ? SourcePos{-1, -1} : at[static_cast<std::size_t>(it - tokens.begin())];
    };
    for (auto& s : read.stars) out.stars.push_back(Star{std::move(s.module), pos(s.at)});
    for (auto& b : read.bindings) out.bindings.push_back(Binding{std::move(b.name), pos(b.at)});
    out.all = std::move(read.all);
    if (!refers) return out;
    out.chains = py_module_attrs::chains(doc, source, tokens, at, read, names);
    out.imported = std::move(read.imported);
    if (out.stars.empty() || !has_star_import(source)) return out;

    // The references at a star import's module name carry its symbol; the other references with
    // one of those symbols are the candidates, found by their start.
    std::set<SourcePos> star_at;
    for (const Star& s : out.stars) star_at.insert(s.at);
    common::ViewSet star_symbols;
    for (const auto& occ : doc.occurrences())
        if (occ.range_size() >= 2 && !engine::is_local(occ.symbol()) && star_at.contains(SourcePos{occ.range(0), occ.range(1)}))
            star_symbols.insert(occ.symbol());
    if (star_symbols.empty()) return out;
    std::map<SourcePos, int> candidates;
    for (int i = 0; i < doc.occurrences_size(); ++i) {
        const auto& occ = doc.occurrences(i);
        if ((occ.symbol_roles() & kDefinitionRole) != 0 || occ.range_size() < 2 || !star_symbols.contains(occ.symbol())) continue;
        const SourcePos p{occ.range(0), occ.range(1)};
        if (!star_at.contains(p)) candidates.emplace(p, i);
    }
    for (std::size_t k = 0; k < tokens.size() && !candidates.empty(); ++k) {
        if (tokens[k].kind != Token::Kind::Name) continue;
        auto it = candidates.find(at[k]);
        if (it == candidates.end() || !py_top_level::bare_name(source, tokens, k, read)) continue;
        out.uses.push_back(Use{it->second, std::string(source.substr(tokens[k].begin, tokens[k].end - tokens[k].begin))});
    }
    return out;
}

// ---- Modules and their names --------------------------------------------------------------------

// The part of a symbol before its descriptors: scheme, manager, package and version.
std::string_view package_of(std::string_view symbol) {
    const std::string_view d = engine::tail(symbol);
    return d.size() == symbol.size() ? std::string_view{} : symbol.substr(0, symbol.size() - d.size());
}

}  // namespace

std::size_t complete(scip::Index& index, const fs::path& root) {
    auto* docs = index.mutable_documents();
    const auto n = static_cast<std::size_t>(docs->size());
    // The repository's modules by dotted name and by symbol, from their module definitions.
    std::vector<std::optional<std::string_view>> prefixes(n);
    py_module_attrs::ModuleNames names;
    names.symbol.resize(n);
    names.dotted.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        prefixes[i] = engine::python_module_prefix(docs->Get(static_cast<int>(i)));
        if (!prefixes[i]) continue;
        names.dotted[i] = dotted_name(*prefixes[i]);
        names.symbol[i] = std::string(*prefixes[i]) + "__init__:";
        names.by_dotted.emplace(names.dotted[i], i);
    }
    if (names.by_dotted.empty()) return 0;
    for (std::size_t i = 0; i < n; ++i)
        if (prefixes[i]) names.by_symbol.emplace(names.symbol[i], i);
    // Only a document that refers to a module of its own package can star-import one or name one's
    // attributes.
    std::vector<bool> refers(n, false);
    bool any_reference = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!prefixes[i]) continue;
        const std::string_view package = package_of(*prefixes[i]);
        for (const auto& occ : docs->Get(static_cast<int>(i)).occurrences())
            if ((occ.symbol_roles() & kDefinitionRole) == 0 && occ.symbol().ends_with("/__init__:") &&
                std::string_view(occ.symbol()).starts_with(package)) {
                refers[i] = any_reference = true;
                break;
            }
    }
    if (!any_reference) return 0;

    // Every module may be reached, through a star import or an attribute: each is read once.
    std::vector<std::optional<Scanned>> scanned(n);
    common::parallel_for(n, common::worker_count(), [&](std::size_t i, unsigned) {
        if (prefixes[i]) scanned[i] = scan(root, docs->Get(static_cast<int>(i)), refers[i], names);
    });

    // Each star import's module.
    const auto resolve = [&](std::size_t i, const Star& s) -> std::optional<std::size_t> {
        auto target = target_module(s.module, names.dotted[i], package_file(docs->Get(static_cast<int>(i)).relative_path()));
        if (!target) return std::nullopt;
        auto it = names.by_dotted.find(*target);
        if (it == names.by_dotted.end() || it->second == i) return std::nullopt;
        return it->second;
    };
    std::vector<std::vector<std::optional<std::size_t>>> targets(n);
    for (std::size_t i = 0; i < n; ++i)
        if (scanned[i])
            for (const Star& s : scanned[i]->stars) targets[i].push_back(resolve(i, s));

    // The modules as star imports and attributes see them.
    std::vector<Module> modules(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!prefixes[i]) continue;
        Module& m = modules[i];
        const auto& doc = docs->Get(static_cast<int>(i));
        m.prefix = std::string(*prefixes[i]);
        m.unread = !scanned[i];
        std::map<SourcePos, const std::string*> at;
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) != 0) m.defined.insert(occ.symbol());
            else if (scanned[i] && !scanned[i]->bindings.empty() && occ.range_size() >= 2 && !engine::is_local(occ.symbol()))
                at.emplace(SourcePos{occ.range(0), occ.range(1)}, &occ.symbol());
        }
        if (!scanned[i]) continue;
        for (const Binding& b : scanned[i]->bindings)
            if (auto it = at.find(b.at); it != at.end()) m.bound.emplace(b.name, *it->second);
        m.all = std::move(scanned[i]->all);
        for (const auto& t : targets[i])
            if (t) m.stars.push_back(*t);
    }

    Searches searches(modules);
    std::size_t made = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!scanned[i] || scanned[i]->uses.empty()) continue;
        scip::Document& doc = *docs->Mutable(static_cast<int>(i));
        // The symbol at each star import → its modules, the later import first (two imports of
        // modules of one name, `.a` and `..a`, share the producer's symbol).
        const std::string_view package = package_of(*prefixes[i]);
        std::map<SourcePos, std::string> symbol_at;
        for (const auto& occ : doc.occurrences())
            if (occ.range_size() >= 2 && std::string_view(occ.symbol()).starts_with(package))
                symbol_at.emplace(SourcePos{occ.range(0), occ.range(1)}, occ.symbol());
        std::map<std::string, std::vector<std::size_t>, std::less<>> by_symbol;
        for (std::size_t s = scanned[i]->stars.size(); s-- > 0;) {
            auto it = symbol_at.find(scanned[i]->stars[s].at);
            if (targets[i][s] && it != symbol_at.end()) by_symbol[it->second].push_back(*targets[i][s]);
        }
        for (const Use& u : scanned[i]->uses) {
            if (scanned[i]->imported.contains(u.name)) continue;
            scip::Occurrence& occ = *doc.mutable_occurrences(u.occurrence);
            auto from = by_symbol.find(occ.symbol());
            if (from == by_symbol.end()) continue;
            for (std::size_t module : from->second) {
                const Found& found = searches.find(module, u.name, false);
                if (!found.symbol) continue;
                occ.set_symbol(*found.symbol);
                ++made;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (scanned[i] && !scanned[i]->chains.empty())
            made += py_module_attrs::resolve(*docs->Mutable(static_cast<int>(i)), scanned[i]->chains, searches, names);

    if (searches.cut() > 0) {
        const auto& [module, name] = searches.first_cut();
        common::warn(fmt::format("[WARN] Python 名稱搜尋超過 {} 個模組而中止：{} 個名稱未解析（例：{} 經 {}）——保留 producer 的符號\n",
                                 kVisitsPerName, searches.cut(), common::terminal_safe(name),
                                 common::terminal_safe(docs->Get(static_cast<int>(module)).relative_path())));
    }
    return made;
}

}  // namespace tessary::py_star_imports

/*
 * Gives a module's top-level class that shares a builtin's name its own symbol in the index. scan
 * is read-only: it gathers the builtin classes a document uses, discards those with no matching
 * class statement in the text, then parses the source and returns the positions of the classes
 * that remain. mend takes that result for the same document, turns the occurrence at a class name
 * into a definition, and only then redirects the other uses of the builtin's symbol. Uses in the
 * decorators and bases of the found classes keep the builtin.
 */
#include "index/py_own_classes.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "core/common.h"
#include "core/language.h"
#include "core/repo_fs.h"
#include "core/ts_grammars.h"
#include "index/engine/engine.h"
#include "index/ts_complete.h"
#include "syntax/py_calls.h"

namespace tessary::py_own_classes {

using engine::kDefinitionRole;
using engine::kReadAccessRole;

namespace fs = std::filesystem;
using common::SourcePos;
using py_calls::is_kind;
using py_calls::kind_ids;

namespace {

constexpr std::string_view kBuiltins = "`builtins`/";
constexpr std::string_view kModule = "__init__:";

// The class name of a builtin class symbol ("`builtins`/TimeoutError#" → "TimeoutError").
std::optional<std::string_view> builtin_class(std::string_view symbol) {
    const std::string_view d = engine::tail(symbol);
    if (!d.starts_with(kBuiltins) || !d.ends_with('#')) return std::nullopt;
    // The prefix has 11 bytes, so for the 24 bytes of "`builtins`/TimeoutError#" this takes 12
    // from offset 11. The result is a view into symbol and is void once that string changes.
    const std::string_view name = d.substr(kBuiltins.size(), d.size() - kBuiltins.size() - 1);
    if (name.empty() || name.find_first_of("/#`.()[] ") != std::string_view::npos) return std::nullopt;
    return name;
}

// The prefix of the module's own symbols: its module definition without "__init__:".
std::optional<std::string> module_prefix(const scip::Document& doc) {
    // The result is what precedes a class descriptor: "`app.errors`/__init__:" gives
    // "`app.errors`/", to which mend adds "TimeoutError#".
    for (const auto& occ : doc.occurrences())
        if ((occ.symbol_roles() & kDefinitionRole) != 0 && occ.symbol().ends_with(kModule) &&
            engine::tail(occ.symbol()).ends_with("/" + std::string(kModule)))
            return occ.symbol().substr(0, occ.symbol().size() - kModule.size());
    return std::nullopt;
}

// A cheap text test ahead of parsing: it finds the name, steps back over spaces and tabs, and
// wants "class" there and no identifier character after the name. "class TimeoutErrorX" fails for
// TimeoutError; a hit in a comment or string passes, and the syntax tree settles it in scan.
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

struct Kinds {
    std::vector<bool> decorated, class_def;
    TSFieldId definition = 0, name = 0, body = 0;
    Kinds() {
        const TSLanguage* l = tree_sitter_python();
        decorated = kind_ids(l, "decorated_definition");
        class_def = kind_ids(l, "class_definition");
        definition = ts_language_field_id_for_name(l, "definition", 10);
        name = ts_language_field_id_for_name(l, "name", 4);
        body = ts_language_field_id_for_name(l, "body", 4);
    }
};

}  // namespace

std::optional<std::vector<Found>> scan(const fs::path& root, const scip::Document& doc) {
    const std::string& path = doc.relative_path();
    auto face = language::LanguageFace::from_path(fs::path(path));
    if (!face || *face != language::LanguageFace::Python) return std::nullopt;
    std::set<std::string_view> names;
    for (const auto& occ : doc.occurrences())
        if ((occ.symbol_roles() & kDefinitionRole) == 0)
            if (auto n = builtin_class(occ.symbol())) names.insert(*n);
    if (names.empty()) return std::nullopt;
    auto text = common::read_repo_file(root, path, common::kSourceLimit);
    if (!text || common::lossy_utf8(*text) != *text) return std::nullopt;
    std::erase_if(names, [&](std::string_view n) { return !follows_class(*text, n); });
    if (names.empty()) return std::nullopt;

    const common::TsTree tree = py_calls::parse_python(*text);
    if (!tree) return std::nullopt;
    static const Kinds k;
    struct Offsets {
        std::string name;
        std::uint32_t name_at, start, end, body;
    };
    std::vector<Offsets> classes;
    const TSNode module = tree.root();
    // Only the module's direct children are looked at, so a class inside an if, a function or
    // another class is not found.
    for (std::uint32_t i = 0; i < ts_node_named_child_count(module); ++i) {
        const TSNode outer = ts_node_named_child(module, i);
        const TSNode cls = is_kind(k.decorated, outer) ? ts_node_child_by_field_id(outer, k.definition) : outer;
        if (ts_node_is_null(cls) || !is_kind(k.class_def, cls)) continue;
        const TSNode name = ts_node_child_by_field_id(cls, k.name);
        if (ts_node_is_null(name)) continue;
        const std::string_view text_name = py_calls::node_text(name, *text);
        const TSNode body = ts_node_child_by_field_id(cls, k.body);
        if (!names.contains(text_name) || ts_node_is_null(body)) continue;
        classes.push_back(Offsets{std::string(text_name), ts_node_start_byte(name), ts_node_start_byte(outer),
                                  ts_node_end_byte(outer), ts_node_start_byte(body)});
    }
    if (classes.empty()) return std::nullopt;
    // The producer ends a line at a lone CR as well.
    const std::string lf_only = text->find('\r') == std::string::npos ? std::string() : py_calls::lone_cr_as_lf(*text);
    common::SourcePositions pos;
    for (const auto& c : classes) pos.want(c.name_at), pos.want(c.start), pos.want(c.end), pos.want(c.body);
    // An empty lf_only means the text has no CR at all, since a text with one is not empty; the
    // original is then measured.
    pos.measure(lf_only.empty() ? std::string_view(*text) : std::string_view(lf_only));
    std::vector<Found> out;
    for (auto& c : classes)
        out.push_back(Found{std::move(c.name), pos.at(c.name_at), pos.at(c.start), pos.at(c.end), pos.at(c.body)});
    return out;
}

std::size_t mend(scip::Document& doc, const std::vector<Found>& found) {
    const auto prefix = module_prefix(doc);
    // Without a module definition there is no prefix to build a symbol from, and the document
    // stays untouched.
    if (!prefix) return 0;
    std::map<std::string, std::string, std::less<>> fresh;  // builtin's symbol → the module's
    std::size_t made = 0;
    for (const Found& f : found) {
        for (auto& occ : *doc.mutable_occurrences()) {
            if (occ.range_size() < 2 || SourcePos{occ.range(0), occ.range(1)} != f.name_at) continue;
            if ((occ.symbol_roles() & kDefinitionRole) != 0 || builtin_class(occ.symbol()) != std::string_view(f.name))
                continue;
            const std::string symbol = *prefix + ts_complete::escaped_name(f.name) + "#";
            // Has to come before set_symbol, which overwrites the old symbol used as the key.
            fresh.emplace(occ.symbol(), symbol);
            occ.set_symbol(symbol);
            occ.set_symbol_roles((occ.symbol_roles() & ~kReadAccessRole) | kDefinitionRole);
            engine::set_enclosing_range(occ, f.start, f.end);
            ++made;
            break;
        }
    }
    if (fresh.empty()) return made;
    const auto in_header = [&](const scip::Occurrence& occ) {
        if (occ.range_size() < 2) return false;
        const SourcePos at{occ.range(0), occ.range(1)};
        return std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.start <= at && at < f.body; });
    };
    // A second pass, because a use may come earlier in the list than the class statement that
    // fills fresh.
    for (auto& occ : *doc.mutable_occurrences())
        if (auto it = fresh.find(occ.symbol()); it != fresh.end() && !in_header(occ)) occ.set_symbol(it->second);
    return made;
}

}  // namespace tessary::py_own_classes

#include "index/complete/py_branch_defs.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/parallel.h"
#include "core/source_positions.h"
#include "index/complete/py_bindings.h"
#include "index/engine/engine.h"
#include "syntax/known_calls.h"

namespace tessary::py_branch_defs {

namespace fs = std::filesystem;
using common::SourcePos;
using engine::is_local;
using engine::kDefinitionRole;
using engine::kReadAccessRole;
using py_bindings::Kind;
using py_top_level::ident_byte;

namespace {

std::atomic<std::uint64_t> visited{0};

// Counts a step over a document's occurrences.
const auto& occurrences_of(const scip::Document& doc) {
    visited.fetch_add(static_cast<std::uint64_t>(doc.occurrences_size()), std::memory_order_relaxed);
    return doc.occurrences();
}
auto& occurrences_of(scip::Document& doc) {
    visited.fetch_add(static_cast<std::uint64_t>(doc.occurrences_size()), std::memory_order_relaxed);
    return *doc.mutable_occurrences();
}

std::uint64_t key(SourcePos p) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.first)) << 32) | static_cast<std::uint32_t>(p.second);
}
SourcePos start_of(const scip::Occurrence& occ) { return SourcePos{occ.range(0), occ.range(1)}; }

bool is_def(Kind k) { return k == Kind::Def || k == Kind::Class; }

// Whether the producer read some name after a `def` or a `class` as a use where nothing defines.
bool def_read_as_use(py_top_level::Source& source, const scip::Document& doc) {
    const std::string_view text = source.text();
    std::vector<std::uint32_t> names = py_top_level::names_after(text, "def");
    for (std::uint32_t n : py_top_level::names_after(text, "class")) names.push_back(n);
    if (names.empty()) return false;
    common::SourcePositions pos;
    for (std::uint32_t n : names) pos.want(n);
    pos.measure(text, source.lines());
    std::unordered_map<std::uint64_t, bool> defines;  // a name's position → whether an occurrence there defines
    for (std::uint32_t n : names) defines.emplace(key(pos.at(n)), false);
    bool used = false;
    for (const auto& occ : occurrences_of(doc)) {
        if (occ.range_size() < 2) continue;
        auto it = defines.find(key(start_of(occ)));
        if (it == defines.end()) continue;
        if ((occ.symbol_roles() & kDefinitionRole) != 0) it->second = true;
        else used = true;
    }
    return used && std::any_of(defines.begin(), defines.end(), [](const auto& d) { return !d.second; });
}

// Whether a `from <other module> import` line names a function or class of this module: the
// producer names an import of a name the module defines before by that definition.
bool imports_own_name(const scip::Document& doc, std::string_view prefix) {
    std::int32_t line = -1;
    for (const auto& occ : occurrences_of(doc)) {
        if (occ.range_size() < 2) continue;
        const std::string& s = occ.symbol();
        if (s.ends_with("/__init__:")) {
            line = s.starts_with(prefix) && s.size() == prefix.size() + 9 ? -1 : occ.range(0);
            continue;
        }
        if (occ.range(0) == line && (occ.symbol_roles() & kDefinitionRole) == 0 && s.starts_with(prefix) &&
            (engine::fn_tail_name(s) || engine::class_tail_name(s)))
            return true;
    }
    return false;
}

// The word that ends just before `end`, blanks skipped.
std::string_view word_before(std::string_view text, std::size_t end) {
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    std::size_t begin = end;
    while (begin > 0 && ident_byte(text[begin - 1])) --begin;
    return text.substr(begin, end - begin);
}

// Each word of the lines that begin with `from` or `import` (a parenthesized list or a continued
// line runs on past its first line end), until `visit` answers true. A look at the text: an
// import that shares its line with another statement is not seen.
template <class Visit>
void import_line_words(std::string_view text, Visit&& visit) {
    for (std::size_t line = 0; line < text.size();) {
        std::size_t i = line;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t next = text.find('\n', i);
        if (next == std::string_view::npos) next = text.size();
        if (text.substr(i).starts_with("from ") || text.substr(i).starts_with("import ")) {
            std::size_t end = next;
            const std::size_t open = text.find('(', i);
            if (open != std::string_view::npos && open < next) {
                end = text.find(')', open);
                if (end == std::string_view::npos) end = text.size();
            }
            while (end < text.size() && end > i && text[end - 1] == '\\') {
                end = text.find('\n', end + 1);
                if (end == std::string_view::npos) end = text.size();
            }
            for (std::size_t w = i; w < end;) {
                if (!ident_byte(text[w])) {
                    ++w;
                    continue;
                }
                std::size_t e = w;
                while (e < end && ident_byte(text[e])) ++e;
                if (visit(text.substr(w, e - w))) return;
                w = e;
            }
            next = std::max(next, std::min(end, text.size()));
        }
        line = next + 1;
    }
}

// Whether the text may bind a name again where the producer reads every occurrence as the first
// binding's: a `global` or `nonlocal` declaration, a `def`'s or `class`'s name assigned (`=`,
// `:=`), a name assigned more than once and once to a bare name, a variable of the module also
// bound by an import, a name an assignment's line binds (`a: T = None`, `(a) = None`, `a, b =
// None, 1`) that an import binds too; or an alias of a function or class (`h = helper`), which the
// producer names as a variable of its own. A look at the text, with no parse; the words in
// strings and comments count too, which costs a parse, nothing more.
bool rebinds_a_name(std::string_view text, const scip::Document& doc, std::string_view prefix) {
    for (std::string_view word : {"global", "nonlocal"})
        if (!py_top_level::names_after(text, word).empty()) return true;
    std::set<std::string_view> defs;
    for (std::string_view word : {"def", "class"})
        for (std::uint32_t at : py_top_level::names_after(text, word)) {
            std::size_t end = at;
            while (end < text.size() && ident_byte(text[end])) ++end;
            defs.insert(text.substr(at, end - at));
        }
    // Each assigned name: how often, and whether once to a bare name.
    std::map<std::string_view, std::pair<int, bool>> assigned;
    std::set<std::string_view> variables;  // with the module's, below
    std::set<std::string_view> aliased;    // the names assigned bare to a name
    std::size_t scanned = 0, line = 0;     // how far line starts are known, and the last one
    bool line_bound = false;               // the line's names are taken
    for (std::size_t at = text.find('='); at != std::string_view::npos; at = text.find('=', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == '=') {
            ++at;
            continue;
        }
        std::size_t end = at;
        if (end > 0 && text[end - 1] == ':') --end;  // a walrus
        else if (end > 0 && std::string_view("=!<>+-*/%&|^@").find(text[end - 1]) != std::string_view::npos) continue;
        // Every name the line binds before its first `=`, whatever form binds it.
        for (; scanned < at; ++scanned)
            if (text[scanned] == '\n') line = scanned + 1, line_bound = false;
        if (!std::exchange(line_bound, true))
            for (std::size_t w = line; w < end;) {
                if (!ident_byte(text[w])) {
                    ++w;
                    continue;
                }
                std::size_t e = w;
                while (e < end && ident_byte(text[e])) ++e;
                variables.insert(text.substr(w, e - w));
                w = e;
            }
        const std::string_view name = word_before(text, end);
        if (name.empty()) continue;
        std::size_t v = at + 1;
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
        const std::size_t value = v;
        while (v < text.size() && ident_byte(text[v])) ++v;
        const std::size_t value_end = v;
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
        const bool bare = value_end > value && (v == text.size() || std::string_view("\r\n#;)").find(text[v]) != std::string_view::npos);
        auto& [count, to_name] = assigned[name];
        ++count;
        to_name = to_name || bare;
        if (defs.contains(name) || (count > 1 && to_name)) return true;
        if (bare) aliased.insert(text.substr(value, value_end - value));
    }
    if (!aliased.empty()) {
        // An alias of what the document names as a function or class, or of what it imports.
        for (const auto& occ : occurrences_of(doc)) {
            if (is_local(occ.symbol())) continue;
            const auto tail = engine::fn_tail_name(occ.symbol());
            const auto cls = tail ? tail : engine::class_tail_name(occ.symbol());
            if (cls && aliased.contains(*cls)) return true;
        }
        bool found = false;
        import_line_words(text, [&](std::string_view word) { return found = aliased.contains(word); });
        if (found) return true;
    }
    // The module's variables, and the words of its import lines.
    for (const auto& occ : occurrences_of(doc)) {
        const std::string& s = occ.symbol();
        if ((occ.symbol_roles() & kDefinitionRole) == 0 || s.size() <= prefix.size() + 1 || !s.starts_with(prefix) ||
            !s.ends_with('.') || s.ends_with("().") || s.ends_with(":."))
            continue;
        const std::string_view name = std::string_view(s).substr(prefix.size(), s.size() - prefix.size() - 1);
        if (std::all_of(name.begin(), name.end(), ident_byte)) variables.insert(name);
    }
    if (variables.empty()) return false;
    bool found = false;
    import_line_words(text, [&](std::string_view word) { return found = variables.contains(word); });
    return found;
}

// A document's "local N" past every one it numbers.
class Locals {
public:
    std::string fresh(const scip::Document& doc) {
        if (!counted_) {
            counted_ = true;
            for (const auto& occ : occurrences_of(doc)) {
                const std::string& s = occ.symbol();
                if (!is_local(s) || s.size() > 6 + 18) continue;
                std::uint64_t n = 0;
                bool digits = s.size() > 6;
                for (std::size_t i = 6; i < s.size() && digits; ++i)
                    digits = s[i] >= '0' && s[i] <= '9', n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
                if (digits) next_ = std::max(next_, n + 1);
            }
        }
        return "local " + std::to_string(next_++);
    }

private:
    bool counted_ = false;
    std::uint64_t next_ = 0;
};

// The names that a `from … import` binds.
std::set<std::string_view> from_imported(const py_bindings::Read& read) {
    std::set<std::string_view> out;
    for (const auto& b : read.bindings)
        if (b.kind == Kind::Import && !b.module.empty() && !b.name.empty()) out.insert(b.name);
    return out;
}

// The names that a `def` or `class` binds beside another binding in one scope, those that an
// assignment binds to a bare name, and those that an import binds beside anything else: the
// names the pass mends.
std::set<std::string_view> to_mend(const py_bindings::Read& read) {
    struct Kinds {
        int bindings = 0, imports = 0, bare = 0;
        bool def = false;
    };
    std::map<std::pair<int, std::string_view>, Kinds> groups;
    for (const auto& b : read.bindings) {
        auto& g = groups[{read.bound_scope(b), b.name}];
        ++g.bindings;
        g.bare += b.value_at != py_bindings::Binding::kNoValue ? 1 : 0;
        g.imports += b.kind == Kind::Import ? 1 : 0;
        g.def = g.def || is_def(b.kind);
    }
    std::set<std::string_view> out;
    for (const auto& [k, g] : groups)
        if (g.bare > 0 || (g.bindings > 1 && (g.def || (g.imports > 0 && g.imports < g.bindings)))) out.insert(k.second);
    return out;
}

// A source's bindings and uses, with the positions the index knows them by.
struct Analysis {
    py_bindings::Read read;
    std::set<std::string_view> names;  // the names this document is mended for
    common::SourcePositions pos;
    std::unordered_map<std::uint64_t, int> name_site, imported_site, use_site;  // → binding, binding, use
    std::unordered_map<std::uint64_t, std::vector<int>> value_site;  // a bare value → the bindings it gives
    std::string_view text;

    void sites() {
        for (int b = 0; b < static_cast<int>(read.bindings.size()); ++b) {
            const auto& binding = read.bindings[static_cast<std::size_t>(b)];
            // Every `def` and `class`: their symbols are the scopes of those nested in them.
            if (!names.contains(binding.name) && !is_def(binding.kind)) continue;
            name_site.emplace(key(pos.at(binding.name_at)), b);
            if (binding.kind == Kind::Import) imported_site.emplace(key(pos.at(binding.imported_at)), b);
            if (binding.value_at != py_bindings::Binding::kNoValue && names.contains(binding.name))
                value_site[key(pos.at(binding.value_at))].push_back(b);
        }
        for (int u = 0; u < static_cast<int>(read.uses.size()); ++u) {
            const auto& use = read.uses[static_cast<std::size_t>(u)];
            if (names.contains(read.name_of(use, text))) use_site.emplace(key(pos.at(use.at)), u);
        }
    }
    // Whether the module imports a name from another module: only such a document can follow one.
    bool imports_from() const {
        return std::any_of(read.bindings.begin(), read.bindings.end(),
                           [](const auto& b) { return b.kind == Kind::Import && !b.module.empty(); });
    }
    // Keeps of the reading what following an import needs: every binding and scope, and the uses
    // of the names that `from … import` binds (a reading for a mend holds its names' uses too).
    void trim() {
        const std::set<std::string_view> imported = from_imported(read);
        std::erase_if(read.uses, [&](const py_bindings::Use& u) { return !imported.contains(read.name_of(u, text)); });
        read.uses.shrink_to_fit();
        forget();
        value_site.clear();
    }
    // Forgets what one use of the reading wanted, keeping the reading itself.
    void forget() {
        names.clear();
        pos = common::SourcePositions();
        name_site.clear(), imported_site.clear(), use_site.clear();
    }
    void want(const common::TextLines& lines) {
        for (const auto& b : read.bindings) {
            if (!names.contains(b.name) && !is_def(b.kind)) continue;
            pos.want(b.name_at), pos.want(b.imported_at);
            if (is_def(b.kind)) pos.want(b.start), pos.want(b.end);
            if (b.value_at != py_bindings::Binding::kNoValue && names.contains(b.name)) pos.want(b.value_at);
        }
        for (const auto& u : read.uses)
            if (names.contains(read.name_of(u, text))) pos.want(u.at);
        pos.measure(text, lines);
    }
};

}  // namespace

std::uint64_t occurrences_visited() { return visited.load(std::memory_order_relaxed); }

struct Pass::Scanned {
    std::string text;  // what the analysis reads names from: the batch's source does not outlive it
    common::TextLines lines;  // the text's, so that following an import measures it no more
    Analysis a;
};

namespace {

// What the parse of a source binds, with the uses of the names an import from another module
// binds and, with `mends`, of the names to mend (in `names`); nothing when it does not parse, or
// when it binds none of those names. The bindings are read first, alone: a walk that looks for
// no use steps over the expressions, which are most of a tree, and most modules need no more.
Pass::Found reading(py_top_level::Source& source, bool mends) {
    const common::TsTree* tree = source.tree();
    if (tree == nullptr) return nullptr;
    std::set<std::string_view> used;
    // What an import may bind is told by the words of the import lines, with no walk: the reading
    // checks it below.
    if (!mends) import_line_words(source.text(), [&](std::string_view word) { return used.insert(word), false; });
    if (mends || used.empty()) {
        const py_bindings::Read bound = py_bindings::read(tree->root(), source.text(), {});
        used = from_imported(bound);
        if (mends) used.merge(to_mend(bound));
    }
    if (used.empty()) return nullptr;
    Pass::Found out(new Pass::Scanned);
    out->text = source.text();
    out->lines = source.lines();
    out->a.text = out->text;
    out->a.read = py_bindings::read(tree->root(), out->a.text, used);
    const std::set<std::string_view> imported = from_imported(out->a.read);
    if (mends) {
        out->a.names = to_mend(out->a.read);
    } else if (imported.empty()) {
        return nullptr;
    } else if (!std::includes(used.begin(), used.end(), imported.begin(), imported.end())) {
        // An import the lines did not show (`x = 1; from m import a`): read again for what it binds.
        out->a.read = py_bindings::read(tree->root(), out->a.text, imported);
    }
    return out;
}

}  // namespace

void Pass::Drop::operator()(Scanned* s) const { delete s; }

Pass::Pass(scip::Index& index, fs::path root)
    : index_(index),
      root_(std::move(root)),
      passes_(static_cast<std::size_t>(index.documents_size())),
      read_(static_cast<std::size_t>(index.documents_size())) {}
Pass::~Pass() = default;

bool Pass::wants(int doc_index, py_top_level::Source& source) const {
    const scip::Document& doc = index_.documents(doc_index);
    const auto prefix = engine::python_module_prefix(doc);
    if (!py_top_level::python_document(doc.relative_path()) || !prefix) return false;
    return def_read_as_use(source, doc) || imports_own_name(doc, *prefix) || rebinds_a_name(source.text(), doc, *prefix);
}

Pass::Found Pass::scan(int doc_index, py_top_level::Source& source) const {
    if (!wants(doc_index, source)) {
        // A tree another pass made is read for the imports the document may follow: parsing it
        // again to follow one would cost more than the reading.
        if (!source.parsed() || source.text().find("import") == std::string::npos ||
            !engine::python_module_prefix(index_.documents(doc_index)))
            return nullptr;
        Found out = reading(source, false);
        if (!out || !out->a.imports_from()) return nullptr;
        out->a.trim();
        return out;
    }
    Found out = reading(source, true);
    if (!out) return nullptr;
    Analysis& a = out->a;
    if (a.names.empty()) {
        // Nothing to mend; what this reading learnt is kept for the imports it may follow, as a
        // second parse of the module would cost more than the reading.
        if (!a.imports_from()) return nullptr;
        a.trim();
        return out;
    }
    a.want(out->lines);
    a.sites();
    return out;
}

std::optional<std::string> Pass::imported_definition(std::string_view written, int from, std::string_view name) {
    index_modules();
    const auto& doc = index_.documents(from);
    const auto target = py_top_level::target_module(written, dotted_[static_cast<std::size_t>(from)],
                                                    py_top_level::package_file(doc.relative_path()));
    if (!target) return std::nullopt;
    const auto m = by_dotted_.find(*target);
    if (m == by_dotted_.end() || m->second == from) return std::nullopt;
    const scip::Document& module = index_.documents(m->second);
    const std::string prefix(*engine::python_module_prefix(module));
    const std::string escaped = engine::escaped_name(name);
    for (const char* suffix : {"().", "#", "."}) {
        const std::string symbol = prefix + escaped + suffix;
        for (const auto& occ : occurrences_of(module))
            if ((occ.symbol_roles() & kDefinitionRole) != 0 && occ.symbol() == symbol) return symbol;
    }
    return std::nullopt;
}

void Pass::index_modules() {
    if (indexed_) return;
    indexed_ = true;
    const auto n = static_cast<std::size_t>(index_.documents_size());
    dotted_.assign(n, {});
    for (std::size_t i = 0; i < n; ++i)
        if (auto prefix = engine::python_module_prefix(index_.documents(static_cast<int>(i)))) {
            dotted_[i] = py_top_level::dotted_name(*prefix);
            by_dotted_.emplace(dotted_[i], static_cast<int>(i));
        }
}

void Pass::mend(int doc_index, Scanned& scanned) {
    Analysis& a = scanned.a;
    if (a.names.empty()) return;
    scip::Document& doc = *index_.mutable_documents(doc_index);
    const auto& bindings = a.read.bindings;
    const std::string prefix(*engine::python_module_prefix(doc));
    const py_bindings::Resolver resolver(a.read, a.names);

    // What stands at each binding's name: the producer's occurrence, a definition first.
    const auto nb = bindings.size();
    std::vector<int> at_name(nb, -1), at_imported(nb, -1);
    std::vector<std::string> old(nb);
    common::TextSet defined;
    std::unordered_map<std::uint64_t, std::vector<int>> at_value;  // a bare value's position → its reads
    {
        int i = 0;
        for (const auto& occ : occurrences_of(doc)) {
            const int o = i++;
            if ((occ.symbol_roles() & kDefinitionRole) != 0) defined.insert(occ.symbol());
            // The module's own definition stands, empty, where its first statement begins.
            if (occ.range_size() < 3 || (occ.range_size() == 3 && occ.range(1) == occ.range(2))) continue;
            const std::uint64_t k = key(start_of(occ));
            if ((occ.symbol_roles() & kDefinitionRole) == 0 && a.value_site.contains(k)) at_value[k].push_back(o);
            if (auto it = a.name_site.find(k); it != a.name_site.end()) {
                int& slot = at_name[static_cast<std::size_t>(it->second)];
                if (slot < 0 || ((occ.symbol_roles() & kDefinitionRole) != 0 &&
                                 (doc.occurrences(slot).symbol_roles() & kDefinitionRole) == 0))
                    slot = o;
            }
            if (auto it = a.imported_site.find(k); it != a.imported_site.end() && at_imported[static_cast<std::size_t>(it->second)] < 0)
                at_imported[static_cast<std::size_t>(it->second)] = o;
        }
    }
    for (std::size_t b = 0; b < nb; ++b) {
        const int o = bindings[b].kind == Kind::Import ? at_imported[b] : at_name[b];
        if (o >= 0) old[b] = doc.occurrences(o).symbol();
    }

    // The symbol of each `def` and `class`, outer ones first: a definition keeps its own; one the
    // producer read as a use gets its scope's.
    std::vector<std::string> sym(nb);
    std::vector<bool> made(nb, false);
    const auto scope_symbol = [&](int scope) -> std::string {
        const auto& sc = a.read.scopes[static_cast<std::size_t>(scope)];
        if (sc.kind == py_bindings::Scope::Kind::Module) return prefix;
        if (sc.kind == py_bindings::Scope::Kind::Lambda || sc.binding < 0) return {};
        const std::string& s = sym[static_cast<std::size_t>(sc.binding)];
        const bool fits = sc.kind == py_bindings::Scope::Kind::Class ? s.ends_with('#') : s.ends_with("().");
        return fits ? s : std::string();
    };
    for (std::size_t b = 0; b < nb; ++b) {
        const auto& binding = bindings[b];
        if (!is_def(binding.kind) || at_name[b] < 0) continue;
        const scip::Occurrence& occ = doc.occurrences(at_name[b]);
        if ((occ.symbol_roles() & kDefinitionRole) != 0) {
            if (!is_local(occ.symbol())) sym[b] = occ.symbol();
            continue;
        }
        if (!a.names.contains(binding.name)) continue;
        // A function that declares the name `global` binds the module's; `nonlocal`, the function's
        // around it.
        const int scope_of = a.read.bound_scope(binding);
        if (scope_of == 0 && a.read.nonlocal.contains({binding.scope, binding.name})) continue;
        // A namesake `def` that py_complete left with the first one's symbol.
        const auto tail = engine::fn_tail_name(occ.symbol()), cls = engine::class_tail_name(occ.symbol());
        if (defined.contains(occ.symbol()) && ((tail && *tail == binding.name) || (cls && *cls == binding.name))) continue;
        const std::string scope = scope_symbol(scope_of);
        if (scope.empty()) continue;
        sym[b] = scope + engine::escaped_name(binding.name) + (binding.kind == Kind::Class ? "#" : "().");
        made[b] = true;
    }
    common::TextSet described;
    for (const auto& info : doc.symbols()) described.insert(info.symbol());
    for (std::size_t b = 0; b < nb; ++b) {
        if (!made[b]) continue;
        scip::Occurrence& occ = *doc.mutable_occurrences(at_name[b]);
        occ.set_symbol(sym[b]);
        occ.set_symbol_roles((occ.symbol_roles() & ~kReadAccessRole) | kDefinitionRole);
        engine::set_enclosing_range(occ, a.pos.at(bindings[b].start), a.pos.at(bindings[b].end));
        if (described.insert(sym[b]).second) doc.add_symbols()->set_symbol(sym[b]);
        ++made_;
    }

    // Per scope and name: the producer's names of its bindings, and the symbols of its `def`s.
    struct Group {
        std::vector<std::string> olds, defs;
        bool named(const std::string& s) const {
            return std::find(olds.begin(), olds.end(), s) != olds.end() || std::find(defs.begin(), defs.end(), s) != defs.end();
        }
        bool def(const std::string& s) const { return std::find(defs.begin(), defs.end(), s) != defs.end(); }
    };
    std::map<std::pair<int, std::string_view>, Group> groups;
    for (std::size_t b = 0; b < nb; ++b) {
        const auto& binding = bindings[b];
        if (!a.names.contains(binding.name)) continue;
        Group& g = groups[{binding.scope, binding.name}];
        if (!old[b].empty()) g.olds.push_back(old[b]);
        if (!sym[b].empty()) g.defs.push_back(sym[b]);
    }
    const auto group_of = [&](int b) -> const Group& {
        return groups.at({bindings[static_cast<std::size_t>(b)].scope, bindings[static_cast<std::size_t>(b)].name});
    };
    // What an import brings, where the producer named it by a `def` of this module.
    Locals locals;
    std::vector<std::optional<std::string>> brought(nb);
    const auto brings = [&](int b) -> const std::string& {
        auto& out = brought[static_cast<std::size_t>(b)];
        if (!out) {
            const auto& binding = bindings[static_cast<std::size_t>(b)];
            auto found = binding.module.empty() ? std::nullopt
                                                : imported_definition(binding.module, doc_index, binding.imported);
            out = found ? std::move(*found) : locals.fresh(doc);
        }
        return *out;
    };

    // What an import binds the name to: the producer's name of what it imports, unless that is a
    // definition of this document's (the module's `def`, the variable an assignment above made).
    const auto import_target = [&](int b) -> const std::string& {
        const std::string& o = old[static_cast<std::size_t>(b)];
        const bool own = !o.empty() && !group_of(b).def(o) && !defined.contains(o);
        return own ? o : brings(b);
    };
    // An assignment of a bare name binds what that name reaches there.
    const auto bare = [&](int b) {
        const auto& binding = bindings[static_cast<std::size_t>(b)];
        return binding.kind == Kind::Assign && binding.value_at != py_bindings::Binding::kNoValue;
    };
    std::map<int, std::vector<int>> through;  // a use's occurrence → the bare-name assignments it reaches
    // A use that only an assignment of a value no call can be made on reaches when it runs (see
    // Resolver::reach_alone), of a name no function re-binds through `global` or `nonlocal`. It names the
    // variable (the module's, as importers see it; else a name of the document's own), not what
    // the producer took from the name's first binding.
    std::set<std::string_view> declared;
    for (const auto& binding : bindings)
        if (a.read.global.contains({binding.scope, binding.name}) || a.read.nonlocal.contains({binding.scope, binding.name}))
            declared.insert(binding.name);
    const auto never_called = [&](const std::vector<int>& reached, const py_bindings::Use& use) {
        if (reached.size() != 1) return false;
        const auto& binding = bindings[static_cast<std::size_t>(reached.front())];
        if (binding.kind != Kind::Assign || !binding.uncallable || declared.contains(binding.name)) return false;
        return resolver.reach_alone(reached, use);
    };
    std::map<int, std::string> variable;
    const auto variable_of = [&](int b) -> const std::string& {
        auto it = variable.find(b);
        if (it != variable.end()) return it->second;
        const auto& binding = bindings[static_cast<std::size_t>(b)];
        return variable
            .emplace(b, binding.scope == 0 ? prefix + engine::escaped_name(binding.name) + "." : locals.fresh(doc))
            .first->second;
    };

    // Each use names what it reaches.
    {
        int i = 0;
        for (auto& occ : occurrences_of(doc)) {
            const int o = i++;
            if ((occ.symbol_roles() & kDefinitionRole) != 0 || occ.range_size() < 2) continue;
            const std::uint64_t k = key(start_of(occ));
            if (auto it = a.imported_site.find(k); it != a.imported_site.end()) {
                const int b = it->second;
                const Group& g = group_of(b);
                if (g.def(occ.symbol()) || (g.named(occ.symbol()) && occ.symbol() != import_target(b)))
                    occ.set_symbol(import_target(b));
                continue;
            }
            auto it = a.use_site.find(k);
            if (it == a.use_site.end()) continue;
            const auto& use = a.read.uses[static_cast<std::size_t>(it->second)];
            const auto reached = resolver.reaching(use.scope, a.read.name_of(use, a.text), use.at);
            if (reached.empty()) continue;
            const int b = reached.front();
            const Group& g = group_of(b);
            if (!g.named(occ.symbol())) continue;
            const auto& binding = bindings[static_cast<std::size_t>(b)];
            if (is_def(binding.kind)) {
                if (!sym[static_cast<std::size_t>(b)].empty()) occ.set_symbol(sym[static_cast<std::size_t>(b)]);
            } else if (binding.kind == Kind::Import) {
                occ.set_symbol(import_target(b));
            } else if (never_called(reached, use)) {
                occ.set_symbol(variable_of(b));
            } else {
                // A function run later sees whichever of the enclosing function's bindings was
                // made last before the call: each alias among those it may see.
                std::vector<int> seen;
                if (bare(b)) seen = reached;
                if (auto later = resolver.seen_later(use, binding.scope, binding.name)) seen = std::move(*later);
                std::vector<int> via;
                for (int r : seen)
                    if (bare(r)) via.push_back(r);
                if (!via.empty()) through[o] = std::move(via);
            }
            // Anything else (an assignment of another value, a parameter, a target, `del`) cannot
            // be told: the producer's name stays.
        }
    }

    // A use through `pick = fast` names what `fast` names there, each of what it names where
    // branches assign apart; assignments of assignments are followed as far as they go, but
    // never round a cycle.
    {
        std::map<int, std::vector<std::string>> named;
        std::set<int> open;
        const std::function<std::vector<std::string>(int)> names_of = [&](int o) -> std::vector<std::string> {
            auto done = named.find(o);
            if (done != named.end()) return done->second;
            const auto via = through.find(o);
            if (via == through.end()) return {doc.occurrences(o).symbol()};
            if (!open.insert(o).second) return {};
            std::vector<std::string> out;
            for (int b : via->second) {
                const auto reads = at_value.find(key(a.pos.at(bindings[static_cast<std::size_t>(b)].value_at)));
                if (reads == at_value.end()) continue;
                for (int r : reads->second)
                    for (auto& s : names_of(r))
                        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
            }
            open.erase(o);
            return named.emplace(o, std::move(out)).first->second;
        };
        std::vector<std::pair<int, std::string>> twins;
        for (const auto& [o, via] : through) {
            std::vector<std::string> targets = names_of(o);
            scip::Occurrence& occ = *doc.mutable_occurrences(o);
            // A name bound once, by an alias alone, is followed to the functions and classes it
            // holds: what it names otherwise (a variable, a parameter, a local) stays the producer's.
            const auto& first = bindings[static_cast<std::size_t>(via.front())];
            if (const auto* all = resolver.bindings(first.scope, first.name); all != nullptr && all->size() == 1) {
                std::erase_if(targets, [](const std::string& t) {
                    return is_local(t) || (!engine::fn_tail_name(t) && !engine::class_tail_name(t));
                });
                if (targets.empty()) continue;
            }
            if (targets.empty()) {
                // Never the `def` the assignment replaced.
                if (group_of(via.front()).named(occ.symbol()) && defined.contains(occ.symbol()))
                    occ.set_symbol(locals.fresh(doc));
                continue;
            }
            for (std::size_t t = 1; t < targets.size(); ++t) twins.emplace_back(o, targets[t]);
            occ.set_symbol(targets.front());
        }
        for (auto& [o, symbol] : twins) {
            scip::Occurrence* twin = doc.add_occurrences();
            *twin = doc.occurrences(o);
            twin->set_symbol(std::move(symbol));
        }
    }

    // What the module's top level binds each name to last, for the modules that import it.
    for (const auto& [k, g] : groups) {
        if (k.first != 0) continue;
        const auto b = resolver.last(0, k.second);
        if (!b) continue;
        const auto& binding = bindings[static_cast<std::size_t>(*b)];
        Passed passed{{}, g.olds};
        passed.olds.insert(passed.olds.end(), g.defs.begin(), g.defs.end());
        if (is_def(binding.kind) && !sym[static_cast<std::size_t>(*b)].empty()) {
            passed.symbol = sym[static_cast<std::size_t>(*b)];
        } else if (binding.kind == Kind::Import && !old[static_cast<std::size_t>(*b)].empty()) {
            // The producer may name an importer's use by the module's `def`: it is what the import
            // brings (a local of the module is a name of the importer's own).
            const std::string& o = old[static_cast<std::size_t>(*b)];
            const std::string& target = g.def(o) ? brings(*b) : o;
            if (!is_local(target)) passed.symbol = target;
        } else {
            continue;
        }
        passes_[static_cast<std::size_t>(doc_index)].insert_or_assign(std::string(k.second), std::move(passed));
    }
}

namespace {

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

void Pass::keep(int doc, Found scanned) {
    if (!scanned->a.imports_from()) return;
    // A reading with nothing to mend was trimmed when it was scanned.
    if (!scanned->a.names.empty()) scanned->a.trim();
    read_[static_cast<std::size_t>(doc)] = std::move(scanned);
}

std::size_t Pass::finish(known_calls::Store* calls) {
    auto* docs = index_.mutable_documents();
    const auto n = static_cast<std::size_t>(docs->size());
    std::vector<Found> readings = std::move(read_);  // what was read of each document, gone when this returns
    readings.resize(n);
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < n; ++i)
        if (!passes_[i].empty()) changed.push_back(i);
    if (changed.empty()) return made_;
    index_modules();
    std::vector<std::optional<known_calls::File>> found_calls(calls != nullptr ? n : 0);  // of the documents parsed here

    // The last parts of the modules each document names, found once.
    std::vector<std::vector<std::string>> names(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (dotted_[i].empty()) continue;
        // The module's own definition names no import.
        for (const auto& occ : occurrences_of(docs->Get(static_cast<int>(i))))
            if ((occ.symbol_roles() & kDefinitionRole) == 0 && occ.symbol().ends_with("/__init__:"))
                names[i].emplace_back(last_part(written_module(occ.symbol())));
        std::sort(names[i].begin(), names[i].end());
        names[i].erase(std::unique(names[i].begin(), names[i].end()), names[i].end());
    }

    // The symbols the passes rename: whatever a module passes on later is named by one of them or
    // by a local, so they are known before the first hop.
    common::TextSet passed_on;
    for (const Passes& passes : passes_)
        for (const auto& [name, passed] : passes) {
            if (!passed.symbol.empty() && !is_local(passed.symbol)) passed_on.insert(passed.symbol);
            for (const std::string& o : passed.olds)
                if (!is_local(o)) passed_on.insert(o);
        }
    // Where each document imports a name from a module of the repository, when the producer named
    // it there by one of those symbols or by a local (what it gives a name it could not resolve):
    // only such an import can follow. Found from the text's tokens, or from a reading kept.
    struct Site {
        std::size_t module;
        std::string name;
    };
    std::vector<std::optional<std::vector<Site>>> sites(n);
    const auto find_sites = [&](std::size_t i) {
        const scip::Document& doc = docs->Get(static_cast<int>(i));
        const bool package = py_top_level::package_file(doc.relative_path());
        std::vector<Site> out;
        const auto add = [&](std::string_view written, std::string_view name) {
            const auto target = py_top_level::target_module(written, dotted_[i], package);
            if (!target) return;
            const auto m = by_dotted_.find(*target);
            if (m != by_dotted_.end() && static_cast<std::size_t>(m->second) != i)
                out.push_back(Site{static_cast<std::size_t>(m->second), std::string(name)});
        };
        if (readings[i]) {
            for (const auto& binding : readings[i]->a.read.bindings)
                if (binding.kind == Kind::Import && !binding.module.empty()) add(binding.module, binding.imported);
            return out;
        }
        const auto text = py_top_level::measured_text(root_, doc.relative_path());
        if (!text) return out;
        const auto read = py_top_level::read(*text, py_top_level::tokenize(*text));
        if (read.from_imports.empty()) return out;
        common::SourcePositions pos;
        for (const auto& from : read.from_imports)
            for (const auto& name : from.names) pos.want(name.first);
        pos.measure(*text);
        std::unordered_map<std::uint64_t, bool> named;  // an imported name's position → whether it may follow
        for (const auto& from : read.from_imports)
            for (const auto& name : from.names) named.emplace(key(pos.at(name.first)), false);
        for (const auto& occ : occurrences_of(doc)) {
            if (occ.range_size() < 2) continue;
            const auto it = named.find(key(start_of(occ)));
            if (it != named.end() && (is_local(occ.symbol()) || passed_on.contains(occ.symbol()))) it->second = true;
        }
        for (const auto& from : read.from_imports)
            for (const auto& name : from.names)
                if (named.at(key(pos.at(name.first))))
                    add(from.module, std::string_view(*text).substr(name.first, name.second - name.first));
        return out;
    };
    // Whether an import of the document brings a name that its module passes on now.
    const auto follows_now = [&](std::size_t i) {
        return std::any_of(sites[i]->begin(), sites[i]->end(),
                           [&](const Site& s) { return passes_[s.module].contains(s.name); });
    };
    const auto path_of = [&](const std::vector<std::size_t>& of) {
        return [&](std::size_t k) -> std::string_view { return docs->Get(static_cast<int>(of[k])).relative_path(); };
    };
    std::vector<bool> tried(n, false);

    // The modules that import a name from a changed module follow it, in the module and in its
    // functions; a module whose own last binding of the name is such an import passes it on in
    // turn, up to kMaxHops modules away.
    constexpr int kMaxHops = 8;
    std::vector<std::set<std::uint32_t>> handled(n);  // the imports of each document already followed
    for (int hop = 0; hop < kMaxHops && !changed.empty(); ++hop) {
        std::set<std::string, std::less<>> ends;
        for (std::size_t m : changed) ends.emplace(last_part(dotted_[m]));
        // A document that names such a module has its imports looked at once, on the pool; it is
        // parsed once, on the pool too, when one of them follows, unless a reading of it is kept.
        std::vector<std::size_t> reached, unsited, unread;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::none_of(names[i].begin(), names[i].end(), [&](const std::string& e) { return ends.contains(e); }))
                continue;
            reached.push_back(i);
            if (!sites[i]) unsited.push_back(i);
        }
        const auto unsited_starved = common::parallel_for_files(
            unsited.size(), common::worker_count(),
            [&](std::size_t k, unsigned) { sites[unsited[k]] = find_sites(unsited[k]); }, path_of(unsited));
        for (std::size_t k : unsited_starved) sites[unsited[k]].emplace();
        for (std::size_t i : reached)
            if (!readings[i] && !tried[i] && follows_now(i)) unread.push_back(i), tried[i] = true;
        // What the graph needs of the tree is read off it too: the document is parsed once a build.
        const auto parse = [&](std::size_t i) {
            const std::string& path = docs->Get(static_cast<int>(i)).relative_path();
            auto source = py_top_level::read_source(root_, path);
            if (!source) return;
            readings[i] = reading(*source, false);
            if (calls != nullptr) found_calls[i] = py_top_level::calls_of(path, *source);
        };
        const auto starved = common::parallel_for_files(
            unread.size(), common::worker_count(), [&](std::size_t k, unsigned) { parse(unread[k]); }, path_of(unread));
        for (std::size_t k : starved) {
            readings[unread[k]].reset();
            if (calls != nullptr) found_calls[unread[k]].reset();
        }
        std::vector<std::size_t> next;
        for (std::size_t i : reached) {
            // A module earlier in this hop may have come to pass on what this one imports.
            if (!follows_now(i)) continue;
            if (!readings[i] && !tried[i]) {
                tried[i] = true;
                const std::vector<std::size_t> one{i};
                if (!common::parallel_for_files(1, 1, [&](std::size_t, unsigned) { parse(i); }, path_of(one)).empty()) {
                    readings[i].reset();
                    if (calls != nullptr) found_calls[i].reset();
                }
            }
            scip::Document& doc = *docs->Mutable(static_cast<int>(i));
            if (!readings[i]) continue;
            Analysis& a = readings[i]->a;
            a.forget();
            // The imports of a name that a changed module passes on.
            std::map<int, const Passed*> follows;
            for (int b = 0; b < static_cast<int>(a.read.bindings.size()); ++b) {
                const auto& binding = a.read.bindings[static_cast<std::size_t>(b)];
                if (binding.kind != Kind::Import || binding.module.empty() || handled[i].contains(binding.imported_at)) continue;
                const auto target = py_top_level::target_module(binding.module, dotted_[i],
                                                                py_top_level::package_file(doc.relative_path()));
                if (!target) continue;
                const auto m = by_dotted_.find(*target);
                if (m == by_dotted_.end() || static_cast<std::size_t>(m->second) == i) continue;
                const auto& from = passes_[static_cast<std::size_t>(m->second)];
                const auto passed = from.find(binding.imported);
                if (passed == from.end()) continue;
                handled[i].insert(binding.imported_at);
                follows.emplace(b, &passed->second);
                a.names.insert(binding.name);
            }
            if (follows.empty()) continue;
            a.want(readings[i]->lines);
            a.sites();
            const py_bindings::Resolver resolver(a.read, a.names);
            // The producer's name of each import followed, and what it becomes.
            std::map<int, std::pair<std::string, std::string>> renamed;
            Locals locals;
            for (const auto& occ : occurrences_of(doc)) {
                if (occ.range_size() < 2) continue;
                const auto it = a.imported_site.find(key(start_of(occ)));
                if (it == a.imported_site.end() || renamed.contains(it->second)) continue;
                const auto f = follows.find(it->second);
                if (f == follows.end()) continue;
                const Passed& passed = *f->second;
                const std::string& s = occ.symbol();
                if (!is_local(s) && std::find(passed.olds.begin(), passed.olds.end(), s) == passed.olds.end() &&
                    s != passed.symbol)
                    continue;
                renamed.emplace(it->second, std::pair{s, passed.symbol.empty() ? locals.fresh(doc) : passed.symbol});
            }
            for (auto& occ : occurrences_of(doc)) {
                if ((occ.symbol_roles() & kDefinitionRole) != 0 || occ.range_size() < 2) continue;
                const std::uint64_t k = key(start_of(occ));
                std::optional<int> b;
                if (auto it = a.imported_site.find(k); it != a.imported_site.end()) b = it->second;
                else if (auto it = a.name_site.find(k); it != a.name_site.end()) b = it->second;
                else if (auto it = a.use_site.find(k); it != a.use_site.end()) {
                    const auto& use = a.read.uses[static_cast<std::size_t>(it->second)];
                    b = resolver.reached(use.scope, a.read.name_of(use, a.text), use.at);
                }
                if (!b) continue;
                const auto r = renamed.find(*b);
                if (r != renamed.end() && occ.symbol() == r->second.first) occ.set_symbol(r->second.second);
            }
            bool grew = false;
            for (const auto& [b, rename] : renamed) {
                const auto& binding = a.read.bindings[static_cast<std::size_t>(b)];
                if (binding.scope != 0 || resolver.last(0, binding.name) != b || is_local(rename.second)) continue;
                Passed passed = *follows.at(b);
                passed.symbol = rename.second;
                passed.olds.push_back(rename.first);
                if (!passes_[i].contains(binding.name)) {
                    passes_[i].emplace(std::string(binding.name), std::move(passed));
                    grew = true;
                }
            }
            if (grew) next.push_back(i);
        }
        changed = std::move(next);
    }
    for (std::size_t i = 0; i < found_calls.size(); ++i)
        if (found_calls[i]) calls->put(docs->Get(static_cast<int>(i)).relative_path(), std::move(*found_calls[i]));
    return made_;
}

}  // namespace tessary::py_branch_defs

#include "index/py_star_imports.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/common.h"
#include "core/language.h"
#include "core/parallel.h"
#include "core/repo_fs.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "index/engine/engine.h"
#include "index/ts_complete.h"
#include "syntax/py_calls.h"

namespace tessary::py_star_imports {

namespace fs = std::filesystem;
using common::SourcePos;
using engine::kDefinitionRole;
using py_calls::is_kind;
using py_calls::kind_ids;
using py_calls::node_text;

namespace {

// All the searches of one index together stop after this many visits.
constexpr std::size_t kVisitsPerIndex = std::size_t{1} << 20;
// An `__all__` longer than this is not read: the module passes on its public names.
constexpr std::size_t kMaxAllNames = 65536;

struct Kinds {
    std::vector<bool> function, class_def, lambda, import_stmt, from_import, future_import, wildcard, aliased,
        dotted, identifier, attribute, keyword_argument, expression_statement, assignment, augmented, call, list,
        tuple, string, string_content, interpolation;
    TSFieldId module_name = 0, name = 0, alias = 0, left = 0, right = 0, function_field = 0, arguments = 0,
              object = 0, attr = 0, operator_field = 0;

    Kinds() {
        const TSLanguage* l = tree_sitter_python();
        function = kind_ids(l, "function_definition");
        class_def = kind_ids(l, "class_definition");
        lambda = kind_ids(l, "lambda");
        import_stmt = kind_ids(l, "import_statement");
        from_import = kind_ids(l, "import_from_statement");
        future_import = kind_ids(l, "future_import_statement");
        wildcard = kind_ids(l, "wildcard_import");
        aliased = kind_ids(l, "aliased_import");
        dotted = kind_ids(l, "dotted_name");
        identifier = kind_ids(l, "identifier");
        attribute = kind_ids(l, "attribute");
        keyword_argument = kind_ids(l, "keyword_argument");
        expression_statement = kind_ids(l, "expression_statement");
        assignment = kind_ids(l, "assignment");
        augmented = kind_ids(l, "augmented_assignment");
        call = kind_ids(l, "call");
        list = kind_ids(l, "list");
        tuple = kind_ids(l, "tuple");
        string = kind_ids(l, "string");
        string_content = kind_ids(l, "string_content");
        interpolation = kind_ids(l, "interpolation");
        module_name = ts_language_field_id_for_name(l, "module_name", 11);
        name = ts_language_field_id_for_name(l, "name", 4);
        alias = ts_language_field_id_for_name(l, "alias", 5);
        left = ts_language_field_id_for_name(l, "left", 4);
        right = ts_language_field_id_for_name(l, "right", 5);
        function_field = ts_language_field_id_for_name(l, "function", 8);
        arguments = ts_language_field_id_for_name(l, "arguments", 9);
        object = ts_language_field_id_for_name(l, "object", 6);
        attr = ts_language_field_id_for_name(l, "attribute", 9);
        operator_field = ts_language_field_id_for_name(l, "operator", 8);
    }
};

const Kinds& kinds() {
    static const Kinds k;
    return k;
}

// ---- What one document's source says ------------------------------------------------------------

// A star import at the top level: the module as written ("..a", "pkg.a") and where it begins.
struct Star {
    std::string module;
    SourcePos at;
};

// The name a top-level `from … import` binds, and where the imported name begins.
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
};

// A literal string's text without its quotes; nothing for an f-string, bytes or anything with escapes.
std::optional<std::string_view> string_text(TSNode s, std::string_view source, const Kinds& k) {
    if (!is_kind(k.string, s)) return std::nullopt;
    std::optional<std::string_view> text;
    for (std::uint32_t i = 0; i < ts_node_named_child_count(s); ++i) {
        const TSNode c = ts_node_named_child(s, i);
        if (is_kind(k.interpolation, c)) return std::nullopt;
        if (!is_kind(k.string_content, c)) continue;
        if (text) return std::nullopt;
        text = node_text(c, source);
    }
    const std::string_view whole = node_text(s, source);
    if (!whole.empty() && (whole.front() == 'b' || whole.front() == 'B' || whole.front() == 'f' || whole.front() == 'F'))
        return std::nullopt;
    if (text && text->find('\\') != std::string_view::npos) return std::nullopt;
    return text.value_or(std::string_view{});
}

// Adds the strings of a list or tuple literal to `into`; false when it is anything else.
bool add_names(TSNode list, std::string_view source, const Kinds& k, common::TextSet& into) {
    if (is_kind(k.string, list)) {
        auto s = string_text(list, source, k);
        if (!s) return false;
        into.emplace(*s);
        return into.size() <= kMaxAllNames;
    }
    if (!is_kind(k.list, list) && !is_kind(k.tuple, list)) return false;
    for (std::uint32_t i = 0; i < ts_node_named_child_count(list); ++i) {
        auto s = string_text(ts_node_named_child(list, i), source, k);
        if (!s) return false;
        into.emplace(*s);
        if (into.size() > kMaxAllNames) return false;
    }
    return true;
}

// `__all__` as the module's top level writes it: assigned a list or tuple of strings, extended
// with `+=`, `.extend(…)` or `.append(…)`. Any other write of it, or one too long, leaves the
// module's public names as what it passes on.
class AllReader {
public:
    AllReader(std::string_view source, const Kinds& k) : source_(source), k_(k) {}

    void statement(TSNode expr) {
        if (opaque_) return;
        if (is_kind(k_.assignment, expr) || is_kind(k_.augmented, expr)) {
            const TSNode left = ts_node_child_by_field_id(expr, k_.left);
            if (ts_node_is_null(left) || !names_all(left)) return;
            const TSNode right = ts_node_child_by_field_id(expr, k_.right);
            const bool add = is_kind(k_.augmented, expr);
            if (add) {
                const TSNode op = ts_node_child_by_field_id(expr, k_.operator_field);
                if (ts_node_is_null(op) || node_text(op, source_) != "+=") return fail();
            }
            if (!add) names_.emplace().clear();
            if (!names_ || ts_node_is_null(right) || !add_names(right, source_, k_, *names_)) fail();
            return;
        }
        if (!is_kind(k_.call, expr)) return;
        const TSNode fn = ts_node_child_by_field_id(expr, k_.function_field);
        if (ts_node_is_null(fn) || !is_kind(k_.attribute, fn)) return;
        const TSNode object = ts_node_child_by_field_id(fn, k_.object);
        const TSNode attr = ts_node_child_by_field_id(fn, k_.attr);
        if (ts_node_is_null(object) || !names_all(object) || ts_node_is_null(attr)) return;
        const std::string_view method = node_text(attr, source_);
        const TSNode args = ts_node_child_by_field_id(expr, k_.arguments);
        if ((method != "extend" && method != "append") || !names_ || ts_node_is_null(args) ||
            ts_node_named_child_count(args) != 1)
            return fail();
        const TSNode arg = ts_node_named_child(args, 0);
        if (method == "append" && !is_kind(k_.string, arg)) return fail();
        if (!add_names(arg, source_, k_, *names_)) fail();
    }

    std::optional<common::TextSet> take() { return opaque_ ? std::nullopt : std::move(names_); }

private:
    bool names_all(TSNode n) const { return is_kind(k_.identifier, n) && node_text(n, source_) == "__all__"; }
    void fail() {
        opaque_ = true;
        names_.reset();
    }

    std::string_view source_;
    const Kinds& k_;
    std::optional<common::TextSet> names_;
    bool opaque_ = false;
};

// The line and column of ascending offsets in one sweep.
class Sweep {
public:
    explicit Sweep(std::string_view source) : source_(source), columns_(source) {}
    SourcePos at(std::uint32_t offset) {
        if (offset < at_) at_ = line_ = 0;
        const std::size_t end = std::min<std::size_t>(offset, source_.size());
        line_ += static_cast<std::int32_t>(std::count(source_.begin() + static_cast<std::ptrdiff_t>(at_),
                                                      source_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
        at_ = end;
        return {line_, static_cast<std::int32_t>(columns_.at(offset))};
    }

private:
    std::string_view source_;
    common::Utf16Columns columns_;
    std::size_t at_ = 0;
    std::int32_t line_ = 0;
};

// The names an `import` or a `from … import` without a star binds.
// `bind` gets the bound name and the imported name's node (null for `import a.b`, which binds a).
void imported_names(TSNode stmt, const Kinds& k, const std::function<void(TSNode, TSNode)>& bind) {
    const bool from = is_kind(k.from_import, stmt);
    const TSNode module = from ? ts_node_child_by_field_id(stmt, k.module_name) : TSNode{};
    for (std::uint32_t i = 0; i < ts_node_named_child_count(stmt); ++i) {
        const TSNode c = ts_node_named_child(stmt, i);
        if (from && ts_node_eq(c, module)) continue;
        if (is_kind(k.aliased, c)) {
            const TSNode name = ts_node_child_by_field_id(c, k.name);
            const TSNode alias = ts_node_child_by_field_id(c, k.alias);
            if (!ts_node_is_null(name) && !ts_node_is_null(alias)) bind(alias, name);
        } else if (is_kind(k.dotted, c) && ts_node_named_child_count(c) > 0) {
            // `import a.b` binds a; `from m import n` binds n.
            const TSNode first = ts_node_named_child(c, 0);
            if (from || ts_node_named_child_count(c) == 1) bind(first, c);
            else bind(first, TSNode{});
        }
    }
}

bool has_star_import(std::string_view text) {
    for (std::size_t at = text.find("import"); at != std::string_view::npos; at = text.find("import", at + 6)) {
        std::size_t i = at + 6;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] == '*') return true;
    }
    return false;
}

// A document's star imports, its top-level bindings and `__all__`, and (`uses`) the bare names at
// the references that name the module of one of its star imports.
std::optional<Scanned> scan(const fs::path& root, const scip::Document& doc, bool uses) {
    const std::string& path = doc.relative_path();
    auto face = language::LanguageFace::from_path(fs::path(path));
    if (!face || *face != language::LanguageFace::Python) return std::nullopt;
    auto text = common::read_repo_file(root, path, common::kSourceLimit);
    if (!text || (uses && !has_star_import(*text)) || common::lossy_utf8(*text) != *text) return std::nullopt;
    const common::TsTree tree = py_calls::parse_python(*text);
    if (!tree) return std::nullopt;
    // The producer ends a line at a lone CR as well.
    const std::string lf_only = text->find('\r') == std::string::npos ? std::string() : py_calls::lone_cr_as_lf(*text);
    const std::string_view measured = lf_only.empty() ? std::string_view(*text) : std::string_view(lf_only);
    const Kinds& k = kinds();
    const std::string_view source = *text;

    Scanned out;
    AllReader all(source, k);
    std::vector<std::pair<std::string, std::uint32_t>> stars, bindings;
    // The top level: statements outside any def, class or lambda (inside `if` and `try` too).
    common::for_each_node(tree.root(), [&](TSNode n) -> bool {
        if (is_kind(k.function, n) || is_kind(k.class_def, n) || is_kind(k.lambda, n)) return false;
        if (is_kind(k.expression_statement, n)) {
            if (ts_node_named_child_count(n) > 0) all.statement(ts_node_named_child(n, 0));
            return false;
        }
        if (!is_kind(k.from_import, n)) return !is_kind(k.import_stmt, n) && !is_kind(k.future_import, n);
        const TSNode module = ts_node_child_by_field_id(n, k.module_name);
        if (ts_node_is_null(module)) return false;
        bool star = false;
        for (std::uint32_t i = 0; i < ts_node_named_child_count(n); ++i) star |= is_kind(k.wildcard, ts_node_named_child(n, i));
        if (star) {
            stars.emplace_back(std::string(node_text(module, source)), ts_node_start_byte(module));
            return false;
        }
        imported_names(n, k, [&](TSNode bound, TSNode named) {
            if (!ts_node_is_null(named)) bindings.emplace_back(std::string(node_text(bound, source)), ts_node_start_byte(named));
        });
        return false;
    });
    out.all = all.take();
    common::SourcePositions pos;
    for (const auto& [m, at] : stars) pos.want(at);
    for (const auto& [n, at] : bindings) pos.want(at);
    pos.measure(measured);
    for (auto& [m, at] : stars) out.stars.push_back(Star{std::move(m), pos.at(at)});
    for (auto& [n, at] : bindings) out.bindings.push_back(Binding{std::move(n), pos.at(at)});
    if (!uses || out.stars.empty()) return out;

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
        const SourcePos at{occ.range(0), occ.range(1)};
        if (!star_at.contains(at)) candidates.emplace(at, i);
    }
    if (candidates.empty()) return out;

    // A bare name: not an attribute after its object, not a keyword, not in an import.
    Sweep sweep(measured);
    common::for_each_node(tree.root(), [&](TSNode n) -> bool {
        if (is_kind(k.import_stmt, n) || is_kind(k.from_import, n) || is_kind(k.future_import, n)) {
            imported_names(n, k, [&](TSNode bound, TSNode) { out.imported.emplace(node_text(bound, source)); });
            return false;
        }
        if (!is_kind(k.identifier, n)) return true;
        auto it = candidates.find(sweep.at(ts_node_start_byte(n)));
        if (it == candidates.end()) return true;
        const TSNode parent = ts_node_parent(n);
        if (!ts_node_is_null(parent) &&
            ((is_kind(k.attribute, parent) && ts_node_eq(ts_node_child_by_field_id(parent, k.attr), n)) ||
             (is_kind(k.keyword_argument, parent) && ts_node_eq(ts_node_child_by_field_id(parent, k.name), n))))
            return true;
        out.uses.push_back(Use{it->second, std::string(node_text(n, source))});
        return true;
    });
    return out;
}

// ---- Modules and their names --------------------------------------------------------------------

// "pkg.a" of the prefix "… `pkg.a`/" (grave accents undone).
std::string dotted_name(std::string_view prefix) {
    std::string_view d = engine::tail(prefix);
    if (d.ends_with('/')) d.remove_suffix(1);
    if (d.size() >= 2 && d.front() == '`' && d.back() == '`') {
        std::string out;
        d = d.substr(1, d.size() - 2);
        for (std::size_t i = 0; i < d.size(); ++i) {
            out.push_back(d[i]);
            if (d[i] == '`' && i + 1 < d.size() && d[i + 1] == '`') ++i;
        }
        return out;
    }
    return std::string(d);
}

// The part of a symbol before its descriptors: scheme, manager, package and version.
std::string_view package_of(std::string_view symbol) {
    const std::string_view d = engine::tail(symbol);
    return d.size() == symbol.size() ? std::string_view{} : symbol.substr(0, symbol.size() - d.size());
}

// The dotted module a star import in module `self` (a package when `package`) names; nothing
// for one that climbs above the top.
std::optional<std::string> target_module(std::string_view written, std::string_view self, bool package) {
    std::size_t dots = 0;
    while (dots < written.size() && written[dots] == '.') ++dots;
    if (dots == 0) return std::string(written);
    std::string base(self);
    for (std::size_t up = package ? 1 : 0; up < dots; ++up) {
        if (base.empty()) return std::nullopt;
        const auto dot = base.rfind('.');
        base = dot == std::string::npos ? std::string() : base.substr(0, dot);
    }
    const std::string_view rest = written.substr(dots);
    if (rest.empty()) return base.empty() ? std::nullopt : std::optional<std::string>(base);
    return base.empty() ? std::string(rest) : base + "." + std::string(rest);
}

bool package_file(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return file == "__init__.py" || file == "__init__.pyi";
}

}  // namespace

std::optional<std::string> exported(std::span<const Module> modules, std::size_t from, std::string_view name,
                                    std::size_t& visits) {
    if (from >= modules.size() || name.empty()) return std::nullopt;
    const std::string escaped = ts_complete::escaped_name(name);
    std::vector<std::size_t> stack{from};
    std::unordered_set<std::size_t> seen{from};
    while (!stack.empty()) {
        if (visits == 0) return std::nullopt;
        --visits;
        const Module& m = modules[stack.back()];
        stack.pop_back();
        if (m.all ? !m.all->contains(name) : name.starts_with('_')) continue;
        for (std::string_view suffix : {"#", "().", "."}) {
            std::string symbol = m.prefix + escaped;
            symbol += suffix;
            if (m.defined.contains(symbol)) return symbol;
        }
        if (auto it = m.bound.find(name); it != m.bound.end()) return it->second;
        // A later star import binds over an earlier one: it is searched first (the stack's top).
        for (std::size_t star : m.stars) {
            if (star >= modules.size() || !seen.insert(star).second) continue;
            if (visits == 0) return std::nullopt;
            --visits;
            stack.push_back(star);
        }
    }
    return std::nullopt;
}

std::size_t complete(scip::Index& index, const fs::path& root) {
    auto* docs = index.mutable_documents();
    const auto n = static_cast<std::size_t>(docs->size());
    // The repository's modules by dotted name, from their module definitions.
    std::vector<std::optional<std::string_view>> prefixes(n);
    std::map<std::string, std::size_t, std::less<>> by_name;
    bool any_reference = false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& doc = docs->Get(static_cast<int>(i));
        prefixes[i] = engine::python_module_prefix(doc);
        if (prefixes[i]) by_name.emplace(dotted_name(*prefixes[i]), i);
    }
    if (by_name.empty()) return 0;
    // Only a document that refers to a module of its own package can star-import one.
    std::vector<bool> refers(n, false);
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

    const unsigned workers = common::worker_count();
    std::vector<std::optional<Scanned>> scanned(n);
    common::parallel_for(n, workers, [&](std::size_t i, unsigned) {
        if (refers[i]) scanned[i] = scan(root, docs->Get(static_cast<int>(i)), true);
    });

    // Each star import's module, and the modules reached through star imports.
    const auto resolve = [&](std::size_t i, const Star& s) -> std::optional<std::size_t> {
        const std::string self = dotted_name(*prefixes[i]);
        auto target = target_module(s.module, self, package_file(docs->Get(static_cast<int>(i)).relative_path()));
        if (!target) return std::nullopt;
        auto it = by_name.find(*target);
        if (it == by_name.end() || it->second == i) return std::nullopt;
        return it->second;
    };
    std::vector<std::vector<std::optional<std::size_t>>> targets(n);
    std::vector<bool> reached(n, false);
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < n; ++i) {
        if (!scanned[i]) continue;
        for (const Star& s : scanned[i]->stars) {
            auto t = resolve(i, s);
            targets[i].push_back(t);
            if (t && !reached[*t]) reached[*t] = true, todo.push_back(*t);
        }
    }
    if (todo.empty()) return 0;
    // Modules star-imported without star imports of their own were not read yet.
    std::vector<std::size_t> unread;
    for (std::size_t t : todo)
        if (!scanned[t]) unread.push_back(t);
    common::parallel_for(unread.size(), workers, [&](std::size_t j, unsigned) {
        scanned[unread[j]] = scan(root, docs->Get(static_cast<int>(unread[j])), false);
    });

    // The modules as star imports see them; the others stay empty and pass nothing on.
    std::vector<Module> modules(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!reached[i] || !scanned[i] || !prefixes[i]) continue;
        Module& m = modules[i];
        const auto& doc = docs->Get(static_cast<int>(i));
        m.prefix = std::string(*prefixes[i]);
        std::map<SourcePos, const std::string*> at;
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) != 0) m.defined.insert(occ.symbol());
            else if (occ.range_size() >= 2 && !engine::is_local(occ.symbol()))
                at.emplace(SourcePos{occ.range(0), occ.range(1)}, &occ.symbol());
        }
        for (const Binding& b : scanned[i]->bindings)
            if (auto it = at.find(b.at); it != at.end()) m.bound.emplace(b.name, *it->second);
        m.all = std::move(scanned[i]->all);
        for (const auto& t : targets[i])
            if (t) m.stars.push_back(*t);
    }

    std::size_t visits = kVisitsPerIndex, made = 0;
    std::map<std::pair<std::size_t, std::string_view>, std::optional<std::string>> memo;
    for (std::size_t i = 0; i < n && visits > 0; ++i) {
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
                auto key = std::make_pair(module, std::string_view(u.name));
                auto hit = memo.find(key);
                if (hit == memo.end()) {
                    std::size_t budget = std::min(visits, kVisitsPerName);
                    const std::size_t before = budget;
                    auto found = exported(modules, module, u.name, budget);
                    visits -= before - budget;
                    hit = memo.emplace(key, std::move(found)).first;
                }
                if (!hit->second) continue;
                occ.set_symbol(*hit->second);
                ++made;
                break;
            }
        }
    }
    return made;
}

}  // namespace tessary::py_star_imports

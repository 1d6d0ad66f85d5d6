// The boundary join, the per-commit sidecar file and the `boundary_build` command.

#include "audit/boundary_build.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "core/argparse.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/fsutil.h"
#include "core/glob_walk.h"
#include "core/profile.h"
#include "core/repo_fs.h"
#include "core/sqlite.h"
#include "core/termination.h"
#include "index/engine/engine.h"

namespace tessary::boundary_build {

namespace fs = std::filesystem;
using common::Json;

// ---- Join ---------------------------------------------------------------------------------------

namespace {

using Key = std::pair<std::string, std::string>;

// An explicit name wins over the kind, so a renamed getter is reported as PYO3_NAME_RENAME and not
// GETTER_PROPERTY. It wins even when both names are equal, unlike class and function edges, which
// compare the two names. Kinds without a branch here, "new" and "dunder" among them, end as
// NAME_MATCH.
std::string method_match_kind(const RsMethod& m) {
    if (m.explicit_name) return "PYO3_NAME_RENAME";
    if (m.method_kind == "field_property") return "FIELD_PROPERTY";
    if (m.method_kind == "getter" || m.method_kind == "setter") return "GETTER_PROPERTY";
    if (m.method_kind == "variant") return "ENUM_VARIANT";
    return "NAME_MATCH";
}

}  // namespace

// Joins in three passes: classes, methods, functions. The class pass must come first, because the
// method pass reads matched_classes and class_matched is taken from the edge count at that point.
// Edges leave in this order, which is also the order in which they are inserted into the sidecar.
BoundaryJoin build_boundary(const RustScan& rust, const StubClasses& stub_classes, const StubFunctions& stub_functions) {
    BoundaryJoin out;
    auto& st = out.stats;

    // try_emplace keeps the first record of a (crate, Rust name) pair; later duplicates stay in
    // rust.classes and can still produce class edges, but methods do not attach to them through
    // this map.
    std::map<Key, std::size_t> rs_by_key;
    // Keeps every index for a name, not just the first, so that the method pass can tell a unique
    // name from an ambiguous one.
    std::map<std::string, std::vector<std::size_t>, std::less<>> rs_by_name;
    for (std::size_t i = 0; i < rust.classes.size(); ++i) {
        const auto& c = rust.classes[i];
        rs_by_key.try_emplace(Key{crate_of(c.rs_path), c.rust_name}, i);
        rs_by_name[c.rust_name].push_back(i);
    }
    // When two stubs declare the same class in the same module, the first one wins, so the order
    // of stub_classes decides which path and line an edge carries.
    std::map<Key, std::size_t> stub_cls;
    for (std::size_t i = 0; i < stub_classes.size(); ++i)
        stub_cls.try_emplace(Key{stub_classes[i].first, stub_classes[i].second.name}, i);
    std::map<Key, std::size_t> stub_fn;
    for (std::size_t i = 0; i < stub_functions.size(); ++i)
        stub_fn.try_emplace(Key{stub_functions[i].first, stub_functions[i].second.name}, i);

    // Keyed by crate and Rust name, not by module and Python name, because a method record knows
    // only its file and its Rust type.
    std::set<Key> matched_classes;
    for (const auto& c : rust.classes) {
        // A class without a module has no Python path to look up. It yields no edge but is still
        // counted in class_total, and so in rs_only_classes.
        if (!c.module) continue;
        auto it = stub_cls.find(Key{*c.module, c.py_name});
        if (it == stub_cls.end()) continue;
        matched_classes.insert(Key{crate_of(c.rs_path), c.rust_name});
        const PyClass& py = stub_classes[it->second].second;
        out.edges.push_back(Edge{"class", fmt::format("{}.{}", *c.module, c.py_name), py.pyi_path, py.pyi_line,
                                 c.rust_name, c.rs_path, c.rs_line,
                                 c.py_name == c.rust_name ? "NAME_MATCH" : "PYCLASS_NAME_RENAME", std::nullopt});
    }
    st.class_total = static_cast<std::int64_t>(rust.classes.size());
    // Valid only here, while the list holds nothing but class edges; moved below the method pass
    // it would count methods as classes.
    st.class_matched = static_cast<std::int64_t>(out.edges.size());
    st.rs_only_classes = st.class_total - st.class_matched;

    // Holds the Python names that Rust claims. The loop below counts stub entries, not distinct
    // names, so a class stubbed twice and not exposed by Rust adds 2 to pyi_only_classes.
    std::set<Key> exposed;
    for (const auto& c : rust.classes)
        if (c.module) exposed.insert(Key{*c.module, c.py_name});
    for (const auto& [module, cls] : stub_classes)
        if (!exposed.contains(Key{module, cls.name})) ++st.pyi_only_classes;

    for (const auto& m : rust.methods) {
        const RsClass* cls = nullptr;
        // The class in the method's own crate is preferred. A method written in another crate
        // falls back to the bare type name, but only if a single class bears it: with two classes
        // called Foo in other crates the method is left out rather than tied to the wrong one.
        if (auto it = rs_by_key.find(Key{crate_of(m.rs_path), m.rust_type}); it != rs_by_key.end()) {
            cls = &rust.classes[it->second];
        } else if (auto byname = rs_by_name.find(m.rust_type); byname != rs_by_name.end() && byname->second.size() == 1) {
            cls = &rust.classes[byname->second.front()];
        }
        // Methods of an unmatched class are skipped before method_total is raised, so the gap is
        // counted once, at class level. An unmatched class with 12 methods adds 1 to
        // rs_only_classes and nothing to the method figures.
        if (cls == nullptr || !matched_classes.contains(Key{crate_of(cls->rs_path), cls->rust_name})) continue;
        ++st.method_total;

        // A type of one name exposed twice in one crate can land on a record without a stub
        // class; its methods then count as unmatched.
        const PyClass* py = nullptr;
        if (cls->module) {
            if (auto it = stub_cls.find(Key{*cls->module, cls->py_name}); it != stub_cls.end())
                py = &stub_classes[it->second].second;
        }
        std::optional<std::uint32_t> line;
        std::string py_name = m.py_name;
        if (py != nullptr) {
            // A Rust constructor may be stubbed under either Python name. "__init__" is preferred
            // when the stub has both; with neither, the record's own py_name is looked up and may
            // still miss.
            if (m.method_kind == "new") {
                if (py->methods.contains("__init__")) py_name = "__init__";
                else if (py->methods.contains("__new__")) py_name = "__new__";
            }
            // Enum variants are looked up among the stub's attributes, and every other kind among
            // its methods, including getters and field properties.
            const auto& names = m.method_kind == "variant" ? py->attributes : py->methods;
            if (auto it = names.find(py_name); it != names.end()) line = it->second;
        }
        if (!line) {
            // An unmatched dunder stays in method_total but is not listed by kind, so the kinds
            // need not add up to the shortfall. With 10 methods, 7 matched and 1 of the 3 misses a
            // dunder, rs_only_methods sums to 2.
            if (m.method_kind != "dunder") ++st.rs_only_methods[m.method_kind];
            continue;
        }
        // Reaching this point means that line was set, which happens only when py is non-null, and
        // py is found only through cls->module. That is what makes both dereferences here valid.
        out.edges.push_back(Edge{"method", fmt::format("{}.{}.{}", *cls->module, cls->py_name, py_name), py->pyi_path,
                                 *line, fmt::format("{}::{}", m.rust_type, m.rust_name), m.rs_path, m.rs_line,
                                 method_match_kind(m), m.method_kind});
        ++st.method_matched;
    }

    // Functions without a module are part of the total although the loop skips them, so they lower
    // the coverage figure. The gap is visible only as total minus matched, as no separate counter
    // is kept.
    st.function_total = static_cast<std::int64_t>(rust.functions.size());
    for (const auto& f : rust.functions) {
        if (!f.module) continue;
        auto it = stub_fn.find(Key{*f.module, f.py_name});
        if (it == stub_fn.end()) continue;
        const PyFunction& py = stub_functions[it->second].second;
        out.edges.push_back(Edge{"function", fmt::format("{}.{}", *f.module, f.py_name), py.pyi_path, py.pyi_line,
                                 f.rust_name, f.rs_path, f.rs_line,
                                 f.py_name == f.rust_name ? "NAME_MATCH" : "PYO3_NAME_RENAME", std::nullopt});
        ++st.function_matched;
    }
    return out;
}

// Scales to tenths of a percent, rounds, then scales back. For 2 of 3 the scaled value is about
// 666.67, which rounds to 667 and gives 66.7. For 1 of 16 it is exactly 62.5, a tie, which goes to
// 62 and gives 6.2 rather than 6.3.
double coverage_pct(std::int64_t matched, std::int64_t total) {
    if (total == 0) return 0.0;
    const double x = static_cast<double>(matched) / static_cast<double>(total) * 100.0 * 10.0;
    return std::nearbyint(x) / 10.0;  // the default rounding mode sends ties to the even integer
}

// The initializer is positional, so its order must follow the fields of CoverageSummary. Swapping
// two counts would still compile and would silently mislabel them.
CoverageSummary coverage_summary(const BoundaryStats& s) {
    return CoverageSummary{s.class_matched,    s.class_total,    coverage_pct(s.class_matched, s.class_total),
                           s.method_matched,   s.method_total,   coverage_pct(s.method_matched, s.method_total),
                           s.function_matched, s.function_total, coverage_pct(s.function_matched, s.function_total)};
}

// Only three method kinds are carried over. Misses of other kinds, such as setters, stay in
// rs_only_methods and do not reach the sidecar. A kind with no misses has no map entry and is
// reported as 0.
KnownGaps known_gaps(const BoundaryStats& s) {
    auto kind = [&](const char* k) {
        auto it = s.rs_only_methods.find(k);
        return it == s.rs_only_methods.end() ? std::int64_t{0} : it->second;
    };
    return KnownGaps{s.pyi_only_classes, s.rs_only_classes, kind("field_property"), kind("getter"), kind("variant")};
}

// These keys are a contract with parse_coverage, which requires all nine. Renaming one here alone
// makes the whole record read back as zeros.
std::string coverage_json(const CoverageSummary& c) {
    Json j = Json::object();
    j["class_matched"] = c.class_matched;
    j["class_total"] = c.class_total;
    j["class_pct"] = c.class_pct;
    j["method_matched"] = c.method_matched;
    j["method_total"] = c.method_total;
    j["method_pct"] = c.method_pct;
    j["function_matched"] = c.function_matched;
    j["function_total"] = c.function_total;
    j["function_pct"] = c.function_pct;
    return j.dump();
}

// The same contract binds these five keys to the list in parse_gaps; change both together.
std::string gaps_json(const KnownGaps& g) {
    Json j = Json::object();
    j["pyi_only_class_custom_data_macro_est"] = g.pyi_only_class_custom_data_macro_est;
    j["rs_only_class_declared_not_stubbed"] = g.rs_only_class_declared_not_stubbed;
    j["rs_only_method_field_property"] = g.rs_only_method_field_property;
    j["rs_only_method_getter_empty_stub_est"] = g.rs_only_method_getter_empty_stub_est;
    j["rs_only_method_variant_residual"] = g.rs_only_method_variant_residual;
    return j.dump();
}

namespace {

// Reads every named field as a number; any missing or non-numeric field voids the record.
template <typename Record, std::size_t N>
Record parse_numbers(std::string_view text, const std::array<const char*, N>& keys,
                     void (*assign)(Record&, std::size_t, const Json&)) {
    // The depth test runs on the raw text before the parser sees it, so text nested too deeply is
    // answered with zeros and is not parsed.
    if (!common::json_depth_within(text)) return Record{};
    const Json j = common::parse_json_or_discarded(text);
    if (j.is_discarded() || !j.is_object()) return Record{};
    Record r{};
    for (std::size_t i = 0; i < N; ++i) {
        auto it = j.find(keys[i]);
        // Returns a fresh record, not r, so fields assigned in earlier rounds are dropped. If
        // eight of nine coverage fields are good and the ninth is a string, the result is nine
        // zeros, not a half-filled summary.
        if (it == j.end() || !it->is_number()) return Record{};
        assign(r, i, *it);
    }
    return r;
}

// Accepts a count written as a floating number and cuts it toward zero, so 12.0 and 12.9 both give
// 12.
std::int64_t as_count(const Json& v) {
    return v.is_number_integer() ? v.get<std::int64_t>() : static_cast<std::int64_t>(v.get<double>());
}

}  // namespace

CoverageSummary parse_coverage(std::string_view text) {
    static constexpr std::array<const char*, 9> keys{"class_matched",    "class_total",    "class_pct",
                                                     "method_matched",   "method_total",   "method_pct",
                                                     "function_matched", "function_total", "function_pct"};
    // The case numbers are positions in keys, so the array and the switch must be edited together.
    // The lambda must stay without captures, since it is passed as a plain function pointer.
    return parse_numbers<CoverageSummary>(text, keys, [](CoverageSummary& c, std::size_t i, const Json& v) {
        switch (i) {
            case 0: c.class_matched = as_count(v); break;
            case 1: c.class_total = as_count(v); break;
            case 2: c.class_pct = v.get<double>(); break;
            case 3: c.method_matched = as_count(v); break;
            case 4: c.method_total = as_count(v); break;
            case 5: c.method_pct = v.get<double>(); break;
            case 6: c.function_matched = as_count(v); break;
            case 7: c.function_total = as_count(v); break;
            default: c.function_pct = v.get<double>(); break;
        }
    });
}

KnownGaps parse_gaps(std::string_view text) {
    static constexpr std::array<const char*, 5> keys{
        "pyi_only_class_custom_data_macro_est", "rs_only_class_declared_not_stubbed", "rs_only_method_field_property",
        "rs_only_method_getter_empty_stub_est", "rs_only_method_variant_residual"};
    return parse_numbers<KnownGaps>(text, keys, [](KnownGaps& g, std::size_t i, const Json& v) {
        // The pointers stand in the same order as keys, because the key's index selects the field
        // to fill.
        std::int64_t* fields[] = {&g.pyi_only_class_custom_data_macro_est, &g.rs_only_class_declared_not_stubbed,
                                  &g.rs_only_method_field_property, &g.rs_only_method_getter_empty_stub_est,
                                  &g.rs_only_method_variant_residual};
        *fields[i] = as_count(v);
    });
}

// ---- Sidecar file -------------------------------------------------------------------------------

namespace {

// The statements have no IF NOT EXISTS, so they succeed only on a database without these tables;
// write_sidecar provides one by opening a new temporary. The inserts leave out id, so SQLite
// numbers the rows in insertion order. The indexes serve lookups by Python symbol and by Rust file
// and line.
constexpr std::string_view kSchema =
    "CREATE TABLE boundary_edges (id INTEGER PRIMARY KEY, level TEXT, py_symbol TEXT, pyi_path TEXT, "
    "pyi_line INTEGER, rs_symbol TEXT, rs_path TEXT, rs_line INTEGER, match_kind TEXT, method_kind TEXT);"
    "CREATE INDEX idx_edges_py ON boundary_edges(py_symbol);"
    "CREATE INDEX idx_edges_rs ON boundary_edges(rs_path, rs_line);"
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);";

// Creates the tables, then writes all edges and meta rows in one transaction, which spares a disk
// commit for each row. An error returns with the transaction still open: there is no rollback
// here, and the caller must close the connection and delete the file.
std::expected<void, std::string> fill_sidecar(common::Db& db, const std::vector<Edge>& edges, const Json& meta) {
    if (auto r = db.exec(kSchema); !r) return std::unexpected(fmt::format("schema 建立失敗：{}", r.error()));
    if (auto r = db.exec("BEGIN"); !r) return std::unexpected(fmt::format("edge 寫入失敗：{}", r.error()));
    auto ins = db.prepare(
        "INSERT INTO boundary_edges (level,py_symbol,pyi_path,pyi_line,rs_symbol,rs_path,rs_line,match_kind,method_kind) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    if (!ins) return std::unexpected(fmt::format("edge 寫入失敗：{}", ins.error()));
    for (const auto& e : edges) {
        ins->bind(1, e.level).bind(2, e.py_symbol).bind(3, e.pyi_path).bind(4, e.pyi_line).bind(5, e.rs_symbol);
        ins->bind(6, e.rs_path).bind(7, e.rs_line).bind(8, e.match_kind);
        // SQLite keeps bound values when a statement is reset for the next row, so an absent
        // method_kind is bound to NULL explicitly. Otherwise a function edge could carry the kind
        // of the method edge before it.
        if (e.method_kind) ins->bind(9, *e.method_kind);
        else ins->bind_null(9);
        if (auto r = ins->run(); !r) return std::unexpected(fmt::format("edge 寫入失敗：{}", r.error()));
    }
    auto meta_ins = db.prepare("INSERT INTO meta (key, value) VALUES (?1, ?2)");
    if (!meta_ins) return std::unexpected(fmt::format("meta 寫入失敗：{}", meta_ins.error()));
    for (const auto& [key, value] : meta.items()) {
        // Strings are stored bare, without JSON quotes, so coverage_summary and known_gaps can be
        // parsed directly when read back. Other values are stored as JSON text, with invalid UTF-8
        // replaced, because the default handler would throw.
        const std::string text =
            value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
        meta_ins->bind(1, key).bind(2, text);
        if (auto r = meta_ins->run(); !r) return std::unexpected(fmt::format("meta 寫入失敗：{}", r.error()));
    }
    if (auto r = db.exec("COMMIT"); !r) return std::unexpected(fmt::format("meta 寫入失敗：{}", r.error()));
    return {};
}

// Also removes the rollback journal, which SQLite names after the database with "-journal" added.
// Errors are ignored because the callers already have a more useful failure to return.
void remove_temporary(const fs::path& tmp) {
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::remove(fs::path(tmp.native() + "-journal"), ec);
}

}  // namespace

// Prepares the folder and the meta record first, so those failures leave no temporary behind. From
// the moment the database is opened, each failing path removes the temporary before it returns,
// and the target is replaced only by the last step.
std::expected<fs::path, std::string> write_sidecar(const fs::path& root, const std::string& commit,
                                                   const std::vector<Edge>& edges, const BoundaryStats& stats,
                                                   const fs::path& out_dir) {
    if (auto made = common::make_owned_dirs(out_dir); !made)
        return std::unexpected(fmt::format("{} 建立失敗：{}", common::path_text(out_dir), made.error()));
    // The file is named after the first 8 characters of the commit, so "0123456789abcdef" gives
    // "01234567.db" and building the same commit again replaces its file. The full hash is kept in
    // the meta table.
    const fs::path target = out_dir / fmt::format("{}.db", commit.substr(0, 8));
    if (auto owned = common::check_owned_path(target); !owned) return std::unexpected(owned.error());

    auto meta = common::make_meta("tessary.boundary_build", root, commit, {});
    if (!meta) return std::unexpected(meta.error());
    // The hash is stored under vl_commit instead, the key that run reads back. The values added
    // below are all strings, the edge count included.
    meta->erase("commit");
    (*meta)["vl_commit"] = commit;
    (*meta)["edges_count"] = std::to_string(edges.size());
    (*meta)["coverage_summary"] = coverage_json(coverage_summary(stats));
    (*meta)["known_gaps"] = gaps_json(known_gaps(stats));

    // The temporary's name does not end in ".db", so a reader listing the folder never takes a
    // half-written file for a sidecar; the finished file replaces the old one in one rename.
    const fs::path tmp = common::unique_sibling(target, "tmp");
    // Created before the database is opened, so there is no moment at which the temporary exists
    // on disk without it.
    const common::RemoveOnStop on_stop(tmp);
    auto db = common::Db::open_rw(tmp);
    if (!db) {
        remove_temporary(tmp);
        return std::unexpected(fmt::format("{} 開啟失敗：{}", common::path_text(target), db.error()));
    }
    auto filled = fill_sidecar(*db, edges, *meta);
    // Closed before the result is examined, because both ways on need it: the file is either
    // deleted or renamed, and neither should happen under an open connection.
    db->close();
    if (!filled) {
        remove_temporary(tmp);
        return std::unexpected(filled.error());
    }
    // A log or journal left beside the old file would be read as part of the new one.
    if (auto r = common::remove_db_companions(target); !r) {
        remove_temporary(tmp);
        return std::unexpected(r.error());
    }
    // After this succeeds the temporary's name is gone, so there is nothing left to clean up.
    if (auto r = common::publish_rename(tmp, target); !r) {
        remove_temporary(tmp);
        return std::unexpected(fmt::format("rename {} → {} 失敗：{}", common::path_text(tmp),
                                           common::path_text(target), r.error()));
    }
    return target;
}

// ---- Command ------------------------------------------------------------------------------------

bool glob_inside(std::string_view glob) {
    if (glob.starts_with("/")) return false;
    std::size_t start = 0;
    while (start <= glob.size()) {
        std::size_t end = glob.find('/', start);
        if (end == std::string_view::npos) end = glob.size();
        // Compares whole segments, so "src/../x" is refused at its second segment while "a..b/c"
        // passes. An empty glob passes too.
        if (glob.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

namespace {

constexpr std::string_view kInsideOnly =
    ".tessary.toml [[scan_root]] 只接受 repo 內的 glob：相對 repo 根（不含 ..），或以 repo 根開頭的絕對路徑";

// The glob's leading segments that hold no wildcard, and the pattern after them.
std::pair<std::string_view, std::string_view> split_literal(std::string_view glob) {
    std::size_t start = 0;
    while (start < glob.size()) {
        std::size_t end = glob.find('/', start);
        if (end == std::string_view::npos) end = glob.size();
        if (glob.substr(start, end - start).find_first_of("*?[") != std::string_view::npos) break;
        start = end + 1;
    }
    // Without a wildcard, start runs up to or past the end, and the whole glob is the base with an
    // empty pattern.
    if (start >= glob.size()) return {glob, {}};
    return {glob.substr(0, start == 0 ? 0 : start - 1), glob.substr(start)};
}

// The part of an absolute glob after `prefix`, when the glob begins with it as whole segments.
std::optional<std::string_view> after_prefix(std::string_view glob, std::string prefix) {
    while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
    if (prefix == "/") prefix.clear();
    // The character after the prefix must be a slash, so "/srv/app" does not claim "/srv/app2/x".
    // A glob equal to the prefix is accepted and leaves an empty remainder.
    if (!glob.starts_with(prefix) || (glob.size() > prefix.size() && glob[prefix.size()] != '/')) return std::nullopt;
    std::string_view rest = glob.substr(prefix.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // The result is a view into glob, not into the local prefix, so it stays valid for as long as
    // the caller's text does.
    return rest;
}

}  // namespace

std::expected<std::string, std::string> repo_glob(const fs::path& root, std::string_view glob) {
    // Every accepted form goes through this test, absolute ones after the root is cut off. With
    // root "/srv/app", the glob "/srv/app/../x" leaves "../x" and is refused.
    auto relative = [&](std::string_view rel) -> std::expected<std::string, std::string> {
        if (!glob_inside(rel)) return std::unexpected(fmt::format("scan_root glob '{}' 含 .. 段——拒絕；{}", glob, kInsideOnly));
        return std::string(rel);
    };
    if (!glob.starts_with('/')) return relative(glob);
    // The root is taken literally (its own name may hold wildcard characters): first as given,
    // then as it resolves.
    std::error_code ec;
    const fs::path given = fs::absolute(root, ec).lexically_normal();
    const fs::path resolved = common::resolve(ec ? root : given);
    // The first spelling that matches decides the outcome, even if the remainder is then refused
    // for its "..".
    for (const fs::path& spelling : {given, resolved})
        if (auto rest = after_prefix(glob, spelling.native())) return relative(*rest);
    // A glob that reaches the repository through a link of its own.
    const auto [base, pattern] = split_literal(glob);
    const fs::path canonical_base = fs::canonical(fs::path(std::string(base)), ec);
    if (!ec)
        if (auto rest = common::path_remainder(canonical_base, resolved)) {
            std::string rel = rest->generic_string();
            if (!rel.empty() && !pattern.empty()) rel += '/';
            rel += pattern;
            return relative(rel);
        }
    return std::unexpected(fmt::format("scan_root glob '{}' 是 repo（{}）之外的絕對路徑——拒絕；{}", glob,
                                       common::path_text(resolved), kInsideOnly));
}

std::vector<fs::path> glob_repo(const fs::path& root, std::string_view glob) {
    // The profile is the repository's own text: it names nothing outside the repository, and a
    // link it commits does not lead the scan out either.
    const auto rel = repo_glob(root, glob);
    // A refused glob looks here like one that matches nothing. Callers that need the reason must
    // go through checked_scan_roots first, as build_sidecar does.
    if (!rel) return {};
    std::vector<fs::path> found = glob_walk::expand(root, *rel);
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return found;
    // The resolved form serves only for the test; paths that stay keep the spelling the walk gave
    // them. A path that cannot be resolved, such as a dangling link, is dropped.
    std::erase_if(found, [&](const fs::path& p) {
        std::error_code pec;
        const fs::path canon = fs::canonical(p, pec);
        return pec || !common::path_remainder(canon, canon_root);
    });
    return found;
}

std::expected<std::vector<profile::ScanRoot>, std::string> checked_scan_roots(
    const fs::path& root, const std::vector<profile::ScanRoot>& roots) {
    std::vector<profile::ScanRoot> out;
    // The views point into roots, which outlives this set. They must not point into out, whose
    // strings can move when the vector grows.
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& sr : roots) {
        for (const std::string* glob : {&sr.path, &sr.pyi})
            if (auto rel = repo_glob(root, *glob); !rel) return std::unexpected(rel.error());
        // Pairs are compared as written, so two spellings of one folder count as two entries. Both
        // globs have passed repo_glob by now, so a bad duplicate is refused and not skipped.
        if (seen.emplace(sr.path, sr.pyi).second) out.push_back(sr);
    }
    // The limit applies after duplicates are dropped: 300 entries with 200 distinct pairs pass,
    // 256 distinct pairs pass and 257 are refused.
    if (out.size() > kMaxScanRoots)
        return std::unexpected(fmt::format(
            ".tessary.toml [[scan_root]] {} 項，超過上限 {}（相同 path＋pyi 只算一項）——拒絕；合併為涵蓋較廣的 glob",
            out.size(), kMaxScanRoots));
    return out;
}

fs::path glob_base(const fs::path& root, std::string_view glob) {
    // Joining with an absolute path yields that path alone, so this line serves relative and
    // absolute globs alike.
    if (glob.find_first_of("*?[") == std::string_view::npos) return root / fs::path(glob);
    // An absolute glob names its base itself.
    if (glob.starts_with('/')) return fs::path(std::string(split_literal(glob).first)).lexically_normal();
    const std::string base = glob_walk::literal_base(glob);
    return base.empty() ? root : root / fs::path(base);
}

// Besides computing the path, this writes the ignore file of the data folder, and a failure there
// stops the command before anything is built. The "boundary" folder itself is created later, by
// write_sidecar.
std::expected<fs::path, std::string> default_out_dir(std::string_view repo) {
    const fs::path data = engine::resolve_repo(repo) / ".tessary";
    if (auto r = engine::write_data_dir_gitignore(data); !r) return std::unexpected(r.error());
    return data / "boundary";
}

namespace {

fs::path canonical_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

}  // namespace

// Validates the profile, the globs and their base folders, and reads HEAD, before it scans any
// source. It then gathers all Rust and stub records, joins them once and writes the file. The
// records must be complete before the join, since a method may stand in a different file from its
// class.
std::expected<fs::path, std::string> build_sidecar(std::string_view repo, const fs::path& out_dir) {
    const fs::path root = common::resolve(fs::path(repo));
    const std::string root_text = common::path_text(root);
    auto profile = profile::load_profile(root);
    if (!profile) return std::unexpected(profile.error());
    // A repository without a profile and a profile without scan roots are treated alike: both give
    // an empty list and the error below.
    const std::vector<profile::ScanRoot> listed = *profile ? (*profile)->scan_roots : std::vector<profile::ScanRoot>{};
    if (listed.empty())
        return std::unexpected(fmt::format(
            "{} 無 boundary 掃描根——需 repo profile（.tessary.toml）定義 [[scan_root]]（path=rs glob、pyi=pyi glob）＋顯式 "
            "--repo（SM-1b：不內建任何 repo 預設）",
            root_text));
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return std::unexpected(fmt::format("repo 不存在：{}", root_text));
    auto checked = checked_scan_roots(root, listed);
    if (!checked) return std::unexpected(checked.error());
    const std::vector<profile::ScanRoot>& scan_roots = *checked;
    // A mistyped folder would otherwise expand to no files and yield a valid-looking sidecar with
    // no edges. Only the literal base is tested; a pattern that matches nothing under an existing
    // folder is accepted.
    for (const auto& sr : scan_roots) {
        for (const std::string* glob : {&sr.path, &sr.pyi}) {
            const fs::path base = glob_base(root, *glob);
            if (!fs::is_directory(base, ec))
                return std::unexpected(fmt::format(
                    "scan_root base 不存在：{}（profile glob '{}'）——檢查 .tessary.toml [[scan_root]] 與 --repo 是否同 repo",
                    common::path_text(base), *glob));
        }
    }
    auto head = common::git_rev_parse_head(root);
    if (!head) return std::unexpected(head.error());

    // Each file once, in the order the scan roots first reach it, however many globs match it:
    // overlapping roots must neither multiply the records nor the reading.
    std::map<std::string, std::vector<fs::path>, std::less<>> expanded;
    // Rust and stub files are tracked apart, so a file taken for one side does not hide it from
    // the other.
    std::set<fs::path> rust_taken, stub_taken;
    auto new_files = [&](const std::string& glob, std::set<fs::path>& taken) {
        // Expansions are cached by glob text. If two scan roots share one stub glob, the tree is
        // walked for it once, and the second root gets an empty list because every file is already
        // taken.
        auto it = expanded.find(glob);
        if (it == expanded.end()) it = expanded.emplace(glob, glob_repo(root, glob)).first;
        std::vector<fs::path> fresh;
        for (const auto& f : it->second)
            if (taken.insert(f).second) fresh.push_back(f);
        return fresh;
    };

    RustScan rust;
    for (const auto& sr : scan_roots) {
        for (const auto& file : new_files(sr.path, rust_taken)) {
            RustScan one = scan_rust_file(file, root);
            std::move(one.classes.begin(), one.classes.end(), std::back_inserter(rust.classes));
            std::move(one.methods.begin(), one.methods.end(), std::back_inserter(rust.methods));
            std::move(one.functions.begin(), one.functions.end(), std::back_inserter(rust.functions));
        }
    }

    StubClasses stub_classes;
    StubFunctions stub_functions;
    const fs::path canon_root = canonical_or_same(root);
    for (const auto& sr : scan_roots) {
        for (const auto& file : new_files(sr.pyi, stub_taken)) {
            // Links are resolved on both the file and the root, so that the remainder, from which
            // the module name is derived, does not depend on how either was spelled.
            const fs::path canon = canonical_or_same(file);
            std::string rel;
            if (auto rest = common::path_remainder(canon, canon_root)) {
                rel = common::lossy_utf8(rest->native());
                std::replace(rel.begin(), rel.end(), '\\', '/');
            } else {
                rel = common::path_text(file);
            }
            auto module = pyi_module(rel);
            // A stub that cannot be placed in a module or parsed ends the whole build, whereas an
            // unreadable Rust file merely contributes nothing. A skipped stub would make its
            // classes look undeclared.
            if (!module) return std::unexpected(module.error());
            auto stubs = parse_pyi(canon, canon_root);
            if (!stubs) return std::unexpected(stubs.error());
            for (auto& c : stubs->classes) stub_classes.emplace_back(*module, std::move(c));
            for (auto& f : stubs->functions) stub_functions.emplace_back(*module, std::move(f));
        }
    }

    BoundaryJoin joined = build_boundary(rust, stub_classes, stub_functions);
    return write_sidecar(root, *head, joined.edges, joined.stats, out_dir);
}

namespace {

constexpr std::string_view kUsage =
    "usage: boundary_build [-h] --repo REPO [--out-dir OUT_DIR]\n\nPyO3 boundary extractor（sidecar build）\n\noptions:\n"
    "  -h, --help            show this help message and exit\n"
    "  --repo REPO           掃描目標 repo 根（唯讀；需該 repo 的 .tessary.toml 定義 [[scan_root]]）\n"
    "  --out-dir OUT_DIR\n";

// Built once, on first use. That --repo is mandatory is enforced in run through
// argparse::required.
const argparse::ArgSpec& spec() {
    static const argparse::ArgSpec s{{{"--repo", "REPO", std::nullopt}, {"--out-dir", "OUT_DIR", std::nullopt}}, {}};
    return s;
}

// Shortest decimal form, without a trailing ".0".
std::string pct_text(double pct) {
    std::string t = common::format_float(pct);
    if (t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
}

// Gives what can be read and reports no error. A failing step discards the rows already read, so
// the caller sees a complete map or an empty one; rows whose key or value is not text are passed
// over.
std::map<std::string, std::string> read_meta_rows(common::Db& db) {
    std::map<std::string, std::string> meta;
    auto q = db.prepare("SELECT key, value FROM meta");
    if (!q) return meta;
    for (;;) {
        auto row = q->step();
        if (!row) return {};
        if (!*row) break;
        // The types are read before the text, because SQLite may convert a column when its text is
        // requested, and its type is not defined after that.
        if (sqlite3_column_type(q->raw(), 0) != SQLITE_TEXT || sqlite3_column_type(q->raw(), 1) != SQLITE_TEXT) continue;
        meta[q->text(0)] = q->text(1);
    }
    return meta;
}

}  // namespace

// The first argument is the subcommand name and is skipped. Bad arguments end in fail, while
// errors from the work itself end in crash.
ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 boundary_build");
    auto outcome = argparse::parse(spec(), std::span<const std::string>(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);
    auto repo = argparse::required(parsed.options, "--repo");
    if (!repo) return ToolOutput::fail(repo.error());
    // Made absolute before use, so the default output folder and the build start from the same
    // repository path.
    repo = common::absolute_repo_text(*repo);

    fs::path out_dir;
    // With an explicit folder, default_out_dir is not called, so the ignore file in the data
    // folder is not written by this step.
    if (auto given = parsed.value("--out-dir")) {
        out_dir = fs::path(*given);
    } else {
        auto d = default_out_dir(*repo);
        if (!d) return ToolOutput::crash(d.error());
        out_dir = std::move(*d);
    }
    auto written = build_sidecar(*repo, out_dir);
    if (!written) return ToolOutput::crash(written.error());
    // The report is read back from the finished file and not taken from the join in memory, so the
    // figures shown are those a later reader will find.
    auto db = common::connect_ro(*written);
    if (!db) return ToolOutput::crash(db.error());
    const auto meta = read_meta_rows(*db);
    auto get = [&](const char* key) -> std::optional<std::string> {
        auto it = meta.find(key);
        return it == meta.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The fallback "{}" has none of the required keys and therefore parses to zeros, so a missing
    // meta row still gives a printable report. The edge count below shows "?" in that case.
    const CoverageSummary c = parse_coverage(get("coverage_summary").value_or("{}"));
    const KnownGaps g = parse_gaps(get("known_gaps").value_or("{}"));
    const std::string commit = get("vl_commit").value_or("").substr(0, 8);
    const std::string path = common::terminal_safe(common::path_text(*written));

    std::string out = fmt::format("[OK] boundary sidecar: {} edges -> {}（VL {}）\n", get("edges_count").value_or("?"),
                                  path, commit);
    out += fmt::format("  class: {}/{}（{}%）｜method: {}/{}（{}%）｜function: {}/{}（{}%）\n", c.class_matched,
                       c.class_total, pct_text(c.class_pct), c.method_matched, c.method_total, pct_text(c.method_pct),
                       c.function_matched, c.function_total, pct_text(c.function_pct));
    out += fmt::format(
        "  known gaps: pyi-only class {}（custom_data! 巨集估）、rs-only class {}（declared-not-stubbed）、field_property "
        "{}（credential 省略）、getter {}（空白 stub 估）、variant {}（轉換殘餘）\n",
        g.pyi_only_class_custom_data_macro_est, g.rs_only_class_declared_not_stubbed, g.rs_only_method_field_property,
        g.rs_only_method_getter_empty_stub_est, g.rs_only_method_variant_residual);
    out += fmt::format(
        "[LOG] 查詢：uv run --project ~/Github/norm-ledger python -m tessary.boundary <symbol> --repo "
        "<repo>｜裸 sqlite：sqlite3 {} 'SELECT * FROM boundary_edges WHERE py_symbol LIKE \"%Tamberon%\"'\n",
        path);
    return ToolOutput::ok(std::move(out));
}

}  // namespace tessary::boundary_build

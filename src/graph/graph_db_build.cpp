#include "graph/graph_db_build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/common_time.h"
#include "core/fsutil.h"
#include "core/git_head.h"
#include "core/keyed_hash.h"
#include "core/language.h"
#include "core/parallel.h"
#include "core/repo_fs.h"
#include "core/termination.h"
#include "graph/engine/graph_engine_communities.h"
#include "graph/engine/graph_engine_flows.h"
#include "graph/graph_db.h"
#include "graph/graph_db_own_lines.h"
#include "graph/symbol_parent.h"
#include "index/cache.h"
#include "index/engine/engine.h"
#include "index/engine/engine_stamp.h"
#include "index/engine/span_finder.h"
#include "index/fndefs.h"
#include "syntax/js_ts_calls.h"
#include "syntax/py_calls.h"

namespace tessary::graph_db {

namespace fs = std::filesystem;
using common::Json;
using language::LanguageFace;

namespace {

constexpr std::string_view kProducerScip = "scip";
constexpr std::string_view kProducerHarvest = "lsp-harvest";
constexpr std::string_view kNodeExtra = R"({"producer":"graph_db"})";

bool path_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// A line of its own: what it quotes (paths of the index's documents, commits of its stamp) comes
// from files of the repository and is printed with its control characters escaped.
void warn(std::string_view line) { common::warn(common::terminal_safe(line) + "\n"); }


// The producer row of a definitions-and-references database; nothing when it cannot be read or
// is NULL.
std::optional<std::string> producer_row(common::Db& db) {
    auto st = db.prepare("SELECT value FROM meta WHERE key = 'producer'");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    return st->text(0);
}

struct Input {
    cache::Face face;
    std::string_view producer;
};

std::expected<Input, std::string> choose_input(const fs::path& index, engine::LoadedIndex* decoded) {
    const fs::path derived = cache::sqlite_path(index);
    const bool derived_exists = path_exists(derived);
    if (!derived_exists && !path_exists(index))
        return std::unexpected(fmt::format("cache 不在：{}，index 也不在：{}——先跑 `tessary build --repo <repo>`（一次產出 index 與 graph）",
                                           common::path_text(derived), common::path_text(index)));

    std::optional<cache::Face> face;
    if (derived_exists) {
        auto conn = common::connect_ro(derived);
        if (!conn) return std::unexpected(conn.error());
        auto producer = producer_row(*conn);
        if (producer && producer->starts_with("lsp")) {
            auto db_time = common::file_mtime_ns(derived);
            if (!db_time) return std::unexpected(fmt::format("stat {}: {}", common::path_text(derived), db_time.error()));
            auto index_time = common::file_mtime_ns(index);
            if (!index_time)
                return std::unexpected(fmt::format("stat {}: {}", common::path_text(index), index_time.error()));
            if (*db_time < *index_time)
                return std::unexpected(fmt::format(
                    "lsp-harvest 快取已被較新的 index.scip 取代（{} 舊於 {}）——殘留 sidecar 不可作為生產面：重跑 "
                    "pyloom-index（自動失效殘留 sidecar）再 build",
                    common::path_text(derived), common::path_text(index)));
            face.emplace(cache::Face{cache::Face::Sqlite{std::move(*conn)}});
        }
    }
    if (!face && !derived_exists && decoded != nullptr) face.emplace(cache::Face{cache::Face::Protobuf{std::move(*decoded)}});
    if (!face) {
        // The warnings of the face are the query side's business; the builder stays quiet.
        auto opened = cache::open_face(index);
        if (!opened) return std::unexpected(opened.error());
        face.emplace(std::move(opened->face));
    }

    std::string_view producer = kProducerScip;
    if (auto* sq = std::get_if<cache::Face::Sqlite>(&face->kind)) {
        auto row = producer_row(sq->db);
        if (row && row->starts_with("lsp")) producer = kProducerHarvest;
    }
    return Input{std::move(*face), producer};
}

void add_occurrence(ScanRows& rows, const engine::FnValues& values, std::string_view symbol, std::string_view rel_path,
                    std::int64_t line, std::int64_t column, bool is_def) {
    if (!engine::queryable_symbol(symbol, rel_path, values)) {
        ++rows.skipped;
        return;
    }
    if (is_def) {
        rows.defs.push_back(DefRow{std::string(symbol), std::string(rel_path), line});
        return;
    }
    rows.refs.push_back(scip_edges::EdgeRow{std::string(symbol), std::string(rel_path), line, column});
}

std::expected<ScanRows, std::string> scan(cache::Face& face, const engine::FnValues& values) {
    ScanRows rows;
    if (const auto* pb = std::get_if<cache::Face::Protobuf>(&face.kind)) {
        for (const auto& doc : pb->index.index().documents()) {
            const std::string& path = doc.relative_path();
            for (const auto& occ : doc.occurrences()) {
                const auto& range = occ.range();
                const std::int64_t line = engine::range_line(range);
                const std::int64_t column = range.size() >= 2 ? range[1] : 0;
                add_occurrence(rows, values, occ.symbol(), path, line, column, (occ.symbol_roles() & 0x1) != 0);
            }
        }
        return rows;
    }
    auto& db = std::get<cache::Face::Sqlite>(face.kind).db;
    auto st = db.prepare("SELECT symbol, rel_path, line, is_def, col FROM occurrences ORDER BY seq");
    if (!st) return std::unexpected(fmt::format("graph_db 掃描失敗：{}", st.error()));
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("graph_db 讀取失敗：{}", row.error()));
        if (!*row) break;
        sqlite3_stmt* raw = st->raw();
        for (int c = 0; c < 5; ++c) {
            const int want = c < 2 ? SQLITE_TEXT : SQLITE_INTEGER;
            if (sqlite3_column_type(raw, c) != want)
                return std::unexpected(fmt::format("graph_db 讀取失敗：column {} holds {} where {} was expected", c,
                                                   sqlite3_column_type(raw, c) == SQLITE_NULL ? "NULL" : "another type",
                                                   want == SQLITE_TEXT ? "TEXT" : "INTEGER"));
        }
        add_occurrence(rows, values, st->text_view(0), st->text_view(1), st->int64(2), st->int64(4), st->int64(3) != 0);
    }
    return rows;
}

struct Attribution {
    std::vector<EdgeCandidate> candidates;
    std::uint64_t item_level = 0;
    std::uint64_t self_refs = 0;
    std::uint64_t spans = 0;
    std::uint64_t span_visits = 0;
    engine::SpansByFile by_file;  // kept for the nodes' last lines
};

Attribution attribute_by_line(const ScanRows& rows) {
    Attribution out;
    common::ViewMap<std::vector<std::pair<std::int64_t, std::string_view>>> by_path;
    for (const auto& d : rows.defs) by_path[d.rel_path].emplace_back(d.line, d.symbol);
    for (auto& [path, entries] : by_path) std::sort(entries.begin(), entries.end());
    for (const auto& r : rows.refs) {
        auto it = by_path.find(r.rel_path);
        if (it == by_path.end()) {
            ++out.item_level;
            continue;
        }
        const auto& entries = it->second;
        // The last entry not after the reference's line: among equal lines the greatest symbol.
        auto after = std::upper_bound(entries.begin(), entries.end(), r.line,
                                      [](std::int64_t line, const auto& e) { return line < e.first; });
        if (after == entries.begin()) {
            ++out.item_level;
            continue;
        }
        const std::string_view caller = std::prev(after)->second;
        if (caller == r.symbol) {
            ++out.self_refs;
            continue;
        }
        out.candidates.push_back(EdgeCandidate{std::string(caller), r.symbol, r.rel_path, r.line, -1});
    }
    return out;
}

// A reference of a function inside its own body is an edge only when it is a call: recursion.
using CallTest = std::function<bool(const EdgeCandidate&)>;

Attribution attribute_by_span(ScanRows& rows, const engine::SpansByFile& spans, const CallTest& is_call_site) {
    Attribution out;
    for (const auto& [file, list] : spans) out.spans += list.size();

    std::map<std::string, std::vector<scip_edges::EdgeRow>, std::less<>> groups;
    for (auto& r : rows.refs) {
        auto it = groups.find(r.symbol);
        if (it == groups.end()) it = groups.emplace(r.symbol, std::vector<scip_edges::EdgeRow>{}).first;
        it->second.push_back(std::move(r));
    }
    rows.refs.clear();

    // Sites grouped by their caller in first-attributed order, as callers::attribute groups them;
    // each site keeps its own column.
    std::vector<std::pair<std::string_view, std::vector<const scip_edges::EdgeRow*>>> by_caller;
    common::ViewMap<std::size_t> position;
    engine::SpanFinder finder(spans);
    for (const auto& [callee, group] : groups) {
        by_caller.clear();
        position.clear();
        for (const auto& row : group) {
            const engine::FnSpan* span = finder.enclosing(row.rel_path, row.line, row.column);
            if (span == nullptr) {
                ++out.item_level;
                continue;
            }
            auto [it, fresh] = position.try_emplace(span->symbol, by_caller.size());
            if (fresh) by_caller.emplace_back(span->symbol, std::vector<const scip_edges::EdgeRow*>{});
            by_caller[it->second].second.push_back(&row);
        }
        for (const auto& [caller, sites] : by_caller) {
            const bool self = caller == callee;
            for (const scip_edges::EdgeRow* row : sites) {
                EdgeCandidate c{std::string(caller), callee, row->rel_path, row->line, row->column};
                if (!self || is_call_site(c)) out.candidates.push_back(std::move(c));
                else ++out.self_refs;
            }
        }
    }
    out.span_visits = finder.visits();
    return out;
}

// The call sites of the Python files by name, and those of the JavaScript/TypeScript files by
// position alone (their keys with the empty name): the keys carry their path.
struct CallKeys {
    py_calls::KeySet named;
    py_calls::KeySet positions;
};

// A file larger than this is never hand-written: parsing it would cost seconds and gigabytes
// per file, so its references stay typed REFERENCES.
constexpr std::uint64_t kMaxCallSiteSource = std::uint64_t{4} << 20;

// Whether the file the detectors would parse is past kMaxCallSiteSource; one warning when it is.
bool too_large_for_call_sites(const fs::path& root, const std::string& rel) {
    struct stat st;
    if (::stat((root / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= kMaxCallSiteSource) return false;
    warn(fmt::format("[WARN] call site 偵測略過過大檔案（{} bytes，上限 {} bytes），該檔 refs 全標 REFERENCES：{}", size,
                     kMaxCallSiteSource, rel));
    return true;
}

CallKeys find_call_sites(const fs::path& root, const ScanRows& rows, known_calls::Store* known) {
    std::set<std::string> paths;
    for (const auto& r : rows.refs) paths.insert(r.rel_path);
    std::set<std::string> py_paths, js_paths;
    for (const auto& p : paths) {
        auto face = LanguageFace::from_path(p);
        if (!face) continue;
        const bool py = *face == LanguageFace::Python;
        if (!py && *face != LanguageFace::JavaScript && *face != LanguageFace::TypeScript) continue;
        if (too_large_for_call_sites(root, p)) continue;
        (py ? py_paths : js_paths).insert(p);
    }
    // Parsing dominates the builder's own time on a large tree: the files go to the detectors side
    // by side, one at a time, and their warnings are printed in path order. A file whose parse
    // does not fit in memory gives no keys: its references stay REFERENCES.
    const std::vector<std::string_view> files = [&] {
        std::vector<std::string_view> v(py_paths.begin(), py_paths.end());
        v.insert(v.end(), js_paths.begin(), js_paths.end());
        return v;
    }();
    std::vector<py_calls::CallSites> py(py_paths.size());
    std::vector<js_ts_calls::CallSites> js(js_paths.size());
    // What the build's completion already read is taken as it read it; only the rest is parsed.
    std::vector<bool> read(files.size(), false);
    if (known != nullptr)
        for (std::size_t i = 0; i < files.size(); ++i)
            if (auto file = known->take(files[i])) {
                (i < py.size() ? py[i] : js[i - py.size()]) = known_calls::expand(files[i], std::move(*file));
                read[i] = true;
            }
    common::parallel_for_files(
        files.size(), common::worker_count(),
        [&](std::size_t i, unsigned) {
            if (read[i]) return;
            const std::set<std::string> one{std::string(files[i])};
            if (i < py.size()) py[i] = py_calls::call_sites(root, one);
            else js[i - py.size()] = js_ts_calls::call_sites(root, one);
        },
        [&](std::size_t i) { return files[i]; });
    CallKeys keys;
    for (auto& file : py) {
        for (const auto& w : file.warnings) warn(w);
        keys.named.merge(file.keys);
    }
    for (auto& file : js) {
        for (const auto& w : file.warnings) warn(w);
        for (const auto& k : file.keys)
            if (!keys.positions.contains(py_calls::KeyView{k.path, k.line, k.column, {}}))
                keys.positions.insert(py_calls::Key{k.path, k.line, k.column, {}});
    }
    return keys;
}

// A reference is a call when a call's name token lies at its very position: another call on the
// same line, even of the same name, says nothing about it.
bool is_call(const CallKeys& keys, const EdgeCandidate& c, const engine::FnValues& values) {
    if (c.line < 0 || c.column < 0) return false;
    const auto line = static_cast<std::uint64_t>(c.line);
    const auto column = static_cast<std::uint64_t>(c.column);
    // scip-typescript resolves the name token of a JavaScript or TypeScript call itself: the symbol
    // it puts there is the one called, even where the token spells another name (an alias bound
    // where the function is exported or imported, a default import).
    if (keys.positions.contains(py_calls::KeyView{c.file, line, column, {}})) return true;
    const auto called = [&](std::string_view name) {
        return keys.named.contains(py_calls::KeyView{c.file, line, column, name});
    };
    const auto fn = engine::function_name(c.callee, values);
    if (fn && called(*fn)) return true;
    const auto cls = class_segment(c.callee);
    if (cls && called(*cls)) return true;
    // The class segment spans every descriptor back to the namespace, so a class nested in a
    // function or a class ("f().Local#", "Outer#Inner#") is called by its own name: the class's
    // last descriptor, or for its constructor the class enclosing it.
    if (!fn) {
        const auto tail = engine::class_tail_name(c.callee);
        return tail && tail != cls && called(*tail);
    }
    const auto parent = enclosing_type_name(c.callee);
    return parent && parent != cls && called(*parent);
}

// The `__init__` of a called Python class when that is a node: calling the class runs it, as a
// TypeScript `new C()` runs C's constructor (which scip-typescript names at the site itself, while
// scip-python names the class only). The symbol lives in `defined`.
std::optional<std::string_view> python_initializer(std::string_view callee, const common::ViewSet& defined) {
    if (!engine::python_face(callee)) return std::nullopt;
    const auto init = engine::constructor_symbol(callee);
    if (!init) return std::nullopt;
    auto it = defined.find(*init);
    if (it == defined.end()) return std::nullopt;
    return *it;
}

// The absolute file text of a repository-relative path, resolved once per path.
class FileTexts {
public:
    explicit FileTexts(fs::path root) : root_(std::move(root)) {}
    const std::string& of(const std::string& rel) {
        auto it = cache_.find(rel);
        if (it == cache_.end()) it = cache_.emplace(rel, common::path_text(common::resolve(root_ / rel))).first;
        return it->second;
    }

private:
    fs::path root_;
    common::TextMap<std::string> cache_;
};

struct DupKey {
    std::string_view caller, callee, file, kind;
    std::int64_t line;
    bool operator==(const DupKey&) const = default;
};
struct DupHash {
    std::size_t operator()(const DupKey& k) const noexcept {
        std::size_t h = common::keyed_hash(k.caller);
        for (std::string_view part : {k.callee, k.file, k.kind})
            h ^= common::keyed_hash(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ (std::hash<std::int64_t>{}(k.line) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

using Clock = std::chrono::steady_clock;
using Lap = std::function<void(double&)>;

struct Written {
    std::uint64_t nodes = 0, edges = 0, calls = 0;
};

// Nodes and edges, the producer and snapshot rows, the full-text table and the read indexes, in
// one transaction on the temporary file.
std::expected<Written, std::string> write_graph(common::Db& db, const std::optional<std::string>& built_from,
                                                const fs::path& root,
                                                const ScanRows& rows, const Attribution& attribution,
                                                const common::ViewSet& defined, const DeclarationsByFile& decls,
                                                const TypeKinds& type_kinds,
                                                const engine::FnValues& values, const CallKeys& keys,
                                                std::string_view producer, Lap& lap,
                                                BuildPhases& phases) {
    lap(phases.setup);
    const double ts = now_ts();
    if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(fmt::format("graph.db 交易開啟失敗：{}", r.error()));
    Written w;
    FileTexts files(root);

    std::vector<std::size_t> order(rows.defs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = rows.defs[a];
        const auto& y = rows.defs[b];
        if (int c = x.rel_path.compare(y.rel_path); c != 0) return c < 0;
        return x.line < y.line;
    });
    {
        auto st = db.prepare(
            "INSERT OR IGNORE INTO nodes (symbol, kind, name, qname, file_path, line_start, line_end, language, extra, "
            "updated_at, is_test, provenance, parent_name) VALUES (?1, ?11, ?2, ?3, ?4, ?5, ?12, ?6, ?7, ?8, ?9, ?10, "
            "?13)");
        if (!st) return std::unexpected(fmt::format("節點寫入失敗：{}", st.error()));
        std::string qname;
        const NodeLines lines = node_lines(root, rows.defs, attribution.by_file, decls, values, type_kinds);
        phases.last_line_steps = lines.steps;
        const std::vector<std::int64_t>& last_line = lines.last_line;
        const std::vector<std::string>& extras = lines.extra;
        for (std::size_t i : order) {
            const auto& d = rows.defs[i];
            const auto q = engine::queryable_symbol(d.symbol, d.rel_path, values);
            const std::string_view name = q ? q->name : std::string_view{};
            const std::string& file = files.of(d.rel_path);
            qname.assign(file).append("::");
            // A nested function is named with the functions around it, so namesakes differ.
            if (const auto path = nested_function_path(d.symbol)) qname.append(*path);
            else qname.append(name);
            st->bind(1, std::string_view(d.symbol))
                .bind(2, name)
                .bind(3, std::string_view(qname))
                .bind(4, std::string_view(file))
                .bind(5, d.line)
                .bind(6, infer_language(d.symbol, d.rel_path))
                .bind(7, extras[i].empty() ? kNodeExtra : std::string_view(extras[i]))
                .bind(8, ts)
                .bind(9, engine::is_test_path(d.rel_path) ? 1 : 0)
                .bind(10, producer)
                .bind(11, node_kind(d.symbol, values))
                .bind(12, last_line[i]);
            // Methods of one name in one file differ by their class (or literal); NULL where none encloses.
            if (const auto parent = parent_name(d.symbol, d.rel_path)) st->bind(13, std::string_view(*parent));
            else st->bind_null(13);
            if (auto r = st->run(); !r) return std::unexpected(fmt::format("節點寫入失敗：{}", r.error()));
            w.nodes += static_cast<std::uint64_t>(sqlite3_changes(db.raw()));
        }
    }
    {
        auto st = db.prepare(
            "INSERT INTO edges (kind, caller_symbol, callee_symbol, provenance, file_path, line, confidence, "
            "confidence_tier, updated_at) VALUES (?7, ?1, ?2, ?3, ?4, ?5, 1.0, 'EXTRACTED', ?6)");
        if (!st) return std::unexpected(fmt::format("邊寫入準備失敗：{}", st.error()));
        std::unordered_set<DupKey, DupHash> seen;
        seen.reserve(attribution.candidates.size());
        const auto insert = [&](std::string_view caller, std::string_view callee, const std::string& file,
                                std::int64_t line, std::string_view kind) -> std::expected<void, std::string> {
            if (!seen.insert(DupKey{caller, callee, file, kind, line}).second) return {};
            st->bind(1, caller).bind(2, callee).bind(3, producer).bind(4, std::string_view(file)).bind(5, line).bind(6, ts).bind(7, kind);
            if (auto r = st->run(); !r) return std::unexpected(fmt::format("邊寫入失敗：{}", r.error()));
            ++w.edges;
            if (kind == "CALLS") ++w.calls;
            return {};
        };
        for (const auto& c : attribution.candidates) {
            if (!defined.contains(c.callee)) continue;
            const std::string_view kind = is_call(keys, c, values) ? "CALLS" : "REFERENCES";
            const std::string& file = files.of(c.file);
            if (auto r = insert(c.caller, c.callee, file, c.line, kind); !r) return std::unexpected(r.error());
            if (kind != "CALLS") continue;
            if (const auto init = python_initializer(c.callee, defined))
                if (auto r = insert(c.caller, *init, file, c.line, kind); !r) return std::unexpected(r.error());
        }
    }
    lap(phases.insert);
    {
        auto st = db.prepare("INSERT OR REPLACE INTO metadata (key, value) VALUES ('producer', ?1)");
        if (!st) return std::unexpected(fmt::format("metadata 寫入失敗：{}", st.error()));
        st->bind(1, producer);
        if (auto r = st->run(); !r) return std::unexpected(fmt::format("metadata 寫入失敗：{}", r.error()));
    }
    stamp_snapshot_metadata(db, built_from);
    if (auto r = db.exec("INSERT INTO nodes_fts(nodes_fts) VALUES ('rebuild')"); !r)
        return std::unexpected(fmt::format("nodes_fts 重建失敗：{}", r.error()));
    // The read indexes are built once the rows are in: one sorted pass instead of an update per
    // inserted row, and still before anything is published.
    if (auto r = create_read_indexes(db); !r) return std::unexpected(fmt::format("graph.db 索引建立失敗：{}", r.error()));
    if (auto r = db.exec("COMMIT"); !r) return std::unexpected(fmt::format("graph.db 提交失敗：{}", r.error()));
    lap(phases.finish);
    return w;
}

std::expected<void, std::string> leave_rollback_journal(common::Db& db) {
    auto mode = db.prepare("PRAGMA journal_mode = DELETE");
    if (!mode) return std::unexpected(mode.error());
    auto row = mode->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || mode->text(0) != "delete") return std::unexpected(std::string("journal mode is not delete"));
    return {};
}

}  // namespace

std::string_view node_kind(std::string_view symbol) { return node_kind(symbol, engine::FnValues{}); }

std::string_view node_kind(std::string_view symbol, const engine::FnValues& values) {
    return engine::function_name(symbol, values) ? "Function" : "Type";
}

std::optional<std::string> built_from_commit(std::string_view repo, const fs::path& index) {
    auto head = common::git_rev_parse_head(fs::path(repo));
    const std::string stamped = engine::stamped_head(index);
    if (stamped.empty()) return head ? std::optional<std::string>(*head) : std::nullopt;
    // A stamp whose head names no commit is recorded as it is, never as HEAD: the graph's commit
    // is then unknown to its readers, and the graph stale, as the index it was built from.
    if (head && *head != stamped)
        warn(fmt::format("[WARN] index 建於 {}，repo HEAD 已前移至 {}——graph.db 依此 index 建圖並記為 index 的 "
                         "commit，查詢會續報過期；新 code 要進圖請跑 `tessary build --repo <repo>`",
                         common::is_object_name(stamped) ? stamped : "?", *head));
    return stamped;
}

void stamp_snapshot_metadata(common::Db& db, const std::optional<std::string>& built_from) {
    if (built_from) {
        if (auto st = db.prepare("INSERT OR REPLACE INTO metadata (key, value) VALUES ('git_head_sha', ?1)")) {
            st->bind(1, std::string_view(*built_from));
            (void)st->run();
        }
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() >= 0) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
        if (auto st = db.prepare("INSERT OR REPLACE INTO metadata (key, value) VALUES ('last_updated', ?1)")) {
            st->bind(1, std::string_view(common::local_epoch_to_iso_auto(secs.count(), nanos.count())));
            (void)st->run();
        }
    }
}

namespace {

// Between steps: a stop asked for (graph_db build) ends the build before anything is published.
std::expected<void, std::string> not_stopped() {
    if (common::termination_signal() != 0)
        return std::unexpected(std::string("收到終止信號——graph.db 未替換，暫存已清除"));
    return {};
}

}  // namespace

std::expected<GraphBuildReport, std::string> build_from_cache(std::string_view repo) {
    return build_from_cache_at(repo, engine::default_index_path(repo));
}

std::expected<GraphBuildReport, std::string> build_from_cache_at(std::string_view repo, const fs::path& index) {
    return build_from_cache_at(repo, index, BuildOptions{});
}

std::expected<GraphBuildReport, std::string> build_from_cache_at(std::string_view repo, const fs::path& index,
                                                                 const BuildOptions& options) {
    BuildPhases unused;
    BuildPhases& phases = options.phases ? *options.phases : unused;
    Lap lap = [last = Clock::now()](double& into) mutable {
        const auto now = Clock::now();
        into = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
    };
    auto input = choose_input(index, options.decoded);
    if (!input) return std::unexpected(input.error());
    const fs::path root = common::resolve(fs::path(repo));
    const bool harvested = input->producer == kProducerHarvest;

    lap(phases.input);
    // The spans come first: a variable is a function only by the span of its initializer.
    engine::SpansByFile spans;
    DeclarationsByFile decls;
    TypeKinds type_kinds;
    if (!harvested) {
        const auto* pb = std::get_if<cache::Face::Protobuf>(&input->face.kind);
        // The declarations' extents (a class's lines, a function's decorators) are only in the
        // index itself: decoded here once when the face is the derived database.
        std::optional<engine::LoadedIndex> own_index;
        const engine::LoadedIndex* loaded = pb ? &pb->index : nullptr;
        if (loaded == nullptr) {
            auto decoded = engine::load_index(index);
            if (!decoded) return std::unexpected(decoded.error());
            loaded = &own_index.emplace(std::move(*decoded));
        }
        auto source = fndefs::spans_source(index, loaded);
        if (!source) return std::unexpected(source.error());
        spans = std::move(source->by_file);
        decls = declarations(*loaded);
        type_kinds = uncallable_types(*loaded);
    }
    const engine::FnValues values = engine::fn_values(spans);
    auto rows = scan(input->face, values);
    if (!rows) return std::unexpected(rows.error());
    lap(phases.scan);
    if (auto go = not_stopped(); !go) return std::unexpected(go.error());

    CallKeys keys;
    if (!harvested) keys = find_call_sites(root, *rows, options.calls);
    lap(phases.call_sites);
    if (auto go = not_stopped(); !go) return std::unexpected(go.error());

    GraphBuildReport report;
    report.non_fn_defs_skipped = rows->skipped;
    common::ViewSet defined;
    for (const auto& d : rows->defs) {
        defined.insert(d.symbol);
        if (engine::function_name(d.symbol, values)) ++report.fn_defs_total;
    }

    Attribution attribution;
    if (harvested) {
        attribution = attribute_by_line(*rows);
    } else {
        attribution = attribute_by_span(*rows, spans, [&](const EdgeCandidate& c) { return is_call(keys, c, values); });
    }
    // The map's nodes move with it, so views into the spans stay valid.
    attribution.by_file = std::move(spans);
    report.item_level_refs = attribution.item_level;
    report.self_ref_skipped = attribution.self_refs;
    report.fn_defs_spanned = attribution.spans;
    phases.span_visits = attribution.span_visits;
    for (const auto& c : attribution.candidates)
        if (!defined.contains(c.callee)) ++report.external_skipped;
    lap(phases.attribution);

    const fs::path target = db_path(repo);
    report.db = target;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (auto made = common::make_owned_dirs(dir); !made)
        return std::unexpected(fmt::format("目錄建立失敗（{}）：{}", common::path_text(dir), made.error()));
    if (auto g = engine::write_data_dir_gitignore(dir); !g)
        return std::unexpected(fmt::format("graph_db 資料目錄自帶 ignore 失敗：{}", g.error()));

    // The fixed name of older builders: nothing writes it any more, so whatever lies there is a
    // leftover. Per-attempt names of dead processes go too.
    const fs::path legacy = dir / kLegacyTmpName;
    if (::unlink(legacy.c_str()) != 0 && errno != ENOENT)
        warn(fmt::format("[WARN] 舊 build 暫存檔清除失敗（{}）：{}", common::path_text(legacy), std::strerror(errno)));
    common::sweep_dead_temporaries(target);

    if (auto go = not_stopped(); !go) return std::unexpected(go.error());
    TmpFile tmp(common::unique_sibling(target, "tmp"));
    {
        auto db = common::Db::open_rw(tmp.path());
        if (!db) return std::unexpected(fmt::format("graph.db 建立失敗：{}", db.error()));
        if (auto r = db->exec("PRAGMA busy_timeout = 5000;"); !r)
            return std::unexpected(fmt::format("graph.db busy_timeout 設定失敗：{}", r.error()));
        // The file is private until its rename, and it is synced before that.
        (void)db->exec("PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;");
        if (auto r = create_schema(*db); !r) return std::unexpected(fmt::format("graph.db schema 建立失敗：{}", r.error()));
        auto written = write_graph(*db, built_from_commit(repo, index), root, *rows, attribution, defined, decls,
                                   type_kinds, values, keys, input->producer, lap, phases);
        if (!written) {
            (void)db->exec("ROLLBACK");
            return std::unexpected(written.error());
        }
        report.nodes = written->nodes;
        report.edges = written->edges;
        report.calls_edges = written->calls;
    }

    if (auto go = not_stopped(); !go) return std::unexpected(go.error());
    auto derived = materialize_derived(tmp.path());
    if (!derived) return std::unexpected(derived.error());
    lap(phases.derived);
    report.flows = derived->flows;
    report.communities = derived->communities;
    report.flows_note = std::move(derived->flows_note);
    if (!report.flows_note.empty()) warn(fmt::format("[WARN] {}", report.flows_note));
    {
        // Readers open graph.db immutable, which would not see a write-ahead log.
        auto db = common::Db::open_rw(tmp.path());
        if (!db) return std::unexpected(fmt::format("graph.db 開啟失敗：{}", db.error()));
        if (auto r = leave_rollback_journal(*db); !r) return std::unexpected(fmt::format("graph.db 提交失敗：{}", r.error()));
    }
    if (options.before_publish)
        if (auto r = options.before_publish(tmp.path()); !r) return std::unexpected(r.error());
    // Once the old file's journal goes, the new one is published: a later signal waits for that.
    const common::FinishBeforeStop finish;
    if (!finish.held()) return std::unexpected(not_stopped().error());
    // A log or journal beside the old file (left there, or committed) would be replayed into the
    // new one by the next in-place writer, or read with it.
    if (auto r = common::remove_db_companions(target); !r)
        return std::unexpected(fmt::format("graph.db 舊日誌清除失敗：{}", r.error()));
    if (auto r = common::publish_rename(tmp.path(), target); !r)
        return std::unexpected(fmt::format("graph.db 原子替換失敗（{} → {}）：{}", common::path_text(tmp.path()),
                                           common::path_text(target), r.error()));
    tmp.release();
    lap(phases.publish);
    return report;
}

}  // namespace tessary::graph_db

/*
 * Holds the schema of the graph database and the operations around its file: finding it, adding
 * read indexes, listing its languages, warning when it is out of date and replacing it with a
 * corrected copy. All of these reach the file through the one path that db_path derives from the
 * repository, except graph_languages and stale_head_warn, which take the path from their caller.
 * Consumers first ask consumer_db for the path or a warning, then read over read-only connections.
 * Only two routes write to an existing graph: ensure_indexes works in place, while
 * sync_recorded_head prepares a sibling copy and renames it over the original.
 */
#include "graph/graph_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/git_head.h"
#include "core/language.h"
#include "core/repo_fs.h"
#include "index/cache.h"
#include "index/engine/engine.h"
#include "index/engine/engine_staleness.h"

namespace tessary::graph_db {

namespace fs = std::filesystem;

// Edges name their ends by symbol text, while flows, flow_memberships and nodes_fts refer to
// nodes.id, so a copy of the data has to keep the row ids. No foreign key ties these tables
// together. There are no triggers either: a row inserted into nodes does not reach nodes_fts until
// the full-text table is filled as well.
const std::string_view kSchemaSql = R"sql(
CREATE TABLE metadata (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE nodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    qname TEXT NOT NULL,
    file_path TEXT NOT NULL,
    line_start INTEGER,
    line_end INTEGER,
    language TEXT,
    parent_name TEXT,
    is_test INTEGER DEFAULT 0,
    extra TEXT DEFAULT '{}',
    updated_at REAL NOT NULL,
    community_id INTEGER,
    provenance TEXT NOT NULL
);
CREATE TABLE edges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    caller_symbol TEXT NOT NULL,
    callee_symbol TEXT NOT NULL,
    provenance TEXT NOT NULL,
    file_path TEXT NOT NULL,
    line INTEGER DEFAULT 0,
    confidence REAL DEFAULT 1.0,
    confidence_tier TEXT DEFAULT 'EXTRACTED',
    updated_at REAL NOT NULL
);
CREATE TABLE communities (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    level INTEGER NOT NULL DEFAULT 0,
    parent_id INTEGER,
    cohesion REAL DEFAULT 0.0,
    size INTEGER DEFAULT 0,
    dominant_language TEXT,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT 'graph_db build'
);
CREATE TABLE flows (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    entry_point_id INTEGER NOT NULL,
    depth INTEGER NOT NULL,
    node_count INTEGER NOT NULL,
    file_count INTEGER NOT NULL,
    criticality REAL NOT NULL DEFAULT 0.0,
    path_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT 'graph_db build',
    updated_at TEXT NOT NULL DEFAULT 'graph_db build'
);
CREATE TABLE flow_memberships (
    flow_id INTEGER NOT NULL,
    node_id INTEGER NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (flow_id, node_id)
);
CREATE VIRTUAL TABLE nodes_fts USING fts5(name, content='nodes', content_rowid='id');
PRAGMA user_version = 1;
)sql";

// ensure_indexes cuts this text at each semicolon and runs the pieces one by one, so no statement
// here may contain a semicolon of its own, as a trigger body would. IF NOT EXISTS is what lets the
// same text run again on a graph that already has the indexes.
const std::string_view kReadIndexSql =
    "\nCREATE INDEX IF NOT EXISTS idx_edges_caller ON edges(caller_symbol, kind);"
    "\nCREATE INDEX IF NOT EXISTS idx_edges_callee ON edges(callee_symbol, kind);"
    "\nCREATE INDEX IF NOT EXISTS idx_flow_memberships_node ON flow_memberships(node_id);"
    "\nCREATE INDEX IF NOT EXISTS idx_nodes_name_file_line ON nodes(name, file_path, line_start);\n";

// The CREATE statements carry no IF NOT EXISTS, so a second run on the same database fails at the
// first table.
std::expected<void, std::string> create_schema(common::Db& db) { return db.exec(kSchemaSql); }

std::expected<void, std::string> create_read_indexes(common::Db& db) { return db.exec(kReadIndexSql); }

fs::path db_path(std::string_view repo) { return common::resolve(fs::path(repo)) / ".tessary" / "graph.db"; }

double now_ts() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return 0.0;
    // Whole seconds and the remainder are converted separately because a present-day nanosecond
    // count is larger than a double can hold exactly. For example, 1500000000 ns gives 1.0 + 0.5 =
    // 1.5.
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

namespace {

// Asks only whether the name leads to something, following links. A true answer does not mean that
// the content can be opened or is a database.
bool metadata_readable(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::int64_t, std::string> explicit_index_count(common::Db& db) {
    // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY constraints have a NULL sql
    // column, so only those made by a CREATE INDEX statement are counted.
    auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
    if (!st) return std::unexpected(fmt::format("sqlite_master 計數失敗：{}", st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(fmt::format("sqlite_master 計數失敗：{}", row.error()));
    return *row ? st->int64(0) : 0;
}

}  // namespace

// CREATE INDEX IF NOT EXISTS succeeds whether or not it made anything, so the number of indexes is
// taken before and after each statement to tell the two apart. With none of the four present the
// result is created 4, skipped 0; a second call gives created 0, skipped 4. No transaction spans
// the loop: when a statement fails, the indexes made before it stay.
std::expected<EnsureIndexesResult, std::string> ensure_indexes(std::string_view repo) {
    EnsureIndexesResult result{db_path(repo)};
    const std::string shown = common::path_text(result.path);
    // Written in place: never through a link the repository committed.
    if (auto owned = common::check_owned_path(result.path); !owned) return std::unexpected(owned.error());
    // Has to come before the open, whose flags include SQLITE_OPEN_CREATE: a missing graph would
    // otherwise turn into a new, empty database.
    if (!metadata_readable(result.path))
        return std::unexpected(fmt::format("新庫不在：{}——先 `graph_db build --repo` 再 ensure_indexes", shown));
    if (auto cleared = common::clear_for_in_place_write(result.path); !cleared) return std::unexpected(cleared.error());
    auto db = common::Db::open(common::sqlite_file_uri(result.path),
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected(fmt::format("{} 開啟失敗（rw）：{}", shown, db.error()));
    if (auto guarded = db->guard_repository_reads(shown); !guarded) return std::unexpected(guarded.error());

    std::string_view rest = kReadIndexSql;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view piece = common::trim(rest.substr(0, semi));
        // Without a further semicolon the piece above was all of the remaining text, and an empty
        // rest ends the loop.
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        // The text ends with a line feed after its last semicolon, which leaves one blank piece
        // that must not count as created or skipped.
        if (piece.empty()) continue;
        auto before = explicit_index_count(*db);
        if (!before) return std::unexpected(before.error());
        if (auto ran = db->exec(piece); !ran)
            return std::unexpected(fmt::format("索引建立失敗（{}）：{}", piece, ran.error()));
        auto after = explicit_index_count(*db);
        if (!after) return std::unexpected(after.error());
        if (*after > *before)
            ++result.created;
        else
            ++result.skipped;
    }
    return result;
}

std::string graph_build_hint(std::string_view repo) {
    const fs::path slot = engine::default_index_path(repo);
    // `graph_db build` reads the definitions database when the index itself is gone.
    if (metadata_readable(slot) || metadata_readable(cache::sqlite_path(slot)))
        return "`tessary graph_db build --repo <repo>`";
    return "`tessary build --repo <repo>`";
}

// Exactly one side is filled: a path with no warnings, or no path with one warning line that
// already ends in a line feed.
ConsumerDb consumer_db(std::string_view repo) {
    fs::path path = db_path(repo);
    if (metadata_readable(path)) return {std::move(path), {}};
    return {std::nullopt,
            {fmt::format("[WARN] .tessary/graph.db 不存在（{}）——先 {}\n", common::terminal_safe(path.native()),
                         graph_build_hint(repo))}};
}

// The order is fixed: the two flags first, then the other names in the set's byte order, with
// "<null>" among them when a node had no language.
std::vector<std::string> GraphLanguages::unsupported_names() const {
    std::vector<std::string> names;
    if (javascript) names.emplace_back("javascript");
    if (typescript) names.emplace_back("typescript");
    names.insert(names.end(), other.begin(), other.end());
    return names;
}

std::expected<GraphLanguages, std::string> graph_languages(const fs::path& graph) {
    auto db = common::connect_ro(graph);
    if (!db) return std::unexpected(db.error());
    // File nodes are left out, so a language that appears on them alone is not reported.
    auto st = db->prepare("SELECT DISTINCT language FROM nodes WHERE kind != 'File'");
    if (!st) return std::unexpected(fmt::format("graph language 查詢失敗：{}", st.error()));
    GraphLanguages langs;
    bool first = true;
    while (true) {
        auto row = st->step();
        // A failure on the first step is the statement failing to start, not a row failing to read.
        if (!row)
            return std::unexpected((first ? "graph language 查詢失敗：" : "graph language 讀取失敗：") + row.error());
        if (!*row) break;
        first = false;
        if (st->is_null(0)) {
            // A node without a language is kept as a name of its own, so it shows up among the
            // unsupported ones instead of vanishing.
            langs.other.insert("<null>");
            continue;
        }
        const std::string_view lang = st->text_view(0);
        // The match is exact and case-sensitive: "python" would land in other. The names are those
        // infer_language returns, so a change there has to be repeated here.
        if (lang == "Python")
            langs.python = true;
        else if (lang == "Rust")
            langs.rust = true;
        else if (lang == "JavaScript")
            langs.javascript = true;
        else if (lang == "TypeScript")
            langs.typescript = true;
        else
            langs.other.emplace(lang);
    }
    return langs;
}

// An empty set is a valid answer, not an error: no node has this name, or those that do carry no
// language. Unlike graph_languages, NULL is dropped here.
std::expected<std::set<std::string>, std::string> symbol_languages(std::string_view repo, std::string_view name) {
    auto db = common::connect_ro(db_path(repo));
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare("SELECT DISTINCT language FROM nodes WHERE name = ?1 AND kind != 'File'");
    if (!st) return std::unexpected(fmt::format("symbol language 查詢失敗：{}", st.error()));
    st->bind(1, name);
    std::set<std::string> langs;
    bool first = true;
    while (true) {
        auto row = st->step();
        if (!row)
            return std::unexpected((first ? "symbol language 查詢失敗：" : "symbol language 讀取失敗：") + row.error());
        if (!*row) break;
        first = false;
        if (!st->is_null(0)) langs.emplace(st->text_view(0));
    }
    return langs;
}

namespace {

// A failed query, a missing row and a NULL value all come back as nullopt. An empty string is a
// recorded value and is returned as such.
std::optional<std::string> recorded_head(common::Db& db) {
    auto st = db.prepare("SELECT value FROM metadata WHERE key = 'git_head_sha'");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    return st->text(0);
}

// The identity of the file under a name right now, to tell whether a rename replaced it.
std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

// Stays silent whenever the comparison cannot be made: the graph does not open, it records no
// head, or the repository's HEAD cannot be read. No warning therefore does not prove that the
// graph is current.
std::optional<std::string> stale_head_warn(const fs::path& graph, std::string_view repo) {
    auto db = common::connect_ro(graph);
    if (!db) return std::nullopt;
    const auto found = recorded_head(*db);
    if (!found) return std::nullopt;
    const std::string& recorded = *found;
    auto head = common::git_rev_parse_head(fs::path(repo));
    if (!head || *head == recorded) return std::nullopt;
    // A value that names no commit, the empty one included, says nothing of when the graph was
    // built: unknown, so stale.
    const std::string built = common::is_object_name(recorded) ? recorded : "?";
    return fmt::format("[WARN] graph.db 建於 {}，repo HEAD 已前移至 {}——查詢結果可能過期，重跑 `tessary build --repo <repo>`",
                       built, common::terminal_safe(*head));
}

// Works in two stages: file times pick out the candidates, then a comparison of content can clear
// them all at once. It gives no warning when neither the index nor the graph has a readable time.
std::optional<std::string> drifted_files_warn(std::string_view repo, const std::vector<std::string>& files) {
    if (files.empty()) return std::nullopt;
    const fs::path root = engine::resolve_repo(repo);
    const fs::path slot = engine::default_index_path(root.native());
    // What the graph was built from is the index; a graph without one was built from the files
    // as they were when it was written.
    auto built = common::file_mtime_ns(slot);
    const bool has_slot = built.has_value();
    if (!has_slot) built = common::file_mtime_ns(db_path(root.native()));
    if (!built) return std::nullopt;
    std::vector<std::string> newer;
    for (const auto& rel : files) {
        // File times tick coarsely: one written in the tick of the build may be newer than it.
        // The path comes from the diff: a committed link must not reach outside the repository.
        auto written = common::repo_file_mtime_ns(root, rel);
        // A file whose time cannot be read is passed over and does not count as changed.
        if (written && *written >= *built) newer.push_back(rel);
    }
    if (newer.empty()) return std::nullopt;
    // Touched but unchanged (a checkout, a save without an edit): the content still matches.
    if (has_slot) {
        // Only an Equal verdict withdraws the warning. If the evaluation fails or reaches another
        // verdict, the file times stand.
        auto snap = engine::evaluate_staleness(root.native(), slot, identity::CachePolicy::Reuse);
        if (snap && snap->identity_verdict == engine::DriftState::Equal) return std::nullopt;
    }
    // With five changed files the message gives the count 5, names the first three and ends the
    // list with an ellipsis.
    constexpr std::size_t kNamed = 3;
    std::string names;
    for (std::size_t i = 0; i < newer.size() && i < kNamed; ++i) {
        if (i > 0) names += ", ";
        names += common::terminal_safe(newer[i]);
    }
    if (newer.size() > kNamed) names += ", …";
    return fmt::format("[WARN] diff 中 {} 個檔案在建圖後已變更（{}）——變更行號對照的是舊圖，判定可能錯置；重跑 `tessary "
                       "build --repo <repo>`",
                       newer.size(), names);
}

namespace {

// Runs as a temporary database goes away, also while memory has run out: the journal's name is
// made on the stack.
void remove_with_journal(const fs::path& path) noexcept {
    ::unlink(path.c_str());
    constexpr std::string_view kJournal = "-journal";
    const std::string& name = path.native();
    char journal[PATH_MAX + kJournal.size() + 1];
    // This bound is what makes the copies below fit: at most PATH_MAX bytes of name, then the
    // suffix, then the closing zero. For a longer name only the journal is skipped, since the
    // first unlink has already been tried.
    if (name.size() > PATH_MAX) return;
    std::memcpy(journal, name.data(), name.size());
    std::memcpy(journal + name.size(), kJournal.data(), kJournal.size());
    journal[name.size() + kJournal.size()] = '\0';
    ::unlink(journal);
}

}  // namespace

TmpFile::TmpFile(fs::path p) : path_(std::move(p)) { on_stop_.emplace(path_); }

// After release() both members are empty and nothing is removed, which matters once the file has
// been renamed to its final place.
TmpFile::~TmpFile() {
    on_stop_.reset();
    if (!path_.empty()) remove_with_journal(path_);
}

// Acts like a compare-and-swap on the recorded commit. False means there was nothing to do or
// another build came first; an error means that a step failed. On every early return after the
// copy is staged, TmpFile removes it.
std::expected<bool, std::string> sync_recorded_head(std::string_view repo, std::string_view from, std::string_view to) {
    const fs::path target = db_path(repo);
    // Taken before the open and compared again after it, so that the connection is known to belong
    // to this very file and not to one renamed into place in between.
    const auto before = file_identity(target);
    if (!before) return false;
    auto source = common::connect_ro(target);
    if (!source) return std::unexpected(source.error());
    if (file_identity(target) != before) return false;
    // A graph that records no head compares as nullopt and never equals from, not even an empty
    // from.
    if (recorded_head(*source) != std::optional<std::string>(std::string(from))) return false;

    // A sibling lies in the same directory and so on the same file system, which the rename at the
    // end needs.
    TmpFile staged(common::unique_sibling(target, "tmp"));
    {
        auto copy = common::Db::open_rw(staged.path());
        if (!copy) return std::unexpected(copy.error());
        // A page-for-page copy keeps every row id, the full-text table and the journal mode.
        sqlite3_backup* backup = sqlite3_backup_init(copy->raw(), "main", source->raw(), "main");
        // When the backup cannot start, SQLite leaves the error on the destination connection,
        // hence copy and not source.
        if (!backup) return std::unexpected(copy->errmsg());
        // A page count of -1 copies everything in one call, so only SQLITE_DONE is success; a busy
        // or locked result is reported, not retried.
        const int rc = sqlite3_backup_step(backup, -1);
        // Called before rc is looked at, so the backup handle is freed on failure too. It must
        // also precede the close of the source, which the backup still uses.
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errstr(rc)));
        source->close();
        // The copied pages bring along the source's journal mode. Leaving WAL puts all the content
        // into the one file that is renamed, with no side file to carry along.
        if (auto r = copy->exec("PRAGMA journal_mode = DELETE"); !r) return std::unexpected(r.error());
        auto st = copy->prepare("UPDATE metadata SET value = ?1 WHERE key = 'git_head_sha'");
        if (!st) return std::unexpected(st.error());
        st->bind(1, to);
        if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
    // A build that published meanwhile wrote the current head itself.
    if (file_identity(target) != before) return false;
    // SQLite finds journals by the database's name, so leftovers of the old file would be paired
    // with the new one after the rename. This waits until the identity check has passed, because a
    // graph published by another build must keep its own.
    if (auto r = common::remove_db_companions(target); !r) return std::unexpected(r.error());
    if (auto r = common::publish_rename(staged.path(), target); !r) return std::unexpected(r.error());
    // The staged name is gone after the rename, so the clean-up is disarmed only here; a failed
    // rename returns earlier and still removes the copy.
    staged.release();
    return true;
}

// The path decides first, and the symbol is looked at only when the path gives no known language.
std::string_view infer_language(std::string_view symbol, std::string_view rel_path) {
    using language::LanguageFace;
    if (auto face = LanguageFace::from_path(fs::path(rel_path))) {
        switch (face->value) {
            case LanguageFace::Python: return "Python";
            case LanguageFace::Rust: return "Rust";
            case LanguageFace::JavaScript: return "JavaScript";
            case LanguageFace::TypeScript: return "TypeScript";
        }
    }
    // The blank in each prefix makes the first word match as a whole: "lspx a" is not taken for
    // "lsp ".
    if (symbol.starts_with("lsp ") || symbol.starts_with("scip-python ") || symbol.starts_with("pyrefly "))
        return "Python";
    // The default for everything left over, so this answer can also mean that nothing was
    // recognised.
    return "Rust";
}

std::optional<std::string_view> class_segment(std::string_view symbol) {
    // The last "#" and the "/" before it, outside escaped names: a "#" or "/" between grave
    // accents (a private method's "`#run`") is part of a name. A doubled accent toggles twice, so
    // one flag tells inside from outside.
    std::size_t hash = std::string_view::npos, slash = std::string_view::npos, last_slash = std::string_view::npos;
    bool escaped = false;
    // The slash is frozen at each "#", so later slashes do not matter. In "a/b/Foo#x/y" the "#" at
    // 7 keeps the slash at 3, and the result is the three characters from 4, "Foo". An accent that
    // is never closed hides the rest of the symbol.
    for (std::size_t i = 0; i < symbol.size(); ++i) {
        const char c = symbol[i];
        if (c == '`') escaped = !escaped;
        else if (escaped) continue;
        else if (c == '/') last_slash = i;
        else if (c == '#') hash = i, slash = last_slash;
    }
    if (hash == std::string_view::npos) return std::nullopt;
    // With no slash before the "#" the segment starts at the beginning: "Foo#" gives "Foo". In
    // "a/#" start and hash are both 2, so there is no segment.
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (start >= hash) return std::nullopt;
    return symbol.substr(start, hash - start);
}

}  // namespace tessary::graph_db

/*
 * Keeps a SQLite database derived from the SCIP index beside it, and answers symbol queries from
 * that database or, failing that, from the index itself. `open_face` makes the choice: it judges
 * the database with `stale_reason`, rebuilds a stale one through `build_db` and `publish_db`, and
 * falls back to the loaded index when the rebuild or the opening fails. The `meta` rows written by
 * the build are what the next staleness check compares, so the two sides have to change together.
 * The `sqlite_*` queries read rows in `seq` order, which is the order of the index's documents,
 * and leave the final matching of names to the engine.
 */
#include "index/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/keyed_hash.h"
#include "core/process.h"
#include "core/repo_fs.h"
#include "core/termination.h"
#include "index/engine/engine.h"
#include "index/engine/engine_stamp.h"

namespace tessary::cache {

using engine::kDefinitionRole;

namespace fs = std::filesystem;

namespace {

// `seq` is not given on insert, so SQLite numbers the rows in insertion order; the queries' `ORDER
// BY seq` relies on this to return occurrences in document order. A change to these tables needs a
// new `kSchema`, or databases with the old layout would still pass as fresh.
constexpr std::string_view kSchemaTables =
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE occurrences (seq INTEGER PRIMARY KEY, symbol TEXT NOT NULL, rel_path TEXT NOT NULL,"
    " line INTEGER NOT NULL, is_def INTEGER NOT NULL, col INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE symbol_tails (symbol TEXT PRIMARY KEY, tail TEXT NOT NULL, method TEXT NOT NULL);";

// Kept apart from the tables so that they are created after the rows are in, which costs less than
// updating them on each insert. The first serves the lookup by method name, the second the lookups
// by symbol and role.
constexpr std::string_view kSchemaIndexes =
    "CREATE INDEX idx_symbol_tails_method ON symbol_tails(method);"
    "CREATE INDEX idx_occurrences_symbol ON occurrences(symbol, is_def);";


// Statements do not change the connection object; the wrapper's prepare is simply not const.
std::expected<common::Stmt, std::string> prep(const common::Db& db, std::string_view sql) {
    return const_cast<common::Db&>(db).prepare(sql);
}

// Every character of `key` is an identifier character (and there is at least one).
bool all_ident(std::string_view key) { return !key.empty() && engine::ident_run_before(key, key.size()).size() == key.size(); }

// The last name of the query, whichever form it has: the bare name itself or the method part of a
// qualified one. It is a view into `query`, which must outlive it.
std::string_view query_key(const engine::Query& query) {
    if (const auto* b = std::get_if<engine::Query::Bare>(&query.form)) return b->name;
    return std::get<engine::Query::Qualified>(query.form).method;
}

// For n = 3 and ", " this gives "?, ?, ?"; for n = 0 it gives empty text.
std::string placeholders(std::size_t n, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += '?';
    }
    return out;
}

std::optional<std::string> meta_value(const std::vector<std::pair<std::string, std::string>>& rows, std::string_view key) {
    for (const auto& [k, v] : rows)
        if (k == key) return v;
    return std::nullopt;
}

}  // namespace

// Appends to the whole file name instead of replacing its extension: `index.scip` gets
// `index.scip.db` in the same folder.
fs::path sqlite_path(const fs::path& index) {
    return index.parent_path() / fmt::format("{}.db", common::lossy_utf8(index.filename().string()));
}

// Builds the database in a private sibling file and renames it over `db` as the last step, so a
// reader sees either the old file or the complete new one. `fill` runs between the creation of the
// tables and that of the indexes, inside one transaction, and must neither commit nor open a
// transaction of its own. Any error removes the temporary file and leaves the message to the
// caller.
std::expected<void, std::string> publish_db(const fs::path& db, std::string_view schema, std::string_view indexes,
                                            const std::function<std::expected<void, std::string>(common::Db&)>& fill) {
    // Created exclusively: a writer never fills, nor publishes, a file another one began.
    auto made = common::create_unique_sibling(db);
    if (!made) return std::unexpected(fmt::format("{}：{}", common::path_text(db), made.error()));
    const fs::path tmp = std::move(*made);
    const common::RemoveOnStop on_stop(tmp);
    auto cleanup = [&] {
        std::error_code ec;
        fs::remove(tmp, ec);
        fs::remove(fs::path(tmp.string() + "-journal"), ec);
    };
    // The connection lives inside this lambda, so on an early return it is already closed when
    // `cleanup` removes the file and its journal.
    auto write = [&]() -> std::expected<void, std::string> {
        auto conn = common::Db::open_rw(tmp);
        if (!conn) return std::unexpected(conn.error());
        // Durability comes from the fsync before the rename; the file is private until then.
        if (auto r = conn->exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;"); !r)
            return r;
        if (auto r = conn->exec(schema); !r) return r;
        if (auto r = conn->exec("BEGIN"); !r) return r;
        if (auto r = fill(*conn); !r) return r;
        if (auto r = conn->exec(indexes); !r) return r;
        if (auto r = conn->exec("COMMIT"); !r) return r;
        // Readers may open the published file immutable, which ignores a write-ahead log.
        auto mode = conn->prepare("PRAGMA journal_mode = DELETE");
        if (!mode) return std::unexpected(mode.error());
        auto row = mode->step();
        if (!row) return std::unexpected(row.error());
        if (!*row || mode->text(0) != "delete")
            return std::unexpected(std::string("database did not leave write-ahead-log mode"));
        mode = common::Stmt();
        conn->close();
        // A log or journal left beside the old file would be read as part of the new one.
        if (auto r = common::remove_db_companions(db); !r) return r;
        return common::publish_rename(tmp, db);
    };
    auto r = write();
    // After a success the temporary name no longer exists, since the rename turned it into `db`.
    if (!r) cleanup();
    return r;
}

// Goes over the documents twice: first to decide which symbols are queryable, then to write the
// occurrences of those symbols. `head` must be the index's stamped head, because
// `stale_reason_with` compares the stored value with it later. The counts are returned only when
// the database was published.
std::expected<BuildCounts, std::string> build_db(const engine::LoadedIndex& index, const fs::path& db,
                                                 std::string_view head) {
    const auto& docs = index.index().documents();

    // Gate pass: the lookup name depends on the symbol text and the document's language.
    struct Names {
        std::string_view tail;
        std::string_view method;
    };
    // The keys are views of the symbol text inside `index`, which therefore has to stay loaded
    // until the fill is done.
    std::map<std::string_view, Names> gated;
    const engine::FnValues values = engine::fn_values(index);
    for (const auto& doc : docs) {
        for (const auto& occ : doc.occurrences()) {
            std::string_view symbol = occ.symbol();
            // One document that passes a symbol is enough to store it. The second pass then keeps
            // its occurrences in every document, even in one where the gate refused it. When
            // several documents pass it, the names from the last one stay.
            if (auto q = engine::queryable_symbol(symbol, doc.relative_path(), values))
                gated.insert_or_assign(symbol, Names{engine::tail(symbol), q->name});
        }
    }
    common::ViewMap<bool> stored;
    stored.reserve(gated.size());
    for (const auto& [s, _] : gated) stored.emplace(s, true);

    BuildCounts counts;
    auto fill = [&](common::Db& conn) -> std::expected<void, std::string> {
        auto tails = conn.prepare("INSERT INTO symbol_tails (symbol, tail, method) VALUES (?, ?, ?)");
        if (!tails) return std::unexpected(tails.error());
        // The tails are written in symbol order, as the map is sorted, and each symbol once, which
        // the table's primary key demands.
        for (const auto& [symbol, names] : gated) {
            tails->bind(1, symbol).bind(2, names.tail).bind(3, names.method);
            if (auto r = tails->run(); !r) return r;
            ++counts.symbols;
        }
        auto occs = conn.prepare("INSERT INTO occurrences (symbol, rel_path, line, is_def, col)VALUES (?, ?, ?, ?, ?)");
        if (!occs) return std::unexpected(occs.error());
        for (const auto& doc : docs) {
            std::int64_t inserted = 0;
            for (const auto& occ : doc.occurrences()) {
                // Occurrences of symbols that did not pass the gate are dropped here, so the
                // database cannot answer for them.
                if (!stored.contains(std::string_view(occ.symbol()))) continue;
                const auto& range = occ.range();
                // A SCIP range starts with the start line and the start column, so element 1 is
                // the column. A range too short to hold one is stored with 0, which
                // `sqlite_refs_rows` later turns into an unknown column.
                const std::int64_t col = range.size() >= 2 ? range.Get(1) : 0;
                occs->bind(1, std::string_view(occ.symbol()))
                    .bind(2, std::string_view(doc.relative_path()))
                    .bind(3, engine::range_line(range))
                    .bind(4, (occ.symbol_roles() & kDefinitionRole) != 0 ? 1 : 0)
                    .bind(5, col);
                if (auto r = occs->run(); !r) return r;
                ++inserted;
            }
            counts.occurrences += inserted;
            // Counts documents that had occurrences but lost all of them to the gate; a document
            // without any occurrences is not counted.
            if (inserted == 0 && doc.occurrences_size() > 0) ++counts.filtered_docs;
        }
        auto meta = conn.prepare("INSERT INTO meta (key, value) VALUES ('head', ?1), ('schema', ?2),('tool', 'tessary.scip_refs')");
        if (!meta) return std::unexpected(meta.error());
        meta->bind(1, head).bind(2, kSchema);
        return meta->run();
    };
    if (auto r = publish_db(db, kSchemaTables, kSchemaIndexes, fill); !r) return std::unexpected(r.error());
    return counts;
}

// Returns the reason the database cannot be used, or nothing when it is fresh. The checks go from
// cheap to costly: file times first, then opening the database, then its `meta` rows. A file that
// cannot be statted or read counts as stale, so the caller rebuilds instead of failing.
std::optional<std::string> stale_reason_with(const fs::path& index, const fs::path& db, std::string_view schema,
                                             const StaleWording& wording) {
    auto db_time = common::file_mtime_ns(db);
    auto index_time = common::file_mtime_ns(index);
    if (!db_time) return fmt::format("stat 失敗：{}", db_time.error());
    if (!index_time) return fmt::format("stat 失敗：{}", index_time.error());
    // Equal times count as fresh: a database written at 100 for an index of 100 passes, one
    // written at 99 does not.
    if (*db_time < *index_time) return std::string(wording.older);
    auto conn = open_ro(db);
    if (!conn) return fmt::format("{}：{}", wording.broken, conn.error());
    auto rows = query_text_pairs(*conn);
    if (!rows) return fmt::format("{}：{}", wording.broken, rows.error());
    // A missing schema row is an empty optional, which differs from every schema text and so makes
    // the database stale.
    auto stored = meta_value(*rows, "schema");
    if (stored != schema)
        return fmt::format("{}schema 版本不符（{} ≠ {}）", wording.schema_prefix, stored.value_or("無"), schema);
    // Catches an index that was stamped again without a newer file time. A missing head row is
    // compared as empty text.
    if (meta_value(*rows, "head").value_or("") != engine::stamped_head(index))
        return std::string("sidecar head 變動（索引重生後重 stamp？）");
    return std::nullopt;
}

std::optional<std::string> stale_reason(const fs::path& index, const fs::path& db) {
    return stale_reason_with(index, db, kSchema, {"db 比索引檔舊", "db 損壞", ""});
}

std::expected<common::Db, std::string> open_ro(const fs::path& db) {
    auto conn = common::Db::open(common::sqlite_file_uri(db), SQLITE_OPEN_READONLY);
    if (!conn) return conn;
    // A connection is handed out only once the guard is in place; if that fails, the opening as a
    // whole fails.
    if (auto guarded = conn->guard_repository_reads(common::path_text(db.filename())); !guarded)
        return std::unexpected(guarded.error());
    return conn;
}

// Picks what answers the queries. A missing database is not created here: the index is loaded and
// no warning is given. A stale one is rebuilt once. The result is an error only when the index
// itself cannot be loaded where it is needed; trouble with the database ends in a warning and the
// slower full parse.
std::expected<OpenedFace, std::string> open_face(const fs::path& index) {
    const fs::path db = sqlite_path(index);
    struct stat st;
    if (::stat(db.c_str(), &st) != 0) {
        auto loaded = engine::load_index(index);
        if (!loaded) return std::unexpected(loaded.error());
        return OpenedFace{Face{Face::Protobuf{std::move(*loaded)}}, {}};
    }
    std::vector<std::string> warnings;
    auto reason = stale_reason(index, db);
    if (!reason) {
        // The database was opened and read during the staleness check, but this is a second
        // opening and can still fail, for instance if the file was replaced in between.
        auto conn = open_ro(db);
        if (conn) return OpenedFace{Face{Face::Sqlite{std::move(*conn)}}, {}};
        warnings.push_back(fmt::format("[WARN] 衍生 db 開啟失敗——本次查詢改走 protobuf 全量解析：{}\n", conn.error()));
        auto loaded = engine::load_index(index);
        if (!loaded) return std::unexpected(loaded.error());
        return OpenedFace{Face{Face::Protobuf{std::move(*loaded)}}, std::move(warnings)};
    }
    warnings.push_back(fmt::format("[WARN] 衍生 db 過期（{}）——自動重建\n", *reason));
    // The loaded index serves twice: it feeds the rebuild, and it answers the query itself if the
    // rebuild or the reopening fails, without a second parse.
    auto loaded = engine::load_index(index);
    if (!loaded) return std::unexpected(loaded.error());
    auto built = build_db(*loaded, db, engine::stamped_head(index));
    std::string failure;
    if (built) {
        auto conn = open_ro(db);
        if (conn) {
            warnings.push_back("[OK] 衍生 db 重建完成\n");
            return OpenedFace{Face{Face::Sqlite{std::move(*conn)}}, std::move(warnings)};
        }
        failure = conn.error();
    } else {
        failure = built.error();
    }
    warnings.push_back(fmt::format("[WARN] 衍生 db 重建失敗——本次查詢改走 protobuf 全量解析：{}\n", failure));
    return OpenedFace{Face{Face::Protobuf{std::move(*loaded)}}, std::move(warnings)};
}

// Collects the first column of each row. A failure midway discards the rows read so far, so
// callers never take a partial list for a whole one.
std::expected<std::vector<std::string>, std::string> query_strings(const common::Db& db, std::string_view sql,
                                                                   std::optional<std::string_view> param) {
    auto stmt = prep(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (param) stmt->bind(1, *param);
    std::vector<std::string> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(stmt->text(0));
    }
    return out;
}

// Expects a statement that selects a path and then a line. `second` fills parameter 2 and is given
// only for statements that have one.
std::expected<std::vector<std::pair<std::string, std::int64_t>>, std::string> query_loc_rows(
    const common::Db& db, std::string_view sql, std::string_view param, std::optional<std::string_view> second) {
    auto stmt = prep(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, param);
    if (second) stmt->bind(2, *second);
    std::vector<std::pair<std::string, std::int64_t>> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.emplace_back(stmt->text(0), stmt->int64(1));
    }
    return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> query_text_pairs(const common::Db& db) {
    auto stmt = prep(db, "SELECT key, value FROM meta");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.emplace_back(stmt->text(0), stmt->text(1));
    }
    return out;
}

std::expected<engine::DefsMap, std::string> sqlite_defs(const common::Db& db, const engine::Query& query) {
    const std::string_view key = query_key(query);
    // An identifier can be looked up by equality through the method index; any other key takes
    // every stored symbol as a candidate. Either way this only narrows the search, and the match
    // against the query below decides.
    auto candidates = all_ident(key) ? query_strings(db, "SELECT symbol FROM symbol_tails WHERE method = ?", key)
                                     : query_strings(db, "SELECT symbol FROM symbol_tails");
    if (!candidates) return std::unexpected(candidates.error());
    engine::DefsMap defs;
    for (const auto& symbol : *candidates) {
        auto rows = query_loc_rows(db, "SELECT rel_path, line FROM occurrences WHERE symbol = ? AND is_def = 1 ORDER BY seq",
                                   symbol);
        if (!rows) return std::unexpected(rows.error());
        // The gate stores a variable only when it is function-valued.
        const bool variable = engine::names_value(symbol, query);
        // One definition whose path matches accepts the symbol, and then all its definitions are
        // listed, including those in other files. A symbol without definition rows never matches
        // and gets no entry.
        bool matched = false;
        for (const auto& [path, _] : *rows) {
            if (engine::matches_query(symbol, std::string_view(path), query) ||
                (variable && engine::js_ts_path(path))) {
                matched = true;
                break;
            }
        }
        if (!matched) continue;
        auto& locs = defs[symbol];
        for (const auto& [path, line] : *rows) locs.push_back(engine::line_location(path, line));
    }
    return defs;
}

// Runs one query for each symbol. With a constructor, both symbols go into a single statement so
// that their rows come back merged in document order, not one list after the other.
std::expected<engine::RefsMap, std::string> sqlite_refs(const common::Db& db, const engine::SymbolSet& symbols) {
    engine::RefsMap refs;
    for (const auto& symbol : symbols) {
        // A class's references include its constructor's.
        const auto ctor = engine::constructor_symbol(symbol);
        auto rows = ctor ? query_loc_rows(db,
                                          "SELECT rel_path, line FROM occurrences WHERE symbol IN (?1, ?2) AND is_def = 0 "
                                          "ORDER BY seq",
                                          symbol, *ctor)
                         : query_loc_rows(db,
                                          "SELECT rel_path, line FROM occurrences WHERE symbol = ? AND is_def = 0 ORDER BY seq",
                                          symbol);
        if (!rows) return std::unexpected(rows.error());
        // Creates the entry even when there are no rows, so a symbol without references appears
        // with an empty list.
        auto& locs = refs[symbol];
        for (const auto& [path, line] : *rows) locs.push_back(engine::line_location(path, line));
    }
    return refs;
}

// Fetches the references of all symbols with one statement, in document order across symbols. More
// symbols than SQLite allows parameters makes the prepare fail, and that comes back as an error,
// not as a shortened answer.
std::expected<std::vector<scip_edges::EdgeRow>, std::string> sqlite_refs_rows(const common::Db& db,
                                                                            const engine::SymbolSet& symbols) {
    std::vector<scip_edges::EdgeRow> rows;
    if (symbols.empty()) return rows;
    // A class's rows include its constructor's, under the class's symbol.
    const auto ctors = engine::constructor_aliases(symbols);
    // Needs one placeholder for each bound text: 2 symbols and 1 constructor give "?, ?, ?",
    // filled from positions 1 to 3 by the two loops below.
    const std::string sql = fmt::format(
        "SELECT symbol, rel_path, line, col FROM occurrences WHERE symbol IN ({}) AND is_def = 0 ORDER BY seq",
        placeholders(symbols.size() + ctors.size(), ", "));
    auto stmt = prep(db, sql);
    if (!stmt) return std::unexpected(truncate_err(stmt.error()));
    int i = 1;
    // Binds through the raw handle so that each result can be checked; `SQLITE_TRANSIENT` makes
    // SQLite copy the text, so the view need not outlive the call.
    const auto bind = [&](std::string_view s) {
        return sqlite3_bind_text(stmt->raw(), i++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    };
    for (const auto& s : symbols)
        if (!bind(s)) return std::unexpected(truncate_err(db.errmsg()));
    for (const auto& [ctor, _] : ctors)
        if (!bind(ctor)) return std::unexpected(truncate_err(db.errmsg()));
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(truncate_err(row.error()));
        if (!*row) break;
        std::string symbol = stmt->text(0);
        // A constructor that was asked for itself keeps its rows; they are not repeated for its class.
        if (auto c = ctors.find(symbol); c != ctors.end() && !symbols.contains(symbol)) symbol = c->second;
        // The stored column is 0 where the range had none, and so is its line: the column is not known.
        const std::int64_t line = stmt->int64(2);
        rows.push_back(scip_edges::EdgeRow{std::move(symbol), stmt->text(1), line, line > 0 ? stmt->int64(3) : -1});
    }
    return rows;
}

// Finds the definitions whose function name is a target and whose file is among the paths listed
// for that name. A symbol defined in several matching documents keeps the last one's path.
AuditMap audit_targets(const engine::LoadedIndex& index, const Targets& targets) {
    AuditMap out;
    if (targets.empty()) return out;
    for (const auto& doc : index.index().documents()) {
        const std::string_view path = doc.relative_path();
        for (const auto& occ : doc.occurrences()) {
            if ((occ.symbol_roles() & kDefinitionRole) == 0) continue;
            auto name = engine::fn_tail_name(occ.symbol());
            if (!name) continue;
            auto t = targets.find(*name);
            if (t == targets.end() || !t->second.contains(path)) continue;
            out.insert_or_assign(occ.symbol(), std::pair{std::string(path), std::string(*name)});
        }
    }
    return out;
}

std::expected<engine::RefsMap, std::string> Face::refs(const engine::SymbolSet& symbols) const {
    if (const auto* p = std::get_if<Protobuf>(&kind)) return engine::find_refs(p->index, symbols);
    return sqlite_refs(std::get<Sqlite>(kind).db, symbols);
}

// Must give the same answer as the protobuf form. SQL narrows by name only; the function name and
// the path are then checked in code as `cache::audit_targets` does. Reading in `seq` order makes
// the last matching definition win here too.
std::expected<AuditMap, std::string> Face::audit_targets(const Targets& targets) const {
    if (const auto* p = std::get_if<Protobuf>(&kind)) return cache::audit_targets(p->index, targets);
    AuditMap out;
    if (targets.empty()) return out;
    const common::Db& db = std::get<Sqlite>(kind).db;
    const std::string sql = fmt::format(
        "SELECT symbol, rel_path FROM occurrences WHERE is_def = 1 AND symbol IN (SELECT symbol FROM symbol_tails WHERE "
        "method IN ({})) ORDER BY seq",
        placeholders(targets.size(), ","));
    auto stmt = prep(db, sql);
    if (!stmt) return std::unexpected(fmt::format("audit_targets 查詢失敗：{}", stmt.error()));
    int i = 1;
    for (const auto& [name, _] : targets) stmt->bind(i++, std::string_view(name));
    // Separates a query that failed on its first step from one that broke off after rows had been
    // read, so that each gets its own message.
    bool first = true;
    while (true) {
        auto row = stmt->step();
        if (!row)
            return std::unexpected(first ? fmt::format("audit_targets 查詢失敗：{}", row.error())
                                         : fmt::format("audit_targets 讀取失敗：{}", row.error()));
        first = false;
        if (!*row) break;
        std::string symbol = stmt->text(0);
        std::string path = stmt->text(1);
        auto name = engine::fn_tail_name(symbol);
        if (!name) continue;
        auto t = targets.find(*name);
        if (t == targets.end() || !t->second.contains(path)) continue;
        // Copied before `symbol` is moved from, because `name` may point into its text.
        std::string n(*name);
        out.insert_or_assign(std::move(symbol), std::pair{std::move(path), std::move(n)});
    }
    return out;
}

// Cuts after 160 characters, not bytes, so a UTF-8 sequence is not split: 161 three-byte
// characters are cut at byte 480. Exactly 160 characters come back whole, since the limit is
// tested only while text remains.
std::string truncate_err(std::string_view text) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (chars == 160) return fmt::format("{}…", text.substr(0, i));
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the sequence: 0xE4 starts three bytes. A byte that
        // cannot lead one counts as a character of its own, so the loop always moves on.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // Keeps a sequence that is broken off at the end of the text from carrying the index past
        // it.
        i += std::min(len, text.size() - i);
        ++chars;
    }
    return std::string(text);
}

}  // namespace tessary::cache

/*
 * Keeps a file's function spans in a SQLite database beside the index and reads them back, falling
 * back to spans computed from the index itself. spans_source drives the rest: it checks that the
 * database exists, asks whether it is stale, loads it, and on a bad answer rebuilds it and loads
 * it again. Trouble with the database becomes a warning and a slower route, while a failure to
 * load the index ends the call. Writer and reader share one table layout, so the INSERT, the
 * SELECT and the column numbers have to change together.
 */
#include "index/fndefs.h"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "index/cache.h"
#include "index/engine/engine_stamp.h"

namespace tessary::fndefs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchemaTables =
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE fn_defs (seq INTEGER PRIMARY KEY, symbol TEXT NOT NULL, rel_path TEXT NOT NULL,"
    " start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, start_col INTEGER NOT NULL, end_col INTEGER NOT NULL);";

constexpr std::string_view kSchemaIndexes = "CREATE INDEX idx_fn_defs_rel_path ON fn_defs(rel_path);";


// Warnings already gathered by the caller stay in front and those of fn_spans follow, so the lines
// read in the order things happened.
Spans computed(const engine::LoadedIndex& index, std::vector<std::string> warnings) {
    auto spans = engine::fn_spans(index);
    for (auto& w : spans.warnings) warnings.push_back(std::move(w));
    return Spans{std::move(spans.by_file), std::move(warnings)};
}

}  // namespace

fs::path fndefs_path(const fs::path& index) {
    // Made from its text: a path whose file name is replaced in place is left broken when memory
    // runs out half way (its teardown then faults), where a path made anew is simply not made.
    return fs::path(index.native() + ".fndefs.db");
}

std::expected<BuiltSidecar, std::string> build_sidecar(const engine::LoadedIndex& index, const fs::path& db,
                                                       std::string_view head) {
    auto spans = engine::fn_spans(index);
    std::int64_t written = 0;
    // Passed to publish_db as the step that writes the rows. Any failed prepare or run returns its
    // error at once, and build_sidecar then reports that error instead of a count.
    auto fill = [&](common::Db& conn) -> std::expected<void, std::string> {
        auto ins = conn.prepare(
            "INSERT INTO fn_defs (seq, symbol, rel_path, start_line, end_line, start_col, end_col)VALUES (?, ?, ?, ?, ?, "
            "?, ?)");
        if (!ins) return std::unexpected(ins.error());
        for (const auto& [_, list] : spans.by_file) {
            for (const auto& s : list) {
                ins->bind(1, s.seq)
                    .bind(2, std::string_view(s.symbol))
                    .bind(3, std::string_view(s.rel_path))
                    .bind(4, s.start_line)
                    .bind(5, s.end_line)
                    .bind(6, s.start_col)
                    .bind(7, s.end_col);
                if (auto r = ins->run(); !r) return r;
                ++written;
            }
        }
        auto meta = conn.prepare("INSERT INTO meta (key, value) VALUES ('head', ?1), ('schema', ?2),('tool', 'tessary.fndefs')");
        if (!meta) return std::unexpected(meta.error());
        // The schema value comes from the same constant that stale_sidecar_reason passes to its
        // check, so a change of table layout belongs with a new kSchema.
        meta->bind(1, head).bind(2, kSchema);
        return meta->run();
    };
    if (auto r = cache::publish_db(db, kSchemaTables, kSchemaIndexes, fill); !r) return std::unexpected(r.error());
    return BuiltSidecar{written, std::move(spans.warnings)};
}

std::expected<engine::SpansByFile, std::string> load_spans(const fs::path& db) {
    auto conn = cache::open_ro(db);
    if (!conn) return std::unexpected(conn.error());
    // Reading by seq leaves each file's list ascending in seq. SpanFinder depends on that order
    // for its layouts and stays with plain scans when a list lacks it.
    auto stmt = conn->prepare("SELECT seq, symbol, rel_path, start_line, end_line, start_col, end_col FROM fn_defs ORDER BY seq");
    if (!stmt) return std::unexpected(stmt.error());
    engine::SpansByFile out;
    while (true) {
        // A step has three outcomes: an error, which discards the spans read so far, false at the
        // end of the rows, and true for a row to read.
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // The numbers are positions in the SELECT list above, counted from 0, so reordering that
        // list means renumbering here.
        engine::FnSpan span{stmt->int64(0), stmt->text(1), stmt->text(2), stmt->int64(3),
                            stmt->int64(4),   stmt->int64(5), stmt->int64(6)};
        auto it = out.find(std::string_view(span.rel_path));
        // The key is copied from the span before the next line moves the span away, and the copy
        // is made just for the first span of a file.
        if (it == out.end()) it = out.emplace(span.rel_path, std::vector<engine::FnSpan>{}).first;
        it->second.push_back(std::move(span));
    }
    return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> query_meta(const common::Db& db) {
    return cache::query_text_pairs(db);
}

std::optional<std::string> stale_sidecar_reason(const fs::path& index, const fs::path& db) {
    return cache::stale_reason_with(index, db, kSchema, {"sidecar 比索引檔舊", "sidecar 損壞", "sidecar "});
}

std::expected<Spans, std::string> spans_source(const fs::path& index, const engine::LoadedIndex* loaded) {
    const fs::path db = fndefs_path(index);
    std::optional<engine::LoadedIndex> own;
    // Loads the index on first need and keeps it in `own`, so a fresh database costs no decoding.
    // The pointer refers either to the caller's index or to `own`, and is valid only inside this
    // call.
    auto need_index = [&]() -> std::expected<const engine::LoadedIndex*, std::string> {
        if (loaded) return loaded;
        if (!own) {
            auto r = engine::load_index(index);
            if (!r) return std::unexpected(r.error());
            own.emplace(std::move(*r));
        }
        return &*own;
    };

    struct stat st;
    // With no database there is nothing to refresh: the spans are computed in memory, no database
    // is written and no warning is added for its absence.
    if (::stat(db.c_str(), &st) != 0) {
        auto idx = need_index();
        if (!idx) return std::unexpected(idx.error());
        return computed(**idx, {});
    }

    auto reason = stale_sidecar_reason(index, db);
    if (!reason) {
        auto spans = load_spans(db);
        if (spans) return Spans{std::move(*spans), {}};
        // A database that passed the stale check but could not be read gets a reason here, and so
        // takes the same rebuild path as a stale one.
        reason = "sidecar 損壞（開啟或讀取失敗）";
    }
    std::vector<std::string> warnings;
    warnings.push_back(fmt::format("[WARN] fn_defs sidecar 過期（{}）——自動重建\n", *reason));
    auto idx = need_index();
    if (!idx) return std::unexpected(idx.error());
    auto built = build_sidecar(**idx, db, engine::stamped_head(index));
    if (!built) {
        // A failed rebuild does not fail the query, because the index is already in memory and can
        // supply the spans directly.
        warnings.push_back(fmt::format("[WARN] fn_defs sidecar 重建失敗——本次查詢改用 protobuf spans：{}\n", built.error()));
        return computed(**idx, std::move(warnings));
    }
    for (auto& w : built->warnings) warnings.push_back(std::move(w));
    warnings.push_back(fmt::format("[OK] fn_defs sidecar 重建完成（{} spans）\n", built->spans));
    auto spans = load_spans(db);
    if (spans) return Spans{std::move(*spans), std::move(warnings)};
    warnings.push_back(fmt::format("[WARN] fn_defs sidecar 重建後讀取失敗——本次查詢改用 protobuf spans：{}\n", spans.error()));
    return computed(**idx, std::move(warnings));
}

}  // namespace tessary::fndefs

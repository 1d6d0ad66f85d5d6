/*
 * Answers which Rust symbol stands behind a Python symbol, or the reverse, by reading the
 * boundary_edges table of a SQLite sidecar file. The entry point parses the arguments and settles
 * the sidecar folder. A loader then picks one .db file, preferring the one whose recorded commit
 * equals the repository's HEAD and otherwise taking the newest. The query step checks column types
 * before reading values, formats the edges, and reports a crash if the sidecar changed meanwhile.
 * Warnings gathered while choosing the file travel beside the open connection and are put in front
 * of the final output.
 */
#include "audit/boundary.h"

#include <sys/stat.h>

#include <span>

#include <fmt/format.h>

#include "core/argparse.h"
#include "core/common.h"
#include "core/fsutil.h"
#include "core/glob_walk.h"
#include "index/engine/engine.h"

namespace tessary::boundary {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: boundary [-h] --repo REPO [--rs] [--sidecar-dir SIDECAR_DIR]\n"
    "                symbol\n\n"
    "boundary 查詢：python 符號 → Rust 真身\n\n"
    "positional arguments:\n"
    "  symbol                python 符號（velunora.live.Tamberon 或裸名 Tamberon）；--rs 時為 Rust 符號\n\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --repo REPO           sidecar 對應的 repo 根（stale 比對用；顯式必給——SM-1b）\n"
    "  --rs                  反向查詢：Rust 符號 → python 面\n"
    "  --sidecar-dir SIDECAR_DIR\n";

// The parser works from this table while help prints kUsage, and nothing ties the two together, so
// an option added here must be added there by hand.
const argparse::ArgSpec& spec() {
    static const argparse::ArgSpec s{{{"--repo", "REPO", std::nullopt},
                                      {"--rs", std::nullopt, std::nullopt},
                                      {"--sidecar-dir", "SIDECAR_DIR", std::nullopt}},
                                     {"symbol"}};
    return s;
}

// query_rows reads these columns by position, 0 to 7, so their order must match its type checks
// and the ResultRow fields. The trailing blank lets callers append a WHERE clause directly.
constexpr std::string_view kColumns =
    "SELECT py_symbol, pyi_path, pyi_line, rs_symbol, rs_path, rs_line, match_kind, method_kind FROM boundary_edges ";

// Counts bytes, and a text shorter than eight comes back whole.
std::string head8(std::string_view s) { return std::string(s.substr(0, 8)); }

// A file that cannot be examined counts as time 0, so it ranks as very old instead of stopping the
// search for the newest.
std::int64_t mtime_seconds(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

// Must run before the value is read: SQLite converts on access, so text() on an integer column
// would quietly succeed, and the reported type is no longer dependable after a conversion.
std::expected<void, std::string> expect_type(common::Stmt& q, int col, int type, bool nullable = false) {
    const int actual = sqlite3_column_type(q.raw(), col);
    if (actual == type || (nullable && actual == SQLITE_NULL)) return {};
    // Indexed by SQLite's own type codes, 1 to 5, with slot 0 standing in for anything outside
    // that range.
    static constexpr const char* kNames[] = {"?", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    return std::unexpected(fmt::format("column {} ({}) holds {}", col, sqlite3_column_name(q.raw(), col),
                                       actual >= 1 && actual <= 5 ? kNames[actual] : kNames[0]));
}

// Suggestions for a failed lookup: the last part of the symbol is searched for anywhere inside the
// stored names. For velunora.live.Tamberon the tail is Tamberon and the pattern %Tamberon%. At
// most ten distinct names return, and a database error merely shortens the list, since the lookup
// has already failed.
std::vector<std::string> candidates(common::Db& db, std::string_view symbol, bool reverse) {
    std::string_view tail = symbol;
    // Only Python symbols are cut at the dot; the "::" cut below applies in both directions, so
    // a::b.c gives c forwards but b.c in reverse.
    if (!reverse) {
        if (auto dot = tail.rfind('.'); dot != std::string_view::npos) tail = tail.substr(dot + 1);
    }
    if (auto colons = tail.rfind("::"); colons != std::string_view::npos) tail = tail.substr(colons + 2);
    std::vector<std::string> out;
    auto q = db.prepare(reverse ? "SELECT DISTINCT rs_symbol FROM boundary_edges WHERE rs_symbol LIKE ?1 ORDER BY "
                                  "rs_symbol LIMIT 10"
                                : "SELECT DISTINCT py_symbol FROM boundary_edges WHERE py_symbol LIKE ?1 ORDER BY "
                                  "py_symbol LIMIT 10");
    if (!q) return out;
    q->bind(1, fmt::format("%{}%", tail));
    for (;;) {
        auto row = q->step();
        if (!row || !*row) break;
        if (sqlite3_column_type(q->raw(), 0) != SQLITE_TEXT) continue;
        out.push_back(q->text(0));
    }
    return out;
}

}  // namespace


// Shared by both directions. The statement must select the kColumns list, and the first bad row
// discards everything read so far, so callers get a complete result or an error.
std::expected<std::vector<ResultRow>, std::string> query_rows(common::Db& db, std::string_view sql,
                                                              const std::vector<std::string>& params) {
    auto q = db.prepare(sql);
    if (!q) return std::unexpected(fmt::format("查詢失敗：{}", q.error()));
    // SQLite treats an unbound parameter as NULL, which would make a comparison match nothing and
    // look like a missing symbol, so a count mismatch is an error.
    if (sqlite3_bind_parameter_count(q->raw()) != static_cast<int>(params.size()))
        return std::unexpected(fmt::format("查詢失敗：{} parameters bound, {} expected", params.size(),
                                           sqlite3_bind_parameter_count(q->raw())));
    // SQLite numbers parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < params.size(); ++i) q->bind(static_cast<int>(i + 1), params[i]);
    std::vector<ResultRow> rows;
    for (;;) {
        auto more = q->step();
        if (!more) return std::unexpected(fmt::format("讀取失敗：{}", more.error()));
        if (!*more) break;
        for (int col : {0, 1, 3, 4, 6})
            if (auto t = expect_type(*q, col, SQLITE_TEXT); !t) return std::unexpected(fmt::format("讀取失敗：{}", t.error()));
        for (int col : {2, 5})
            if (auto t = expect_type(*q, col, SQLITE_INTEGER); !t)
                return std::unexpected(fmt::format("讀取失敗：{}", t.error()));
        // method_kind is the one column allowed to be NULL; it becomes nullopt below.
        if (auto t = expect_type(*q, 7, SQLITE_TEXT, true); !t) return std::unexpected(fmt::format("讀取失敗：{}", t.error()));
        rows.push_back(ResultRow{q->text(0), q->text(1), q->int64(2), q->text(3), q->text(4), q->int64(5), q->text(6),
                                 q->is_null(7) ? std::nullopt : std::optional<std::string>(q->text(7))});
    }
    return rows;
}

// Matches the symbol itself, as the last part, as the first part, or as a middle part. For
// Tamberon these are Tamberon, velunora.live.Tamberon, Tamberon.start and
// velunora.live.Tamberon.start. The dots in the patterns keep MyTamberon out. The first parameter
// stays unescaped because "=" knows no wildcards.
std::expected<std::vector<ResultRow>, std::string> query_py(common::Db& db, std::string_view symbol) {
    const std::string e = like_escape(symbol);
    return query_rows(db,
                      fmt::format("{}WHERE py_symbol = ?1 OR py_symbol LIKE ?2 ESCAPE '\\' OR py_symbol LIKE ?3 ESCAPE "
                                  "'\\' OR py_symbol LIKE ?4 ESCAPE '\\' ORDER BY py_symbol, rs_path, rs_line",
                                  kColumns),
                      {std::string(symbol), fmt::format("%.{}", e), fmt::format("{}.%", e), fmt::format("%.{}.%", e)});
}

// Matches only a whole path or its tail: Foo finds live::Foo, but not live::Foo::new.
std::expected<std::vector<ResultRow>, std::string> query_rs(common::Db& db, std::string_view symbol) {
    return query_rows(db,
                      fmt::format("{}WHERE rs_symbol = ?1 OR rs_symbol LIKE ?2 ESCAPE '\\' ORDER BY py_symbol, rs_path, "
                                  "rs_line",
                                  kColumns),
                      {std::string(symbol), fmt::format("%::{}", like_escape(symbol))});
}

// Also serves as the test for a sidecar: a database without a readable meta table of text keys and
// values fails here. If a key repeats, the row read last wins.
std::expected<std::map<std::string, std::string>, std::string> read_meta(const fs::path& path) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("非 boundary sidecar（讀 meta 失敗：{}）：{}——sidecar 目錄混入外部 .db？", why,
                                           common::path_text(path)));
    };
    auto db = common::connect_ro(path);
    if (!db) return fail(db.error());
    auto q = db->prepare("SELECT key, value FROM meta");
    if (!q) return fail(q.error());
    std::map<std::string, std::string> meta;
    for (;;) {
        auto more = q->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        for (int col : {0, 1})
            if (auto t = expect_type(*q, col, SQLITE_TEXT); !t) return fail(t.error());
        meta[q->text(0)] = q->text(1);
    }
    return meta;
}

std::expected<std::pair<LoadedSidecar, std::string>, ToolOutput> load_sidecar(std::string_view repo, const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> files;
    // The folder is taken literally: only "*.db" is a pattern.
    if (fs::is_directory(dir, ec)) files = glob_walk::expand(dir, "*.db");
    // A missing folder and a folder without .db files both end here.
    if (files.empty())
        return std::unexpected(ToolOutput::crash(fmt::format(
            "boundary sidecar 不存在：{}——先跑 `tessary boundary_build --repo <repo>`；legacy home "
            "db（~/.zorvex/tessary/boundary/）可用 --sidecar-dir 指回",
            common::path_text(dir))));

    // Stays empty when the repository is not a directory or git gives no commit; then the commit
    // search and the staleness warning are both skipped.
    std::optional<std::string> head;
    if (fs::is_directory(fs::path(repo), ec)) {
        if (auto h = common::git_rev_parse_head(fs::path(repo))) head = std::move(*h);
    }

    std::string warnings;
    // Copies the warnings as they stand at the call, so every warning must be appended before this
    // is called.
    auto open_chosen = [&](const fs::path& path,
                           std::map<std::string, std::string> meta) -> std::expected<std::pair<LoadedSidecar, std::string>, ToolOutput> {
        auto db = common::connect_ro(path);
        if (!db) return std::unexpected(ToolOutput::crash(db.error()));
        return std::pair<LoadedSidecar, std::string>{LoadedSidecar{path, std::move(*db), std::move(meta)}, warnings};
    };

    if (head) {
        // The first file with the right commit wins, whatever its age. An unreadable one is
        // skipped with a warning, so a stray database does not block a good match.
        for (const auto& f : files) {
            auto meta = read_meta(f);
            if (!meta) {
                warnings += fmt::format("[WARN] 非 boundary sidecar，跳過：{}\n", common::terminal_safe(common::path_text(f)));
                continue;
            }
            auto it = meta->find("vl_commit");
            if (it != meta->end() && it->second == *head) return open_chosen(f, std::move(*meta));
        }
    }

    const fs::path* newest = &files.front();
    std::int64_t newest_t = mtime_seconds(*newest);
    for (const auto& f : files) {
        const std::int64_t t = mtime_seconds(f);
        // On equal times the later file in the list wins: times 5, 9, 9 select the third.
        if (t >= newest_t) {
            newest = &f;
            newest_t = t;
        }
    }
    auto meta = read_meta(*newest);
    // Unlike the commit search, this does not move on to another file: an unreadable newest file
    // ends the command.
    if (!meta) return std::unexpected(ToolOutput::crash(meta.error()));
    // With a HEAD known, reaching this point means no readable sidecar matched it, so the chosen
    // one is reported as behind.
    if (head) {
        auto it = meta->find("vl_commit");
        warnings += fmt::format("[WARN] sidecar 落後（sidecar {} vs VL HEAD {}）——建議重跑 uv run python -m tessary.boundary_build\n",
                                it == meta->end() ? std::string("?") : common::terminal_safe(head8(it->second)),
                                head8(*head));
    }
    return open_chosen(*newest, std::move(*meta));
}

ToolOutput run_query(LoadedSidecar& sidecar, std::string_view symbol, bool reverse) {
    // Taken before the first query and compared after the last, so the candidate search is covered
    // by the check too.
    auto before = common::db_mtime_ns(sidecar.path);
    if (!before) return ToolOutput::crash(before.error());
    auto rows = reverse ? query_rs(sidecar.connection, symbol) : query_py(sidecar.connection, symbol);
    if (!rows) return ToolOutput::crash(rows.error());
    std::vector<std::string> similar;
    if (rows->empty()) similar = candidates(sidecar.connection, symbol, reverse);
    if (auto same = common::assert_db_unchanged(sidecar.path, *before); !same) return ToolOutput::crash(same.error());

    // The sidecar's rows are names and paths of the repository, read back from a stored file.
    using common::terminal_safe;
    const std::string path = terminal_safe(common::path_text(sidecar.path));
    const std::string shown_symbol = terminal_safe(symbol);
    if (rows->empty()) {
        std::string out = fmt::format("[FAIL] symbol not found: {}（sidecar {}）\n", shown_symbol,
                                      terminal_safe(common::path_text(sidecar.path.filename())));
        for (const auto& c : similar) out += fmt::format("  候選: {}\n", terminal_safe(c));
        return ToolOutput{std::move(out), fmt::format("symbol not found: {}\n", shown_symbol), 1};
    }
    auto commit = sidecar.meta.find("vl_commit");
    std::string out =
        fmt::format("[OK] {}: {} edges（sidecar {} @ {}）\n", shown_symbol, rows->size(),
                    commit == sidecar.meta.end() ? std::string("?") : terminal_safe(head8(commit->second)), path);
    for (const auto& r : *rows)
        out += fmt::format("  {}  {}  {}:{}  <- pyi {}:{}  {}\n", terminal_safe(r.py_symbol), terminal_safe(r.match_kind),
                           terminal_safe(r.rs_path), r.rs_line, terminal_safe(r.pyi_path), r.pyi_line,
                           terminal_safe(r.rs_symbol));
    // A command for the reader to run by hand. Its single contains-match is broader than the
    // separator-bound patterns used above, so it can list more rows than were counted.
    out += fmt::format("[LOG] sqlite3 {} 'SELECT * FROM boundary_edges WHERE {} LIKE \"%{}%\"'\n", path,
                       reverse ? "rs_symbol" : "py_symbol", shown_symbol);
    return ToolOutput::ok(std::move(out));
}

ToolOutput run(const std::vector<std::string>& args) {
    // The first argument is the subcommand name, and dropping it with subspan(1) needs at least
    // one element.
    if (args.empty()) return ToolOutput::fail("需提供子命令 boundary");
    auto outcome = argparse::parse(spec(), std::span<const std::string>(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);
    auto repo = argparse::required(parsed.options, "--repo");
    if (!repo) return ToolOutput::fail(repo.error());
    // Made absolute first, so that the default folder and the HEAD lookup start from the same
    // text.
    repo = common::absolute_repo_text(*repo);
    const fs::path dir = parsed.value("--sidecar-dir") ? fs::path(*parsed.value("--sidecar-dir"))
                                                       : engine::resolve_repo(*repo) / ".tessary" / "boundary";
    auto loaded = load_sidecar(*repo, dir);
    if (!loaded) return std::move(loaded.error());
    ToolOutput result = run_query(loaded->first, parsed.positionals.front(), parsed.has("--rs"));
    // Placed in front even when the query failed or found nothing, so the reader still sees which
    // sidecar problems preceded the result.
    result.out = loaded->second + result.out;
    return result;
}

}  // namespace tessary::boundary

// Where graph.db says a frame's identifier is defined now: same file, moved line, or another file.

#include <fmt/format.h>

#include "core/common.h"
#include "core/sqlite.h"
#include "tour/chain_tour.h"

namespace tessary::chain_tour {

namespace fs = std::filesystem;

namespace {

// Finds where a frame's identifier is defined according to the nodes table of a database opened
// read-only. open connects, checks the table and keeps the resolved root; anchor then asks for the
// definition nearest the stated line in the frame's own file, and only for a name reported missing
// there does it search other files below the root. A query that fails counts as finding nothing,
// so anchor answers with a weaker status and has no error path.
struct DefRow {
    std::int64_t line;
    std::string symbol;
};

// The first row of a (line_start, symbol) query; a failing statement or a row of other types
// counts as no row.
std::optional<DefRow> first_def(common::Stmt& st) {
    auto stepped = st.step();
    if (!stepped || !*stepped) return std::nullopt;
    if (sqlite3_column_type(st.raw(), 0) != SQLITE_INTEGER || sqlite3_column_type(st.raw(), 1) != SQLITE_TEXT)
        return std::nullopt;
    return DefRow{st.int64(0), st.text(1)};
}

// Counts the bytes that are not UTF-8 continuation bytes, so "名稱" counts as 2 and not 6.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace


std::expected<GraphAnchor, std::string> GraphAnchor::open(const fs::path& db, const fs::path& repo) {
    auto conn = common::connect_ro(db);
    if (!conn) return std::unexpected(conn.error());
    // Preparing compiles the statement without needing a row, so an empty nodes table passes while
    // a missing table or column fails.
    if (!conn->prepare("SELECT symbol FROM nodes LIMIT 1"))
        return std::unexpected(fmt::format(
            "--graph 指定的 db 非自有格式（nodes.symbol 缺）：{}——重跑 `tessary graph_db build --repo <repo>`",
            common::path_text(db)));
    GraphAnchor a;
    a.db_ = std::move(*conn);
    a.root_ = common::resolve(repo);
    return a;
}

GraphHit GraphAnchor::anchor(const fs::path& path, std::int64_t line, std::string_view name,
                             std::string_view anchor_status) {
    GraphHit hit;
    const auto rel = common::path_remainder(path, root_);
    const std::string rel_text = rel ? tour::slash_text(*rel) : std::string();

    if (auto st = db_.prepare(
            "SELECT line_start, symbol FROM nodes WHERE file_path LIKE ?1 ESCAPE '\\' AND name=?2 "
            "AND line_start IS NOT NULL ORDER BY ABS(line_start-?3), line_start, symbol LIMIT 1")) {
        st->bind(1, "%/" + common::like_escape(rel_text)).bind(2, name).bind(3, line);
        if (auto row = first_def(*st)) {
            hit.status = row->line == line ? "same" : "move";
            hit.line = row->line;
            hit.symbol = std::move(row->symbol);
            return hit;
        }
    }
    hit.status = "not-in-graph";
    // A name still found somewhere in its file is not looked for elsewhere; short names would
    // match too many unrelated definitions.
    if (anchor_status != "missing" || char_count(name) <= 3) return hit;

    const std::string root_text = common::path_text(root_);
    const std::string escaped_root = common::like_escape(root_text) + "/";
    std::vector<std::string> files;
    // substr counts from 1, so length + 2 skips the root and its slash: root "/r" turns "/r/a.py"
    // into "a.py".
    if (auto st = db_.prepare(
            "SELECT DISTINCT substr(file_path, length(?1)+2) FROM nodes WHERE name=?2 "
            "AND file_path LIKE ?3 ESCAPE '\\' LIMIT 6")) {
        st->bind(1, root_text).bind(2, name).bind(3, escaped_root + "%");
        while (true) {
            auto stepped = st->step();
            if (!stepped) {
                // A list cut short by an error could hold one file and pass for a unique match, so
                // it is dropped whole.
                files.clear();
                break;
            }
            if (!*stepped) break;
            if (sqlite3_column_type(st->raw(), 0) == SQLITE_TEXT) files.push_back(st->text(0));
        }
    }
    if (files.empty()) return hit;
    if (files.size() == 1) {
        hit.status = "moved-file";
        hit.file = files.front();
        // The old line means nothing in another file, so the first definition there is taken. If
        // none is found, the status and file still stand.
        if (auto st = db_.prepare(
                "SELECT line_start, symbol FROM nodes WHERE name=?1 AND file_path LIKE ?2 ESCAPE '\\' "
                "AND line_start IS NOT NULL ORDER BY line_start, symbol LIMIT 1")) {
            st->bind(1, name).bind(2, escaped_root + common::like_escape(files.front()));
            if (auto row = first_def(*st)) {
                hit.line = row->line;
                hit.symbol = std::move(row->symbol);
            }
        }
        return hit;
    }
    hit.status = "moved-file-ambiguous";
    if (files.size() > 4) files.resize(4);
    hit.candidates = std::move(files);
    return hit;
}

}  // namespace tessary::chain_tour

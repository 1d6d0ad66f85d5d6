// The outline of one file, read from the definitions-and-references database beside the index.

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/common.h"
#include "graph/engine/graph_engine.h"
#include "index/build_heal.h"
#include "index/cache.h"
#include "index/engine/engine.h"

namespace tessary::graph_engine {

std::expected<Json, std::string> document_symbols_at(const std::filesystem::path& index, std::string_view file) {
    const std::filesystem::path db_file = cache::sqlite_path(index);
    struct stat st;
    if (::stat(index.c_str(), &st) != 0)
        return std::unexpected(fmt::format("SCIP 索引不在：{}——先跑 `tessary build --repo <repo>`", common::path_text(index)));
    // The database is derived from the index: a reader that finds it absent or stale builds it.
    if (auto ready = build::ensure_refs_db(index); !ready) return std::unexpected(ready.error());
    auto db = common::connect_ro(db_file);
    if (!db) return std::unexpected(db.error());
    auto st_rows = db->prepare("SELECT symbol, line FROM occurrences WHERE rel_path = ?1 AND is_def = 1 ORDER BY line");
    if (!st_rows) return std::unexpected(fmt::format("outline 查詢失敗：{}", st_rows.error()));
    st_rows->bind(1, file);

    // Taken apart without nlohmann's allocating teardown when a failure leaves it behind.
    common::HeldJson symbols = Json::array();
    const common::JsonRelease release_symbols(symbols);
    while (true) {
        auto row = st_rows->step();
        if (!row) return std::unexpected(fmt::format("outline 讀取失敗：{}", row.error()));
        if (!*row) break;
        if (sqlite3_column_type(st_rows->raw(), 0) != SQLITE_TEXT || sqlite3_column_type(st_rows->raw(), 1) != SQLITE_INTEGER)
            return std::unexpected("outline 讀取失敗：unexpected storage class in occurrences row");
        const std::string symbol = common::lossy_utf8(st_rows->text_view(0));
        std::string_view name;
        if (auto fn = engine::fn_tail_name(symbol))
            name = *fn;
        else if (auto cls = engine::class_tail_name(symbol))
            name = *cls;
        else if (auto term = engine::term_tail_name(symbol))
            name = *term;
        else
            name = engine::tail(symbol);  // last blank-separated field of five or more, else the whole symbol
        common::HeldJson entry = Json::object();
        const common::JsonRelease release_entry(entry);
        entry["name"] = std::string(name);
        entry["line"] = st_rows->int64(1);
        symbols.push_back(std::move(entry));
    }
    common::HeldJson outline = Json::object();
    const common::JsonRelease release_outline(outline);
    // Room for every key first: the ordered map's entries are copied, not moved, when it grows,
    // and a copy of the symbols that runs out half way would be taken apart with an allocation.
    outline.get_ref<Json::object_t&>().reserve(3);
    outline["file"] = common::lossy_utf8(file);
    outline["symbols"] = std::move(symbols);
    outline["note"] = "hover/type signatures are LSP-only (not in SCIP data)";
    Json answer = std::move(outline);
    return answer;
}

std::expected<Json, std::string> document_symbols(std::string_view repo, std::string_view file) {
    // The index keys documents by repository-relative path; an absolute file, or one spelled with
    // "./" or "..", names the same document.
    const std::filesystem::path given(file);
    const std::filesystem::path root = common::resolve(std::filesystem::path(repo));
    if (!file.empty()) {
        if (auto rel = common::repo_relative(common::resolve(given.is_absolute() ? given : root / given), root);
            rel && !rel->empty())
            return document_symbols_at(engine::default_index_path(repo), *rel);
    }
    return document_symbols_at(engine::default_index_path(repo), file);
}

}  // namespace tessary::graph_engine

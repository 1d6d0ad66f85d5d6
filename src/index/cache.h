#pragma once
// The definitions-and-references database beside an index ("<index>.db") and the query face that
// answers from it, or from the SCIP file itself when there is none.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/sqlite.h"
#include "index/edge_row.h"
#include "index/engine/engine.h"

namespace tessary::cache {

// 6: names keep "$", "+" and "-", so the stored lookup names of older files are cut short.
inline constexpr std::string_view kSchema = "6";
inline constexpr std::string_view kTool = "tessary.scip_refs";

// The index's directory joined with "<index file name>.db" (the name made valid UTF-8).
std::filesystem::path sqlite_path(const std::filesystem::path& index);

struct BuildCounts {
    std::int64_t symbols = 0;         // rows of symbol_tails
    std::int64_t occurrences = 0;     // rows of occurrences
    std::int64_t filtered_docs = 0;   // documents with occurrences of which none passed the gate
};

// Writes the database for `index` under a private temporary name and renames it onto `db`, so a
// reader sees the old file or the complete new one. `head` is the stamped head of the index.
std::expected<BuildCounts, std::string> build_db(const engine::LoadedIndex& index, const std::filesystem::path& db,
                                                 std::string_view head);

// Nothing when the database may answer for the index, else why it may not.
std::optional<std::string> stale_reason(const std::filesystem::path& index, const std::filesystem::path& db);

// Read-only connection, no immutable mode: the file may be replaced by rename while it is open.
std::expected<common::Db, std::string> open_ro(const std::filesystem::path& db);

// Function name → the repository-relative files in which it is expected.
using Targets = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
// Symbol → (repository-relative path, function name) of its definition.
using AuditMap = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

AuditMap audit_targets(const engine::LoadedIndex& index, const Targets& targets);

// The face a reader queries: the database, or the decoded index when the database is absent or
// could not be had.
struct Face {
    struct Sqlite {
        common::Db db;
    };
    struct Protobuf {
        engine::LoadedIndex index;
    };
    std::variant<Sqlite, Protobuf> kind;

    bool is_sqlite() const { return std::holds_alternative<Sqlite>(kind); }

    std::expected<engine::RefsMap, std::string> refs(const engine::SymbolSet& symbols) const;
    std::expected<AuditMap, std::string> audit_targets(const Targets& targets) const;
};

struct OpenedFace {
    Face face;
    std::vector<std::string> warnings;  // whole lines for standard error, in the order they arose
};

// Fresh database → its connection; stale → rebuilt on the spot; absent or unusable → the index.
// Fails only when the index itself cannot be loaded.
std::expected<OpenedFace, std::string> open_face(const std::filesystem::path& index);

std::expected<engine::DefsMap, std::string> sqlite_defs(const common::Db& db, const engine::Query& query);
std::expected<engine::RefsMap, std::string> sqlite_refs(const common::Db& db, const engine::SymbolSet& symbols);
// One statement for the whole set; rows in scan order.
std::expected<std::vector<scip_edges::EdgeRow>, std::string> sqlite_refs_rows(const common::Db& db,
                                                                            const engine::SymbolSet& symbols);

// Statement runners: prepare, bind, collect every row; any database error becomes its text.
std::expected<std::vector<std::string>, std::string> query_strings(const common::Db& db, std::string_view sql,
                                                                   std::optional<std::string_view> param = {});
std::expected<std::vector<std::pair<std::string, std::int64_t>>, std::string> query_loc_rows(
    const common::Db& db, std::string_view sql, std::string_view param, std::optional<std::string_view> second = {});
// The rows of "SELECT key, value FROM meta".
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> query_text_pairs(const common::Db& db);

// More than 160 characters: the first 160 followed by "…"; characters, not bytes.
std::string truncate_err(std::string_view text);

// ---- Shared by the two databases beside the index -------------------------------------------------

// How one of the two databases names itself in its staleness reasons.
struct StaleWording {
    std::string_view older;          // the database is older than the index
    std::string_view broken;         // prefix of "{}：{}" when it cannot be opened or read
    std::string_view schema_prefix;  // put before "schema 版本不符（{} ≠ {}）"
};

// Why a database beside `index` must be rebuilt (older than the index, unreadable, another
// schema, another stamped head), or nothing when it still describes the index.
std::optional<std::string> stale_reason_with(const std::filesystem::path& index, const std::filesystem::path& db,
                                             std::string_view schema, const StaleWording& wording);

// Builds a database under a unique sibling of `db` and publishes it by rename. `fill` runs inside
// one transaction after `schema` (tables only); `indexes` are created after it, before the commit.
// The published file is in rollback-journal mode, so immutable readers see all of it. On failure
// the temporary is removed and `db` is left as it was.
std::expected<void, std::string> publish_db(const std::filesystem::path& db, std::string_view schema,
                                            std::string_view indexes,
                                            const std::function<std::expected<void, std::string>(common::Db&)>& fill);

}  // namespace tessary::cache

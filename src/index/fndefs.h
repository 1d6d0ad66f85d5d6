#pragma once
// The function-span database beside an index ("<index>.fndefs.db"): the spans that caller
// attribution needs, answered without decoding the index when the database is fresh.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "index/engine/engine.h"

namespace tessary::fndefs {

inline constexpr std::string_view kSchema = "3";
inline constexpr std::string_view kTool = "tessary.fndefs";

// The index path with ".fndefs.db" appended to its file name (bytes unchanged).
std::filesystem::path fndefs_path(const std::filesystem::path& index);

struct BuiltSidecar {
    std::int64_t spans = 0;
    std::vector<std::string> warnings;  // those of engine::fn_spans
};

// Published by rename like the definitions-and-references database.
std::expected<BuiltSidecar, std::string> build_sidecar(const engine::LoadedIndex& index, const std::filesystem::path& db,
                                                       std::string_view head);

// Every span in seq order, grouped by file.
std::expected<engine::SpansByFile, std::string> load_spans(const std::filesystem::path& db);

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> query_meta(const common::Db& db);

// Nothing when fresh, else why the database may not answer for the index.
std::optional<std::string> stale_sidecar_reason(const std::filesystem::path& index, const std::filesystem::path& db);

struct Spans {
    engine::SpansByFile by_file;
    std::vector<std::string> warnings;  // whole lines for standard error
};

// Fresh database → its spans; stale → rebuilt; absent → computed from the index (`loaded` when the
// caller already holds it, else loaded here). Fails only when the index cannot be loaded.
std::expected<Spans, std::string> spans_source(const std::filesystem::path& index, const engine::LoadedIndex* loaded);

}  // namespace tessary::fndefs

#pragma once
// The `boundary` query: which Rust item implements a Python symbol, or the reverse, answered from
// the sidecar of the repository's current commit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/sqlite.h"
#include "core/tool_output.h"

namespace tessary::boundary {

struct LoadedSidecar {
    std::filesystem::path path;
    common::Db connection;
    std::map<std::string, std::string> meta;
};

struct ResultRow {
    std::string py_symbol;
    std::string pyi_path;
    std::int64_t pyi_line = 0;
    std::string rs_symbol;
    std::string rs_path;
    std::int64_t rs_line = 0;
    std::string match_kind;
    std::optional<std::string> method_kind;
};

// The sidecar and the "[WARN]" lines gathered while choosing it, or the command's failure.
std::expected<std::pair<LoadedSidecar, std::string>, ToolOutput> load_sidecar(std::string_view repo,
                                                                              const std::filesystem::path& dir);
std::expected<std::map<std::string, std::string>, std::string> read_meta(const std::filesystem::path& path);
ToolOutput run_query(LoadedSidecar& sidecar, std::string_view symbol, bool reverse);
std::expected<std::vector<ResultRow>, std::string> query_py(common::Db& db, std::string_view symbol);
std::expected<std::vector<ResultRow>, std::string> query_rs(common::Db& db, std::string_view symbol);
std::expected<std::vector<ResultRow>, std::string> query_rows(common::Db& db, std::string_view sql,
                                                              const std::vector<std::string>& params);
using common::like_escape;

ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::boundary

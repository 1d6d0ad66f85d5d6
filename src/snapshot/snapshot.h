#pragma once
// Commit-anchored snapshots of the code graph: the files that take part in an edge and the edges
// between modules, written as one JSON file per repository and commit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/common_json.h"
#include "core/profile.h"
#include "core/sqlite.h"
#include "core/tool_output.h"

namespace tessary::snapshot {

using ModuleEdge = std::tuple<std::string, std::string, std::string>;  // source, target, kind

struct EdgeExport {
    std::vector<std::string> files;
    std::vector<ModuleEdge> module_edges;
    std::int64_t raw_edges = 0;
    std::uint64_t structural_edges = 0;
};

struct Snapshot {
    common::HeldJson meta;  // may go away while memory has run out
    std::vector<std::string> files;
    std::vector<ModuleEdge> module_edges;
    std::uint64_t structural_edges = 0;

    std::string default_path() const;
    // Creates the directory, publishes the file by rename and returns its path.
    std::expected<std::filesystem::path, std::string> write(const std::filesystem::path& out_dir) const;
};

bool is_structural(std::string_view kind);

std::optional<std::string> endpoint_rel(std::string_view symbol,
                                        const std::map<std::string, std::string, std::less<>>& node_files,
                                        const std::filesystem::path& root);

std::expected<EdgeExport, std::string> export_module_edges(common::Db& db, std::string_view repo,
                                                           const profile::Profile* profile);

std::optional<std::string> detect_stale(const std::map<std::string, std::string, std::less<>>& meta,
                                        const std::optional<std::string>& head, std::int64_t head_epoch,
                                        std::string_view head_time,
                                        const std::optional<std::pair<std::int64_t, std::string>>& db_mtime);

std::expected<std::filesystem::path, std::string> default_out_dir(std::string_view repo);

// `err` receives the graph finder's warning lines when there is no graph.
std::expected<Snapshot, std::string> build_snapshot(std::string_view repo, const std::optional<std::string>& label,
                                                    std::string& err);

ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::snapshot

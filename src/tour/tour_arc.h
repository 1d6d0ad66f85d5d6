#pragma once
// Intent-level delta tours: an arc (baseline commit, target commit, optional EP document and card)
// registered in the tour manifest under its identifier, and materialised later from the snapshots
// of its two commits into `.tours/delta/{arcId}.tour`. The `tour` subcommand.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/argparse.h"
#include "core/common_json.h"
#include "core/tool_output.h"
#include "tour/tour_manifest.h"

namespace tessary::tour {

struct ArcArgs {
    std::string arc_id;
    argparse::Parsed parsed;
};

// The parsed arguments, or a finished answer (help, usage error, a refused identifier).
std::variant<ArcArgs, ToolOutput> parse_arc_args(std::span<const std::string> args);
std::filesystem::path repo_of(const argparse::Parsed& parsed);
std::expected<std::pair<std::string, std::string>, std::string> resolved_pair(const std::filesystem::path& repo,
                                                                            const argparse::Parsed& parsed);
std::expected<std::string, std::string> resolve_commit(const std::filesystem::path& repo, const std::string& commitish);
std::vector<std::pair<std::string, tour_manifest::Value>> arc_fields(const std::string& arc_id,
                                                                     const std::string& base,
                                                                     const std::string& target,
                                                                     const std::filesystem::path& repo,
                                                                     const argparse::Parsed& parsed);
std::filesystem::path normalize(const std::filesystem::path& path);
std::filesystem::path resolve_existing(const std::filesystem::path& path);
std::string row_str(const tour_manifest::Row& row, std::string_view key);

// Where an EP document lies: the resolved path, and its repository-relative text when inside.
struct EpPath {
    std::filesystem::path resolved;
    std::optional<std::string> relative;
    std::string text() const;
};
EpPath ep_path(const std::filesystem::path& repo, const std::string& given);

// An arc identifier names a file in `.tours/delta`: one plain file-name component.
bool is_arc_id_safe(std::string_view arc_id);

std::expected<std::filesystem::path, std::string> snapshot_for(const std::filesystem::path& dir,
                                                               const std::string& commit);
std::optional<std::string> stale_of(const common::Json& meta);

ToolOutput materialize(std::span<const std::string> args);
ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::tour

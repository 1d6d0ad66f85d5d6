#pragma once
// Comparison of two snapshot files of one repository, and of the modules an EP document claims
// to change against those that did. Values only: nothing here writes or prints.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "core/common_json.h"
#include "core/profile.h"
#include "snapshot/snapshot.h"

namespace tessary::transition {

using snapshot::ModuleEdge;
using Pair = std::pair<std::string, std::string>;

struct LoadedSnapshot {
    std::filesystem::path path;
    common::HeldJson meta = common::Json::object();  // may go away while memory has run out
    std::set<std::string> files;
    std::set<ModuleEdge> module_edges;
};

struct EdgeDiff {
    std::vector<ModuleEdge> added;
    std::vector<ModuleEdge> removed;
    std::vector<Pair> reversed;
    std::set<std::string> changed_modules;
};

struct Summary {
    EdgeDiff diff;
    std::vector<std::string> new_files;
    std::vector<std::string> gone_files;
    std::optional<std::string> degenerate_warning;
};

struct ClaimsComparison {
    std::vector<std::string> claimed_and_changed;
    std::vector<std::string> changed_not_claimed;
    std::vector<std::string> claimed_not_changed;
    bool claims_none = false;
};

const RE2& file_token_re();

std::expected<LoadedSnapshot, std::string> load_snapshot(const std::filesystem::path& path);
EdgeDiff diff_edges(const std::set<ModuleEdge>& before, const std::set<ModuleEdge>& after);
Summary summarize(const LoadedSnapshot& before, const LoadedSnapshot& after);
std::optional<std::string> degenerate_pair(const LoadedSnapshot& before, const LoadedSnapshot& after);
std::expected<std::set<std::string>, std::string> extract_ep_claims(const std::filesystem::path& ep,
                                                                    const profile::Profile* profile,
                                                                    const std::optional<std::filesystem::path>& root);
std::set<std::string> path_token_claims(std::string_view text, const profile::Profile& profile,
                                        const std::filesystem::path& root);
ClaimsComparison compare_claims(const std::set<std::string>& claims, const std::set<std::string>& changed);
// Held: the value may go away while memory has run out.
common::HeldJson render_json_value(const LoadedSnapshot& before, const LoadedSnapshot& after, const Summary& summary,
                                   const std::optional<std::set<std::string>>& claims,
                                   const profile::Profile* profile);

}  // namespace tessary::transition

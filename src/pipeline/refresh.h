#pragma once
// The upkeep words "refresh" and "hook": bring the default slot back in step after commits, and
// install or remove the opt-in post-commit hook that runs the refresh in the background.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_output.h"

namespace tessary::refresh {

// The second line of every script `hook install` writes; a post-commit file holding it is ours.
inline constexpr std::string_view kHookMarker = "# tessary post-commit refresh (opt-in)";

// Entry of both words "refresh" and "hook"; the word comes first in `args`.
ToolOutput run(const std::vector<std::string>& args);

ToolOutput hook_install(const std::filesystem::path& repo, const std::vector<std::filesystem::path>& roots);
ToolOutput hook_remove(const std::filesystem::path& repo);

// The repository's core.hooksPath, trimmed; nothing when unset, empty or unreadable.
std::optional<std::string> git_config_get(const std::filesystem::path& repo);
// Sets core.hooksPath to ".githooks"; the message when git could not do it.
std::optional<std::string> git_config_set(const std::filesystem::path& repo);

// The roots outside `<install_root>/bin` first, then those inside it, each group in given order.
std::vector<std::filesystem::path> release_first_roots(const std::vector<std::filesystem::path>& roots,
                                                       const std::filesystem::path& install_root);

// The per-user install root the stale-installation check uses, with a relative default folder
// when HOME is unset.
std::filesystem::path hook_install_root();

// The post-commit script that pins `program` (an absolute path).
std::string hook_script(const std::filesystem::path& program);

// Whether a post-commit text was written by `hook install` (any template).
bool is_managed(std::string_view text);

}  // namespace tessary::refresh

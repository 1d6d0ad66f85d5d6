#pragma once
// The commit HEAD names, read from the repository's own files where that is plain, so that a
// query that only compares heads starts no git process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::common {

// What `git rev-parse HEAD` would print for `repo` when it can be read with certainty from
// `<repo>/.git` (a folder owned by this user, HEAD a hash or a branch whose ref is loose or
// packed); nothing otherwise (a linked worktree, a reference table, an unborn branch, a symbolic
// ref chain, GIT_DIR set, links on the way), and the caller asks git.
std::optional<std::string> read_head_plain(const std::filesystem::path& repo);

// A full object name: 40 or 64 lower-case hex digits.
bool is_object_name(std::string_view text);

}  // namespace tessary::common

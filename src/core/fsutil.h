#pragma once
// Publication by rename: a file appears complete under its final name or not at all.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Errors are the system's text alone; callers add the context their messages name.

namespace tessary::common {

// A name beside `target` that no other attempt, in this process or another, uses:
// ".<file name>.<pid>-<counter>.<tag>". The file is not created.
std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view tag = "tmp");

// Removes the ".tmp" siblings of `target` (and their "-journal" files) that unique_sibling named
// for a process that no longer runs. A live writer's file is never touched.
void sweep_dead_temporaries(const std::filesystem::path& target);

// Writes `content` to a unique sibling, flushes it to disk, renames it onto `target` and syncs
// the directory. On failure nothing is left behind and `target` is unchanged.
// Writes `content` to a unique sibling of `target` and flushes it to disk; the caller renames it
// (publish_rename) or removes it. On failure nothing is left behind.
std::expected<std::filesystem::path, std::string> stage_file(const std::filesystem::path& target,
                                                             std::string_view content);

std::expected<void, std::string> publish_file(const std::filesystem::path& target, std::string_view content);

// Renames a finished temporary onto `target` (same directory), then syncs both.
std::expected<void, std::string> publish_rename(const std::filesystem::path& tmp, const std::filesystem::path& target);

std::expected<void, std::string> fsync_path(const std::filesystem::path& path);

// The canonical path of a repository text; the current directory for an empty text; the text
// unchanged when it cannot be canonicalised.
std::filesystem::path resolve_repo_text(std::string_view text);

// Reads a regular file, at most as many bytes as its size said when opened: a device or a pipe
// put where a data file belongs cannot make the reader take input without end.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// Whole-file read as raw bytes; the error is the system's text alone.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace tessary::common

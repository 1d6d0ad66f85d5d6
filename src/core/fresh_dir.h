#pragma once
// Folders a process makes for itself inside a folder others may write (a repository's data folder
// that another user owns), and the reading of what a child wrote there: nothing standing at a name
// beforehand, and no link put there meanwhile, is taken for them.

#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::common {

// Makes `dir` (mode 0700), failing when anything stands at its name, and checks that what is
// there now is a folder of this user and no link.
std::expected<void, std::string> make_own_dir(const std::filesystem::path& dir);

// Makes a folder of a name nobody can guess inside `parent` ("{prefix}XXXXXX", mode 0700) and
// returns its path.
std::expected<std::filesystem::path, std::string> make_fresh_dir(const std::filesystem::path& parent,
                                                                  std::string_view prefix);

// Reads `file` without following a link at its name, and only when it is a regular file; its
// modification time goes to `mtime` when given.
std::expected<std::string, std::string> read_unlinked_file(const std::filesystem::path& file,
                                                           struct timespec* mtime = nullptr);

}  // namespace tessary::common

#pragma once
// Folders made and read through descriptors that follow no link. What is made lands in the folder
// that was opened, whatever is renamed or planted around it afterwards; a link standing at a name
// about to be made or opened, put there at any moment, is refused, never followed.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/fsutil.h"
#include "core/repo_fs.h"

namespace tessary::common {

// Opens the folder `rel` below the folder open at `dir` ("" or "." for that folder itself), no
// link followed on the way, the last component included (openat2 with RESOLVE_NO_SYMLINKS, or one
// component at a time with O_NOFOLLOW where the system has no openat2). A link anywhere on the way
// fails with ELOOP, a `rel` that would climb out or is absolute with EXDEV, a file with ENOTDIR.
std::expected<UniqueFd, std::error_code> open_dir_beneath(int dir, const std::filesystem::path& rel);

// The entries of the folder open at `dir` as list_dir gives them for a path, each entry's path
// being `shown` joined with its name; `dir` itself is left open and unmoved.
std::expected<std::vector<ListedEntry>, std::error_code> list_dir_at(int dir, const std::filesystem::path& shown);

// Makes the folder `name` (mode `mode` before the umask) inside the folder open at `dir` and opens
// it: the one way the system makes a folder where something else may stand. The name must be
// free: whatever already stands there (a link above all, or a folder someone else made) is
// refused, and a link or another user's folder put there between the making and the opening is
// refused too. The error is the reason alone; callers name the path.
std::expected<UniqueFd, std::string> make_dir_at(int dir, const std::string& name, mode_t mode = 0777);

// Makes the link `name` → `target` inside the folder open at `dir`; the name must be free, as for
// make_dir_at.
std::expected<void, std::string> make_link_at(int dir, const std::string& name, const std::filesystem::path& target);

// The reason an open_dir_beneath error gives, in the system's words for a link on the way.
std::string beneath_error_text(const std::error_code& ec);

}  // namespace tessary::common

#pragma once
// Whether a folder is its owner's alone. Another account that owns a folder, or can write it,
// can rename what a process makes there and put its own in its place at any moment: a folder
// whose content steers what a build runs, reads and publishes must be this user's and writable by
// this user alone, as git refuses a repository that another user owns.

#include <expected>
#include <filesystem>
#include <string>

namespace tessary::common {

// The folder open at `fd` (shown as `shown` in the message) is owned by this process's user or by
// root, and no other account can write it: not others, not a group with another member, not an
// ACL entry. The owner's own private group (this user's group, no other member and no other
// account's primary group) writing it is the owner writing it, as a umask of 002 leaves it. The
// error is one line saying what lets whom in and how to mend it.
std::expected<void, std::string> check_private_dir(int fd, const std::filesystem::path& shown);

}  // namespace tessary::common

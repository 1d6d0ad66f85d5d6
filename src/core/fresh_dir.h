#pragma once
// Folders a process makes for itself inside a folder that others may be able to rename things in,
// held open from their making on, and what a child writes there read back through them. Whatever
// is renamed or planted around such a folder afterwards, the folder, what is made in it and what
// is read from it stay the ones this process made: nothing reaches it by its name again.

#include <sys/types.h>

#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/repo_fs.h"

namespace tessary::common {

// A folder this process made and holds open.
class HeldDir {
public:
    HeldDir(UniqueFd fd, std::filesystem::path shown, std::filesystem::path via)
        : fd_(std::move(fd)), shown_(std::move(shown)), via_(std::move(via)) {}
    int fd() const { return fd_.get(); }
    // Where it was made, for messages: a name others may have moved it from since.
    const std::filesystem::path& shown() const { return shown_; }
    // A path that leads to this folder for as long as it is held, whatever is renamed around it
    // (the system's entry for the open descriptor): what a child is handed.
    const std::filesystem::path& path() const { return via_; }
    // The name it was made under inside its parent.
    std::string name() const { return shown_.filename().native(); }

private:
    UniqueFd fd_;
    std::filesystem::path shown_;
    std::filesystem::path via_;
};

// Makes the folder `name` (mode `mode`) inside the folder open at `parent` (shown as
// `parent_shown`) with common::make_dir_at, the one maker that takes no name already taken and
// follows no link, and holds it. The error names the folder and says why.
std::expected<HeldDir, std::string> make_held_dir(int parent, const std::filesystem::path& parent_shown,
                                                  const std::string& name, mode_t mode = 0700);

// Makes a folder of a name nobody can guess inside `parent` ("{prefix}" and six random letters or
// digits, mode 0700) and holds it.
std::expected<HeldDir, std::string> make_fresh_dir(const HeldDir& parent, std::string_view prefix);

// Removes the entry `name` of the held folder `parent` and everything below it, a link as a link.
void remove_held(const HeldDir& parent, const std::string& name);

// Reads `name` inside the folder open at `dir`, only when it is a regular file and not a link;
// its modification time goes to `mtime` when given.
std::expected<std::string, std::string> read_file_at(int dir, const std::string& name, struct timespec* mtime = nullptr);

// Reads `file` without following a link at its name, and only when it is a regular file; its
// modification time goes to `mtime` when given.
std::expected<std::string, std::string> read_unlinked_file(const std::filesystem::path& file,
                                                           struct timespec* mtime = nullptr);

}  // namespace tessary::common

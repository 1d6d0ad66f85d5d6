#pragma once
// Publication by rename: a file appears complete under its final name or not at all.

#include <dirent.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Errors are the system's text alone; callers add the context their messages name.

namespace tessary::common {

// A name beside `target` that no other attempt, in this process or another, uses:
// ".<file name>.<pid>-<counter>-<random>.<tag>". The file is not created. For the "tmp" tag the
// temporaries that dead writers of the same target left are swept first, so every writer by
// temporary and rename cleans up after a killed predecessor at its next run.
std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view tag = "tmp");

// A new empty file under a unique_sibling name of `target`, created exclusively in the folder
// open_owned_dir gives (so that neither a link nor a file another writer made under that name is
// ever opened); its path, or the error.
std::expected<std::filesystem::path, std::string> create_unique_sibling(const std::filesystem::path& target);

// Removes the ".tmp" siblings of `target` (and their "-journal" files) that unique_sibling named
// for a process that no longer runs. A live writer's file is never touched.
void sweep_dead_temporaries(const std::filesystem::path& target);

// One entry of a directory listing: its name, its path (the directory joined with the name), and
// its own type (a link is a link, not what it points to).
struct ListedEntry {
    std::string name;
    std::filesystem::path path;
    std::filesystem::file_type type = std::filesystem::file_type::unknown;
};

// The entries of `dir` ("." and ".." left out) in the system's order, or the error that stopped
// the listing. Memory that runs out meanwhile is thrown as std::bad_alloc, as anywhere else:
// std::filesystem::directory_iterator ends the process instead, where it makes an entry's path
// inside a function that may not throw.
std::expected<std::vector<ListedEntry>, std::error_code> list_dir(const std::filesystem::path& dir);

// The entries of the folder `listing` reads (opendir, fdopendir), as list_dir gives them, each
// entry's path joined to `shown`; an entry the listing gives no type of is looked at beside it,
// without following a link. The caller keeps and closes `listing`.
std::expected<std::vector<ListedEntry>, std::error_code> read_listing(DIR* listing, const std::filesystem::path& shown);


// Writes `content` to a unique sibling of `target` and flushes it to disk; the caller renames it
// (publish_rename) or removes it. On failure nothing is left behind. A target inside a folder the
// system owns in a repository is refused when a link lies on its way (repo_fs.h).
std::expected<std::filesystem::path, std::string> stage_file(const std::filesystem::path& target,
                                                             std::string_view content);

// Writes `content` to a unique sibling, flushes it to disk, renames it onto `target` and syncs
// the directory. On failure nothing is left behind and `target` is unchanged; a link at `target`
// is replaced, never written through.
std::expected<void, std::string> publish_file(const std::filesystem::path& target, std::string_view content);

// Renames a finished temporary onto `target` (same directory), then syncs both.
std::expected<void, std::string> publish_rename(const std::filesystem::path& tmp, const std::filesystem::path& target);

std::expected<void, std::string> fsync_path(const std::filesystem::path& path);

// The canonical path of a repository text; the current directory for an empty text; the text
// unchanged when it cannot be canonicalised.
std::filesystem::path resolve_repo_text(std::string_view text);

// A repository text made absolute against the current directory (lexically, links kept as
// given), so that joining a path below the root never repeats a relative root. Empty and
// absolute texts come back unchanged.
std::string absolute_repo_text(std::string_view text);

// Opens a file for reading without waiting on a FIFO's writer and without taking a terminal;
// the caller checks with fstat that it is a regular file. -1 with errno set on failure.
int open_read_nonblocking(const std::filesystem::path& path);

// Reads a regular file, at most as many bytes as its size said when opened: a device or a pipe
// put where a data file belongs cannot make the reader take input without end. A file larger
// than `limit` is refused with a message naming it.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t limit = static_cast<std::size_t>(-1));

// The same read on a descriptor already open (and owned by the caller); `shown` names the file
// in the refusals.
std::expected<std::string, std::string> read_regular_fd(int fd, const std::filesystem::path& shown,
                                                        std::size_t limit);

// Opens `path` for reading as open_read_nonblocking does and keeps it only if that descriptor is a
// regular file, with `st` filled from it: a pipe or a device put in place of a file would hold the
// read for good, or feed it without end. The descriptor, which the caller closes, or the error as
// text alone: the system's (EISDIR's for a folder), or the refusal of anything else.
std::expected<int, std::string> open_regular_nonblocking(const std::filesystem::path& path, struct stat& st);

// Whole-file read as raw bytes; the error is as open_regular_nonblocking gives it, or the system's
// text alone.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace tessary::common

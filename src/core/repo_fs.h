#pragma once
// Confinement of file access to a repository someone else controls. Two rules:
// - the folders the system owns inside a repository (".tessary", ".tours", ".githooks") are
//   walked without following any link: a link anywhere from the repository root down to the
//   path in use is refused, and nothing is created, truncated or deleted through it;
// - repository content the system reads is resolved beneath the repository root (a ".." or an
//   absolute link leading out is refused), must be a regular file, and is read up to a bound.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::common {

// A descriptor closed on scope exit.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Size bounds by kind of file read from a repository.
inline constexpr std::size_t kProfileLimit = 1u << 20;        // .tessary.toml
inline constexpr std::size_t kManifestLimit = 16u << 20;      // manifest.toml, reports
inline constexpr std::size_t kDocumentLimit = 64u << 20;      // tours, snapshots, call-stack documents
inline constexpr std::size_t kSourceLimit = 64u << 20;        // source files named by an index or a user
inline constexpr std::size_t kCacheLimit = 1u << 30;          // caches the system derives (identity cache)

// "{path} 是符號連結——拒絕跟隨（{owned}/ 由 tessary 自管；移除該連結後重跑）".
std::string owned_link_message(const std::filesystem::path& path, std::string_view owned);

// No existing component of `path` from its first owned folder below `root` down may be a link,
// and the last one, when it exists, must be a folder or a regular file (a device or a pipe is
// refused). A path outside every owned folder passes.
std::expected<void, std::string> check_owned(const std::filesystem::path& root, const std::filesystem::path& path);

// The repository root a path inside an owned folder belongs to: the folder holding the first
// component named like one; none for a path outside every owned folder.
std::optional<std::filesystem::path> owned_root_of(const std::filesystem::path& path);

// check_owned against owned_root_of(path): what the publication helpers of fsutil run on every
// target, so no writer reaches an owned folder through a link.
std::expected<void, std::string> check_owned_path(const std::filesystem::path& path);

// make_owned_dirs against owned_root_of(dir) (plain folder creation outside owned folders).
std::expected<void, std::string> make_owned_dirs(const std::filesystem::path& dir);

// check_owned, then makes the missing folders one at a time through descriptors opened without
// following links.
std::expected<void, std::string> make_owned_dirs(const std::filesystem::path& root, const std::filesystem::path& dir);

// Opens the owned folder `dir` (O_DIRECTORY, never through a link) and returns its descriptor;
// a folder outside every owned one is opened with only its last component not followed.
std::expected<UniqueFd, std::string> open_owned_dir(const std::filesystem::path& root,
                                                    const std::filesystem::path& dir);
// open_owned_dir against owned_root_of(dir).
std::expected<UniqueFd, std::string> open_owned_dir(const std::filesystem::path& dir);

// Removes `path` and everything below it, after check_owned on its folder; a link at `path`
// itself is removed as a link. A missing path is no error.
std::expected<void, std::string> remove_owned(const std::filesystem::path& root, const std::filesystem::path& path);
// remove_owned against owned_root_of(path) (plain removal outside owned folders, a link as a link).
std::expected<void, std::string> remove_owned(const std::filesystem::path& path);

// Removes the entry `name` of the folder open at `dir` and everything below it, through
// descriptors that follow no link (a link at `name` is removed as a link); `shown` names it in
// the error. A missing entry is no error.
std::expected<void, std::string> remove_entry_at(int dir, const std::string& name, const std::filesystem::path& shown);

// Creates or truncates the regular file `name` inside the folder open at `dir` and writes `bytes`;
// a link, a pipe or a device at the name is refused, never written through or waited on.
std::expected<void, std::string> write_file_at(int dir, const std::string& name, std::string_view bytes);

// Creates or truncates the regular file `path` inside an owned folder and writes `bytes`: its
// folder is opened as open_owned_dir opens it and the file itself never through a link (a link,
// a pipe or a device at the name is refused, not written through). A path outside every owned
// folder is written as the caller names it.
std::expected<void, std::string> write_owned_file(const std::filesystem::path& path, std::string_view bytes);

// SQLite's files beside a database: a write-ahead log and its index, or a rollback journal. The
// system writes no database in write-ahead mode, so a log or index beside one never is its own.
// Removes all three beside `db` (within an owned folder through remove_owned, so a link there is
// removed as a link): what a database about to be published by rename must not meet.
std::expected<void, std::string> remove_db_companions(const std::filesystem::path& db);
// Before `db` is written in place: removes a log and its index, and refuses a rollback journal,
// which may be the only way back from an interrupted write of ours and is equally able to
// plant rows when it is not (rolling it back would write its pages into the file).
std::expected<void, std::string> clear_for_in_place_write(const std::filesystem::path& db);

// openat2(2) of `path` below `dirfd` with `flags` and `resolve` (RESOLVE_* bits): the descriptor,
// or -1 with errno set (ENOSYS where the system has no openat2).
long sys_openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve);

// True when `rel` (relative to a repository root) stays inside it lexically: not absolute, no
// ".." that climbs above the root.
bool lexically_beneath(const std::filesystem::path& rel);

// Reads repository content: `path` (absolute, or relative to `root`) resolved beneath `root`
// (openat2 RESOLVE_BENEATH), opened non-blocking, a regular file of at most `limit` bytes.
// Errors name the path and say why it was refused.
std::expected<std::string, std::string> read_repo_file(const std::filesystem::path& root,
                                                       const std::filesystem::path& path, std::size_t limit);

// The modification time (nanoseconds) of `path` resolved beneath `root` as `read_repo_file`
// resolves it; none when it cannot be reached there.
std::optional<std::int64_t> repo_file_mtime_ns(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace tessary::common

/*
 * Opens, creates, writes and removes files for a repository through folder descriptors, so that a
 * step acts on the folder already opened rather than on a path looked up again. Paths are first
 * made relative to a root and split into components; `walk_dirs` then opens them one by one,
 * refusing links inside an owned folder. The overloads without a root find it with
 * `owned_root_of`, and fall back to ordinary file system calls when no component is owned. Reading
 * repository content takes another route, `open_beneath`, which leaves the confinement to the
 * kernel's openat2. Failures come back as message text, and descriptors are held by `UniqueFd`.
 */
#include "core/repo_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/common.h"
#include "core/fsutil.h"

namespace tessary::common {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its number as
    // if it were still open.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
    // After this the object no longer closes the descriptor; whoever receives the number must.
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

// Both `owned_start` and `owned_root_of` go by this list, so a name added here gains the link
// checks. The tighter folder mode in `walk_dirs` does not follow it: that is tied to ".tessary" by
// its own comparison.
constexpr std::array<std::string_view, 3> kOwned = {".tessary", ".tours", ".githooks"};

std::string errno_text(int e) { return std::strerror(e); }

bool is_owned_name(const fs::path& name) {
    // The whole component must match, so ".tessary2" is not owned.
    for (auto o : kOwned)
        if (name.native() == o) return true;
    return false;
}

// `path` relative to `root`, trying the root as given and then its canonical form; empty when
// `path` does not lie below the root at all.
fs::path relative_to_root(const fs::path& root, const fs::path& path) {
    // A relative path is taken as relative to the root already, not to the working directory, and
    // is only normalized: "a/./b" becomes "a/b", while a leading ".." stays in the result.
    if (path.is_relative()) return path.lexically_normal();
    auto try_root = [&](const fs::path& r) -> fs::path {
        // For the root /r, "/r/a/../b" gives "b", but "/s/b" gives "../s/b", which
        // `lexically_beneath` turns down. The root itself gives ".", which is not empty and so
        // counts as found.
        fs::path rel = path.lexically_normal().lexically_relative(r.lexically_normal());
        if (rel.empty() || !lexically_beneath(rel)) return {};
        return rel;
    };
    if (auto rel = try_root(root); !rel.empty()) return rel;
    // The root may be named through a link while the path is already resolved: with /link pointing
    // to /data/r, the path /data/r/a matches only on this second try.
    std::error_code ec;
    const fs::path canon = fs::canonical(root, ec);
    if (!ec && canon != root)
        if (auto rel = try_root(canon); !rel.empty()) return rel;
    return {};
}

// The components of `rel` with "." dropped.
std::vector<fs::path> components(const fs::path& rel) {
    std::vector<fs::path> out;
    // A trailing slash yields an empty last component, so "a/b/" would otherwise count three
    // parts.
    for (const auto& c : rel)
        if (!c.empty() && c != ".") out.push_back(c);
    return out;
}

// Where in `parts` the owned folder starts; parts.size() when none of them is owned.
std::size_t owned_start(const std::vector<fs::path>& parts) {
    return !parts.empty() && is_owned_name(parts[0]) ? 0 : parts.size();
}

// Opens root/parts[0..n) as folders, never following a link from the owned folder down and
// making missing folders when `create` is set.
std::expected<UniqueFd, std::string> walk_dirs(const fs::path& root, const std::vector<fs::path>& parts,
                                               std::size_t n, bool create) {
    const std::size_t start = owned_start(parts);
    // The root is opened with links followed, since the rule concerns only what lies below it; an
    // empty root stands for the working directory.
    UniqueFd cur(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return std::unexpected(fmt::format("{}：{}", path_text(root), errno_text(errno)));
    fs::path shown = root;
    for (std::size_t i = 0; i < n; ++i) {
        shown /= parts[i];
        const int nofollow = i >= start ? O_NOFOLLOW : 0;
        int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
        if (fd < 0 && errno == ENOENT && create) {
            // The build's data folder is writable by its owner alone, whatever the umask: another
            // account that could write it could steer what a build runs and publishes there.
            const mode_t mode = i >= start && parts[start] == ".tessary" ? 0755 : 0777;
            // EEXIST is accepted because another process may have made the folder since the failed
            // open. The openat after it still decides whether what is there now is acceptable.
            if (::mkdirat(cur.get(), parts[i].c_str(), mode) != 0 && errno != EEXIST)
                return std::unexpected(fmt::format("{}：{}", path_text(shown), errno_text(errno)));
            fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
        }
        if (fd < 0) {
            // Saved first, because the fstatat below may overwrite errno before the general
            // message is built.
            const int e = errno;
            struct stat st;
            // The failed open does not reliably tell a link from a plain file, so the entry itself
            // is looked at, unfollowed, to choose the message.
            if (i >= start && ::fstatat(cur.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return std::unexpected(owned_link_message(shown, parts[start].native()));
                if (!S_ISDIR(st.st_mode))
                    return std::unexpected(fmt::format("{} 不是資料夾——拒絕使用（{}/ 由 tessary 自管；移除後重跑）",
                                                       path_text(shown), parts[start].native()));
            }
            return std::unexpected(fmt::format("{}：{}", path_text(shown), errno_text(e)));
        }
        // The assignment closes the parent, so a deep path holds no growing pile of descriptors.
        // The next component is looked up in this very folder, even if its path has been renamed
        // meanwhile.
        cur = UniqueFd(fd);
    }
    return cur;
}

std::expected<void, std::string> remove_tree_at(int dirfd, const char* name, const fs::path& shown) {
    // Trying unlink first removes files and links in one step, a link without touching its target.
    // Only a folder has to go further.
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return {};
    // Linux answers EISDIR for a folder and POSIX allows EPERM. EPERM can also be a real refusal;
    // for a file the open below then fails and reports it.
    if (errno != EISDIR && errno != EPERM) return std::unexpected(fmt::format("{}：{}", path_text(shown), errno_text(errno)));
    UniqueFd sub(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return std::unexpected(fmt::format("{}：{}", path_text(shown), errno_text(errno)));
    // fdopendir takes over the descriptor it is given and closedir closes it, so the stream gets a
    // duplicate and `sub` stays open for removing the children.
    const int dup_fd = ::dup(sub.get());
    if (dup_fd < 0) return std::unexpected(fmt::format("{}：{}", path_text(shown), errno_text(errno)));
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        ::close(dup_fd);
        return std::unexpected(fmt::format("{}：{}", path_text(shown), errno_text(errno)));
    }
    // Names are collected before anything is deleted, because readdir does not specify what it
    // returns for entries removed during the scan. The stream is also closed before the recursion
    // starts.
    std::vector<std::string> names;
    while (auto* ent = ::readdir(dir)) {
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    // Children are named relative to `sub`, the folder just listed; `shown` grows alongside only
    // for error messages. The first failure stops the removal and leaves the rest in place.
    for (const auto& n : names)
        if (auto r = remove_tree_at(sub.get(), n.c_str(), shown / n); !r) return r;
    // This succeeds only on an empty folder, so an entry added since the listing makes it fail
    // rather than vanish unnoticed.
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("{}：{}", path_text(shown), errno_text(errno)));
    return {};
}

}  // namespace

std::expected<void, std::string> remove_entry_at(int dir, const std::string& name, const fs::path& shown) {
    return remove_tree_at(dir, name.c_str(), shown);
}

long sys_openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
    // Zeroed because the kernel rejects values it does not know in this structure. `mode` stays 0,
    // so flags with O_CREAT would make a file without permission bits.
    struct open_how how {};
    how.flags = flags;
    how.resolve = resolve;
    return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

std::string owned_link_message(const fs::path& path, std::string_view owned) {
    return fmt::format("{} 是符號連結——拒絕跟隨（{}/ 由 tessary 自管；移除該連結後重跑）", path_text(path), owned);
}

bool lexically_beneath(const fs::path& rel) {
    if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return false;
    // "a/../b" runs through depths 1, 0, 1 and passes; "a/../../b" reaches -1 and fails at once,
    // even if later components would descend again. An empty path passes too, so callers test for
    // that themselves.
    int depth = 0;
    for (const auto& c : rel) {
        if (c == "..") {
            if (--depth < 0) return false;
        } else if (!c.empty() && c != ".") {
            ++depth;
        }
    }
    return true;
}

std::expected<void, std::string> check_owned(const fs::path& root, const fs::path& path) {
    const fs::path rel = relative_to_root(root, path);
    const auto parts = components(rel);
    const std::size_t start = owned_start(parts);
    if (start == parts.size()) return {};
    fs::path cur = root;
    // Each prefix is examined in turn: for .tessary/a/b these are .tessary, .tessary/a and
    // .tessary/a/b, so a link is found before anything behind it is looked at.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        cur /= parts[i];
        struct stat st;
        if (::lstat(cur.c_str(), &st) != 0) return {};  // nothing below a missing component exists
        if (S_ISLNK(st.st_mode)) return std::unexpected(owned_link_message(cur, parts[start].native()));
        const bool last = i + 1 == parts.size();
        // Nothing lies below a file: whatever comes next fails on its own, outside nothing.
        if (!last && !S_ISDIR(st.st_mode)) return {};
        if (last && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return std::unexpected(fmt::format("{} 不是資料夾或一般檔案——拒絕使用（{}/ 由 tessary 自管；移除後重跑）",
                                               path_text(cur), parts[start].native()));
    }
    return {};
}

static bool outside_root(const fs::path& root, const fs::path& path, const fs::path& rel) {
    // An empty `rel` alone is not enough, since an empty path under an empty root also gives one;
    // equal paths therefore do not count as outside.
    return rel.empty() && path.lexically_normal() != root.lexically_normal();
}

std::optional<fs::path> owned_root_of(const fs::path& path) {
    std::error_code ec;
    // Normalizing comes first so that "/r/.tessary/../src" is judged as "/r/src", which is not
    // owned.
    const fs::path abs = fs::absolute(path, ec).lexically_normal();
    if (ec) return std::nullopt;
    fs::path root;
    for (const auto& c : abs) {
        // The outermost owned name wins: "/r/.tessary/x/.tours" gives "/r". The components before
        // it have been gathered in `root` by then.
        if (is_owned_name(c)) return root;
        root /= c;
    }
    return std::nullopt;
}

std::expected<void, std::string> check_owned_path(const fs::path& path) {
    const auto root = owned_root_of(path);
    if (!root) return {};
    std::error_code ec;
    // The absolute form is needed here, because `check_owned` would read a relative path as
    // starting at the root instead of the working directory.
    return check_owned(*root, fs::absolute(path, ec).lexically_normal());
}

std::expected<void, std::string> make_owned_dirs(const fs::path& dir) {
    std::error_code ec;
    if (const auto root = owned_root_of(dir)) return make_owned_dirs(*root, fs::absolute(dir, ec).lexically_normal());
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("{}：{}", path_text(dir), ec.message()));
    return {};
}

std::expected<UniqueFd, std::string> open_owned_dir(const fs::path& root, const fs::path& dir) {
    const fs::path rel = relative_to_root(root, dir);
    if (outside_root(root, dir, rel)) {
        // A place the user chose, outside the repository: only its last component is not followed.
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return std::unexpected(fmt::format("{}：{}", path_text(dir), errno_text(errno)));
        return fd;
    }
    const auto parts = components(rel);
    // Nothing is created, so a missing folder is an error; for the root itself `parts` is empty
    // and the root's own descriptor comes back.
    return walk_dirs(root, parts, parts.size(), false);
}

std::expected<UniqueFd, std::string> open_owned_dir(const fs::path& dir) {
    std::error_code ec;
    if (const auto root = owned_root_of(dir)) return open_owned_dir(*root, fs::absolute(dir, ec).lexically_normal());
    // With an empty root a relative `dir` is walked from the working directory, while an absolute
    // one takes the branch for places outside.
    return open_owned_dir(fs::path(), dir);
}

std::expected<void, std::string> make_owned_dirs(const fs::path& root, const fs::path& dir) {
    const fs::path rel = relative_to_root(root, dir);
    if (outside_root(root, dir, rel)) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(fmt::format("{}：{}", path_text(dir), ec.message()));
        return {};
    }
    const auto parts = components(rel);
    auto fd = walk_dirs(root, parts, parts.size(), true);
    // Only the outcome matters here; the descriptor of the last folder is closed on return.
    if (!fd) return std::unexpected(fd.error());
    return {};
}

std::expected<void, std::string> remove_owned(const fs::path& root, const fs::path& path) {
    const auto parts = components(relative_to_root(root, path));
    // The list is empty both for a path outside the root and for the root itself, whose "." is
    // dropped, so the repository folder as a whole cannot be deleted this way.
    if (parts.empty()) return std::unexpected(fmt::format("{}：不在 repo 之內——拒絕刪除", path_text(path)));
    // The walk stops one short of the end: opening the last component would refuse a link there,
    // whereas `remove_tree_at` can unlink it.
    auto parent = walk_dirs(root, parts, parts.size() - 1, false);
    if (!parent) {
        // A missing folder holds nothing to remove.
        std::error_code ec;
        if (fs::symlink_status(path.parent_path(), ec).type() == fs::file_type::not_found) return {};
        return std::unexpected(parent.error());
    }
    return remove_tree_at(parent->get(), parts.back().c_str(), path);
}

std::expected<void, std::string> remove_owned(const fs::path& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec).lexically_normal();
    if (const auto root = owned_root_of(abs)) return remove_owned(*root, abs);
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(fmt::format("{}：{}", path_text(path), ec.message()));
    return {};
}

namespace {

// Creates or truncates the regular file `name` in the folder open at `dir`, never through a link
// at the name; -1 with errno set, or -2 for anything there that is no regular file.
int create_regular_at(int dir, const char* name) {
    // Non-blocking: a pipe at the name fails at once instead of waiting for a reader.
    UniqueFd file(::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
    if (!file) return -1;
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return -1;
    // A device, or a pipe that already has a reader, opens without error, so the type is checked
    // on the open descriptor, which is the very object that would be written.
    if (!S_ISREG(st.st_mode)) return -2;
    // O_NONBLOCK was wanted only for the open; it is cleared so that the caller gets a descriptor
    // with ordinary blocking writes.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file.release();
}

std::expected<void, std::string> write_all(UniqueFd file, std::string_view bytes) {
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next call offers the 6
    // that begin at offset 4. Empty input skips the loop, leaving the file truncated to nothing.
    // After a failure the file keeps whatever was written so far.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t w = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(w);
    }
    // Some file systems report a failed write only at close, so its result counts. Releasing first
    // keeps the destructor from closing the same number again.
    if (::close(file.release()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

std::expected<void, std::string> write_file_at(int dir, const std::string& name, std::string_view bytes) {
    const int fd = create_regular_at(dir, name.c_str());
    // The messages here carry no path, as only a bare name is known; the caller has to add it.
    if (fd == -2) return std::unexpected(std::string("不是一般檔案——拒絕寫入"));
    if (fd < 0) return std::unexpected(errno_text(errno));
    return write_all(UniqueFd(fd), bytes);
}

std::expected<void, std::string> write_owned_file(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec).lexically_normal();
    UniqueFd file;
    if (const auto root = owned_root_of(abs)) {
        auto dir = open_owned_dir(*root, abs.parent_path());
        if (!dir) return std::unexpected(dir.error());
        const int fd = create_regular_at(dir->get(), abs.filename().c_str());
        // O_NOFOLLOW reports a link at the file name as ELOOP. The first component below the root
        // names the owned folder for the message: ".tessary" for /r/.tessary/a.json.
        if (fd == -1 && errno == ELOOP) {
            const fs::path rel = abs.lexically_relative(*root);
            return std::unexpected(owned_link_message(path, rel.begin()->native()));
        }
        if (fd == -2) return std::unexpected(fmt::format("{} 不是一般檔案——拒絕寫入", path_text(path)));
        if (fd < 0) return std::unexpected(errno_text(errno));
        file = UniqueFd(fd);
    } else {
        file = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file) return std::unexpected(errno_text(errno));
    }
    return write_all(std::move(file), bytes);
}

namespace {

std::expected<void, std::string> remove_companion(const fs::path& db, std::string_view suffix) {
    std::error_code ec;
    const fs::path abs = fs::absolute(db, ec).lexically_normal();
    // The suffix is appended to the whole file name and does not replace the extension: "x.db"
    // gives "x.db-wal".
    const fs::path companion(abs.native() + std::string(suffix));
    if (const auto root = owned_root_of(abs)) {
        if (auto r = remove_owned(*root, companion); !r)
            return std::unexpected(fmt::format("{} 清除失敗：{}", path_text(companion), r.error()));
        return {};
    }
    if (::unlink(companion.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("{} 清除失敗：{}", path_text(companion), errno_text(errno)));
    return {};
}

}  // namespace

std::expected<void, std::string> remove_db_companions(const fs::path& db) {
    // The first failure ends the loop, so companions later in the list may still be there when an
    // error is returned.
    for (std::string_view suffix : {"-wal", "-shm", "-journal"})
        if (auto r = remove_companion(db, suffix); !r) return r;
    return {};
}

std::expected<void, std::string> clear_for_in_place_write(const fs::path& db) {
    const fs::path journal(db.native() + "-journal");
    struct stat st;
    // lstat also finds a link whose target is missing. This test precedes the removals, so a
    // refusal leaves the log and its index untouched.
    if (::lstat(journal.c_str(), &st) == 0)
        return std::unexpected(fmt::format(
            "{} 在旁——可能是中斷寫入的回復日誌，也可能是外來檔案；不套用也不丟棄，拒絕就地寫入（重跑 `tessary graph_db build` 重建資料庫）",
            path_text(journal)));
    for (std::string_view suffix : {"-wal", "-shm"})
        if (auto r = remove_companion(db, suffix); !r) return r;
    return {};
}

namespace {

// `path` (absolute, or relative to `root`) opened beneath `root` with `flags`: no link or ".."
// leads out of it.
std::expected<UniqueFd, std::string> open_beneath(const fs::path& root, const fs::path& path, std::uint64_t flags) {
    const fs::path rel = relative_to_root(root, path);
    // Both tests are needed: an empty path counts as beneath, and a relative path reaches this
    // point without having been tested for "..".
    if (rel.empty() || !lexically_beneath(rel))
        return std::unexpected(fmt::format("{} 位於 repo 之外——拒絕讀取", path_text(path)));
    UniqueFd rootfd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return std::unexpected(errno_text(errno));
    // RESOLVE_BENEATH still follows links that stay inside the root; one that leads out fails with
    // EXDEV, which gets its own message below.
    long fd = sys_openat2(rootfd.get(), rel.c_str(), flags, RESOLVE_BENEATH);
    if (fd < 0 && errno == ENOSYS) {
        // Without openat2 no link is followed at all: stricter, never looser.
        const auto parts = components(rel);
        auto dir = walk_dirs(root, std::vector<fs::path>(parts.begin(), parts.end()), parts.size() - 1, false);
        if (!dir) return std::unexpected(dir.error());
        fd = ::openat(dir->get(), parts.back().c_str(), static_cast<int>(flags) | O_NOFOLLOW);
    }
    if (fd < 0) {
        if (errno == EXDEV || errno == ELOOP)
            return std::unexpected(fmt::format("{} 經連結指向 repo 之外——拒絕讀取", path_text(path)));
        return std::unexpected(errno_text(errno));
    }
    return UniqueFd(static_cast<int>(fd));
}

}  // namespace

std::expected<std::string, std::string> read_repo_file(const fs::path& root, const fs::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting for a writer on a pipe, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    auto file = open_beneath(root, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!file) return std::unexpected(file.error());
    return read_regular_fd(file->get(), path, limit);
}

std::optional<std::int64_t> repo_file_mtime_ns(const fs::path& root, const fs::path& path) {
    // O_PATH gives a descriptor good enough for fstat without needing read permission on the file.
    auto file = open_beneath(root, path, O_PATH | O_CLOEXEC);
    struct stat st;
    if (!file || ::fstat(file->get(), &st) != 0) return std::nullopt;
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace tessary::common

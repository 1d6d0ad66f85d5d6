/*
 * Stages file content beside its target and renames it into place, lists folders, and reads files
 * with checks on what was opened. Writers go from unique_sibling, which names the temporary and
 * sweeps what dead writers left, through a flush to a rename in the same folder, so the order
 * flush, rename, folder sync matters. Readers open without blocking, check the type on the
 * descriptor with fstat, and then read. Errors come from errno, which is turned into text or saved
 * before a clean-up call can overwrite it. The shared state is a process-wide counter and one
 * random generator per thread.
 */
#include "core/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "core/common.h"
#include "core/process.h"
#include "core/repo_fs.h"
#include "core/termination.h"

namespace tessary::common {

namespace fs = std::filesystem;

namespace {
// Relaxed increments are enough: callers need distinct numbers, and no other memory is ordered by
// them.
std::atomic<unsigned long long> g_counter{0};

std::string errno_text() { return std::strerror(errno); }
}  // namespace

fs::path unique_sibling(const fs::path& target, std::string_view tag) {
    // Other tags skip the sweep, which deletes nothing but names ending in ".tmp" or
    // ".tmp-journal".
    if (tag == "tmp") sweep_dead_temporaries(target);
    const auto n = g_counter.fetch_add(1, std::memory_order_relaxed);
    // The process id and counter alone do not tell writers apart everywhere: two processes in
    // separate process namespaces (sandboxes, containers) or on two hosts sharing the folder can
    // hold the same id and counter.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // For target "state.json", process 1234 and counter 0 the name is ".state.json.1234-0-<16 hex
    // digits>.tmp". sweep_dead_temporaries parses this layout, so the leading dot, the id directly
    // after the file name and the dash behind it must change in both places together.
    return target.parent_path() / fmt::format(".{}.{}-{}-{:016x}.{}", target.filename().string(),
                                              static_cast<long>(::getpid()), n, rng(), tag);
}

std::expected<fs::path, std::string> create_unique_sibling(const fs::path& target) {
    // Created through the folder's own descriptor, opened without following links, and never
    // through a link at the name itself.
    const fs::path dir = target.parent_path();
    // A bare file name has an empty parent path, which stands for the current directory.
    auto folder = open_owned_dir(dir.empty() ? fs::path(".") : dir);
    if (!folder) return std::unexpected(folder.error());
    fs::path made = unique_sibling(target);
    // Just the file name is passed, so it resolves inside the descriptor opened above and not
    // through the folder's path again. O_EXCL turns a name already taken into an error instead of
    // opening that file.
    const UniqueFd fd(
        ::openat(folder->get(), made.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(errno_text());
    return made;
}

// Works by best effort: a refused path, a failed listing or a failed removal is passed over
// without a report, so a writer is not stopped by leftovers.
void sweep_dead_temporaries(const fs::path& target) {
    // Never list, let alone clean, a folder reached through a link the repository committed.
    if (!check_owned_path(target)) return;
    const std::string prefix = "." + target.filename().string() + ".";
    fs::path dir = target.parent_path();
    auto listed = list_dir(dir.empty() ? fs::path(".") : dir);
    if (!listed) return;
    for (const auto& entry : *listed) {
        const std::string& name = entry.name;
        if (!name.starts_with(prefix)) continue;
        if (!name.ends_with(".tmp") && !name.ends_with(".tmp-journal")) continue;
        // With prefix ".state.json." the name ".state.json.1234-0-ab.tmp" leaves "1234-0-ab.tmp";
        // the dash is at 4 and the digits before it give process 1234.
        const std::string rest = name.substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        long pid = 0;
        auto [p, perr] = std::from_chars(rest.data(), rest.data() + dash, pid);
        // The number must fill the whole stretch up to the dash and be positive. A sibling such as
        // ".state.json.12x-1.tmp" stops parsing at "x" and is left alone, as is an id too large
        // for long.
        if (perr != std::errc() || p != rest.data() + dash || pid <= 0) continue;
        std::error_code rm;
        if (process_gone(pid)) fs::remove(entry.path, rm);
    }
}

// Either the complete listing or an error is returned; entries gathered before a failure are
// dropped, so a caller cannot mistake a partial listing for a full one.
std::expected<std::vector<ListedEntry>, std::error_code> read_listing(DIR* listing, const fs::path& shown) {
    std::vector<ListedEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Without this reset an older errno value would make a normal end look like an error.
        errno = 0;
        const dirent* e = ::readdir(listing);
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        ListedEntry entry;
        // Copied because the view points into the dirent, which the next readdir may overwrite.
        entry.name = std::string(name);
        entry.path = shown / entry.name;
        switch (e->d_type) {
            case DT_REG: entry.type = fs::file_type::regular; break;
            case DT_DIR: entry.type = fs::file_type::directory; break;
            case DT_LNK: entry.type = fs::file_type::symlink; break;
            case DT_FIFO: entry.type = fs::file_type::fifo; break;
            case DT_SOCK: entry.type = fs::file_type::socket; break;
            case DT_CHR: entry.type = fs::file_type::character; break;
            case DT_BLK: entry.type = fs::file_type::block; break;
            default: {
                // Some file systems report DT_UNKNOWN, so the type is asked for here. If that
                // fails too, for example because the entry has just been removed, it stays in the
                // listing as unknown.
                struct stat st;
                if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) entry.type = fs::file_type::unknown;
                else if (S_ISREG(st.st_mode)) entry.type = fs::file_type::regular;
                else if (S_ISDIR(st.st_mode)) entry.type = fs::file_type::directory;
                else if (S_ISLNK(st.st_mode)) entry.type = fs::file_type::symlink;
                else if (S_ISFIFO(st.st_mode)) entry.type = fs::file_type::fifo;
                else if (S_ISSOCK(st.st_mode)) entry.type = fs::file_type::socket;
                else if (S_ISCHR(st.st_mode)) entry.type = fs::file_type::character;
                else if (S_ISBLK(st.st_mode)) entry.type = fs::file_type::block;
                else entry.type = fs::file_type::unknown;
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::expected<std::vector<ListedEntry>, std::error_code> list_dir(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
    // Closes the stream on each way out, including an exception thrown while entries are being
    // collected.
    const std::unique_ptr<DIR, int (*)(DIR*)> open_dir(d, ::closedir);
    return read_listing(d, dir);
}

// Opening read-only lets the same function sync a folder as well as a file.
std::expected<void, std::string> fsync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text());
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    // EINVAL means the object does not support syncing, as with folders on some file systems, and
    // counts as success. The saved value is used because close may change errno.
    if (rc != 0 && saved != EINVAL) return std::unexpected(std::string(std::strerror(saved)));
    return {};
}

// On any error before the rename completes, `tmp` is left in place and remains the caller's to
// remove.
std::expected<void, std::string> publish_rename(const fs::path& tmp, const fs::path& target) {
    if (auto owned = check_owned_path(target); !owned) return std::unexpected(owned.error());
    // A link in place of the finished file would itself become the target.
    if (auto owned = check_owned_path(tmp); !owned) return std::unexpected(owned.error());
    // The data must reach the disk before the name does; otherwise a crash after the rename could
    // leave `target` naming incomplete content.
    if (auto r = fsync_path(tmp); !r) return r;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text());
    // Syncing the folder makes the new name durable. Its result is ignored because the rename has
    // already taken effect and an error would wrongly suggest that `target` is unchanged.
    fs::path dir = target.parent_path();
    (void)fsync_path(dir.empty() ? fs::path(".") : dir);
    return {};
}

std::expected<fs::path, std::string> stage_file(const fs::path& target, std::string_view content) {
    if (auto owned = check_owned_path(target); !owned) return std::unexpected(owned.error());
    // The guard below is set before the file is created, leaving no moment when the file exists
    // unguarded. It ends with this function, so a caller that still has to rename needs its own,
    // as publish_file has.
    const fs::path tmp = unique_sibling(target);
    // Until the caller renames it, the file goes with a process that a signal ends at once.
    const RemoveOnStop while_written(tmp);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text());
    std::size_t done = 0;
    // write may take fewer bytes than offered: if 6 of 10 are taken, the next call offers the
    // remaining 4 from offset 6. Empty content skips the loop and yields an empty, flushed file.
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            // The text is taken first, since close and unlink may both overwrite errno.
            std::string e = errno_text();
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(e);
        }
        done += static_cast<std::size_t>(w);
    }
    // The descriptor is closed whether or not the flush succeeded; the first failure is reported.
    const int sync_rc = ::fsync(fd);
    const int sync_errno = errno;
    const int close_rc = ::close(fd);
    if (sync_rc != 0 || close_rc != 0) {
        // A failed flush is reported from its saved errno; errno itself belongs to close, the last
        // call made, and is used when the flush succeeded.
        std::string e = sync_rc != 0 ? std::string(std::strerror(sync_errno)) : errno_text();
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    return tmp;
}

// Renames directly rather than through publish_rename, because stage_file has already checked
// `target` and flushed the temporary.
std::expected<void, std::string> publish_file(const fs::path& target, std::string_view content) {
    auto tmp = stage_file(target, content);
    if (!tmp) return std::unexpected(tmp.error());
    const RemoveOnStop until_renamed(*tmp);
    if (::rename(tmp->c_str(), target.c_str()) != 0) {
        std::string e = errno_text();
        ::unlink(tmp->c_str());
        return std::unexpected(e);
    }
    fs::path dir = target.parent_path();
    (void)fsync_path(dir.empty() ? fs::path(".") : dir);
    return {};
}

// Reads from the descriptor's current position and leaves it open. Type and size come from fstat
// on that same descriptor, so a rename at the path meanwhile cannot change which file was checked.
std::expected<std::string, std::string> read_regular_fd(int fd, const fs::path& shown, std::size_t limit) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text());
    // A folder keeps the system's own wording, as a plain read gives it.
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("{} 不是一般檔案——拒絕讀取", lossy_utf8(shown.native())));
    // The limit is inclusive: with a limit of 100, a file of 100 bytes is read and one of 101 is
    // refused, before any memory is set aside for it.
    if (static_cast<unsigned long long>(st.st_size) > limit)
        return std::unexpected(fmt::format("{} 大小 {} bytes 超過上限 {} bytes——拒絕讀取", lossy_utf8(shown.native()),
                                           static_cast<long long>(st.st_size), limit));
    // The size seen by fstat bounds the read. Bytes appended later are not read, and a file
    // reporting size 0 gives an empty string; read_file, in contrast, goes on to the end of input.
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t r = ::read(fd, data.data() + done, data.size() - done);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(errno_text());
        }
        done += static_cast<std::size_t>(r);
    }
    // If the file shrank after fstat, the read met its end early; the unused zero bytes are cut
    // off here.
    data.resize(done);
    return data;
}

int open_read_nonblocking(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer before fstat can refuse it.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t limit) {
    int fd = open_read_nonblocking(path);
    if (fd < 0) return std::unexpected(errno_text());
    auto data = read_regular_fd(fd, path, limit);
    ::close(fd);
    return data;
}

// On success the descriptor passes to the caller; on the error paths after opening it is closed
// here. `st` describes a usable file only when a descriptor is returned.
std::expected<int, std::string> open_regular_nonblocking(const fs::path& path, struct stat& st) {
    const int fd = open_read_nonblocking(path);
    if (fd < 0) return std::unexpected(errno_text());
    if (::fstat(fd, &st) != 0) {
        std::string e = errno_text();
        ::close(fd);
        return std::unexpected(e);
    }
    if (S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    // A folder keeps the system's own wording, as a plain read gives it.
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
    return std::unexpected(std::string("不是一般檔案——拒絕讀取"));
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
    struct stat st;
    auto opened = open_regular_nonblocking(path, st);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const int fd = *opened;
    std::string data;
    // The size is just a hint for reserving memory. The loop reads until read returns 0, so a file
    // that has grown, or that reports size 0 yet has content, is still read whole.
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            std::string e = errno_text();
            ::close(fd);
            return std::unexpected(e);
        }
        data.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return data;
}

std::filesystem::path resolve_repo_text(std::string_view text) {
    std::error_code ec;
    if (text.empty()) {
        auto cwd = std::filesystem::current_path(ec);
        return ec ? std::filesystem::path() : cwd;
    }
    // canonical needs the path to exist and resolves links on the way. The error-code form turns a
    // missing path into the fallback below instead of an exception.
    auto canon = std::filesystem::canonical(std::filesystem::path(std::string(text)), ec);
    return ec ? std::filesystem::path(std::string(text)) : canon;
}

std::string absolute_repo_text(std::string_view text) {
    const std::filesystem::path given{std::string(text)};
    if (text.empty() || given.is_absolute()) return std::string(text);
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::string(text);
    std::filesystem::path out = (cwd / given).lexically_normal();
    // Normalising can leave a trailing slash: "repo/" under "/work" becomes "/work/repo/", and its
    // parent path is "/work/repo". The second condition keeps the root "/" as it is, since nothing
    // lies below it to trim.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out.string();
}

}  // namespace tessary::common

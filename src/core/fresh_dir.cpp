/*
 * Makes new folders and keeps each one open, so later work goes through the descriptor and not
 * through a path that could be swapped. Each held folder carries its descriptor, the path shown in
 * messages and a /proc entry a child process can open. Files are read through a descriptor as
 * well, with a link at the last component refused.
 */
#include "core/fresh_dir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/common.h"
#include "core/dir_fd.h"
#include "core/fsutil.h"

namespace tessary::common {

namespace fs = std::filesystem;

namespace {

// The system's entry for the descriptor `fd` of this process, when it leads to the folder open
// there: a child that opens it reaches that folder, wherever it has been moved.
std::expected<fs::path, std::string> entry_of(int fd, const fs::path& shown) {
    // Uses the process number, because /proc/self would mean the child itself once the child opens
    // it. Comparing device and inode proves that the entry leads to the held folder.
    const fs::path via = fmt::format("/proc/{}/fd/{}", ::getpid(), fd);
    struct stat held, seen;
    if (::fstat(fd, &held) != 0 || ::stat(via.c_str(), &seen) != 0 || held.st_dev != seen.st_dev ||
        held.st_ino != seen.st_ino)
        return std::unexpected(fmt::format("{}：/proc 未指向此資料夾——無法把它交給 producer（需要掛載 /proc）",
                                           path_text(shown)));
    return via;
}

// The entry names the descriptor's number, so it is good only while that descriptor stays open. It
// is worked out before the descriptor is moved away.
std::expected<HeldDir, std::string> held(UniqueFd fd, fs::path shown) {
    auto via = entry_of(fd.get(), shown);
    if (!via) return std::unexpected(via.error());
    return HeldDir(std::move(fd), std::move(shown), std::move(*via));
}

}  // namespace

std::expected<HeldDir, std::string> make_held_dir(int parent, const fs::path& parent_shown, const std::string& name,
                                                  mode_t mode) {
    const fs::path shown = parent_shown / name;
    auto made = make_dir_at(parent, name, mode);
    if (!made) return std::unexpected(fmt::format("建立 {} 失敗：{}", path_text(shown), made.error()));
    return held(std::move(*made), shown);
}

std::expected<HeldDir, std::string> make_fresh_dir(const HeldDir& parent, std::string_view prefix) {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string last;
    // A name taken already (by a folder another run left, or by anything planted) is passed over.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return std::unexpected(fmt::format("建立 {} 失敗：{}", path_text(parent.shown() / (std::string(prefix) + "*")),
                                               std::strerror(errno)));
        std::string name(prefix);
        // Each byte picks one of 62 characters: 200 % 62 is 14, the letter O.
        for (unsigned char r : random) name += kLetters[r % kLetters.size()];
        auto made = make_dir_at(parent.fd(), name, 0700);
        if (made) return held(std::move(*made), parent.shown() / name);
        last = fmt::format("建立 {} 失敗：{}", path_text(parent.shown() / name), made.error());
        struct stat st;
        // If something stands at the name, another one is tried. If nothing does, the making
        // failed for a different reason, such as missing permission, and further names would not
        // help.
        if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    }
    return std::unexpected(last);
}

// Best effort: the result is dropped, so a caller does not learn of a failed removal.
void remove_held(const HeldDir& parent, const std::string& name) {
    (void)remove_entry_at(parent.fd(), name, parent.shown() / name);
}

namespace {

// Takes over the descriptor, which may be the -1 of a failed open; errno must then still be the
// one that open set. The time comes from the same descriptor as the content, so both describe one
// file even if the name is replaced meanwhile.
std::expected<std::string, std::string> read_opened(int fd, const fs::path& shown, struct timespec* mtime) {
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    const UniqueFd file(fd);
    if (mtime != nullptr) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
        *mtime = st.st_mtim;
    }
    return read_regular_fd(fd, shown, static_cast<std::size_t>(-1));
}

}  // namespace

std::expected<std::string, std::string> read_file_at(int dir, const std::string& name, struct timespec* mtime) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
    return read_opened(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK), name, mtime);
}

// O_NOFOLLOW covers the last component only; links among the folders before it are still followed.
std::expected<std::string, std::string> read_unlinked_file(const fs::path& file, struct timespec* mtime) {
    return read_opened(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK), file, mtime);
}

}  // namespace tessary::common

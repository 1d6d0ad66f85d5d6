#include "core/dir_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tessary::common {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// A descriptor of its own for the folder open at `dir`, which stays where it was and stays open.
UniqueFd reopen(int dir) { return UniqueFd(::openat(dir, ".", kDirFlags)); }

// Why a name that had to be free is not: a link is named as one, so the message says that it
// was not followed.
std::string taken_text(int dir, const std::string& name) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return "此名已有符號連結——拒絕跟隨（這裡應是本次建置新建的項目）";
    return "此名已被佔用——拒絕沿用（這裡應是本次建置新建的項目）";
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_dir_beneath(int dir, const fs::path& rel) {
    const fs::path normal = rel.lexically_normal();
    if (normal.empty() || normal == ".") {
        UniqueFd fd = reopen(dir);
        if (!fd) return std::unexpected(errno_code(errno));
        return fd;
    }
    if (!lexically_beneath(normal)) return std::unexpected(errno_code(EXDEV));
    const long fd = sys_openat2(dir, normal.c_str(), kDirFlags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return std::unexpected(errno_code(errno));
    // Without openat2: one component at a time, none of them followed.
    UniqueFd cur = reopen(dir);
    if (!cur) return std::unexpected(errno_code(errno));
    for (const auto& part : normal) {
        if (part.empty() || part == ".") continue;
        UniqueFd next(::openat(cur.get(), part.c_str(), kDirFlags | O_NOFOLLOW));
        if (!next) return std::unexpected(errno_code(errno));
        cur = std::move(next);
    }
    return cur;
}

std::expected<std::vector<ListedEntry>, std::error_code> list_dir_at(int dir, const fs::path& shown) {
    const int own = reopen(dir).release();
    if (own < 0) return std::unexpected(errno_code(errno));
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        const int e = errno;
        ::close(own);
        return std::unexpected(errno_code(e));
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> open_dir(d, ::closedir);
    return read_listing(d, shown);
}

std::expected<UniqueFd, std::string> make_dir_at(int dir, const std::string& name, mode_t mode) {
    if (::mkdirat(dir, name.c_str(), mode) != 0) {
        if (errno == EEXIST) return std::unexpected(taken_text(dir, name));
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    // Between the making and this opening the folder may have been swapped for a link.
    UniqueFd fd(::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(taken_text(dir, name));
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (st.st_uid != ::geteuid()) return std::unexpected(std::string("此名的資料夾屬於另一位使用者——拒絕沿用（這裡應是本次建置新建的項目）"));
    return fd;
}

std::expected<void, std::string> make_link_at(int dir, const std::string& name, const fs::path& target) {
    if (::symlinkat(target.c_str(), dir, name.c_str()) == 0) return {};
    if (errno == EEXIST) return std::unexpected(taken_text(dir, name));
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
}

std::string beneath_error_text(const std::error_code& ec) {
    if (ec.value() == ELOOP) return "路徑上有符號連結——拒絕跟隨";
    if (ec.value() == EXDEV) return "路徑通往範圍之外——拒絕跟隨";
    return ec.message();
}

}  // namespace tessary::common

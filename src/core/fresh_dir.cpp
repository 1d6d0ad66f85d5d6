#include "core/fresh_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/fsutil.h"

namespace tessary::common {

namespace {

std::expected<void, std::string> check_own_dir(const std::filesystem::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a directory of this build (a link or a file)"));
    if (st.st_uid != ::geteuid()) return std::unexpected(std::string("directory owned by another user"));
    return {};
}

}  // namespace

std::expected<void, std::string> make_own_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return check_own_dir(dir);
}

std::expected<std::filesystem::path, std::string> make_fresh_dir(const std::filesystem::path& parent,
                                                                  std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    std::filesystem::path made(buf.data());
    if (auto own = check_own_dir(made); !own) return std::unexpected(own.error());
    return made;
}

std::expected<std::string, std::string> read_unlinked_file(const std::filesystem::path& file, struct timespec* mtime) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (mtime != nullptr) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(e)));
        }
        *mtime = st.st_mtim;
    }
    auto bytes = read_regular_fd(fd, file, static_cast<std::size_t>(-1));
    ::close(fd);
    return bytes;
}

}  // namespace tessary::common

#include "support/repo_template.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/test_util.h"

namespace tessary::testing {

namespace fs = std::filesystem;

namespace {

// Longer than any <temp>/tessary-test-<pid>-<counter> with room for the padding folder.
constexpr std::size_t kRootExtra = 64;

std::uint64_t fnv1a(std::string_view text, std::uint64_t h = 1469598103934665603ULL) {
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Path, size and modification time: a rebuilt binary or a reinstalled producer changes one.
std::string identity_of(const fs::path& p) {
    std::error_code ec;
    const fs::path real = fs::canonical(p, ec);
    struct stat st {};
    if (ec || ::stat(real.c_str(), &st) != 0) return fmt::format("{} missing\n", p.string());
    return fmt::format("{} {} {}.{:09}\n", real.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from == to) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void set_times(const fs::path& p, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p << ": " << std::strerror(errno);
}

// Copies `src` to `dst` (not yet present) with modes and modification times, every occurrence of
// `from` in a file or a link's target replaced by `to`, of the same length. False, with the
// reason on the current test, when anything could not be copied.
bool copy_relocated(const fs::path& src, const fs::path& dst, const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) {
        ADD_FAILURE() << src << ": " << std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0) {
            ADD_FAILURE() << dst << ": " << std::strerror(errno);
            return false;
        }
        std::vector<std::string> names;
        if (DIR* d = ::opendir(src.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string_view n = e->d_name;
                if (n != "." && n != "..") names.emplace_back(n);
            }
            ::closedir(d);
        }
        for (const auto& n : names)
            if (!copy_relocated(src / n, dst / n, from, to)) return false;
        // After the entries, whose creation moved the folder's time.
        set_times(dst, st);
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        std::string target = fs::read_symlink(src, ec).string();
        replace_all(target, from, to);
        if (ec || ::symlink(target.c_str(), dst.c_str()) != 0) {
            ADD_FAILURE() << dst << ": cannot copy the link";
            return false;
        }
        set_times(dst, st);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        ADD_FAILURE() << src << ": neither a file, a folder nor a link";
        return false;
    }
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        ADD_FAILURE() << src << ": " << std::strerror(errno);
        return false;
    }
    std::string data = read_all(in);
    ::close(in);
    replace_all(data, from, to);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
    const bool ok = out >= 0 && write_all(out, data);
    if (out >= 0) ::close(out);
    if (!ok) {
        ADD_FAILURE() << dst << ": cannot write";
        return false;
    }
    // The mode again: the umask may have narrowed it.
    ::chmod(dst.c_str(), st.st_mode & 07777);
    set_times(dst, st);
    return true;
}

// Holds an exclusive flock on a file for its lifetime; the kernel drops it when a holder dies.
class FileLock {
public:
    explicit FileLock(const fs::path& p) : fd_(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

void write_files(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, text] : files) write_text(root / rel, text);
}

}  // namespace

fs::path template_root(const fs::path& tmp) {
    const std::size_t want = fs::temp_directory_path().string().size() + kRootExtra;
    const std::size_t have = tmp.string().size() + std::string_view("//repo").size();
    // A folder of another length still works; its copies are then made afresh.
    const std::size_t pad = want > have ? want - have : 1;
    return tmp / std::string(pad, 'p') / "repo";
}

std::vector<fs::path> python_producer_files() {
    const fs::path platform = TESSARY_PLATFORM_DIR;
    const fs::path package = source_dir() / "node_modules" / "@sourcegraph" / "scip-python";
    return {platform / "pyloom-index", platform / "pyloom-symbols", package / "package.json", package / "index.js",
            package / "dist" / "scip-python.js", package / "dist" / "pyright-internal.js"};
}

void from_template(const fs::path& root, std::string_view name,
                   const std::vector<std::pair<std::string, std::string>>& files, const std::vector<fs::path>& programs,
                   const std::function<void()>& make) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache == nullptr || *cache == '\0') {
        write_files(root, files);
        make();
        return;
    }

    std::string key = fmt::format("{}\n{}\n", name, root.string().size());
    for (const auto& [rel, text] : files) key += fmt::format("{} {}\n{}\n", rel, text.size(), text);
    key += identity_of("/proc/self/exe") + identity_of(tessary_bin());
    for (const auto& p : programs) key += identity_of(p);
    const fs::path store = fs::path(cache) / "tessary-test-templates";
    const std::string id = fmt::format("{}-{:016x}", name, fnv1a(key));
    const fs::path published = store / id;
    // A template is used only where the roots' lengths agree; a copy that fails has said why.
    const auto usable = [&] {
        return fs::exists(published / "origin") && read_text(published / "origin").size() == root.string().size();
    };
    const auto copy_published = [&] {
        fs::create_directories(root.parent_path());
        copy_relocated(published / "tree", root, read_text(published / "origin"), root.string());
    };

    std::error_code ec;
    fs::create_directories(store, ec);
    if (usable()) return copy_published();
    FileLock lock(store / (id + ".lock"));
    if (lock.held() && usable()) return copy_published();

    write_files(root, files);
    make();
    if (::testing::Test::HasFailure() || !lock.held()) return;
    const fs::path staging = store / fmt::format(".{}.{}", id, ::getpid());
    fs::remove_all(staging, ec);
    fs::create_directories(staging);
    if (!copy_relocated(root, staging / "tree", root.string(), root.string())) {
        fs::remove_all(staging, ec);
        return;
    }
    write_text(staging / "origin", root.string());
    if (::rename(staging.c_str(), published.c_str()) != 0) fs::remove_all(staging, ec);
}

}  // namespace tessary::testing

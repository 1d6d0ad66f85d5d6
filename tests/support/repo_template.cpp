#include "support/repo_template.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/fsutil.h"
#include "core/keyed_hash.h"
#include "support/test_util.h"

namespace tessary::testing {

namespace fs = std::filesystem;

namespace {

// Longer than any <temp>/tessary-test-<pid>-<counter> with room for the padding folder.
constexpr std::size_t kRootExtra = 64;

// Path, size and modification time: a rebuilt binary or a reinstalled producer changes one.
std::string identity_of(const fs::path& p) {
    std::error_code ec;
    const fs::path real = fs::canonical(p, ec);
    struct stat st {};
    if (ec || ::stat(real.c_str(), &st) != 0) return fmt::format("{} missing\n", p.string());
    return fmt::format("{} {} {}.{:09}\n", real.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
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
    auto data = common::read_file(src);
    if (!data) {
        ADD_FAILURE() << src << ": " << data.error();
        return false;
    }
    replace_all(*data, from, to);
    std::ofstream out(dst, std::ios::binary);
    out << *data;
    out.close();
    if (!out) {
        ADD_FAILURE() << dst << ": cannot write";
        return false;
    }
    // Created under the umask: the mode is set afterwards.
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

// The templates of `name` made by other binaries or producers (`<name>-<files>-<binaries>`, each
// a hash), and their locks: every relink would otherwise leave one more of each behind. Those of
// other files (a set-up with its own extra files) are kept for the tests that ask for them.
void remove_superseded(const fs::path& store, std::string_view name, std::string_view binaries) {
    const std::string prefix = std::string(name) + "-";
    constexpr std::size_t kHashDigits = 16;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store, ec)) {
        std::string id = e.path().filename().string();
        if (id.ends_with(".lock")) id.resize(id.size() - 5);
        if (!id.starts_with(prefix) || id.size() != prefix.size() + 2 * kHashDigits + 1) continue;
        const std::string_view hashes = std::string_view(id).substr(prefix.size());
        const auto hex = [](std::string_view s) { return s.find_first_not_of("0123456789abcdef") == s.npos; };
        if (hashes[kHashDigits] != '-' || !hex(hashes.substr(0, kHashDigits)) || !hex(hashes.substr(kHashDigits + 1)) ||
            hashes.substr(kHashDigits + 1) == binaries)
            continue;
        fs::remove_all(e.path(), ec);
    }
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

std::vector<fs::path> typescript_producer_files() {
    const fs::path modules = source_dir() / "node_modules";
    const fs::path package = modules / "@sourcegraph" / "scip-typescript";
    return {package / "package.json", package / "dist" / "src" / "main.js", modules / "typescript" / "package.json",
            modules / "typescript" / "lib" / "typescript.js"};
}

std::vector<fs::path> producer_files() {
    std::vector<fs::path> all = python_producer_files();
    for (auto& p : typescript_producer_files()) all.push_back(std::move(p));
    return all;
}

bool build_for_template(const fs::path& root, const common::ProcessOptions& options, std::string& log) {
    const auto b = run_tessary({"build", "--repo", root.string()}, options);
    if (b.exit_code == 0) return true;
    log = b.out + b.err;
    ADD_FAILURE() << log;
    return false;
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
    std::string binaries = identity_of("/proc/self/exe") + identity_of(tessary_bin());
    for (const auto& p : programs) binaries += identity_of(p);
    const fs::path store = fs::path(cache) / "tessary-test-templates";
    // A hash under a fixed key: every test process must name the same template alike.
    const std::string made_by = fmt::format("{:016x}", common::siphash<2, 4>(common::SipKey{}, binaries));
    const std::string id = fmt::format("{}-{:016x}-{}", name, common::siphash<2, 4>(common::SipKey{}, key), made_by);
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
    if (::rename(staging.c_str(), published.c_str()) != 0) {
        fs::remove_all(staging, ec);
        return;
    }
    remove_superseded(store, name, made_by);
}

}  // namespace tessary::testing

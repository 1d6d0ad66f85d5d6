/*
 * Answers a program's version from a small file in the cache folder when it can, and otherwise
 * runs the program and stores the reply for later runs. The file's name is a hash of a key built
 * from the program's path and stat data, and its first line repeats that key. Callers get a shared
 * future either way: already fulfilled on a hit, backed by a running task on a miss.
 */
#include "index/version_memo.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/common.h"
#include "core/fsutil.h"

namespace tessary::version_memo {

namespace fs = std::filesystem;

namespace {

// A memo holds one key line and one version line.
constexpr std::size_t kMemoLimit = 8192;

// The product wraps modulo 2^64. Two keys may share a hash, which is harmless because the reader
// compares the stored key in full.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::shared_future<common::VersionAnswer> ready(std::string value) {
    std::promise<common::VersionAnswer> p;
    p.set_value(common::VersionAnswer{std::move(value), false});
    return p.get_future().share();
}

}  // namespace

std::optional<fs::path> memo_dir() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "tessary";
    if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute())
        return fs::path(home) / ".cache" / "tessary";
    return std::nullopt;
}

std::shared_future<common::VersionAnswer> version_line(const fs::path& program, const fs::path& repo_root) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(program, ec);
    struct stat st{};
    auto dir = memo_dir();
    // An empty result drops the folder, so the program is asked directly and no memo is read or
    // written.
    if (dir && common::system_tool_dirs(repo_root, {*dir}).empty()) dir.reset();
    if (ec || ::stat(resolved.c_str(), &st) != 0 || !dir) return common::version_line_async(program, repo_root);

    // Nanoseconds are padded to nine digits: 5 s and 12 ns gives 5.000000012.
    const std::string key = fmt::format("{}\t{}\t{}\t{}\t{}.{:09}", resolved.native(), st.st_dev, st.st_ino, st.st_size,
                                        st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const fs::path memo = *dir / "versions" / fmt::format("{:016x}", fnv1a(key));
    if (auto text = common::read_regular_file(memo, kMemoLimit)) {
        const std::string_view body(*text);
        const auto nl = body.find('\n');
        // A path containing a newline can't match here, since the text compared stops at the first
        // one; such a program is asked each time.
        if (nl != std::string_view::npos && body.substr(0, nl) == key) {
            std::string_view line = body.substr(nl + 1);
            if (line.ends_with('\n')) line.remove_suffix(1);
            if (!line.empty() && line.find('\n') == std::string_view::npos && common::lossy_utf8(line) == line)
                return ready(std::string(line));
        }
    }
    auto asked = common::version_line_async(program, repo_root);
    // The captures are copies because the task outlives this call. Releasing the last copy of the
    // future blocks until the task ends.
    return std::async(std::launch::async,
                      [asked, key, memo]() -> common::VersionAnswer {
                          auto answer = asked.get();
                          if (!answer.line) return answer;
                          std::error_code made;
                          fs::create_directories(memo.parent_path(), made);
                          // A memo that cannot be written only costs the next run a question.
                          if (!made) (void)common::publish_file(memo, key + "\n" + *answer.line + "\n");
                          return answer;
                      })
        .share();
}

}  // namespace tessary::version_memo

/*
 * Resolves HEAD in stages: the environment and the .git folder are checked, HEAD is read, and a
 * branch is looked up first as a loose ref and then in packed-refs. Each stage either settles the
 * answer or returns nullopt, which tells the caller to ask git. Anything not in the exact form
 * expected counts as undecided, so a half-understood file does not produce a wrong hash.
 */
#include "core/git_head.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/repo_fs.h"

namespace tessary::common {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeadLimit = 4096;
// packed-refs grows with tags; past this git is asked instead.
constexpr std::size_t kPackedRefsLimit = 16u << 20;

// A branch name as git writes it under refs/: nothing that could climb, hide or lock.
bool plain_ref_name(std::string_view ref) {
    // The ref is joined to the .git path later, so its shape is checked before any file is opened
    // by it.
    if (!ref.starts_with("refs/") || ref.size() > 1024 || ref.ends_with("/") || ref.ends_with(".lock")) return false;
    std::size_t start = 0;
    while (start <= ref.size()) {
        // Each part between slashes is checked: "refs/heads/main" gives "refs", "heads" and
        // "main", while "refs//x" has an empty part and "refs/.x" a dotted one, and both are
        // refused.
        const std::size_t end = std::min(ref.find('/', start), ref.size());
        const std::string_view part = ref.substr(start, end - start);
        if (part.empty() || part.front() == '.') return false;
        start = end + 1;
    }
    for (const char c : ref) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7f || c == '\\' || c == ':' || c == '?' || c == '*' || c == '[' || c == '~' ||
            c == '^')
            return false;
    }
    return ref.find("..") == std::string_view::npos && ref.find("@{") == std::string_view::npos;
}

std::optional<std::string> one_line(std::string_view text) {
    // The closing newline is required, so text cut off before its end is not taken for a complete
    // line.
    if (!text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    if (text.find('\n') != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

}  // namespace

bool is_object_name(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> read_head_plain(const fs::path& repo) {
    // git would look where these point, not at <repo>/.git.
    for (const char* var : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE"})
        if (std::getenv(var) != nullptr) return std::nullopt;
    const fs::path git = repo / ".git";
    struct stat st;
    // A linked worktree or submodule has a .git file; git's ownership check refuses others' folders.
    if (::lstat(git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    if (::lstat((git / "reftable").c_str(), &st) == 0 || ::lstat((git / "commondir").c_str(), &st) == 0)
        return std::nullopt;
    auto head_text = read_repo_file(repo, ".git/HEAD", kHeadLimit);
    if (!head_text) return std::nullopt;
    auto head = one_line(*head_text);
    if (!head) return std::nullopt;
    // A detached HEAD holds the hash itself.
    if (is_object_name(*head)) return head;
    if (!head->starts_with("ref: ")) return std::nullopt;
    const std::string ref = head->substr(5);
    if (!plain_ref_name(ref)) return std::nullopt;

    // The loose file is tried first because it overrides a packed entry of the same name, which
    // may be older. If it holds anything but a hash, such as another "ref: " line, the search
    // stops rather than fall back to the packed value.
    auto loose = read_repo_file(repo, fs::path(".git") / ref, kHeadLimit);
    if (loose) {
        auto line = one_line(*loose);
        if (line && is_object_name(*line)) return line;
        return std::nullopt;
    }
    // A loose ref that exists but cannot be read leaves the answer to git.
    if (::lstat((git / ref).c_str(), &st) == 0) return std::nullopt;
    auto packed = read_repo_file(repo, ".git/packed-refs", kPackedRefsLimit);
    if (!packed) return std::nullopt;
    std::string_view rest(*packed);
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        // Skips the header, which starts with "#", and the "^" lines, which give the object that
        // the annotated tag above them points to.
        if (line.empty() || line.front() == '#' || line.front() == '^') continue;
        const std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return std::nullopt;
        // The whole remainder must equal the ref, so "refs/heads/main2" does not answer for
        // "refs/heads/main".
        if (line.substr(sp + 1) == ref) {
            const std::string_view name = line.substr(0, sp);
            return is_object_name(name) ? std::optional<std::string>(std::string(name)) : std::nullopt;
        }
    }
    // The ref is neither loose nor packed, as on a branch without a commit.
    return std::nullopt;
}

}  // namespace tessary::common

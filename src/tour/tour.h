#pragma once
// The `.tour` document (CodeTour JSON) as every tour writer and reader of this system sees it:
// where tours lie, how their members are read tolerantly, how a document is printed and written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"

namespace re2 {
class RE2;
}

namespace tessary::tour {

using Json = common::Json;

// The corpus root below the repository unless a command is told another.
inline constexpr std::string_view kCorpusDir = ".tours";
inline constexpr std::string_view kManifestName = "manifest.toml";
inline constexpr std::string_view kTourExtension = ".tour";

// Dated delta tours and test fixtures live below these folders; they are named by tour links but
// neither validated nor recorded in the manifest.
bool is_passed_over_dir(std::string_view name);
// True when any folder component of a corpus-relative path (all but the file name) is one of them.
bool lies_in_passed_over_dir(const std::filesystem::path& corpus_relative);

// The corpus root: `corpus_dir` below the repository, or itself when absolute.
std::filesystem::path corpus_root(const std::filesystem::path& repo, std::string_view corpus_dir);

// How messages name a tour: its path below the repository with "/" separators, or its whole path
// when it lies elsewhere.
std::string tour_path_text(const std::filesystem::path& file, const std::filesystem::path& repo);
// A path as "/"-separated text (invalid UTF-8 replaced, every "\" turned into "/").
std::string slash_text(const std::filesystem::path& p);

// --- Reading: a member of the wrong type counts as absent -------------------------------------

// The text member `key` of an object, or "" when missing, not a text, or `obj` is no object.
std::string_view text_of(const Json& obj, std::string_view key);
// The elements of "steps", or none when it is not a list.
std::span<const Json> steps_of(const Json& doc);
// "line" as a signed 64-bit integer: a fraction or a value past 2^63-1 counts as absent.
std::optional<std::int64_t> line_of(const Json& step);

using common::split_lines;
// The file's bytes when they are valid UTF-8; none when unreadable or not UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path);
// The whole file as UTF-8 text, or the system's error text alone. Only a regular file of bounded
// size is read: a device or a pipe committed in its place is refused.
std::expected<std::string, std::string> read_utf8_or_error(const std::filesystem::path& path);
// A repository file's UTF-8 text, resolved beneath `root` (a link or ".." leading out reads as
// nothing); none when unreadable or not UTF-8.
std::optional<std::string> read_repo_utf8(const std::filesystem::path& root, const std::filesystem::path& path);

// A repository file's UTF-8 text and its lines (split as split_lines does).
struct SourceLines {
    std::string text;
    std::vector<std::string_view> lines;
};

// The files one run of a command reads for its steps, each read and split once however many
// steps name it. What it keeps stays under a byte budget (text plus line index); past it the
// files used longest ago are dropped and read again when named again.
class LineCache {
public:
    static constexpr std::size_t kBudget = 256u << 20;

    explicit LineCache(std::filesystem::path root, std::size_t budget = kBudget);
    // read_repo_utf8 of the file, shared; none when it is unreadable or not UTF-8.
    std::shared_ptr<const SourceLines> get(const std::filesystem::path& path);

private:
    struct Entry {
        std::shared_ptr<const SourceLines> lines;
        std::size_t cost = 0;
        std::list<std::string>::iterator use;
    };
    std::filesystem::path root_;
    std::size_t budget_;
    std::size_t held_ = 0;
    std::list<std::string> uses_;  // most recent first
    std::map<std::string, Entry, std::less<>> files_;
};

// Trims the characters Unicode counts as white space from both ends.
std::string_view trim_ws(std::string_view s);
// The first `n` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n);
// True when the file system reports metadata for the path, links followed.
bool exists(const std::filesystem::path& path);

// --- Patterns ----------------------------------------------------------------------------------

// RE2's \d and \s are ASCII only; the tour patterns mean the Unicode classes.
inline constexpr std::string_view kDigit = "\\p{Nd}";
inline constexpr std::string_view kSpace =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";
// A Unicode word character, for word ends that RE2's ASCII \b would misjudge.
inline constexpr std::string_view kWordChar = "[\\pL\\pM\\pN\\p{Pc}]";

// Compiles a pattern (UTF-8, quiet); none when it does not compile.
std::unique_ptr<re2::RE2> compile(const std::string& pattern);

// --- Writing -----------------------------------------------------------------------------------

// The file text of the document bound for `file`: one space of indent, keys in insertion order,
// non-ASCII unescaped, then `tail`. A text that the tour readers' size bound would refuse is not
// made at all: the error names the file, which is left as it is.
std::expected<std::string, std::string> render(const Json& doc, const std::filesystem::path& file,
                                               std::string_view tail = {});

// Writes many files so that a failure while writing leaves every one of them as it was: all
// contents go to temporaries beside their targets first, and only then are they renamed into
// place. The error is "{} 寫入失敗：{}" with the path that failed.
struct FileWrite {
    std::filesystem::path path;
    std::string content;
};
std::expected<void, std::string> write_files(std::span<const FileWrite> files);

}  // namespace tessary::tour

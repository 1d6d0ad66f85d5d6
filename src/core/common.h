#pragma once
// Process, path, text and database helpers that every subsystem shares.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace tessary::common {

// Bytes that are not valid UTF-8 become U+FFFD (one per maximal invalid subsequence).
std::string lossy_utf8(std::string_view bytes);
std::string_view trim(std::string_view s);
// A path as message text (invalid UTF-8 replaced).
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }
std::string_view trim_end(std::string_view s);
// A text between double quotes with backslashes, quotes and control characters escaped the way
// Rust's debug form writes them ("\n", "\0", "\u{1b}"), which the argument-list and decoding
// messages quote.
std::string debug_quote(std::string_view text);
// The code point of a character at `text[at]` that a terminal acts on although it shows nothing
// — a C1 control (U+0080 to U+009F; U+009B starts a sequence as ESC [ does) or a bidirectional
// embedding, override or isolate (U+202A to U+202E, U+2066 to U+2069), which reorder what
// follows — with the length of its UTF-8 form; nothing for any other character.
struct InvisibleControl {
    char32_t code_point;
    std::size_t length;
};
std::optional<InvisibleControl> invisible_control_at(std::string_view text, std::size_t at);

// Text read from a stored file or a repository, made fit for a message line: invalid UTF-8
// replaced and every control character (C0, DEL, C1, bidirectional controls) written in the escaped form of
// `debug_quote`, so that no stored byte can start a line, move the cursor or drive the terminal.
// With `keep_lines`, line feeds and tabs stay as they are: for what a program said over several
// lines.
std::string terminal_safe(std::string_view text, bool keep_lines = false);
// The first three of `names` (at most), in their order, joined by "、" and made `terminal_safe`:
// the examples a note gives of the files it counts.
std::string first_three_names(std::span<const std::string_view> names);
template <typename Names>
std::string first_three_names(const Names& names) {
    std::vector<std::string_view> first;
    for (const auto& name : names) {
        if (first.size() == 3) break;
        first.emplace_back(name);
    }
    return first_three_names(std::span<const std::string_view>(first));
}
// The text split at every "\n" only: a final "\n" gives one more, empty, line; "\r" stays.
std::vector<std::string_view> split_lines(std::string_view text);

std::expected<std::string, std::string> git_rev_parse_head(const std::filesystem::path& repo);

// Read-only connection: immutable when no "-wal" file lies beside the database, else mode=ro.
std::expected<Db, std::string> connect_ro(const std::filesystem::path& db);
// Another connection to the very file an immutable `db` reads, with the same guards, so that
// two parts of one answer can be read side by side; nothing when that file can no longer be
// opened under its path (a graph published since, a log that appeared, no such connection).
std::optional<Db> connect_ro_beside(const Db& db);

// Modification time in nanoseconds (links followed); the error is the system's text alone.
std::expected<std::int64_t, std::string> file_mtime_ns(const std::filesystem::path& path);
std::expected<std::int64_t, std::string> db_mtime_ns(const std::filesystem::path& path);
std::expected<void, std::string> assert_db_unchanged(const std::filesystem::path& path, std::int64_t earlier_ns);

std::expected<std::filesystem::path, std::string> resolve_bin(std::string_view program,
                                                              const std::vector<std::filesystem::path>& dirs,
                                                              std::string_view hint);

// Why a search folder is passed over while a repository is read.
enum class SkipReason { InsideRepo, Relative };
struct SkippedDir {
    std::filesystem::path dir;
    SkipReason why;
};
// The folders of a search list a program of the system may come from, and the ones passed over.
struct ToolDirs {
    std::vector<std::filesystem::path> kept;
    std::vector<SkippedDir> skipped;
};
// Sorts `dirs` for a lookup while `repo_root` is read: kept is every absolute directory that does
// not resolve to the repository or below it; a relative entry (".", "bin", or an empty one) would
// name a folder of whatever directory the program runs in. Each skipped folder is listed once.
ToolDirs sort_tool_dirs(const std::filesystem::path& repo_root, const std::vector<std::filesystem::path>& dirs);
std::vector<std::filesystem::path> system_tool_dirs(const std::filesystem::path& repo_root,
                                                    const std::vector<std::filesystem::path>& dirs);
// Whether `dir` resolves to one of the (resolved) `roots` or below it.
bool inside_any(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& roots);
// `resolve_bin` over the kept folders; its failure also names every skipped folder and why, so
// that a program installed into the repository is not simply reported missing.
std::expected<std::filesystem::path, std::string> resolve_tool(std::string_view program, const ToolDirs& dirs,
                                                               std::string_view hint);
// PATH as the system's programs see it while `repo_root` is read: the entries `system_tool_dirs`
// keeps, joined again; what producers are started with, so that their own look-ups ("#!/usr/bin/env
// node") cannot reach into the repository either.
std::string system_path_value(const std::filesystem::path& repo_root);
// `program` found in the PATH entries that `system_tool_dirs` keeps.
std::optional<std::filesystem::path> find_system_tool(std::string_view program,
                                                      const std::filesystem::path& repo_root);

// A whole number of seconds from the environment variable `name` (an unsigned decimal, one leading
// "+" allowed): `fallback` when it is unset or not valid Unicode, and also when it does not parse,
// after the line "[WARN] {name} 無法解析（{value}）——採用預設 {fallback}s" on standard error.
std::uint64_t seconds_setting(const char* name, std::uint64_t fallback);

// How long a producer (or its "--version" answer) may go without progress before it is ended
// with its process group: TESSARY_PRODUCER_STALL_SECS, 300 s unless set; 0 sets no bound.
std::optional<std::chrono::milliseconds> producer_stall_bound();

// A version question gets its own short bound, far below a producer run's: answering it takes a
// program a moment, and a build must not wait minutes on a producer that never answers it.
inline constexpr std::chrono::seconds kVersionStallBound{10};
inline constexpr std::chrono::seconds kVersionTimeLimit{120};

struct VersionAnswer {
    std::optional<std::string> line;
    // The program was ended for not answering within the bounds above: no version is known.
    bool unanswered = false;
};

// The first output line of `program --version`, asked once per process for one program file (a file
// replaced, or unanswered in an earlier command, is asked again); asked beside the caller meanwhile.
std::shared_future<VersionAnswer> version_line_async(const std::filesystem::path& program,
                                                     const std::filesystem::path& repo_root = {});

// The warning line (ending with a line feed) for a producer whose version question went
// unanswered.
std::string unanswered_version_line(const std::filesystem::path& program);

std::optional<std::string> producer_version(std::string_view program, const std::vector<std::filesystem::path>& dirs);
std::optional<std::string> first_output_line(const std::string& program, const std::vector<std::string>& args,
                                             const std::filesystem::path& repo_root = {});
// The same with the child ended when it makes no progress for `stall` (ProcessOptions::stall).
std::optional<std::string> first_output_line(const std::string& program, const std::vector<std::string>& args,
                                             const std::filesystem::path& repo_root,
                                             std::optional<std::chrono::milliseconds> stall);

// A search-path value split at ":" as the platform splits PATH (empty entries kept).
std::vector<std::filesystem::path> split_search_path(std::string_view value);

std::filesystem::path resolve(const std::filesystem::path& path);
// The components of `path` after `prefix`, compared component by component (a trailing separator
// on the prefix ignored), or nothing when `path` does not begin with `prefix`.
std::optional<std::filesystem::path> path_remainder(const std::filesystem::path& path,
                                                    const std::filesystem::path& prefix);
std::optional<std::string> repo_relative(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tessary::common

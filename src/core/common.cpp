/*
 * Gathers the helpers that other code shares for text, paths, read-only databases and external
 * tools. Text is repaired to valid UTF-8 before it is escaped for a terminal. Directories are
 * resolved and then compared component by component, which is how search-path entries inside a
 * repository are kept out of tool lookup. Databases are opened in one of two modes, depending on
 * whether a write-ahead log lies beside them. A tool's version is asked on its own thread, and the
 * resulting future is shared first within the command and then across the process.
 */
#include "core/common.h"


#include <algorithm>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/git_head.h"
#include "core/process.h"
#include "core/repo_fs.h"

namespace tessary::common {

namespace fs = std::filesystem;

// Copies valid sequences and puts U+FFFD in place of broken ones. For the bytes E2 82 41 the
// prefix E2 82 is valid but cut short, so it becomes one replacement, and 41 is then read afresh
// as "A".
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // These bounds apply to the second byte only. The narrowed cases rule out overlong forms
        // (after E0 and F0), surrogates (after ED) and code points above U+10FFFF (after F4);
        // later bytes may be anything from 80 to BF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        // Reached for a stray continuation byte and for C0, C1 and F5 to FF, which can start no
        // valid sequence.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix; a broken sequence yields one replacement.
        std::size_t j = 1;
        while (j < len && i + j < n) {
            unsigned char b = p[i + j];
            unsigned char l = (j == 1) ? lo : 0x80, h = (j == 1) ? hi : 0xBF;
            if (b < l || b > h) break;
            ++j;
        }
        if (j == len) out.append(s.substr(i, len));
        else out += kReplacement;
        // Advances past the accepted bytes only, so the byte that broke the sequence is examined
        // again as a possible start. As `j` is at least 1, the loop always moves on.
        i += j;
    }
    return out;
}

// Strips ASCII whitespace and returns a view into the argument, so the text behind it must outlive
// the result.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string_view trim_end(std::string_view s) {
    auto e = s.find_last_not_of(" \t\n\r\f\v");
    return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::expected<std::string, std::string> git_rev_parse_head(const fs::path& repo) {
    // Git is started only when the plain read yields nothing.
    if (auto plain = read_head_plain(repo)) return std::move(*plain);
    auto r = run_git({"-C", repo.string(), "rev-parse", "HEAD"});
    if (!r) return std::unexpected(fmt::format("git rev-parse HEAD 執行失敗：{}", r.error()));
    if (!r->success())
        return std::unexpected(fmt::format("git rev-parse HEAD 失敗：{}", trim_end(lossy_utf8(r->err))));
    // The view from `trim` points into a temporary string, so it is copied before the statement
    // ends.
    return std::string(trim(lossy_utf8(r->out)));
}

namespace {

// Device and inode tell a renamed-in replacement from the file it replaced; size and modification
// time in nanoseconds help to show a rewrite in place.
FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

}  // namespace

// Opens a database for reading without a SQLite mutex on the connection, so two threads must not
// use one at the same time. Only a connection opened as immutable, with its file confirmed
// unchanged, records a source; one opened beside a "-wal" file has none.
std::expected<Db, std::string> connect_ro(const fs::path& db) {
    const std::string raw_name = db.filename().string();
    const std::string name = lossy_utf8(raw_name);
    fs::path dir = db.parent_path();
    if (dir.empty()) dir = ".";
    // The companion is looked up under the file's own bytes: a repaired name would miss the
    // "-wal" of a name that is not UTF-8 and read the main file without its log.
    const std::string wal_name = name + "-wal";
    // A database of the system's own folders is read only where it really lies, and only when it
    // is a regular file (a device or a pipe committed there would block or never end).
    if (auto owned = check_owned_path(db); !owned) return std::unexpected(owned.error());
    struct stat st;
    // A missing file is not refused here; the open below reports it.
    const bool found = ::stat(db.c_str(), &st) == 0;
    if (found && !S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} 不是一般檔案——拒絕讀取", name));
    const FileIdentity before = found ? identity_of(st) : FileIdentity{};
    constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8041
    // Without a log the file can be opened as immutable, which makes SQLite skip locking and
    // change detection. With a log that mode would ignore the log's contents, so the other branch
    // uses mode=ro instead.
    if (::stat((dir / (raw_name + "-wal")).c_str(), &st) != 0) {
        auto c = Db::open(sqlite_file_uri(db, "immutable=1"), kFlags);
        if (!c) return std::unexpected(fmt::format("{} 開啟失敗（immutable）：{}", name, c.error()));
        if (auto guarded = c->guard_repository_reads(name); !guarded) return std::unexpected(guarded.error());
        // The same file before and after the open is the file the connection holds: a database
        // is replaced only by renaming a new file over it.
        if (found && ::stat(db.c_str(), &st) == 0 && identity_of(st) == before) c->set_source(db, before);
        return c;
    }
    auto c = Db::open(sqlite_file_uri(db, "mode=ro"), kFlags);
    if (!c)
        return std::unexpected(fmt::format(
            "{} 有 {} 但 mode=ro 開啟失敗（writer crash 後 hot-WAL-無-shm）——先 `tessary graph_db build --repo` 重跑（或移除殘留 -wal/-shm）",
            name, wal_name));
    if (auto guarded = c->guard_repository_reads(name); !guarded) return std::unexpected(guarded.error());
    return c;
}

// Opens a second connection to the file the first one holds. The identities must match, so a
// database replaced since then gives nothing, and so does one that has gained a "-wal" file,
// because such a connection carries no identity.
std::optional<Db> connect_ro_beside(const Db& db) {
    if (!db.source_identity()) return std::nullopt;
    auto c = connect_ro(db.source());
    if (!c || c->source_identity() != db.source_identity()) return std::nullopt;
    return std::move(*c);
}

std::expected<std::int64_t, std::string> file_mtime_ns(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // Seconds and nanoseconds are joined into one number: 1700000000 s and 5 ns give
    // 1700000000000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::expected<std::int64_t, std::string> db_mtime_ns(const fs::path& path) {
    auto t = file_mtime_ns(path);
    if (!t) return std::unexpected(fmt::format("stat 失敗 {}: {}", path.string(), t.error()));
    return t;
}

// The caller takes `db_mtime_ns` before reading and passes it here afterwards. The test is for
// equality, so a time that moved backwards counts as a change too.
std::expected<void, std::string> assert_db_unchanged(const fs::path& path, std::int64_t earlier_ns) {
    auto now = db_mtime_ns(path);
    if (!now) return std::unexpected(now.error());
    if (*now == earlier_ns) return {};
    return std::unexpected(fmt::format("{} 在讀取期間被改寫（build/update 併發）——快照可能撕裂，重跑本工具",
                                       lossy_utf8(path.filename().string())));
}

namespace {

std::optional<fs::path> first_executable(std::string_view program, const std::vector<fs::path>& dirs) {
    for (const auto& d : dirs) {
        fs::path cand = d / std::string(program);
        struct stat st;
        // `stat` follows links, so a link to an executable qualifies and the link's own path is
        // returned. Any one of the three execute bits is enough, and the earliest directory wins.
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return cand;
    }
    return std::nullopt;
}

std::string tried_text(std::string_view program, const std::vector<fs::path>& dirs) {
    std::string tried;
    for (const auto& d : dirs) {
        if (!tried.empty()) tried += "、";
        tried += (d / std::string(program)).string();
    }
    return tried;
}

}  // namespace

std::expected<fs::path, std::string> resolve_bin(std::string_view program, const std::vector<fs::path>& dirs,
                                                 std::string_view hint) {
    if (auto found = first_executable(program, dirs)) return std::move(*found);
    return std::unexpected(fmt::format("{} 找不到（已試：{}）——{}", program, tried_text(program, dirs), hint));
}

// Splits search directories into those a tool may be run from and those passed over, with the
// reason. For a repository at /w/r, "/usr/bin" is kept, "/w/r/bin" is skipped as inside it and
// "bin" as relative. The kept list preserves order and repeats, which lookup depends on; the
// skipped list names each directory once.
ToolDirs sort_tool_dirs(const fs::path& repo_root, const std::vector<fs::path>& dirs) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(repo_root, ec);
    const std::vector<fs::path> roots{resolve(ec ? repo_root : absolute)};
    ToolDirs out;
    for (const auto& d : dirs) {
        if (d.is_absolute() && !inside_any(d, roots)) {
            out.kept.push_back(d);
            continue;
        }
        const SkipReason why = d.is_absolute() ? SkipReason::InsideRepo : SkipReason::Relative;
        const bool listed = std::any_of(out.skipped.begin(), out.skipped.end(),
                                        [&](const SkippedDir& s) { return s.dir == d; });
        if (!listed) out.skipped.push_back({d, why});
    }
    return out;
}

std::vector<fs::path> system_tool_dirs(const fs::path& repo_root, const std::vector<fs::path>& dirs) {
    return sort_tool_dirs(repo_root, dirs).kept;
}

bool inside_any(const fs::path& dir, const std::vector<fs::path>& roots) {
    if (roots.empty()) return false;
    // Resolving the directory first means that a link outside the repository which points into it
    // counts as inside. The roots are compared as given, so callers pass them already resolved.
    const fs::path resolved = resolve(dir);
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return path_remainder(resolved, root).has_value(); });
}

std::expected<fs::path, std::string> resolve_tool(std::string_view program, const ToolDirs& dirs,
                                                  std::string_view hint) {
    if (auto found = first_executable(program, dirs.kept)) return std::move(*found);
    std::string inside, relative;
    for (const auto& s : dirs.skipped) {
        std::string& list = s.why == SkipReason::InsideRepo ? inside : relative;
        if (!list.empty()) list += "、";
        // An empty search-path entry is shown as a pair of quotes, since it would otherwise vanish
        // from the list.
        list += s.dir.empty() ? std::string("\"\"") : path_text(s.dir);
    }
    std::string skipped;
    if (!inside.empty()) skipped += fmt::format("；略過 repo 內的資料夾（不執行 repo 提供的程式）：{}", inside);
    if (!relative.empty()) skipped += fmt::format("；略過相對路徑（隨執行目錄而變）：{}", relative);
    return std::unexpected(
        fmt::format("{} 找不到（已試：{}）{}——{}", program, tried_text(program, dirs.kept), skipped, hint));
}

// Builds the PATH handed to a child process, so that programs the child looks up there do not come
// from the repository either. An unset PATH splits into one empty entry, which is relative and
// dropped, and the result is empty.
std::string system_path_value(const fs::path& repo_root) {
    const char* path = std::getenv("PATH");
    std::string out;
    for (const auto& d : system_tool_dirs(repo_root, split_search_path(path ? path : ""))) {
        if (!out.empty()) out += ':';
        out += d.native();
    }
    return out;
}

std::optional<fs::path> find_system_tool(std::string_view program, const fs::path& repo_root) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    auto found = resolve_bin(program, system_tool_dirs(repo_root, split_search_path(path)), "");
    if (!found) return std::nullopt;
    return *found;
}

namespace {

// First line of a program's output: cut at the first line feed (a carriage return before it
// dropped), trimmed; nothing when that leaves nothing.
std::optional<std::string> first_line_of(std::string_view raw) {
    std::string text = lossy_utf8(raw);
    std::string_view line(text);
    if (auto nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    line = trim(line);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

// Separates two kinds of missing line. A program that cannot be started or exits with failure has
// given its final answer, while one that stalls or runs out of time is marked unanswered, which
// lets a later command ask again.
VersionAnswer ask_version(const std::string& program, const fs::path& repo_root) {
    ProcessOptions options;
    if (!repo_root.empty()) options.env_set.emplace_back("PATH", system_path_value(repo_root));
    std::chrono::milliseconds stall = kVersionStallBound;
    // The setting can only shorten the wait for a version, never lengthen it.
    if (auto producer_bound = producer_stall_bound()) stall = std::min(stall, *producer_bound);
    options.stall = stall;
    options.timeout = kVersionTimeLimit;
    auto r = run_process(program, {"--version"}, options);
    if (!r) return {};
    if (r->stalled || r->timed_out) return {std::nullopt, true};
    if (!r->success()) return {};
    return {first_line_of(r->out), false};
}

}  // namespace

std::shared_future<VersionAnswer> version_line_async(const fs::path& program, const fs::path& repo_root) {
    // Each question starts a Node or Python runtime: a build and its heal ask the same few files.
    // An unanswered question is remembered by the command that asked it, so that one build waits
    // on it once; a later command (the next build of a server that lives for days) asks again.
    static std::mutex mu;
    static std::map<std::string, std::shared_future<VersionAnswer>> asked;
    struct stat st {};
    std::string key = program.native();
    // Size and modification time join the path in the key, so a program replaced by an upgrade is
    // asked again. If `stat` fails, the path alone is the key.
    if (::stat(program.c_str(), &st) == 0)
        key += fmt::format("\n{}\n{}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // The command's own record comes first and is returned even when unanswered; that is what
    // limits one command to a single wait.
    if (auto mine = command_version_question(key); mine.valid()) return mine;
    std::shared_future<VersionAnswer> answer;
    {
        std::lock_guard lock(mu);
        auto it = asked.find(key);
        const auto unanswered = [](const std::shared_future<VersionAnswer>& f) {
            // The zero wait polls without blocking while the lock is held. A question still
            // running is not yet unanswered, so it is shared rather than started twice.
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready && f.get().unanswered;
        };
        if (it != asked.end() && !unanswered(it->second)) {
            answer = it->second;
        } else {
            // The question's thread works for the asking command: what it warns of belongs to it.
            answer = std::async(std::launch::async,
                                [p = program.string(), repo_root, command = std::weak_ptr(current_command())] {
                                    // Weak: the command keeps this question, which must not keep it.
                                    const JoinCommand join(command.lock());
                                    return ask_version(p, repo_root);
                                })
                         .share();
            // Replaces an unanswered entry if there was one. That future is already finished, so
            // dropping it does not wait for a thread.
            asked.insert_or_assign(key, answer);
        }
    }
    note_command_version_question(key, answer);
    return answer;
}

std::string unanswered_version_line(const fs::path& program) {
    return fmt::format("[WARN] producer 版本查詢無回應（{} --version：{}s 無進展或 {}s 未答，已終止）——本次不記版本行，建置照常\n",
                       terminal_safe(path_text(program)), kVersionStallBound.count(), kVersionTimeLimit.count());
}

std::optional<std::string> producer_version(std::string_view program, const std::vector<fs::path>& dirs) {
    auto path = resolve_bin(program, dirs, "");
    if (!path) return std::nullopt;
    // Blocks until the answer arrives; an unanswered question and a program without a version line
    // both come back as nothing.
    return version_line_async(*path).get().line;
}

// Accepts a whole decimal number with one optional leading "+": "+30" gives 30, while "30s", "-1",
// an empty value or one beyond 64 bits warns and falls back. A value that is not valid UTF-8 falls
// back silently.
std::uint64_t seconds_setting(const char* name, std::uint64_t fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    std::string_view text(raw);
    if (lossy_utf8(text) != text) return fallback;
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return value;
    warn(fmt::format("[WARN] {} 無法解析（{}）——採用預設 {}s", name, text, fallback));
    return fallback;
}

std::optional<std::chrono::milliseconds> producer_stall_bound() {
    // Five minutes without any CPU time or output: a producer at work on the largest repository
    // uses CPU all along, and one that waits on something (a lock, a full disk) that long fails
    // with its name rather than holding the build, and every query whose heal waits on it.
    const std::uint64_t secs = seconds_setting("TESSARY_PRODUCER_STALL_SECS", 300);
    // Zero switches the bound off. Other values are capped at 365 days, or 31536000 s, before the
    // multiplication, so a huge setting cannot overflow the milliseconds.
    if (secs == 0) return std::nullopt;
    return std::chrono::milliseconds(std::min<std::uint64_t>(secs, 365ULL * 24 * 3600) * 1000);
}

std::optional<std::string> first_output_line(const std::string& program, const std::vector<std::string>& args,
                                             const fs::path& repo_root) {
    return first_output_line(program, args, repo_root, std::nullopt);
}

std::optional<std::string> first_output_line(const std::string& program, const std::vector<std::string>& args,
                                             const fs::path& repo_root,
                                             std::optional<std::chrono::milliseconds> stall) {
    ProcessOptions options;
    if (!repo_root.empty()) options.env_set.emplace_back("PATH", system_path_value(repo_root));
    options.stall = stall;
    auto r = run_process(program, args, options);
    if (!r || !r->success()) return std::nullopt;
    return first_line_of(r->out);
}

// Keeps empty entries: "/a::/b" gives "/a", "" and "/b", and an empty value gives one empty path.
// Callers that sort the directories then treat an empty entry as relative.
std::vector<fs::path> split_search_path(std::string_view value) {
    std::vector<fs::path> out;
    while (true) {
        auto colon = value.find(':');
        out.emplace_back(std::string(value.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        value.remove_prefix(colon + 1);
    }
    return out;
}

fs::path resolve(const fs::path& path) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    if (!ec) return canon;
    // `canonical` fails when part of the path does not exist, so the path is then tidied by its
    // text alone, without following links: /a/./b/../c becomes /a/c. A ".." at the root stays at
    // the root.
    fs::path out;
    for (const auto& comp : path) {
        if (comp == "/") {
            out = "/";
        } else if (comp == "." || comp.empty()) {
            continue;
        } else if (comp == "..") {
            if (out.has_filename()) out = out.parent_path();
            else if (out.empty() || out == "/") continue;
        } else {
            out /= comp;
        }
    }
    return out;
}

// Compares whole components, so /w/repo2 is not under /w/repo. For /a/b/c/d and the prefix /a/b
// the result is c/d. Equal paths give an empty path, which differs from nothing, so callers must
// test for a value and not for emptiness.
std::optional<fs::path> path_remainder(const fs::path& path, const fs::path& prefix) {
    auto pi = path.begin();
    for (auto qi = prefix.begin(); qi != prefix.end(); ++qi) {
        if (qi->empty()) continue;  // a trailing separator on the prefix
        if (pi == path.end() || *pi != *qi) return std::nullopt;
        ++pi;
    }
    fs::path rest;
    for (; pi != path.end(); ++pi)
        if (!pi->empty()) rest /= *pi;
    return rest;
}

std::optional<std::string> repo_relative(const fs::path& path, const fs::path& root) {
    // Only the root is resolved here, so `path` has to be resolved already or a link in it would
    // prevent the match.
    auto rest = path_remainder(path, resolve(root));
    if (!rest) return std::nullopt;
    return lossy_utf8(rest->native());
}

// Returns views into `text`, without the line feeds. A final line feed yields a last empty line,
// so "a\nb\n" gives "a", "b" and "", and an empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// Recognises C1 controls and the bidirectional formatting characters by their UTF-8 bytes. E2 80
// AE gives 0x2000 + 0x2E, or U+202E, with length 3. Reads past the end return 0, so a sequence cut
// off by the end of the text does not match.
std::optional<InvisibleControl> invisible_control_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u; };
    const unsigned lead = byte(0);
    if (lead == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return InvisibleControl{byte(1), 2};
    if (lead == 0xE2 && byte(1) == 0x80 && byte(2) >= 0xAA && byte(2) <= 0xAE)
        return InvisibleControl{static_cast<char32_t>(0x2000 + (byte(2) - 0x80)), 3};
    if (lead == 0xE2 && byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9)
        return InvisibleControl{static_cast<char32_t>(0x2040 + (byte(2) - 0x80)), 3};
    return std::nullopt;
}

namespace {

// Appends `text` with its control characters escaped; with `quoting`, the quote and the
// backslash too; with `keep_lines`, not the line feed and the tab.
void append_escaped(std::string& out, std::string_view text, bool quoting, bool keep_lines = false) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each `continue` moves the outer loop to the next byte; only bytes without a short escape
        // reach the checks below.
        switch (c) {
            case '"': out += quoting ? "\\\"" : "\""; continue;
            case '\\': out += quoting ? "\\\\" : "\\"; continue;
            case '\n': out += keep_lines ? "\n" : "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += keep_lines ? "\t" : "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (const auto hidden = c >= 0x80 ? invisible_control_at(text, i) : std::nullopt) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(hidden->code_point));
            // One less than the length, because the loop's own increment adds the last step.
            i += hidden->length - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

// Bytes that are not valid UTF-8 pass through unchanged here, unlike in `terminal_safe`.
std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, true);
    return out + "\"";
}

// Names beyond the third are dropped without a sign of it, so a caller that needs the total must
// state it.
std::string first_three_names(std::span<const std::string_view> names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i > 0) joined += "、";
        joined += names[i];
    }
    return terminal_safe(joined);
}

std::string terminal_safe(std::string_view text, bool keep_lines) {
    // Repaired first, so that the escaping below sees only complete sequences and no stray byte
    // reaches the output.
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    append_escaped(out, valid, false, keep_lines);
    return out;
}

}  // namespace tessary::common

/*
 * Shared ground for tour files: reading their JSON fields, loading text as checked UTF-8, caching
 * source lines, and writing documents back. Both readers pass through one UTF-8 check, which the
 * code-point helpers rely on, since they decode without validating. LineCache builds on the repo
 * reader and keeps recently used files within a byte budget. On the way out, render turns a
 * document into text under the size limit that reading applies, and write_files then stages every
 * file before it renames the first.
 */
#include "tour/tour.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/repo_fs.h"
#include "core/termination.h"

namespace tessary::tour {

namespace fs = std::filesystem;

bool is_passed_over_dir(std::string_view name) { return name == "delta" || name == "dev-fixture"; }

// Only folders above the last component count: "delta/x.tour" is passed over, while "delta" or
// "a/delta" is not. Empty components, such as the one a trailing slash yields, are dropped first
// so that they can't pose as the file name.
bool lies_in_passed_over_dir(const fs::path& corpus_relative) {
    std::vector<fs::path> parts;
    for (const auto& part : corpus_relative)
        if (!part.empty()) parts.push_back(part);
    if (parts.size() < 2) return false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (is_passed_over_dir(parts[i].native())) return true;
    return false;
}

// An absolute corpus_dir replaces repo altogether, as path's operator/ does.
fs::path corpus_root(const fs::path& repo, std::string_view corpus_dir) { return repo / fs::path(corpus_dir); }

std::string slash_text(const fs::path& p) {
    std::string text = common::path_text(p);
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// Relative to the repo when the file lies under it, otherwise the path as given; both with forward
// slashes.
std::string tour_path_text(const fs::path& file, const fs::path& repo) {
    if (auto rest = common::path_remainder(file, repo)) return slash_text(*rest);
    return slash_text(file);
}

// The view points into obj, which must outlive it unchanged. A missing key, a value of another
// type and an empty string all look the same to the caller.
std::string_view text_of(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

// Borrows the document's own array without copying, so the span is good only while doc lives and
// its steps are not altered.
std::span<const Json> steps_of(const Json& doc) {
    if (!doc.is_object()) return {};
    auto it = doc.find("steps");
    if (it == doc.end() || !it->is_array()) return {};
    const auto& arr = it->get_ref<const Json::array_t&>();
    return {arr.data(), arr.size()};
}

std::optional<std::int64_t> line_of(const Json& step) {
    if (!step.is_object()) return std::nullopt;
    auto it = step.find("line");
    if (it == step.end()) return std::nullopt;
    // is_number_integer holds for unsigned values too, so they are split off and range-checked
    // below. A float such as 12.0 is no line number, and neither is a value above INT64_MAX.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}


namespace {

// The byte offset of the first sequence that is not UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    // Most tour and source files are ASCII: only text with high bytes needs the repair pass.
    std::size_t i = 0;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    if (i == bytes.size()) return std::nullopt;
    const std::string repaired = common::lossy_utf8(bytes);
    if (repaired == bytes) return std::nullopt;
    // The repaired text first departs from the original where the bad sequence was replaced, so
    // the first mismatch locates it.
    auto [a, b] = std::mismatch(bytes.begin(), bytes.end(), repaired.begin(), repaired.end());
    return static_cast<std::size_t>(a - bytes.begin());
}

// The code point at `i` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, anything else 4. For E3 80 80
    // the length is 3, the lead leaves 3, and two shifts by 6 bits give 0x3000, the ideographic
    // space.
    const std::size_t len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    return {cp, len};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Start of the code point that ends at byte `end` (exclusive).
std::size_t prev_start(std::string_view s, std::size_t end) {
    // Needs end > 0, which trim_ws ensures by calling only while e > b. Continuation bytes
    // (10xxxxxx) are stepped over backwards until a lead byte is met.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::optional<std::string> read_utf8(const fs::path& path) {
    auto text = read_utf8_or_error(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

namespace {
// A read failure is handed on unchanged, so callers get one error text whether the file could not
// be read or was not UTF-8.
std::expected<std::string, std::string> checked_utf8(std::expected<std::string, std::string> bytes) {
    if (!bytes) return std::unexpected(bytes.error());
    if (auto bad = first_invalid_utf8(*bytes))
        return std::unexpected(fmt::format("invalid UTF-8 at byte offset {}", *bad));
    return std::move(*bytes);
}
}  // namespace

std::expected<std::string, std::string> read_utf8_or_error(const fs::path& path) {
    return checked_utf8(common::read_regular_file(path, common::kDocumentLimit));
}

// Unlike read_utf8, this reads relative to a root through read_repo_file and under the source
// limit rather than the document limit.
std::optional<std::string> read_repo_utf8(const fs::path& root, const fs::path& path) {
    auto text = checked_utf8(common::read_repo_file(root, path, common::kSourceLimit));
    if (!text) return std::nullopt;
    return std::move(*text);
}

LineCache::LineCache(fs::path root, std::size_t budget) : root_(std::move(root)), budget_(budget) {}

// uses_ lists the keys with the most recently used in front, and each entry holds the iterator of
// its own key there. An unreadable file is cached as a null pointer of cost 0, so it is not read
// again while its entry lasts. Callers share ownership, so lines they hold survive eviction.
std::shared_ptr<const SourceLines> LineCache::get(const fs::path& path) {
    const std::string key = slash_text(path);
    if (auto it = files_.find(key); it != files_.end()) {
        // splice moves the node without invalidating iterators, so the one stored in the entry
        // stays right.
        uses_.splice(uses_.begin(), uses_, it->second.use);
        return it->second.lines;
    }
    std::shared_ptr<const SourceLines> made;
    std::size_t cost = 0;
    if (auto text = read_repo_utf8(root_, path)) {
        auto lines = std::make_shared<SourceLines>();
        lines->text = std::move(*text);
        // The lines are views into lines->text, so the split must come after the text has reached
        // its final place; moving a short string afterwards would leave them dangling.
        lines->lines = split_lines(lines->text);
        cost = lines->text.size() + lines->lines.size() * sizeof(std::string_view);
        made = std::move(lines);
    }
    // Evicts from the least recently used end until the new file fits. A file larger than the
    // whole budget empties the cache and is still kept: with budget 100 and cost 150, held_
    // becomes 150, and the next miss evicts it.
    while (!uses_.empty() && held_ + cost > budget_) {
        auto old = files_.find(uses_.back());
        held_ -= old->second.cost;
        files_.erase(old);
        uses_.pop_back();
    }
    // The key goes in first because the entry stores uses_.begin() as its own position.
    uses_.push_front(key);
    files_.emplace(key, Entry{made, cost, uses_.begin()});
    held_ += cost;
    return made;
}

// Trims Unicode white space, not just ASCII, from text that must be valid UTF-8. If all of it is
// space, b reaches the end, the second loop never runs and the result is empty.
std::string_view trim_ws(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto [cp, len] = decode_at(s, b);
        if (!is_unicode_space(cp)) break;
        b += len;
    }
    std::size_t e = s.size();
    while (e > b) {
        const std::size_t start = prev_start(s, e);
        if (!is_unicode_space(decode_at(s, start).first)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

// n counts code points, not bytes: two characters of three bytes each give a six-byte view. The
// final min guards against a last sequence whose stated length runs past the end.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < s.size(); ++count) i += decode_at(s, i).second;
    return s.substr(0, std::min(i, s.size()));
}

// Follows links, so a dangling one counts as absent, as does a path that stat can't reach for any
// other reason.
bool exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A bad pattern is reported by the null result alone; RE2's own error logging is turned off.
std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) return nullptr;
    return re;
}

std::expected<std::string, std::string> render(const Json& doc, const fs::path& file, std::string_view tail) {
    // Room for the tail is set aside beforehand, so document and tail together keep to the limit.
    // The min stops the unsigned subtraction from wrapping when the tail alone is larger.
    const std::size_t limit = common::kDocumentLimit - std::min(tail.size(), common::kDocumentLimit);
    auto text = common::to_json_indent1_within(doc, limit);
    if (!text)
        return std::unexpected(fmt::format("{} 縮排後超過上限 {} bytes（讀回即被拒）——拒寫，原檔不動",
                                           common::path_text(file), common::kDocumentLimit));
    text->append(tail);
    return std::move(*text);
}

// Works in two passes. If staging fails, no target has been touched; if a rename fails, the files
// before it are already replaced and stay so, which means the set as a whole is not atomic.
std::expected<void, std::string> write_files(std::span<const FileWrite> files) {
    auto failed = [](const fs::path& p, const std::string& why) {
        return std::unexpected(fmt::format("{} 寫入失敗：{}", common::path_text(p), why));
    };
    std::vector<fs::path> staged;
    staged.reserve(files.size());
    // Each staged file goes with a process that a signal ends at once before the renames.
    std::vector<std::unique_ptr<common::RemoveOnStop>> on_stop;
    on_stop.reserve(files.size());
    auto drop_staged = [&] {
        for (const auto& tmp : staged) ::unlink(tmp.c_str());
    };
    for (const auto& f : files) {
        auto tmp = common::stage_file(f.path, f.content);
        if (!tmp) {
            drop_staged();
            return failed(f.path, tmp.error());
        }
        on_stop.push_back(std::make_unique<common::RemoveOnStop>(*tmp));
        staged.push_back(std::move(*tmp));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto r = common::publish_rename(staged[i], files[i].path); !r) {
            // Starts at i because the earlier staged names have been renamed away: when the second
            // of three fails, the first stays published and the other two temporaries are removed.
            for (std::size_t k = i; k < staged.size(); ++k) ::unlink(staged[k].c_str());
            return failed(files[i].path, r.error());
        }
    }
    return {};
}

}  // namespace tessary::tour

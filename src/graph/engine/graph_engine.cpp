// The helpers the analyses share, graph access and rounding.

#include "graph/engine/graph_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "core/common.h"
#include "core/unicode.h"
#include "graph/graph_db.h"
#include "graph/engine/graph_engine_scan.h"

namespace tessary::graph_engine {

namespace fs = std::filesystem;

namespace {

// One character of a text: a code point, or a byte that does not decode (kept as it is).
struct Char {
    // Byte offsets into the text, `end` being one past the last byte, so end - begin is the
    // character's length in bytes.
    std::size_t begin;
    std::size_t end;
    UChar32 cp;  // negative for an undecodable byte
};

// Calls `f` for each character in order until it answers false. On an ill-formed sequence U8_NEXT
// may step over several bytes, so the index is set back to one past the start and each bad byte
// becomes a character of its own: E2 82 41 gives E2, 82 and then "A". Offsets are int32_t, so the
// text must be shorter than 2 GiB.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) i = start + 1;
        if (!f(Char{static_cast<std::size_t>(start), static_cast<std::size_t>(i), c})) return;
    }
}


// Python's str.isspace set.
bool is_space(UChar32 c) {
    // An undecodable byte arrives here as a negative value and falls through to the default, which
    // answers false.
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// Only the leading ASCII is skipped in blocks; from the first block with a high bit on, the rest
// is decoded character by character. Empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    // Most graph text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
    }
    bool ok = true;
    for_each_char(text.substr(i), [&](const Char& c) {
        ok = c.cp >= 0;
        // Answering false ends the walk at the first bad byte, which leaves `ok` false.
        return ok;
    });
    return ok;
}

// ---- Shared helpers -----------------------------------------------------------------------------

bool name_is_clean(std::string_view text) {
    // The limit here is in bytes, while sanitize_name cuts by characters. Text of at most 256
    // bytes cannot hold more than 256 characters, so passing this test means nothing would be cut;
    // 100 characters of three bytes each fail it and are still kept whole by the slow path.
    if (text.size() > 256) return false;
    // Every byte below 0x20 is a character of its own whatever surrounds it, so a text without
    // one (tab and line feed apart) loses nothing.
    return std::none_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 && c != 0x09 && c != 0x0A;
    });
}

// Drops control characters other than tab and line feed and keeps the first 256 characters that
// remain. Undecodable bytes are kept and count as one character each.
std::string sanitize_name(std::string_view text) {
    if (name_is_clean(text)) return std::string(text);
    std::string out;
    // 1024 is 256 characters at UTF-8's longest, four bytes.
    out.reserve(std::min<std::size_t>(text.size(), 1024));
    std::size_t kept = 0;
    for_each_char(text, [&](const Char& c) {
        // Dropped characters return before the counter, so they do not use up the limit.
        if (c.cp >= 0 && c.cp < 0x20 && c.cp != 0x09 && c.cp != 0x0A) return true;
        out.append(text.substr(c.begin, c.end - c.begin));
        return ++kept < 256;
    });
    return out;
}

// Splits at underscores, hyphens, dots, whitespace and each step from an ASCII lower-case letter
// to an upper-case one. "getHTTPResponse" gives "get" and "HTTPResponse", since no lower-case
// letter stands before the R; "parse_file.v2" gives "parse", "file" and "v2". Separators are
// dropped, and runs of them make no empty words.
std::vector<std::string> split_name(std::string_view text) {
    std::vector<std::string> words;
    std::string cur;
    bool prev_lower = false;
    for_each_char(text, [&](const Char& c) {
        const bool upper = c.cp >= 'A' && c.cp <= 'Z';
        if (prev_lower && upper && !cur.empty()) {
            words.push_back(std::move(cur));
            // A moved-from string has unspecified contents, so it is cleared before the next word
            // is gathered.
            cur.clear();
        }
        // Set after the boundary test, so that test still sees the previous character. Digits and
        // non-ASCII letters reset it, which keeps "v2Name" in one piece.
        prev_lower = c.cp >= 'a' && c.cp <= 'z';
        if (c.cp == '_' || c.cp == '-' || c.cp == '.' || is_space(c.cp)) {
            if (!cur.empty()) words.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(text.substr(c.begin, c.end - c.begin));
        }
        return true;
    });
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

// Remembers where the current word starts and cuts it out at the next whitespace character, so
// words are copied byte for byte. Undecodable bytes count as part of a word.
std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    bool in_word = false;
    for_each_char(text, [&](const Char& c) {
        if (c.cp >= 0 && is_space(c.cp)) {
            if (in_word) words.emplace_back(text.substr(start, c.begin - start));
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            start = c.begin;
        }
        return true;
    });
    // A word that runs to the end of the text has no whitespace after it to close it.
    if (in_word) words.emplace_back(text.substr(start));
    return words;
}

// Pure ASCII is lowered here without touching ICU, so such names work even where ICU cannot be
// opened; a single byte of 0x80 or above sends the whole text to the ICU version.
std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    return common::unicode_lower(text);
}

namespace {

// Compared with words already lowered, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 50> kStopWords{
    "get",    "set",  "self",    "init",   "new",     "create", "update", "delete", "add",   "remove",
    "make",   "build", "from",   "to",     "for",     "with",   "the",    "and",    "test",  "main",
    "run",    "do",   "is",      "has",    "on",      "of",     "in",     "at",     "by",    "my",
    "this",   "that", "all",     "none",   "should",  "when",   "then",   "given",  "return", "returns",
    "raise",  "raises", "expect", "expected", "assert", "tests", "be",     "it",     "if",    "not"};

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for_each_char(text, [&](const Char&) {
        ++n;
        return true;
    });
    return n;
}

// Only the four kinds named here contribute. "getUserById" splits into get, User, By and Id; "get"
// and "by" are stop words, so "user" and "id" are counted.
void count_keywords(OrderedCounter& counter, const GraphNodeLite& node) {
    if (node.kind != "Function" && node.kind != "Class" && node.kind != "Type" && node.kind != "Test") return;
    for (const auto& word : split_name(node.name)) {
        std::string lower = unicode_lower(word);
        if (std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end()) continue;
        // Length is taken in characters, not bytes, so a single non-ASCII letter is dropped just
        // like a single ASCII one.
        if (char_count(lower) < 2) continue;
        counter.bump(lower);
    }
}

}  // namespace

// Answers at most five words, the most frequent first; words with equal counts keep the order in
// which the nodes first brought them up.
std::vector<std::string> extract_keywords(std::span<const GraphNodeLite> nodes) {
    OrderedCounter counter;
    for (const auto& n : nodes) count_keywords(counter, n);
    return counter.most_common(5);
}

// The same count over nodes held elsewhere; each pointer is dereferenced, so none may be null.
std::vector<std::string> extract_keywords(std::span<const GraphNodeLite* const> nodes) {
    OrderedCounter counter;
    for (const auto* n : nodes) count_keywords(counter, *n);
    return counter.most_common(5);
}

double impact_weight(std::string_view kind) {
    if (kind == "CALLS") return 1.0;
    if (kind == "INHERITS" || kind == "OVERRIDES" || kind == "IMPLEMENTS") return 0.9;
    if (kind == "TESTED_BY") return 0.7;
    if (kind == "REFERENCES" || kind == "DEPENDS_ON") return 0.6;
    if (kind == "CONTAINS") return 0.3;
    // A kind not listed above weighs less than a reference but more than containment.
    return 0.5;
}

// `index_` maps a key to its position in `entries_`. Counting changes entries in place and new
// keys go to the end, so stored positions stay valid; reordering `entries_` would break them.
void OrderedCounter::bump(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it != index_.end()) {
        ++entries_[it->second].count;
        return;
    }
    index_.emplace(std::string(key), entries_.size());
    entries_.push_back({std::string(key), 1});
}

// Sorts positions rather than entries, which leaves `entries_` in first-seen order for `index_`.
// The stable sort settles ties by that order: bumping b, a, a, c gives a, b, c. An `n` beyond the
// number of keys returns them all.
std::vector<std::string> OrderedCounter::most_common(std::size_t n) const {
    std::vector<std::size_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries_[a].count > entries_[b].count; });
    std::vector<std::string> keys;
    const std::size_t take = std::min(n, order.size());
    keys.reserve(take);
    for (std::size_t i = 0; i < take; ++i) keys.push_back(entries_[order[i]].key);
    return keys;
}

std::vector<std::pair<std::string, std::uint64_t>> OrderedCounter::most_common_counted(std::size_t n) const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto& key : most_common(n)) {
        // The key came out of `entries_`, and bump adds it to both containers, so the lookup finds
        // it. The count is read before the key is moved away.
        const std::uint64_t count = entries_[index_.at(key)].count;
        out.emplace_back(std::move(key), count);
    }
    return out;
}

std::uint64_t OrderedCounter::total() const {
    std::uint64_t sum = 0;
    for (const auto& e : entries_) sum += e.count;
    return sum;
}

// ---- Graph access, node dictionaries, rounding ---------------------------------------------------

namespace {

// Whole-graph analyses read every page: mapping the file spares a copy per page, and a larger
// cache keeps the indexes the lookups revisit. Either failing only costs speed.
void tune_for_whole_graph(common::Db& db) {
    (void)db.exec("PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -65536");
}

}  // namespace

// Checks in order that the file exists, that it can be read as a database and that its schema
// version fits, so each failure gets its own message. The returned connection is read-only.
std::expected<common::Db, std::string> open(std::string_view repo) {
    const fs::path path = fs::path(repo) / ".tessary" / "graph.db";
    const std::string shown = common::path_text(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("graph.db 不在：{}——先跑 {}", shown, graph_db::graph_build_hint(repo)));
    auto db = common::connect_ro(path);
    if (!db) return db;
    // A graph this system wrote carries its schema version; anything else (an empty file, a file
    // that is not a database, a graph of another layout) is refused here rather than failing
    // somewhere inside an analysis.
    auto version = db->prepare("PRAGMA user_version");
    // Failure to prepare and failure to step end up in the same `row`, so one check below reports
    // both. SQLite may notice that a file is no database only when it first reads it, not when it
    // connects.
    std::expected<bool, std::string> row = version ? version->step() : std::unexpected(version.error());
    if (!row) return std::unexpected(fmt::format("graph.db 無法讀取：{}（{}）——重跑 `tessary graph_db build --repo <repo>`", shown, row.error()));
    const std::int64_t v = *row ? version->int64(0) : 0;
    // SQLite reports user_version 0 for a database that never set one, an empty file included.
    if (v == 0)
        return std::unexpected(
            fmt::format("graph.db 是空的或不是本系統建的圖：{}——重跑 `tessary graph_db build --repo <repo>`", shown));
    if (v != graph_db::kUserVersion)
        return std::unexpected(fmt::format(
            "graph.db 的 schema 版本 {} 不符（應為 {}）：{}——重跑 `tessary graph_db build --repo <repo>`", v,
            graph_db::kUserVersion, shown));
    // Up to 1 GiB of the file is mapped, and the negative cache size means 65536 KiB, or 64 MiB.
    // Both settings belong to the connection, which is why open_beside applies them again.
    tune_for_whole_graph(*db);
    return db;
}

// Does not repeat the existence and schema checks of open; `db` should be a connection that has
// been through them.
std::optional<common::Db> open_beside(const common::Db& db) {
    auto beside = common::connect_ro_beside(db);
    if (beside) tune_for_whole_graph(*beside);
    return beside;
}

namespace {

// Whether `path` (absolute) names a regular file inside the resolved repository `root`; nothing
// outside the repository is looked at.
bool file_of_repository(const fs::path& root, const fs::path& path) {
    const fs::path real = common::resolve(path);
    // The comparison uses the resolved path and comes before stat, so a path that leads outside
    // `root` is turned away without being examined. The root itself is not a file of the
    // repository.
    if (!common::path_remainder(real, root) || real == root) return false;
    struct stat st;
    return ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The stored paths that end with a text: their reversals, sorted, hold each such set as one run.
class PathEnds {
public:
    // Reversing turns a shared ending into a shared beginning, which sorting brings together:
    // "a/b.py" is stored as "yp.b/a".
    explicit PathEnds(const std::vector<std::string>& paths) {
        reversed_.reserve(paths.size());
        for (const auto& p : paths) reversed_.emplace_back(p.rbegin(), p.rend());
        std::sort(reversed_.begin(), reversed_.end());
    }
    // In byte order of the paths.
    std::vector<std::string> ending_with(std::string_view tail) const {
        // The tail "/b.py" becomes the key "yp.b/". lower_bound finds the first entry not below
        // it, and the matches follow without a gap: "yp.b/a" fits, while "yp.bb/a", from
        // "a/bb.py", does not.
        const std::string key(tail.rbegin(), tail.rend());
        std::vector<std::string> out;
        for (auto it = std::lower_bound(reversed_.begin(), reversed_.end(), key);
             it != reversed_.end() && it->starts_with(key); ++it)
            out.emplace_back(it->rbegin(), it->rend());
        // The run is ordered by reversed text, so it has to be sorted again once the paths are
        // turned back.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::vector<std::string> reversed_;
};

}  // namespace

// Turns the names a caller gives into paths as the graph stores them. Each name is tried as an
// exact path first, and a relative one then as the end of stored paths, which may match several
// files. A name without a match is listed as without nodes or as not in the repository. An empty
// list returns before the database is touched.
std::expected<FileMatch, std::string> match_files(common::Db& db, std::string_view repo,
                                                  const std::vector<std::string>& files) {
    FileMatch match;
    if (files.empty()) return match;
    auto st = db.prepare("SELECT DISTINCT file_path FROM nodes");
    if (!st) return std::unexpected(fmt::format("nodes by file 查詢失敗：{}", st.error()));
    std::vector<std::string> paths;
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("nodes by file 讀取失敗：{}", more.error()));
        if (!*more) break;
        paths.push_back(st->text(0));
    }
    // binary_search in `stored` needs this order, and the query asks for none.
    std::sort(paths.begin(), paths.end());
    const auto stored = [&](const std::string& p) { return std::binary_search(paths.begin(), paths.end(), p); };

    // Resolved at most once, and only when a name needs it; absolute names that are stored as
    // given never do.
    std::optional<fs::path> root;
    const auto root_path = [&]() -> const fs::path& {
        if (!root) root = common::resolve(fs::path(repo));
        return *root;
    };
    std::optional<PathEnds> ends;  // only for a name that is no path of the repository
    common::TextSet names_seen, paths_kept;
    // Several names can lead to the same path; the set keeps `match.stored` free of duplicates
    // while the vector keeps the order in which paths were first found.
    const auto keep = [&](std::string path) {
        if (paths_kept.insert(path).second) match.stored.push_back(std::move(path));
    };
    for (const auto& file : files) {
        if (!names_seen.insert(file).second) continue;
        const fs::path given(file);
        std::string joined;
        std::vector<std::string> hits;
        if (given.is_absolute()) {
            joined = file;
            // The path is tried as written before it is resolved, so a stored spelling wins over
            // the resolved one.
            if (stored(file)) hits.push_back(file);
            else if (auto real = common::path_text(common::resolve(given)); real != file && stored(real))
                hits.push_back(std::move(real));
        } else {
            joined = common::path_text(common::resolve(root_path() / given));
            if (stored(joined)) {
                hits.push_back(joined);
            } else {
                // Not a path of the repository: the name as the end of stored paths.
                const std::string tail = "/" + given.lexically_normal().generic_string();
                // These tails come from an empty name, from "." and from names that climb above
                // their start, none of which names a file by its ending. The leading slash makes
                // the match begin at a whole path component.
                if (tail != "/" && tail != "/." && !tail.starts_with("/../")) {
                    // Built for the first name that needs it and reused for the rest, as it
                    // reverses and sorts all stored paths.
                    if (!ends) ends.emplace(paths);
                    hits = ends->ending_with(tail);
                }
            }
        }
        if (hits.empty()) {
            (file_of_repository(root_path(), fs::path(joined)) ? match.without_nodes : match.not_in_repository)
                .push_back(file);
            // The path goes into `stored` even without nodes, so that list can hold paths the
            // graph does not know. The move must come after the check above, which still reads
            // `joined`.
            keep(std::move(joined));
        } else {
            for (auto& h : hits) keep(std::move(h));
        }
    }
    return match;
}

// The cleaned strings are locals because `listed` holds views into them; they must stay alive
// until put_node_dict has written the tree.
Json node_dict(const GraphNodeLite& node) {
    const std::string name = sanitize_name(node.name), qname = sanitize_name(node.qname);
    const std::optional<std::string> parent =
        node.parent_name ? std::optional<std::string>(sanitize_name(*node.parent_name)) : std::nullopt;
    const ListedNode listed{node.id,
                            node.kind,
                            name,
                            qname,
                            node.file_path,
                            node.line_start,
                            node.line_end,
                            node.language ? std::optional<std::string_view>(*node.language) : std::nullopt,
                            parent ? std::optional<std::string_view>(*parent) : std::nullopt,
                            node.is_test};
    common::JsonTreeWriter tree;
    put_node_dict(listed, tree);
    common::HeldJson d = tree.take();
    // Room for the member a report adds: growing an ordered object moves its members.
    d.get_ref<Json::object_t&>().reserve(11);
    return d;
}

// Rounds through decimal text, which decides on the exact binary value: 0.125 to two digits is a
// true tie and gives 0.12, while 2.675 is stored slightly below its decimal form and gives 2.67.
// Infinities and NaN come back unchanged.
double py_round(double value, unsigned digits) {
    if (!std::isfinite(value)) return value;
    // glibc's printf converts the exact binary value and breaks exact ties to the even digit.
    const int len = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(digits), value);
    if (len <= 0) return value;
    // The first call only measures; the extra byte is for the terminator that snprintf writes.
    std::string text(static_cast<std::size_t>(len) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", static_cast<int>(digits), value);
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return value;
    return back;
}

}  // namespace tessary::graph_engine

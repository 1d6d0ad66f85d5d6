/*
 * Matches slash-separated paths against glob patterns and lists the files and folders under a root
 * that match. A pattern is decoded to code points and compiled to tokens, and run_match then
 * follows every way those tokens can consume a path. match does this for one path; expand walks
 * the tree from the pattern's literal base and tests each entry. A malformed pattern compiles to
 * nothing and so matches nothing, which valid lets a caller tell apart from a pattern without
 * hits.
 */
#include "core/glob_walk.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "core/common.h"
#include "core/fsutil.h"

namespace tessary::glob_walk {

namespace {

namespace fs = std::filesystem;

// Code points, so that "?" and a bracket expression take one character rather than one byte.
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length. For the bytes C3 A9, C3 >> 5 is 6,
        // so the length is 2; the low bits 3 and the continuation bits 0x29 combine to 0xE9.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 2) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        // A bad or cut-off sequence yields one replacement character and moves on by a single
        // byte, so decoding picks up again at the next valid lead byte. Different invalid bytes
        // therefore compare equal.
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
        } else {
            out.push_back(cp);
            i += static_cast<std::size_t>(len);
        }
    }
    return out;
}

enum class Kind { Literal, Any, Star, Class, Dirs, Rest };

struct Token {
    Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
    Kind kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Returns nullopt for "**" that is not a whole segment and for an unclosed bracket. An empty
// pattern compiles to no tokens, which match the empty path alone.
std::optional<std::vector<Token>> compile(std::string_view pattern) {
    const std::u32string p = decode(pattern);
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < p.size()) {
        const bool seg_start = i == 0 || p[i - 1] == U'/';
        if (p[i] == U'*' && i + 1 < p.size() && p[i + 1] == U'*') {
            const std::size_t end = i + 2;
            // "**" must stand between slashes or at an end of the pattern: "a**" and "**b" are
            // refused rather than read as two single stars.
            if (!seg_start || (end < p.size() && p[end] != U'/')) return std::nullopt;
            if (end >= p.size()) {
                out.emplace_back(Kind::Rest);
                i = end;
            } else {
                out.emplace_back(Kind::Dirs);
                i = end + 1;
            }
            continue;
        }
        if (p[i] == U'*') {
            out.emplace_back(Kind::Star);
            ++i;
        } else if (p[i] == U'?') {
            out.emplace_back(Kind::Any);
            ++i;
        } else if (p[i] == U'[') {
            Token t(Kind::Class);
            std::size_t j = i + 1;
            if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
                t.negated = true;
                ++j;
            }
            bool first = true;
            // A "]" directly after the opening, or after the negation mark, is an ordinary member:
            // "[]a]" holds "]" and "a".
            while (j < p.size() && (p[j] != U']' || first)) {
                char32_t lo = p[j];
                // A dash forms a range only with a character other than "]" behind it, so "[a-z]"
                // is one range while "[a-]" holds "a" and "-". A reversed range such as "[z-a]" is
                // kept but contains nothing.
                if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
                    t.ranges.emplace_back(lo, p[j + 2]);
                    j += 3;
                } else {
                    t.ranges.emplace_back(lo, lo);
                    ++j;
                }
                first = false;
            }
            if (j >= p.size()) return std::nullopt;
            out.push_back(std::move(t));
            i = j + 1;
        } else {
            out.emplace_back(Kind::Literal, p[i]);
            ++i;
        }
    }
    return out;
}

bool class_has(const Token& t, char32_t c) {
    bool in = false;
    for (const auto& [lo, hi] : t.ranges)
        if (c >= lo && c <= hi) in = true;
    return in != t.negated;
}

// Tracks all reachable positions at once instead of backtracking, so patterns with many stars do
// not take exponential time. For "*.c" and "a/b.c" without crossing, the star reaches positions 0
// and 1, neither is followed by ".", and the match fails. With crossing it reaches 0 to 5, "."
// leads from 3 to 4, "c" leads to 5, and the match succeeds.
bool run_match(const std::vector<Token>& toks, const std::u32string& s, bool crosses) {
    // reach[j]: the first i tokens can consume exactly s[0..j).
    const std::size_t n = s.size();
    std::vector<char> reach(n + 1, 0), next(n + 1, 0);
    reach[0] = 1;
    for (const Token& t : toks) {
        // The vectors are swapped after each token, so `next` still holds positions from an
        // earlier step and must be cleared.
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t j = 0; j <= n; ++j) {
            if (!reach[j]) continue;
            switch (t.kind) {
                case Kind::Literal:
                    if (j < n && s[j] == t.ch) next[j + 1] = 1;
                    break;
                case Kind::Any:
                    if (j < n && (crosses || s[j] != U'/')) next[j + 1] = 1;
                    break;
                case Kind::Class:
                    if (j < n && (crosses || s[j] != U'/') && class_has(t, s[j])) next[j + 1] = 1;
                    break;
                case Kind::Star:
                    for (std::size_t k = j; k <= n; ++k) {
                        // The position is marked before the slash test: a star may end just before
                        // a slash but, without crossing, may not consume it.
                        next[k] = 1;
                        if (k < n && !crosses && s[k] == U'/') break;
                    }
                    break;
                case Kind::Dirs:
                    // Zero directories, or whole directories each ended by "/".
                    next[j] = 1;
                    for (std::size_t k = j; k < n; ++k)
                        if (s[k] == U'/') next[k + 1] = 1;
                    break;
                case Kind::Rest:
                    for (std::size_t k = j; k <= n; ++k) next[k] = 1;
                    break;
            }
        }
        std::swap(reach, next);
    }
    // Position n must be reachable, so the pattern has to cover the whole path and not merely a
    // beginning of it.
    return reach[n] != 0;
}

// A folder that cannot be listed is skipped and the walk goes on. `rel_prefix` is the path from
// the root of the expansion, not from `dir`, because the tokens describe the whole pattern.
void walk(const fs::path& dir, const std::string& rel_prefix, const std::vector<Token>& toks, bool crosses,
          std::vector<std::pair<fs::path, std::string>>& out) {
    auto listed = common::list_dir(dir);
    if (!listed) return;
    for (const auto& entry : *listed) {
        const std::string name = common::path_text(entry.path.filename());
        std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
        if (run_match(toks, decode(rel), crosses)) out.emplace_back(entry.path, rel);
        // The listing gives a link its own type, so a linked folder can match but is not entered,
        // which keeps links from leading the walk in circles. A folder that matched is still
        // entered.
        if (entry.type == fs::file_type::directory) walk(entry.path, rel, toks, crosses, out);
    }
}

}  // namespace

bool valid(std::string_view pattern) { return compile(pattern).has_value(); }

bool match(std::string_view pattern, std::string_view rel_path, const Options& opts) {
    const auto toks = compile(pattern);
    return toks && run_match(*toks, decode(rel_path), opts.star_crosses_slash);
}

std::string literal_base(std::string_view pattern) {
    std::string base;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos) end = pattern.size();
        const std::string_view seg = pattern.substr(start, end - start);
        if (seg.find_first_of("*?[") != std::string_view::npos || end == pattern.size()) break;
        if (!base.empty()) base += '/';
        base += seg;
        start = end + 1;
    }
    return base;
}

std::vector<fs::path> expand(const fs::path& root, std::string_view pattern, const Options& opts) {
    std::vector<fs::path> result;
    const auto toks = compile(pattern);
    if (!toks || pattern.empty()) return result;
    std::error_code ec;
    const bool all_literal = pattern.find_first_of("*?[") == std::string_view::npos;
    if (all_literal) {
        // Without wildcards one existence test replaces the walk. It follows links, so a link
        // whose target is missing gives no result.
        if (fs::exists(root / fs::path(pattern), ec)) result.push_back(root / fs::path(pattern));
        return result;
    }
    // Only the part below the literal base can match, so the walk starts there.
    const std::string base = literal_base(pattern);
    const fs::path start = base.empty() ? root : root / fs::path(base);
    // Unlike the folders met during the walk, the starting folder may itself be a link, since this
    // test follows it.
    if (!fs::is_directory(start, ec)) return result;
    std::vector<std::pair<fs::path, std::string>> found;
    // The base is passed as the prefix so that the relative paths start with it, as the compiled
    // pattern does.
    walk(start, base, *toks, opts.star_crosses_slash, found);
    result.reserve(found.size());
    for (auto& f : found) result.push_back(std::move(f.first));
    // The system lists entries in no fixed order; sorting gives callers the same order on each
    // run.
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace tessary::glob_walk

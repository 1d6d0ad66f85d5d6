/*
 * Cuts Python text into tokens and reads imports and writes to `__all__` off them without a syntax
 * tree. Tokens hold byte offsets, not text, so `read` and `bare_name` need the very string that
 * `tokenize` was given. Within `read`, a Reader groups tokens into logical lines, tracks the `def`
 * and `class` bodies around them, and passes single statements to handlers that fill one Read;
 * `bare_name` later searches the import extents stored there. The remaining functions work out
 * dotted module names and load files, turning lone CRs into LFs at unchanged offsets and parsing a
 * tree on first demand.
 */
#include "index/complete/py_top_level.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "core/common.h"
#include "core/language.h"
#include "core/repo_fs.h"
#include "core/utf8.h"
#include "index/engine/engine.h"
#include "syntax/py_calls.h"

namespace tessary::py_top_level {

namespace {

using Kind = Token::Kind;

// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character stays whole inside one name
// token without any Unicode lookup.
bool name_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// r, u, b, f, t and their pairs, in either case.
bool string_prefix(std::string_view p) {
    if (p.empty() || p.size() > 2) return false;
    for (char c : p) {
        // Setting bit 0x20 lowers an ASCII letter: 'R' (0x52) becomes 'r' (0x72).
        const char l = static_cast<char>(c | 0x20);
        if (l != 'r' && l != 'u' && l != 'b' && l != 'f' && l != 't') return false;
    }
    return true;
}

// Keeps references to the tokens and the result, so both must outlive it. The `__all__` state
// builds up over the whole text, so one Reader serves one run.
class Reader {
public:
    Reader(std::string_view source, const std::vector<Token>& tokens, Read& out)
        : s_(source), t_(tokens), out_(out) {}

    // Takes one logical line per round, first closing the blocks it has left, then treating it as
    // a block header or as plain statements.
    void run() {
        struct Block {
            // The column of the header line; lines indented deeper belong to its body.
            std::uint32_t indent;
            bool opaque;
        };
        std::vector<Block> stack;
        // How many blocks on the stack are a `def` or `class`. Zero means top level, so an import
        // under a top-level `if` still counts, while one under an `if` within a `def` does not.
        std::size_t opaque = 0;
        std::vector<std::size_t> line;
        for (std::size_t i = 0; i < t_.size();) {
            // The tokenizer emits line ends as Op tokens; those met here are blank lines or the
            // end of the line just read.
            if (is_op(i, '\n')) {
                ++i;
                continue;
            }
            // One logical line: up to a line end outside brackets.
            line.clear();
            int depth = 0;
            std::size_t j = i;
            for (; j < t_.size(); ++j) {
                if (is_op(j, '\n')) {
                    // Inside brackets a line end is dropped instead, so the handlers see a
                    // bracketed import or list as one run of tokens.
                    if (depth == 0) break;
                    continue;
                }
                // A stray closing bracket must not push the depth below zero, or the test for zero
                // at the next line end would fail and the following lines would be swallowed.
                if (is_op(j, '(') || is_op(j, '[') || is_op(j, '{')) ++depth;
                else if ((is_op(j, ')') || is_op(j, ']') || is_op(j, '}')) && depth > 0) --depth;
                line.push_back(j);
            }
            const std::uint32_t indent = indent_of(t_[i].begin);
            // A line at the header's own column ends that block too: after `def f():` at column 0,
            // a line at column 4 is inside and one at column 0 is out.
            while (!stack.empty() && stack.back().indent >= indent) {
                opaque -= stack.back().opaque ? 1 : 0;
                stack.pop_back();
            }
            // A block header: its body is on this line or in the lines indented below it.
            if (const auto h = header(line)) {
                const auto [colon, hides] = *h;
                // Tokens after the colon are a body on the same line, as in `if x: import a`. No
                // block is pushed then, since nothing indented follows.
                if (colon + 1 < line.size())
                    statements(std::span(line).subspan(colon + 1), opaque == 0 && !hides);
                else {
                    stack.push_back(Block{indent, hides});
                    opaque += hides ? 1 : 0;
                }
            } else {
                statements(line, opaque == 0);
            }
            // The line holds at least the token at i, so j has moved on and the loop ends.
            i = j;
        }
        // An unread `__all__` and an empty one differ: `__all__ = []` gives a set with no names,
        // while no assignment or one unreadable write gives nothing.
        if (opaque_all_ || !assigned_) out_.all.reset();
        else out_.all = std::move(all_);
    }

private:
    std::string_view text(std::size_t i) const { return s_.substr(t_[i].begin, t_[i].end - t_[i].begin); }
    // The kind is tested as well as the byte, so a string token is not taken for punctuation. An
    // index past the end answers false.
    bool is_op(std::size_t i, char c) const {
        return i < t_.size() && t_[i].kind == Kind::Op && s_[t_[i].begin] == c;
    }
    bool is_name(std::size_t i, std::string_view word) const {
        return i < t_.size() && t_[i].kind == Kind::Name && text(i) == word;
    }

    std::uint32_t indent_of(std::uint32_t at) const {
        std::uint32_t start = at;
        while (start > 0 && s_[start - 1] != '\n') --start;
        std::uint32_t col = 0;
        // A tab moves to the next multiple of 8: from column 3 to 8, from column 8 to 16.
        for (std::uint32_t k = start; k < at; ++k) col = s_[k] == '\t' ? (col / 8 + 1) * 8 : col + 1;
        return col;
    }

    // The position of the header's colon within the line, and whether its body is hidden from the
    // top level (a `def` or a `class`).
    std::optional<std::pair<std::size_t, bool>> header(std::span<const std::size_t> line) const {
        // Gives nothing for a line that is no header, which the caller then reads as plain
        // statements. `match` and `case` may also be ordinary names: `match = 3` has no colon
        // outside brackets and so ends up there.
        if (line.empty() || t_[line[0]].kind != Kind::Name) return std::nullopt;
        static constexpr std::array<std::string_view, 15> kCompound = {
            "if", "elif", "else", "try", "except", "finally", "with", "for", "while", "def", "class", "async", "match",
            "case", "lambda"};
        const std::string_view first = text(line[0]);
        if (std::find(kCompound.begin(), kCompound.end(), first) == kCompound.end() || first == "lambda")
            return std::nullopt;
        int depth = 0;
        // Colons in slices, dicts and parameter annotations sit in brackets and are passed over:
        // in `def f(a: int) -> int:` the last colon is found. A `lambda` outside brackets has a
        // colon of its own that could be mistaken for the header's, so the search gives up there.
        for (std::size_t k = 1; k < line.size(); ++k) {
            const std::size_t i = line[k];
            if (is_op(i, '(') || is_op(i, '[') || is_op(i, '{')) ++depth;
            else if (is_op(i, ')') || is_op(i, ']') || is_op(i, '}')) depth = std::max(0, depth - 1);
            else if (depth == 0 && is_name(i, "lambda")) return std::nullopt;
            else if (depth == 0 && is_op(i, ':')) {
                // `async def` hides its body, but `async with` and `async for` do not.
                const bool hides = first == "def" || first == "class" ||
                                   (first == "async" && line.size() > 1 && is_name(line[1], "def"));
                // k is a position within the line, not a token index, so the caller can cut the
                // line with it.
                return std::pair{k, hides};
            }
        }
        return std::nullopt;
    }

    void statements(std::span<const std::size_t> line, bool top) {
        int depth = 0;
        std::size_t from = 0;
        // Runs one step past the end to flush the last statement. For `import a; import b` the
        // pieces are [0, 2) and [3, 5).
        for (std::size_t k = 0; k <= line.size(); ++k) {
            if (k < line.size()) {
                const std::size_t i = line[k];
                if (is_op(i, '(') || is_op(i, '[') || is_op(i, '{')) ++depth;
                else if (is_op(i, ')') || is_op(i, ']') || is_op(i, '}')) depth = std::max(0, depth - 1);
                if (!(depth == 0 && is_op(i, ';'))) continue;
            }
            // Empty pieces, such as the one after a trailing `;`, are skipped, because `statement`
            // reads the first token unchecked.
            if (k > from) statement(line.subspan(from, k - from), top);
            from = k + 1;
        }
    }

    void statement(std::span<const std::size_t> st, bool top) {
        if (is_name(st[0], "import")) {
            // The extent is kept at any depth, before the details are read, so `bare_name` also
            // knows imports within functions and ones the handlers give up on. Lines come in text
            // order, which keeps the extents sorted.
            out_.imports.emplace_back(t_[st.front()].begin, t_[st.back()].end);
            import(st.subspan(1), top);
        } else if (is_name(st[0], "from")) {
            out_.imports.emplace_back(t_[st.front()].begin, t_[st.back()].end);
            from_import(st, top);
        } else if (top && is_name(st[0], "__all__")) {
            // Within a `def` or `class` the name is a local one, so just the writes at top level
            // get here.
            all_statement(st);
        }
    }

    // `import a.b.c as d, e`
    void import(std::span<const std::size_t> st, bool top) {
        // Reads one comma-separated item per round. On an unexpected token it stops and keeps the
        // items already recorded.
        std::size_t k = 0;
        while (k < st.size()) {
            if (t_[st[k]].kind != Kind::Name) return;
            const std::size_t first = st[k];
            std::size_t parts = 1;
            ++k;
            while (k + 1 < st.size() && is_op(st[k], '.') && t_[st[k + 1]].kind == Kind::Name) k += 2, ++parts;
            if (k + 1 < st.size() && is_name(st[k], "as") && t_[st[k + 1]].kind == Kind::Name) {
                const std::size_t alias = st[k + 1];
                out_.imported.emplace(text(alias));
                out_.aliases.push_back(Alias{t_[first].begin, t_[alias].begin});
                if (top) out_.bindings.push_back(Binding{std::string(text(alias)), t_[first].begin, {}});
                k += 2;
            } else {
                out_.imported.emplace(text(first));
                // `import a.b` binds `a`, not the module it names, so `a` goes into `imported` but
                // makes no binding.
                if (top && parts == 1) out_.bindings.push_back(Binding{std::string(text(first)), t_[first].begin, {}});
            }
            if (k < st.size() && !is_op(st[k], ',')) return;
            ++k;
        }
    }

    // `from <module> import *` and `from <module> import a, b as c` (in brackets or not).
    void from_import(std::span<const std::size_t> st, bool top) {
        std::size_t k = 1;
        std::string module;
        // Joins the tokens without their blanks: `from .. a.b import c` gives "..a.b".
        while (k < st.size() && !is_name(st[k], "import")) {
            if (!is_op(st[k], '.') && t_[st[k]].kind != Kind::Name) return;
            module += text(st[k++]);
        }
        if (module.empty() || k == st.size()) return;
        const std::uint32_t module_at = t_[st[1]].begin;
        ++k;
        if (k < st.size() && is_op(st[k], '*')) {
            // A star import in a `def` or `class` body is dropped, since it passes nothing on from
            // the module.
            if (top) out_.stars.push_back(Star{std::move(module), module_at});
            return;
        }
        // Names from `__future__` still enter `from_imports` and `imported`, but make no bindings.
        const bool binds = top && module != "__future__";
        // The reference stays valid through the loop because nothing else is appended to
        // `from_imports` meanwhile.
        FromImport& from = out_.from_imports.emplace_back(FromImport{module, {}});
        for (; k < st.size(); ++k) {
            if (is_op(st[k], '(') || is_op(st[k], ')') || is_op(st[k], ',')) continue;
            if (t_[st[k]].kind != Kind::Name) return;
            const std::size_t name = st[k];
            from.names.emplace_back(t_[name].begin, t_[name].end);
            std::size_t bound = name;
            if (k + 2 < st.size() && is_name(st[k + 1], "as") && t_[st[k + 2]].kind == Kind::Name) {
                bound = st[k + 2];
                out_.aliases.push_back(Alias{t_[name].begin, t_[bound].begin});
                k += 2;
            }
            out_.imported.emplace(text(bound));
            // For `from m import b as c` the binding is named c, but its offset is that of b, the
            // name to look up in m.
            if (binds) out_.bindings.push_back(Binding{std::string(text(bound)), t_[name].begin, module});
        }
    }

    // The text of a plain string literal: no bytes, f-string or template prefix, no escapes.
    std::optional<std::string_view> plain_string(std::size_t i) const {
        if (t_[i].kind != Kind::String) return std::nullopt;
        std::string_view t = text(i);
        std::size_t p = 0;
        // Walks over the prefix up to the quote; `r` and `u` leave the text as written, other
        // letters rule the string out.
        while (p < t.size() && t[p] != '"' && t[p] != '\'') {
            const char l = static_cast<char>(t[p] | 0x20);
            if (l != 'r' && l != 'u') return std::nullopt;
            ++p;
        }
        t.remove_prefix(p);
        // The length test keeps the empty string `""` from counting as triple-quoted; six quotes
        // are the shortest triple literal.
        const std::size_t q = t.size() >= 6 && (t.starts_with("\"\"\"") || t.starts_with("'''")) ? 3 : 1;
        // An unterminated string has no closing quote in its token and is refused here.
        if (t.size() < 2 * q || t.substr(t.size() - q) != t.substr(0, q)) return std::nullopt;
        t = t.substr(q, t.size() - 2 * q);
        // Any backslash is refused, even in a raw string, so the result is the literal's exact
        // value with nothing to decode.
        if (t.find('\\') != std::string_view::npos) return std::nullopt;
        return t;
    }

    // Adds the strings of a string, list or tuple literal that is the whole of `v`.
    bool literal(std::span<const std::size_t> v) {
        // On failure some names may already be in the set; every caller then calls `fail`, which
        // discards the result.
        if (v.size() == 1) {
            auto s = plain_string(v[0]);
            if (!s) return false;
            all_.emplace(*s);
            return all_.size() <= kMaxAllNames;
        }
        if (v.size() < 2) return false;
        const bool list = is_op(v.front(), '[') && is_op(v.back(), ']');
        const bool tuple = is_op(v.front(), '(') && is_op(v.back(), ')');
        if (!list && !tuple) return false;
        std::size_t elements = 0, commas = 0;
        // Between the brackets, odd positions must hold strings and even ones commas. `["a",
        // "b",]` passes with its trailing comma, while `["a" "b"]` fails at position 2, where a
        // string stands instead of a comma.
        for (std::size_t k = 1; k + 1 < v.size(); ++k) {
            if (k % 2 == 0) {
                if (!is_op(v[k], ',')) return false;
                ++commas;
                continue;
            }
            auto s = plain_string(v[k]);
            if (!s) return false;
            all_.emplace(*s);
            ++elements;
            // Checked after each insertion, so a huge list stops early. Duplicates count once, as
            // the names are a set.
            if (all_.size() > kMaxAllNames) return false;
        }
        // `("a")` is a string in brackets, which a star import does not read as a list.
        return !(tuple && elements == 1 && commas == 0);
    }

    // Final for the whole text: `all_statement` returns at once from then on, so even a later
    // plain assignment does not make `__all__` readable again.
    void fail() { opaque_all_ = true; }

    void all_statement(std::span<const std::size_t> st) {
        if (opaque_all_ || st.size() < 2) return;
        // Operators arrive as single characters, so touching offsets are what tell `==` from two
        // separate `=`.
        const auto adjacent = [&](std::size_t a, std::size_t b) { return t_[st[a]].end == t_[st[b]].begin; };
        if (is_op(st[1], '=')) {
            if (st.size() > 2 && is_op(st[2], '=') && adjacent(1, 2)) return;  // a comparison
            // A new assignment replaces the list, so names from earlier writes must go.
            all_.clear();
            assigned_ = true;
            if (!literal(st.subspan(2))) fail();
            return;
        }
        if (is_op(st[1], ':')) {  // annotated: `__all__: list[str] = [...]`
            int depth = 0;
            for (std::size_t k = 2; k < st.size(); ++k) {
                if (is_op(st[k], '(') || is_op(st[k], '[') || is_op(st[k], '{')) ++depth;
                else if (is_op(st[k], ')') || is_op(st[k], ']') || is_op(st[k], '}')) depth = std::max(0, depth - 1);
                else if (depth == 0 && is_op(st[k], '=')) {
                    all_.clear();
                    assigned_ = true;
                    if (!literal(st.subspan(k + 1))) fail();
                    return;
                }
            }
            // An annotation without a value also leaves `__all__` unread.
            return fail();
        }
        if (is_op(st[1], '.')) {
            if (st.size() < 5 || t_[st[2]].kind != Kind::Name || !is_op(st[3], '(') || !is_op(st.back(), ')')) return fail();
            const std::string_view method = text(st[2]);
            // Tokens 0 to 3 are the name, dot, method and opening bracket, and the last is the
            // closing one: `__all__.append("a")` has 6 tokens and so 1 argument token.
            const auto args = st.subspan(4, st.size() - 5);
            int depth = 0;
            for (std::size_t a : args) {
                if (is_op(a, '(') || is_op(a, '[') || is_op(a, '{')) ++depth;
                else if (is_op(a, ')') || is_op(a, ']') || is_op(a, '}')) --depth;
                else if (depth == 0 && is_op(a, ',')) return fail();
            }
            if ((method != "extend" && method != "append") || !assigned_ || args.empty()) return fail();
            // `append` adds its argument as one name, so a list there must not be unpacked as it
            // is for `extend`.
            if (method == "append" && (args.size() != 1 || t_[args[0]].kind != Kind::String)) return fail();
            if (!literal(args)) fail();
            return;
        }
        if (t_[st[1]].kind != Kind::Op) return;
        // An augmented assignment: `+=` extends, any other operator makes it unreadable.
        std::size_t k = 1;
        std::string op;
        // Rebuilds an operator of up to three touching characters, such as `+=` or `//=`. In
        // `__all__ += ["a"]` the blank stops it at "+=" with k at 3, where the value starts.
        while (k < st.size() && t_[st[k]].kind == Kind::Op && (k == 1 || adjacent(k - 1, k)) && op.size() < 3)
            op += s_[t_[st[k++]].begin];
        // Comparisons merely read `__all__` and change nothing.
        if (!op.ends_with('=') || op == "<=" || op == ">=" || op == "!=" || op == "==") return;
        if (op != "+=" || !assigned_) return fail();
        if (!literal(st.subspan(k))) fail();
    }

    std::string_view s_;
    const std::vector<Token>& t_;
    Read& out_;
    // The names gathered so far, moved into the result once the run ends with `__all__` readable.
    common::TextSet all_;
    bool opaque_all_ = false;
    bool assigned_ = false;  // `+=`, `.extend` and `.append` need an assignment before them
};

}  // namespace

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    // Offsets are 32 bits wide, so text beyond that range is not tokenized.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(s.size(), UINT32_MAX));
    // Steps over a UTF-8 byte order mark, whose bytes would otherwise start a name.
    std::uint32_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const auto op = [&](std::uint32_t at) { out.push_back(Token{Kind::Op, at, at + 1}); };
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The line feed is left out on purpose: it falls through to an Op token, which the Reader
        // needs to end logical lines.
        if (c == ' ' || c == '\t' || c == '\f' || c == '\r') {
            ++i;
        } else if (c == '#') {
            while (i < n && s[i] != '\n') ++i;
        } else if (c == '\\' && i + 1 < n && (s[i + 1] == '\n' || (s[i + 1] == '\r' && i + 2 < n && s[i + 2] == '\n'))) {
            // A continuation leaves no token, so the two physical lines join: 2 bytes for
            // backslash and LF, 3 with a CR between.
            i += s[i + 1] == '\n' ? 2 : 3;
        } else if (c == '"' || c == '\'') {
            std::uint32_t begin = i;
            // A prefix has already been read as a name. If it touches the quote it is taken back:
            // in `rb"x"` the name [0, 2) is popped and the string begins at 0.
            if (!out.empty() && out.back().kind == Kind::Name && out.back().end == i &&
                string_prefix(s.substr(out.back().begin, i - out.back().begin))) {
                begin = out.back().begin;
                out.pop_back();
            }
            const bool triple = i + 2 < n && s[i + 1] == static_cast<char>(c) && s[i + 2] == static_cast<char>(c);
            std::uint32_t j = i + (triple ? 3 : 1);
            while (j < n) {
                if (s[j] == '\\') {
                    // Skips the escaped byte, so an escaped quote does not close the string and an
                    // escaped line end does not cut it off.
                    j += 2;
                } else if (s[j] == static_cast<char>(c) &&
                           (!triple || (j + 2 < n && s[j + 1] == static_cast<char>(c) && s[j + 2] == static_cast<char>(c)))) {
                    j += triple ? 3 : 1;
                    break;
                } else if (!triple && s[j] == '\n') {
                    // An unclosed one-line string stops before the line end, which then still ends
                    // the logical line; the damage stays on that line.
                    break;
                } else {
                    ++j;
                }
            }
            // A backslash as the last byte carries j past the end.
            j = std::min(j, n);
            out.push_back(Token{Kind::String, begin, j});
            i = j;
        } else if (name_start(c)) {
            std::uint32_t j = i + 1;
            while (j < n && name_char(static_cast<unsigned char>(s[j]))) ++j;
            out.push_back(Token{Kind::Name, i, j});
            i = j;
        } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9')) {
            // Takes `.5`, `0x1f` and `1e-5` as one token each, so their dots and signs do not show
            // up as operators.
            std::uint32_t j = i + 1;
            while (j < n) {
                const auto d = static_cast<unsigned char>(s[j]);
                if (name_char(d) || d == '.') ++j;
                else if ((d == '+' || d == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E')) ++j;
                else break;
            }
            out.push_back(Token{Kind::Number, i, j});
            i = j;
        } else {
            op(i++);
        }
    }
    return out;
}

Read read(std::string_view source, const std::vector<Token>& tokens) {
    Read out;
    Reader(source, tokens, out).run();
    return out;
}

bool bare_name(std::string_view source, const std::vector<Token>& t, std::size_t i, const Read& read) {
    const auto op = [&](std::size_t k, char c) { return t[k].kind == Token::Kind::Op && source[t[k].begin] == c; };
    // Inside brackets an expression may run over several lines, so line ends on both sides are
    // passed over to find the real neighbours.
    std::size_t before = i;
    while (before > 0 && op(before - 1, '\n')) --before;
    const bool has_before = before > 0;
    if (has_before && op(before - 1, '.')) return false;
    std::size_t after = i + 1;
    while (after < t.size() && op(after, '\n')) ++after;
    // In `f(x=1)` the x is a keyword and not bare; in `f(x == 1)` two touching `=` make a
    // comparison, so it stays bare.
    if (has_before && (op(before - 1, '(') || op(before - 1, ',')) && after < t.size() && op(after, '=') &&
        !(after + 1 < t.size() && op(after + 1, '=') && t[after + 1].begin == t[after].end))
        return false;
    // The extents are sorted and do not overlap, so the last import starting at or before the name
    // is the one that could contain it. With an extent of [10, 25), a name at 12 is inside and one
    // at 25 is not.
    const std::uint32_t at = t[i].begin;
    auto it = std::upper_bound(read.imports.begin(), read.imports.end(), at,
                               [](std::uint32_t v, const auto& e) { return v < e.first; });
    return it == read.imports.begin() || std::prev(it)->second <= at;
}

std::string dotted_name(std::string_view prefix) {
    std::string_view d = engine::tail(prefix);
    if (d.ends_with('/')) d.remove_suffix(1);
    if (d.size() >= 2 && d.front() == '`' && d.back() == '`') {
        std::string out;
        d = d.substr(1, d.size() - 2);
        for (std::size_t i = 0; i < d.size(); ++i) {
            out.push_back(d[i]);
            // A doubled grave accent stands for one, so the second is skipped.
            if (d[i] == '`' && i + 1 < d.size() && d[i + 1] == '`') ++i;
        }
        return out;
    }
    return std::string(d);
}

std::optional<std::string> target_module(std::string_view written, std::string_view self, bool package) {
    std::size_t dots = 0;
    while (dots < written.size() && written[dots] == '.') ++dots;
    if (dots == 0) return std::string(written);
    std::string base(self);
    // One dot means the containing package, which a package's own module already is, so it climbs
    // one level less. From module "pkg.a.m", ".b" gives "pkg.a.b" and "..b" gives "pkg.b"; from
    // package "pkg.a", ".b" gives "pkg.a.b".
    for (std::size_t up = package ? 1 : 0; up < dots; ++up) {
        // An empty base has no parent left. Reaching empty on the last climb is still allowed:
        // ".b" in a top-level module "m" gives "b".
        if (base.empty()) return std::nullopt;
        const auto dot = base.rfind('.');
        base = dot == std::string::npos ? std::string() : base.substr(0, dot);
    }
    const std::string_view rest = written.substr(dots);
    // Dots alone, as in `from . import x`, name the package itself, or nothing when the climb
    // ended at the top.
    if (rest.empty()) return base.empty() ? std::nullopt : std::optional<std::string>(base);
    return base.empty() ? std::string(rest) : base + "." + std::string(rest);
}

bool package_file(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return file == "__init__.py" || file == "__init__.pyi";
}

bool python_document(std::string_view path) {
    auto face = language::LanguageFace::from_path(std::filesystem::path(path));
    return (face && *face == language::LanguageFace::Python) || path.ends_with(".pyi");
}

namespace {

// The measured text, and where measuring turned a lone CR into a line end.
std::optional<std::pair<std::string, std::vector<std::uint32_t>>> measured(const std::filesystem::path& root,
                                                                          const std::string& rel_path) {
    auto text = common::read_repo_file(root, rel_path, common::kSourceLimit);
    if (!text || !common::is_utf8(*text)) return std::nullopt;
    // A lone CR is swapped for an LF byte for byte, so offsets hold in both texts. CRLF pairs
    // stay, and a CR at the very end counts as lone.
    std::vector<std::uint32_t> lone;
    for (std::size_t i = text->find('\r'); i != std::string::npos; i = text->find('\r', i + 1))
        if (i + 1 == text->size() || (*text)[i + 1] != '\n') (*text)[i] = '\n', lone.push_back(static_cast<std::uint32_t>(i));
    return std::pair{std::move(*text), std::move(lone)};
}

}  // namespace

std::optional<std::string> measured_text(const std::filesystem::path& root, const std::string& rel_path) {
    auto text = measured(root, rel_path);
    if (!text) return std::nullopt;
    return std::move(text->first);
}

const common::TsTree* Source::tree() {
    if (!parsed_) {
        // Set before parsing, so a failed parse is not tried again and `parsed` still reports that
        // the tree was asked for.
        parsed_ = true;
        tree_ = py_calls::parse_python(text_);
    }
    return tree_ ? &tree_ : nullptr;
}

std::string Source::file_text() const {
    std::string out = text_;
    // Undoes the swap made in `measured`, at the offsets recorded there.
    for (std::uint32_t at : lone_crs_) out[at] = '\r';
    return out;
}

const common::TextLines& Source::lines() {
    if (!lines_) lines_.emplace(text_);
    return *lines_;
}

std::optional<Source> read_source(const std::filesystem::path& root, const std::string& rel_path) {
    auto text = measured(root, rel_path);
    if (!text) return std::nullopt;
    return Source(std::move(text->first), std::move(text->second));
}

std::optional<known_calls::File> calls_of(std::string_view path, Source& source) {
    if (!source.parsed()) return std::nullopt;
    // If the parse failed, this empty tree is passed on, so the caller still gets a result rather
    // than nothing.
    const common::TsTree none;
    const common::TsTree* tree = source.tree();
    // The graph counts lines by LF alone: a lone CR is read in the file's own text, on the same tree
    // (the two texts are the same length).
    const std::string own = source.lone_cr() ? source.file_text() : std::string();
    return known_calls::compact(
        py_calls::read_calls(path, source.lone_cr() ? std::string_view(own) : std::string_view(source.text()), tree ? *tree : none),
        true);
}

std::vector<std::uint32_t> names_after(std::string_view text, std::string_view keyword) {
    std::vector<std::uint32_t> out;
    // An empty keyword would match without moving forward, and the search would not end.
    if (keyword.empty()) return out;
    for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + keyword.size())) {
        // The word is the tail of a longer name here, like `def` in `undef`.
        if (at > 0 && ident_byte(text[at - 1])) continue;
        std::size_t i = at + keyword.size();
        if (i >= text.size() || (text[i] != ' ' && text[i] != '\t')) continue;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size() || !ident_byte(text[i])) continue;
        // The offset is that of the name, not the keyword: "def f" gives 4.
        out.push_back(static_cast<std::uint32_t>(i));
    }
    return out;
}

}  // namespace tessary::py_top_level

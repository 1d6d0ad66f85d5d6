// The Rust side of the boundary: what one source file exposes to Python through PyO3, read from
// attribute lines, item lines and brace depth without parsing Rust.

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>


#include "audit/boundary_build.h"
#include "core/common.h"
#include "core/repo_fs.h"
#include "core/fsutil.h"
#include "core/pcre.h"
#include "core/unicode.h"

// U8_PREV's look-back decoder lives in ICU itself, which is opened on first use.
#undef utf8_prevCharSafeBody
// This has to stay below the ICU headers, which bring in the name, and above cp_before and strip,
// where U8_PREV expands to a call of it.
#define utf8_prevCharSafeBody tessary::common::unicode_prev_char_safe_body

namespace tessary::boundary_build {

namespace fs = std::filesystem;

namespace {

// The classes below follow the Unicode-aware `\w` and `\s` (letters, numbers and "_"; the
// characters a Python string strips as white space).
#define TQ_W "[\\pL\\pN_]"
// `\p{Z}` supplies the space, line and paragraph separators and the listed controls supply the
// rest, so this accepts the same characters as py_space. Keep the two in step.
#define TQ_S "[\\t\\n\\x{0b}\\f\\r\\x{1c}-\\x{1f} \\x{85}\\p{Z}]"

struct FixedPatterns {
    // The item patterns are anchored at the start and allow no leading blanks, so they must be
    // given stripped lines. "pub(crate) struct Foo<T>" captures "Foo".
    RE2 struct_line{"^(?:pub(?:\\([^)]*\\))?" TQ_S "+)?(?:unsafe" TQ_S "+)?struct" TQ_S "+(" TQ_W "+)", RE2::Quiet};
    RE2 enum_line{"^(?:pub(?:\\([^)]*\\))?" TQ_S "+)?enum" TQ_S "+(" TQ_W "+)", RE2::Quiet};
    // The qualifiers are optional but must come in this order: pub, const, unsafe, extern "C".
    RE2 fn_line{"^(?:pub(?:\\([^)]*\\))?" TQ_S "+)?(?:const" TQ_S "+)?(?:unsafe" TQ_S "+)?(?:extern" TQ_S
                "+\"C\"" TQ_S "+)?fn" TQ_S "+(" TQ_W "+)",
                RE2::Quiet};
    // Unanchored, so attr_kv can step through an attribute pair by pair. The value ends at the
    // next double quote.
    RE2 key_value{"(" TQ_W "+)" TQ_S "*=" TQ_S "*\"([^\"]*)\"", RE2::Quiet};
    // Accepts leading blanks itself because read_class applies it to unstripped lines.
    RE2 pub_field{"^" TQ_S "*pub" TQ_S "+(?:\\(crate\\)" TQ_S "+)?(" TQ_W "+)" TQ_S "*:", RE2::Quiet};
    // The pattern must cover the whole line: a name, optionally a parenthesised payload,
    // optionally a comma. "Red," and "Rgb(u8, u8)," match, while a line that opens a struct-like
    // variant with a brace does not.
    RE2 variant{"^(" TQ_W "+)" TQ_S "*(?:\\([^)]*\\))?" TQ_S "*,?" TQ_S "*$", RE2::Quiet};
};

#undef TQ_W
#undef TQ_S

// The patterns are compiled on the first call and shared from then on, since compiling them per
// line would be costly.
const FixedPatterns& patterns() {
    static const FixedPatterns p;
    return p;
}

// The two word splits of a constant name need look-behind, which RE2 lacks.
class LookaroundSplit {
public:
    // A pattern that fails to compile leaves code_ null, and insert_underscores then hands its
    // input back unchanged.
    explicit LookaroundSplit(const char* pattern) {
        int err = 0;
        PCRE2_SIZE off = 0;
        code_ = common::pcre_library().compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    }
    ~LookaroundSplit() { common::pcre_library().code_free(code_); }
    // The object owns its compiled pattern; a copy would free the same pattern twice.
    LookaroundSplit(const LookaroundSplit&) = delete;
    LookaroundSplit& operator=(const LookaroundSplit&) = delete;

    // Every match (all are empty) receives one "_".
    std::string insert_underscores(const std::string& text) const {
        if (code_ == nullptr) return text;
        // At most one underscore goes in at each position between characters, so twice the length
        // plus some room for the terminator normally fits at the first attempt.
        std::string out(text.size() * 2 + 16, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            PCRE2_SIZE len = out.size();
            const int rc = common::pcre_library().substitute(
                code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                reinterpret_cast<PCRE2_SPTR>("_"), 1, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
            // With the overflow-length option, a buffer that is too small makes the library report
            // the size it needs in len, and the second attempt uses that size.
            if (rc == PCRE2_ERROR_NOMEMORY) {
                out.assign(len, '\0');
                continue;
            }
            if (rc < 0) return text;
            // On success len is the length without the terminating zero, so this trims the unused
            // tail.
            out.resize(len);
            return out;
        }
        return text;
    }

private:
    pcre2_code* code_ = nullptr;
};

bool py_space(UChar32 c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// U_MASK turns the character's general category into one bit, so a single AND tests it against all
// letter categories at once.
bool is_alpha(UChar32 c) { return (U_MASK(common::unicode_char_type(c)) & U_GC_L_MASK) != 0; }
bool is_alnum(UChar32 c) { return (U_MASK(common::unicode_char_type(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }
bool is_word(UChar32 c) { return c == '_' || is_alnum(c); }

// The index must lie inside the text, as at least one byte is read. It is taken by value, so the
// caller's position does not move.
UChar32 cp_at(std::string_view s, std::size_t i) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, s.size(), c);
    return c;
}

// Decodes the code point that ends just before i, so i must be greater than zero.
UChar32 cp_before(std::string_view s, std::size_t i) {
    UChar32 c = 0;
    auto at = static_cast<int32_t>(i);
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, at, c);
    return c;
}

// Trims whole code points at both ends, since some of these blanks take several bytes in UTF-8.
// The result is a view into the caller's text; an all-blank text gives an empty view.
std::string_view strip(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t next = b;
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), next, s.size(), c);
        if (!py_space(c)) break;
        b = next;
    }
    std::size_t e = s.size();
    while (e > b) {
        auto prev = static_cast<int32_t>(e);
        UChar32 c = 0;
        // b is the lower limit, so the backward decode cannot run into the part already trimmed.
        // prev ends at the first byte of the decoded character, which becomes the new end when
        // that character is blank.
        U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(b), prev, c);
        if (!py_space(c)) break;
        e = static_cast<std::size_t>(prev);
    }
    return s.substr(b, e - b);
}

// Doc comments starting with "///" count as comments too. Attribute lines do not, so they end a
// run of skipped lines.
bool blank_or_comment(std::string_view line) {
    const auto t = strip(line);
    return t.empty() || t.starts_with("//");
}

// Gives the first group of the first match, or nothing when the pattern does not match, which
// keeps "no match" apart from an empty capture.
std::optional<std::string> capture1(const RE2& re, std::string_view text) {
    std::string cap;
    if (!RE2::PartialMatch(text, re, &cap)) return std::nullopt;
    return cap;
}

std::size_t count(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

// Opening minus closing parentheses and square brackets of a text; an attribute ends where both
// come back to zero. Trimming and the joining blanks change neither.
struct Balance {
    // Signed, because a single line can close more than it opens: ")]" alone is -1 and -1.
    std::int64_t paren = 0, square = 0;
    bool closed() const { return paren == 0 && square == 0; }
    // Adding field by field makes the balance of a range of lines equal to the difference of two
    // running totals, which index_lines relies on.
    Balance& operator+=(const Balance& o) {
        paren += o.paren;
        square += o.square;
        return *this;
    }
    bool operator==(const Balance&) const = default;
};

// "#[pyo3(signature = (a," gives paren 2 and square 1, so the attribute goes on over the following
// lines.
Balance balance_of(std::string_view line) {
    Balance b;
    for (char c : line) {
        if (c == '(') ++b.paren;
        else if (c == ')') --b.paren;
        else if (c == '[') ++b.square;
        else if (c == ']') --b.square;
    }
    return b;
}

struct BalanceHash {
    std::size_t operator()(const Balance& b) const noexcept {
        // Only one half is multiplied, so that swapping the two counts does not by itself lead to
        // the same hash.
        return std::hash<std::int64_t>{}(b.paren) * 0x9e3779b97f4a7c15ULL ^ std::hash<std::int64_t>{}(b.square);
    }
};

// Attributes of no known kind hold no value and are skipped. An empty b means that there is no
// second kind to look for.
bool has_kind(const std::vector<std::optional<std::string>>& kinds, std::string_view a, std::string_view b = {}) {
    return std::any_of(kinds.begin(), kinds.end(), [&](const auto& k) { return k && (*k == a || (!b.empty() && *k == b)); });
}

// The result lines up with attrs index by index; callers read kinds[k] and attrs[k] as a pair.
std::vector<std::optional<std::string>> kinds_of(const std::vector<std::string>& attrs) {
    std::vector<std::optional<std::string>> kinds;
    kinds.reserve(attrs.size());
    for (const auto& a : attrs) kinds.push_back(attr_kind(a));
    return kinds;
}

// Accepts "impl Foo" and "impl<T> Foo" but not a longer word such as "implement". The length test
// comes first so that cp_at never reads past the end.
bool impl_line(std::string_view t) { return t.starts_with("impl") && (t.size() == 4 || !is_word(cp_at(t, 4))); }

std::string strip_prefix(std::string_view s, std::string_view prefix) {
    return std::string(s.starts_with(prefix) ? s.substr(prefix.size()) : s);
}

// The self type of a `#[pymethods]` impl header, or nothing for a trait impl or a type that is
// not a plain name (a where clause, a reference, a tuple).
std::optional<std::string> impl_self_type(std::string_view header) {
    // Only the part before the brace counts, so a body that starts on the header line can't affect
    // the checks below.
    std::string_view text = header.substr(0, header.find('{'));
    const auto at = text.find("impl");
    text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 4);
    if (text.find(" for ") != std::string_view::npos) return std::nullopt;
    if (text.starts_with("<")) {
        // Skips the generic parameter list by depth, because bounds can nest: in "<T:
        // Into<String>> Foo<T>" the depth runs 1, 2, 1, 0 and " Foo<T>" is left. A list that never
        // closes leaves the text as it is, and the cut at '<' below then makes it empty.
        int depth = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '<') ++depth;
            if (text[i] == '>' && --depth == 0) {
                text = text.substr(i + 1);
                break;
            }
        }
    }
    text = strip(text);
    // Type arguments are cut before the path is split, so a "::" inside them is not taken for the
    // type's own path. "a::Foo<b::C>" becomes "a::Foo" and then "Foo".
    text = strip(text.substr(0, text.find('<')));
    if (auto colons = text.rfind("::"); colons != std::string_view::npos) text = text.substr(colons + 2);
    text = strip(text);
    if (text.empty()) return std::nullopt;
    // What remains must read as an identifier from end to end. A leading digit, a blank or a
    // punctuation mark gives no type.
    std::size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, text.size(), c);
        const bool ok = first ? (is_alpha(c) || c == '_') : (is_alnum(c) || c == '_');
        if (!ok) return std::nullopt;
        first = false;
    }
    return std::string(text);
}

// Walks the lines of one file and appends what it finds to out_. run gathers a block of
// attributes, finds the item below it and lets the attribute kinds together with the item line
// choose between read_impl, read_class and read_function. The first two return the last line they
// used, so run resumes after it. Lines are 0-based indices inside and become 1-based only when a
// record is written.
class FileScanner {
public:
    FileScanner(std::string rs_path, const std::vector<std::string_view>& lines, RustScan& out)
        : rs_path_(std::move(rs_path)), lines_(lines), out_(out) {
        // Must happen before run, since read_impl depends on the tables built here.
        index_lines();
    }

    void run() {
        const std::size_t n = lines_.size();
        std::size_t i = 0;
        while (i < n) {
            AttrBlock block = collect_attrs(lines_, i);
            // A line without attributes never yields a record; when only blank lines follow, no
            // later pass could yield one either.
            if (block.texts.empty()) {
                ++i;
                continue;
            }
            // Blank and comment lines may stand between the attributes and their item.
            std::size_t item = block.next;
            while (item < n && blank_or_comment(lines_[item])) ++item;
            if (item >= n) break;
            const auto kinds = kinds_of(block.texts);
            const std::string_view t = strip(lines_[item]);
            const auto& p = patterns();
            // Both the attribute and the shape of the item must agree. A `pyclass` attribute above
            // something other than a struct or enum falls through to the last branch.
            if (has_kind(kinds, "pymethods") && impl_line(t)) {
                // Resuming after the closing line keeps the methods of the block from being
                // scanned again as top-level items.
                i = read_impl(item, t) + 1;
            } else if (has_kind(kinds, "pyclass", "gen_stub_pyclass") &&
                       (RE2::PartialMatch(t, p.struct_line) || RE2::PartialMatch(t, p.enum_line))) {
                i = read_class(i, item, t, block.texts) + 1;
            } else if (has_kind(kinds, "pyfunction", "gen_stub_pyfunction") && RE2::PartialMatch(t, p.fn_line)) {
                read_function(item, t, block.texts, kinds);
                i = item + 1;
            } else {
                // Only the item line is passed over, not its body, so attributed items inside a
                // module block are still found.
                i = item + 1;
            }
        }
    }

private:
    // The walk of a `#[pymethods]` body starts an attribute block at each of its lines, and an
    // unterminated attribute runs to the end of the file: computed once per line instead, where
    // each block ends and the first item line after it, so the walk stays linear.
    void index_lines() {
        const std::size_t n = lines_.size();
        blank_.assign(n, 0);
        fn_miss_.assign(n, 0);
        std::vector<char> attr(n, 0);
        // prefix[k] is the balance of all lines before k. The lines from k up to k' are balanced
        // exactly when prefix[k] equals prefix[k'].
        std::vector<Balance> prefix(n + 1);
        for (std::size_t k = 0; k < n; ++k) {
            blank_[k] = blank_or_comment(lines_[k]);
            attr[k] = strip(lines_[k]).starts_with("#[");
            prefix[k + 1] = prefix[k];
            prefix[k + 1] += balance_of(lines_[k]);
        }
        // An attribute begun at line k takes the lines up to the first k' > k whose prefix balance
        // equals that before k (or all that remain): the `next` of collect_attrs, chained.
        block_end_.assign(n + 1, n);
        // Both tables have an extra entry for n, the position after the last line, so chained
        // lookups need no bounds check.
        next_item_.assign(n + 1, n);
        std::unordered_map<Balance, std::size_t, BalanceHash> first_after;
        first_after[prefix[n]] = n;
        // Going backwards means that the entries for later lines are ready when line k needs them,
        // and that first_after holds the nearest later line for each balance.
        for (std::size_t k = n; k-- > 0;) {
            const auto it = first_after.find(prefix[k]);
            const std::size_t attr_end = it == first_after.end() ? n : it->second;
            first_after[prefix[k]] = k;
            // Stacked attributes are followed through the entry of the line where this one ends,
            // so the whole block is resolved in one step.
            block_end_[k] = attr[k] ? block_end_[attr_end] : k;
            next_item_[k] = blank_[k] ? next_item_[k + 1] : k;
        }
    }

    // The fn pattern's name on line j; a line that does not match is remembered.
    std::optional<std::string> fn_at(std::size_t j) {
        // Several starting lines in read_impl can lead to the same item line; remembering the miss
        // saves running the pattern on it again.
        if (fn_miss_[j]) return std::nullopt;
        auto name = capture1(patterns().fn_line, strip(lines_[j]));
        if (!name) fn_miss_[j] = 1;
        return name;
    }

    // Returns the closing line of the block.
    std::size_t read_impl(std::size_t item, std::string_view t) {
        // A header may spread over several lines, for example with a where clause, so lines are
        // joined until one has the opening brace.
        std::string header(t);
        std::size_t h = item;
        bool opened = header.find('{') != std::string::npos;
        while (!opened && h + 1 < lines_.size()) {
            ++h;
            const std::string_view more = strip(lines_[h]);
            header += ' ';
            header += more;
            opened = more.find('{') != std::string_view::npos;
        }
        // Methods of an impl whose type can't be named are still recorded, with "?" as their type.
        const std::string self_type = impl_self_type(header).value_or("?");
        // The count starts at h, the line with the brace. Started at a header line without braces,
        // impl_body_end would find depth zero and return at once.
        const std::size_t e = impl_body_end(lines_, h);
        std::size_t m = item + 1;
        while (m < e) {
            if (blank_[m]) {
                ++m;
                continue;
            }
            // Jumps from m past its attribute block and then past blank and comment lines, to the
            // line that could be the function.
            const std::size_t j = next_item_[block_end_[m]];
            if (j >= e || j >= lines_.size()) break;
            if (auto name = fn_at(j)) {
                // The attribute texts are collected only once a function is confirmed, so lines
                // that lead nowhere cost no string building.
                record_method(self_type, std::move(*name), collect_attrs(lines_, m).texts, j);
                m = j + 1;
            } else {
                ++m;
            }
        }
        return e;
    }

    void record_method(const std::string& self_type, std::string r, const std::vector<std::string>& attrs,
                       std::size_t j) {
        const auto kinds = kinds_of(attrs);
        std::string kind;
        // The first kind found in this order wins, whatever the order of the attributes. The name
        // decides between dunder and method only when no attribute has settled the kind.
        if (has_kind(kinds, "new")) kind = "new";
        else if (has_kind(kinds, "getter")) kind = "getter";
        else if (has_kind(kinds, "setter")) kind = "setter";
        else if (has_kind(kinds, "staticmethod")) kind = "staticmethod";
        else if (has_kind(kinds, "classmethod")) kind = "classmethod";
        else if (r.size() >= 2 && r.starts_with("__") && r.ends_with("__")) kind = "dunder";
        else kind = "method";

        std::optional<std::string> explicit_name;
        // Searched from the end, so when several pyo3 attributes give a name, the last one counts.
        for (std::size_t k = attrs.size(); k-- > 0;) {
            if (kinds[k] && *kinds[k] == "pyo3") {
                if (auto v = attr_kv(attrs[k], "name")) {
                    explicit_name = std::move(v);
                    break;
                }
            }
        }
        // An explicit name goes first, then the fixed constructor name. A getter `get_size`
        // becomes "size", and other names lose a leading "py_", so `py_load` becomes "load".
        std::string py_name;
        if (explicit_name) py_name = *explicit_name;
        else if (kind == "new") py_name = "__new__";
        else if ((kind == "getter" || kind == "setter") && r.size() >= 4 && (r.starts_with("get_") || r.starts_with("set_")))
            py_name = r.substr(4);
        else py_name = strip_prefix(r, "py_");

        // r and kind are moved from here, so both names must be worked out before this point.
        out_.methods.push_back(RsMethod{rs_path_, self_type, std::move(r), std::move(py_name), std::move(kind),
                                        static_cast<std::uint32_t>(j + 1), explicit_name.has_value()});
    }

    // Returns the line after which the scan resumes, less one.
    std::size_t read_class(std::size_t start, std::size_t item, std::string_view t, const std::vector<std::string>& attrs) {
        const auto& p = patterns();
        bool is_enum = false;
        // run has already matched t against one of the two patterns, so if the struct pattern
        // fails the enum one holds, and rust_name has a value from here on.
        auto rust_name = capture1(p.struct_line, t);
        if (!rust_name) {
            rust_name = capture1(p.enum_line, t);
            is_enum = true;
        }
        std::optional<std::string> module;
        std::optional<std::string> explicit_name;
        const auto kinds = kinds_of(attrs);
        for (std::size_t k = 0; k < attrs.size(); ++k) {
            // Only the class attributes are asked for a module or a name; where two of them give
            // the same key, the later one wins.
            if (!kinds[k] || (*kinds[k] != "pyclass" && *kinds[k] != "gen_stub_pyclass")) continue;
            if (auto v = attr_kv(attrs[k], "module")) module = std::move(v);
            if (auto v = attr_kv(attrs[k], "name")) explicit_name = std::move(v);
        }
        // start is where the attribute block begins, so a class is reported at its first attribute
        // and not at the struct or enum line.
        out_.classes.push_back(RsClass{rs_path_, *rust_name, explicit_name.value_or(*rust_name), std::move(module),
                                       static_cast<std::uint32_t>(start + 1)});

        // All attributes are joined so that the option tests below can look through them in one
        // go.
        std::string attr_text;
        for (std::size_t k = 0; k < attrs.size(); ++k) {
            if (k > 0) attr_text += ' ';
            attr_text += attrs[k];
        }

        std::optional<std::size_t> brace;
        // The brace is looked for on the item line and the next three only. This limits how far a
        // struct without a body can reach into the code below it; if none is found, the scan goes
        // on right after the item line.
        for (std::size_t b = item; b < std::min(item + 4, lines_.size()); ++b) {
            if (lines_[b].find('{') != std::string_view::npos) {
                brace = b;
                break;
            }
        }
        if (!brace) return item;
        const std::size_t e = impl_body_end(lines_, *brace);

        if (!is_enum) {
            // Public fields count as Python properties only when an attribute mentions one of
            // these options. Otherwise the body is just skipped.
            if (attr_text.find("from_py_object") == std::string::npos && attr_text.find("get_all") == std::string::npos)
                return e;
            // Looks strictly between the brace line and the closing line, one field per line.
            for (std::size_t k = *brace + 1; k < e; ++k) {
                if (auto field = capture1(p.pub_field, lines_[k]))
                    out_.methods.push_back(RsMethod{rs_path_, *rust_name, *field, *field, "field_property",
                                                    static_cast<std::uint32_t>(k + 1), false});
            }
            return e;
        }
        // Holds a name given by an attribute until the variant it belongs to turns up on a later
        // line.
        std::optional<std::string> pending;
        for (std::size_t k = *brace + 1; k < e; ++k) {
            if (blank_or_comment(lines_[k])) continue;
            const std::string_view line = strip(lines_[k]);
            if (line.starts_with("#[")) {
                if (auto v = attr_kv(line, "name")) pending = std::move(v);
                continue;
            }
            if (auto variant = capture1(p.variant, line)) {
                // Without a given name, the Python name is the upper-case form: `DarkBlue` becomes
                // "DARK_BLUE". It is derived before variant is moved into the record.
                std::string py = pending ? *pending : screaming_snake(*variant);
                out_.methods.push_back(RsMethod{rs_path_, *rust_name, std::move(*variant), std::move(py), "variant",
                                                static_cast<std::uint32_t>(k + 1), false});
                // Cleared so that the next variant does not inherit the name.
                pending.reset();
            }
        }
        return e;
    }

    void read_function(std::size_t item, std::string_view t, const std::vector<std::string>& attrs,
                       const std::vector<std::optional<std::string>>& kinds) {
        std::optional<std::string> module;
        std::optional<std::string> explicit_name;
        for (std::size_t k = 0; k < attrs.size(); ++k) {
            if (!kinds[k]) continue;
            // The two keys come from different attributes: the module from the function attribute,
            // the name from a separate pyo3 one.
            if (*kinds[k] == "pyfunction" || *kinds[k] == "gen_stub_pyfunction") {
                if (auto v = attr_kv(attrs[k], "module")) module = std::move(v);
            } else if (*kinds[k] == "pyo3") {
                if (auto v = attr_kv(attrs[k], "name")) explicit_name = std::move(v);
            }
        }
        // run has matched this same line with fn_line, so the capture has a value.
        std::string rust_name = *capture1(patterns().fn_line, t);
        std::string py_name = explicit_name ? *explicit_name : strip_prefix(rust_name, "py_");
        // A function is reported at its `fn` line, whereas a class is reported at its first
        // attribute.
        out_.functions.push_back(RsFunction{rs_path_, std::move(rust_name), std::move(py_name), std::move(module),
                                            static_cast<std::uint32_t>(item + 1)});
    }

    std::string rs_path_;
    // Held by reference, so the caller's vector and the text behind its views must outlive the
    // scanner.
    const std::vector<std::string_view>& lines_;
    RustScan& out_;
    std::vector<char> blank_, fn_miss_;
    // Line indices, where the value n stands for "past the last line".
    std::vector<std::size_t> block_end_, next_item_;
};

}  // namespace

// Gathers consecutive attributes from start, each joined into one text. When start is no attribute
// line, texts is empty and next equals start.
AttrBlock collect_attrs(const std::vector<std::string_view>& lines, std::size_t start) {
    AttrBlock block;
    std::size_t k = start;
    while (k < lines.size() && strip(lines[k]).starts_with("#[")) {
        std::string text(strip(lines[k]));
        // Kept as running balances: recounting the joined text per appended line made a long
        // unterminated attribute quadratic.
        Balance balance = balance_of(lines[k]);
        ++k;
        // Each attribute takes at least its first line and then runs on until its brackets
        // balance, or to the end of the file if they never do.
        while (!balance.closed() && k < lines.size()) {
            text += ' ';
            text += strip(lines[k]);
            balance += balance_of(lines[k]);
            ++k;
        }
        block.texts.push_back(std::move(text));
    }
    block.next = k;
    return block;
}

// Finds word as a whole word anywhere in text: "pyclass" is found in "pyclass(name" but not in
// "gen_stub_pyclass", where the underscore before it is a word character.
bool word_re(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    // A word boundary sits where a word character meets a non-word character (or an end).
    auto boundary = [&](std::size_t pos) {
        const bool before = pos > 0 && is_word(cp_before(text, pos));
        const bool after = pos < text.size() && is_word(cp_at(text, pos));
        return before != after;
    };
    // An occurrence inside a longer word does not end the search, because a later one may stand
    // alone.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        if (boundary(at) && boundary(at + word.size())) return true;
    }
    return false;
}

// A plain prefix test: what follows the prefix is not looked at, so "getter(size)" matches as
// "getter" does.
bool starts_word_re(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

std::optional<std::string> attr_kind(std::string_view attr) {
    // Drops the leading "#[" and a closing "]". The size test keeps substr within range for very
    // short input.
    std::string_view inner = attr.size() >= 2 ? attr.substr(2) : std::string_view{};
    if (inner.ends_with("]")) inner.remove_suffix(1);
    // The order matters, as the first hit decides. These are whole-word searches anywhere in the
    // attribute, so a `pyclass` nested inside a `cfg_attr` counts as well.
    if (word_re(inner, "pyclass")) return "pyclass";
    if (word_re(inner, "pymethods")) return "pymethods";
    if (word_re(inner, "pyfunction")) return "pyfunction";
    if (word_re(inner, "pymodule")) return "pymodule";
    // Looked up as a plain substring, which also covers a path in front or a longer name that
    // contains it.
    if (inner.find("gen_stub_pyclass") != std::string_view::npos) return "gen_stub_pyclass";
    if (inner.find("gen_stub_pyfunction") != std::string_view::npos) return "gen_stub_pyfunction";
    if (starts_word_re(inner, "getter") || starts_word_re(inner, "pyo3::getter")) return "getter";
    if (starts_word_re(inner, "setter") || starts_word_re(inner, "pyo3::setter")) return "setter";
    if (inner == "new" || inner == "pyo3::new") return "new";
    if (inner == "classmethod" || inner == "pyo3::classmethod") return "classmethod";
    if (inner == "staticmethod" || inner == "pyo3::staticmethod") return "staticmethod";
    if (starts_word_re(inner, "pyo3(")) return "pyo3";
    return std::nullopt;
}

std::optional<std::string> attr_kv(std::string_view attr, std::string_view key) {
    re2::StringPiece input(attr.data(), attr.size());
    std::string k;
    std::string v;
    // Each match moves input past the pair just read, so the pairs come in order and the first
    // with an equal key wins. Asking `name = "A", module = "m"` for module passes over the first
    // pair and gives "m".
    while (RE2::FindAndConsume(&input, patterns().key_value, &k, &v)) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// Returns the line where the brace depth comes back to zero. The start line should hold the
// opening brace, because a line without braces already has depth zero and is returned itself.
std::size_t impl_body_end(const std::vector<std::string_view>& lines, std::size_t start) {
    // Braces written as character literals are dropped first, the opening kind before the closing.
    auto drop_all = [](std::string& s, std::string_view what) {
        std::string out;
        std::size_t from = 0;
        // Copies the stretches between matches instead of erasing in place, so text that closes up
        // around a removed piece is not searched again.
        for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, from)) {
            out.append(s, from, at - from);
            from = at + what.size();
        }
        out.append(s, from);
        s = std::move(out);
    };
    long depth = 0;
    for (std::size_t k = start; k < lines.size(); ++k) {
        // A line comment is cut off first so that braces in it do not count.
        std::string line(lines[k].substr(0, lines[k].find("//")));
        drop_all(line, "'{'");
        drop_all(line, "'}'");
        depth += static_cast<long>(count(line, '{')) - static_cast<long>(count(line, '}'));
        if (depth == 0) return k;
    }
    // Braces that never balance make the body run to the last line.
    return lines.empty() ? 0 : lines.size() - 1;
}

std::string screaming_snake(std::string_view name) {
    // Splits where a capital follows a lower-case letter or a digit: "DarkBlue" gives "Dark_Blue".
    // Both patterns are compiled once and kept for later calls.
    static const LookaroundSplit lower_upper("(?<=[a-z0-9])(?=[A-Z])");
    // Splits a run of capitals before the last one when a lower-case letter follows it:
    // "HTTPServer" gives "HTTP_Server".
    static const LookaroundSplit acronym_end("(?<=[A-Z])(?=[A-Z][a-z])");
    // Upper-casing must come last, since both splits depend on letter case. "parseHTTPRequest"
    // becomes "parse_HTTPRequest", then "parse_HTTP_Request", and ends as "PARSE_HTTP_REQUEST".
    const std::string split = acronym_end.insert_underscores(lower_upper.insert_underscores(std::string(name)));
    return common::unicode_upper(split);
}

// "crates/core/src/lib.rs" gives "core", "python/src/lib.rs" gives "python", and a path without a
// slash is returned whole.
std::string crate_of(std::string_view path) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::string(path);
    const std::string_view first = path.substr(0, slash);
    if (first == "crates") {
        const std::string_view rest = path.substr(slash + 1);
        return std::string(rest.substr(0, rest.find('/')));
    }
    return std::string(first);
}

RustScan scan_rust_file(const fs::path& path, const fs::path& root) {
    RustScan out;
    std::string rs_path;
    if (auto rest = common::path_remainder(path, root)) {
        rs_path = common::lossy_utf8(rest->native());
        std::replace(rs_path.begin(), rs_path.end(), '\\', '/');
    }
    auto bytes = common::read_regular_file(path, common::kSourceLimit);
    // A file that can't be read is treated as empty and yields an empty scan, with no error
    // reported. Invalid UTF-8 is converted here, where parse_pyi rejects it.
    const std::string text = bytes ? common::lossy_utf8(*bytes) : std::string();
    std::vector<std::string_view> lines;
    const std::string_view all(text);
    std::size_t from = 0;
    for (;;) {
        const auto nl = all.find('\n', from);
        // The rest after the last newline is always added, even when empty, so lines has at least
        // one entry: "a\n" gives "a" and "".
        if (nl == std::string_view::npos) {
            lines.push_back(all.substr(from));
            break;
        }
        lines.push_back(all.substr(from, nl - from));
        from = nl + 1;
    }
    // The lines are views into text, and the scanner writes into out through a reference; all
    // three stay alive until run has finished.
    FileScanner(std::move(rs_path), lines, out).run();
    return out;
}

}  // namespace tessary::boundary_build

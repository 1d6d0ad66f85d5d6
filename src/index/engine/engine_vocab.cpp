// The symbol vocabulary: pure functions over SCIP symbol texts and paths.
#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/keyed_hash.h"
#include "core/language.h"
#include "index/engine/engine.h"

namespace tessary::engine {

namespace {

struct Range {
    char32_t lo, hi;
};

constexpr Range kIdentRanges[] = {
#include "index/engine/engine_ident_ranges.inc"
};

// Decodes the UTF-8 character that ends at byte offset `end`; its length in bytes, or 0 when the
// bytes there are not one well-formed character.
std::size_t decode_before(std::string_view text, std::size_t end, char32_t& out) {
    if (end == 0) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (byte(start) & 0xC0) == 0x80) --start;
    const unsigned char lead = byte(start);
    std::size_t len;
    char32_t cp;
    if (lead < 0x80) {
        len = 1, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07;
    } else {
        return 0;
    }
    if (start + len != end) return 0;
    for (std::size_t i = start + 1; i < end; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

std::string_view drop_one_newline(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// A name that held doubled grave accents, unescaped once and kept for the life of the process so
// that it can be answered as a view like every other name. Such names are rare (a backtick in a
// property key), so the pool stays small.
std::string_view interned(std::string text) {
    static std::mutex mu;
    static common::TextSet pool;
    std::lock_guard lock(mu);
    return *pool.insert(std::move(text)).first;
}

// The escaped name whose closing grave accent is the byte before `end`: the text between the
// accents with doubled accents read as one. Walking back, a doubled accent is part of the name and
// a single one opens it; the byte before an opening accent is a suffix, never another accent.
std::optional<std::string_view> escaped_name_before(std::string_view s, std::size_t end) {
    if (end == 0 || end > s.size() || s[end - 1] != '`') return std::nullopt;
    std::size_t i = end - 1;
    bool doubled = false;
    while (i > 0) {
        if (s[i - 1] != '`') {
            --i;
            continue;
        }
        if (i >= 2 && s[i - 2] == '`') {
            doubled = true;
            i -= 2;
            continue;
        }
        // An escaped name begins a descriptor: what stands before it ends a field or a descriptor.
        if (i >= 2 && std::string_view(" /#.:)]").find(s[i - 2]) == std::string_view::npos) return std::nullopt;
        const std::string_view raw = s.substr(i, end - 1 - i);
        // Text that is no escaped name (a run of accents of odd length inside) names nothing.
        for (std::size_t k = 0; k < raw.size();) {
            std::size_t run = 0;
            while (k < raw.size() && raw[k] == '`') ++run, ++k;
            if (run % 2 != 0) return std::nullopt;
            if (run == 0) ++k;
        }
        if (!doubled) return raw;
        std::string plain;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            plain.push_back(raw[k]);
            if (raw[k] == '`') ++k;
        }
        return interned(std::move(plain));
    }
    return std::nullopt;
}

// A descriptor's name before `suffix`: the escaped name when the suffix follows a grave accent,
// else the identifier run.
std::optional<std::string_view> tail_name_before(std::string_view symbol, std::string_view suffix) {
    symbol = drop_one_newline(symbol);
    if (!symbol.ends_with(suffix)) return std::nullopt;
    const std::size_t end = symbol.size() - suffix.size();
    if (end > 0 && symbol[end - 1] == '`') {
        auto name = escaped_name_before(symbol, end);
        // Producers' own names ("<constructor>", "<get>x") are not the source's names.
        if (!name || name->empty() || name->front() == '<') return std::nullopt;
        return name;
    }
    auto run = ident_run_before(symbol, end);
    if (run.empty()) return std::nullopt;
    return run;
}

// The field after the first blank, up to the next blank.
std::optional<std::string_view> second_field(std::string_view symbol) {
    auto first = symbol.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    auto rest = symbol.substr(first + 1);
    return rest.substr(0, rest.find(' '));
}

}  // namespace

bool is_ident_char(char32_t c) {
    // SCIP's simple identifiers also hold "$", "+" and "-": `get$ref` is one name, not `ref`.
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' ||
               c == '+' || c == '-';
    auto it = std::upper_bound(std::begin(kIdentRanges), std::end(kIdentRanges), c,
                               [](char32_t v, const Range& r) { return v < r.lo; });
    return it != std::begin(kIdentRanges) && c <= std::prev(it)->hi;
}

std::string_view ident_run_before(std::string_view text, std::size_t end) {
    std::size_t start = std::min(end, text.size());
    const std::size_t stop = start;
    for (;;) {
        char32_t cp = 0;
        std::size_t len = decode_before(text, start, cp);
        if (len == 0 || !is_ident_char(cp)) break;
        start -= len;
    }
    return text.substr(start, stop - start);
}

bool js_ts_path(std::string_view rel_path) {
    auto face = language::LanguageFace::from_path(std::filesystem::path(rel_path));
    return face && (*face == language::LanguageFace::JavaScript || *face == language::LanguageFace::TypeScript);
}

bool python_face(std::string_view symbol) {
    auto f = second_field(symbol);
    return f && *f == "python";
}

// An escaped name (between grave accents, a doubled accent read as one) is taken whole, so a
// private method keeps its "#"; scip-typescript names accessors and constructors in angle
// brackets, which the source names after the property and "constructor". A name that had doubled
// accents is the one answer that is no slice of the text: it lives as long as the process.
std::optional<std::string_view> fn_tail_name(std::string_view symbol) {
    constexpr std::string_view kCall = "().";
    const std::string_view s = drop_one_newline(symbol);
    if (!s.ends_with(kCall) || s.size() == kCall.size() || s[s.size() - kCall.size() - 1] != '`')
        return tail_name_before(symbol, kCall);
    auto name = escaped_name_before(s, s.size() - kCall.size());
    if (!name || name->empty()) return std::nullopt;
    if (*name == "<constructor>") return name->substr(1, name->size() - 2);
    for (std::string_view accessor : {"<get>", "<set>"})
        if (name->starts_with(accessor) && name->size() > accessor.size()) return name->substr(accessor.size());
    if (name->front() == '<') return std::nullopt;
    return name;
}


std::optional<std::string_view> term_tail_name(std::string_view symbol) { return tail_name_before(symbol, "."); }

std::optional<std::string_view> class_tail_name(std::string_view symbol) { return tail_name_before(symbol, "#"); }

std::optional<Queryable> queryable_symbol(std::string_view symbol, std::string_view rel_path) {
    if (auto fn = fn_tail_name(symbol)) return Queryable{*fn, QueryableKind::Function};
    if (auto cls = class_tail_name(symbol); cls && (python_face(symbol) || js_ts_path(rel_path)))
        return Queryable{*cls, QueryableKind::Class};
    return std::nullopt;
}

std::optional<std::string> constructor_symbol(std::string_view class_symbol) {
    const std::string_view s = drop_one_newline(class_symbol);
    if (!s.ends_with('#')) return std::nullopt;
    // Python's constructor is __init__: `super().__init__(…)` in a subclass calls the class.
    if (python_face(s)) return std::string(s) + "__init__().";
    return std::string(s) + "`<constructor>`().";
}

bool fn_value_def(std::string_view symbol, std::string_view rel_path, int enclosing_size) {
    return (enclosing_size == 3 || enclosing_size == 4) && term_tail_name(symbol) && js_ts_path(rel_path);
}

std::optional<std::string_view> function_name(std::string_view symbol, const FnValues& values) {
    if (auto fn = fn_tail_name(symbol)) return fn;
    if (!values.empty() && values.contains(symbol)) return term_tail_name(symbol);
    return std::nullopt;
}

std::optional<Queryable> queryable_symbol(std::string_view symbol, std::string_view rel_path, const FnValues& values) {
    if (auto fn = function_name(symbol, values)) return Queryable{*fn, QueryableKind::Function};
    return queryable_symbol(symbol, rel_path);
}

std::string_view tail(std::string_view symbol) {
    std::size_t fields = 1;
    std::size_t last = 0;
    for (std::size_t i = 0; i < symbol.size(); ++i) {
        if (symbol[i] == ' ') {
            ++fields;
            last = i + 1;
        }
    }
    return fields > 4 ? symbol.substr(last) : symbol;
}

bool is_test_path(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string_view v(p);
    for (std::string_view prefix : {"tests/", "test_", "__tests__/"})
        if (v.starts_with(prefix)) return true;
    for (std::string_view inner : {"/tests/", "/test_", "/__tests__/"})
        if (v.find(inner) != std::string_view::npos) return true;
    auto slash = v.rfind('/');
    std::string_view last = slash == std::string_view::npos ? v : v.substr(slash + 1);
    for (std::string_view kind : {".spec", ".test"})
        for (std::string_view ext : {".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx"})
            if (last.size() >= kind.size() + ext.size() && last.ends_with(ext) &&
                last.substr(0, last.size() - ext.size()).ends_with(kind))
                return true;
    return false;
}

void set_enclosing_range(scip::Occurrence& occ, std::pair<std::int32_t, std::int32_t> from,
                         std::pair<std::int32_t, std::int32_t> to) {
    auto* range = occ.mutable_enclosing_range();
    range->Clear();
    for (const std::int32_t v : {from.first, from.second, to.first, to.second}) range->Add(v);
}

std::optional<std::string_view> python_module_prefix(const scip::Document& doc) {
    constexpr std::string_view kModule = "__init__:";
    for (const auto& occ : doc.occurrences()) {
        const std::string_view s = occ.symbol();
        if ((occ.symbol_roles() & kDefinitionRole) != 0 && s.ends_with(kModule) && tail(s).ends_with("/__init__:"))
            return s.substr(0, s.size() - kModule.size());
    }
    return std::nullopt;
}

std::string escaped_name(std::string_view name) {
    const bool simple = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '+' || c == '-';
    });
    if (simple) return std::string(name);
    std::string out = "`";
    for (char c : name) {
        out.push_back(c);
        if (c == '`') out.push_back('`');
    }
    out.push_back('`');
    return out;
}

}  // namespace tessary::engine

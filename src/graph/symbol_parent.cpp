#include "graph/symbol_parent.h"

#include <algorithm>
#include <vector>

#include "index/engine/engine.h"

namespace tessary::graph_db {

namespace {

struct Descriptor {
    std::string name;
    // '/', '#', '.', ':', '!', '(' for a method, or ')' for a parameter (read only when asked for)
    char suffix = 0;
    std::size_t begin = 0;  // where it starts in the symbol
};

// The offset where the descriptors begin: after scheme, manager, package name and version, each
// ended by one blank (a doubled blank is a blank inside a field).
std::optional<std::size_t> descriptors_start(std::string_view s) {
    std::size_t pos = 0;
    for (int field = 0; field < 4; ++field) {
        for (;;) {
            if (pos >= s.size()) return std::nullopt;
            if (s[pos] == ' ') {
                if (pos + 1 < s.size() && s[pos + 1] == ' ') {
                    pos += 2;
                    continue;
                }
                ++pos;
                break;
            }
            ++pos;
        }
    }
    return pos;
}

bool is_suffix(char c) { return c == '/' || c == '#' || c == '.' || c == ':' || c == '!' || c == '(' || c == '['; }

// Unescaped, a name written "`…`" with a doubled backtick standing for one.
std::string unescaped(std::string_view name) {
    if (name.size() < 2 || name.front() != '`' || name.back() != '`') return std::string(name);
    std::string out;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        out.push_back(name[i]);
        if (name[i] == '`' && i + 2 < name.size() && name[i + 1] == '`') ++i;
    }
    return out;
}

// A type parameter or a parameter is no descriptor of a scope; with `parameters`, a parameter is
// kept all the same, as a descriptor with the suffix ')'.
std::optional<std::vector<Descriptor>> parse(std::string_view s, bool parameters = false) {
    auto start = descriptors_start(s);
    if (!start) return std::nullopt;
    std::vector<Descriptor> out;
    std::size_t pos = *start;
    while (pos < s.size()) {
        const char c = s[pos];
        if (c == '[' || c == '(') {
            const char close = c == '[' ? ']' : ')';
            const auto end = s.find(close, pos + 1);
            if (end == std::string_view::npos) return std::nullopt;
            if (c == '(' && parameters) out.push_back(Descriptor{unescaped(s.substr(pos + 1, end - pos - 1)), ')', pos});
            pos = end + 1;
            continue;
        }
        Descriptor d;
        d.begin = pos;
        if (c == '`') {
            ++pos;
            for (;;) {
                if (pos >= s.size()) return std::nullopt;
                if (s[pos] == '`') {
                    if (pos + 1 < s.size() && s[pos + 1] == '`') {
                        d.name.push_back('`');
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                d.name.push_back(s[pos++]);
            }
        } else {
            while (pos < s.size() && !is_suffix(s[pos]) && s[pos] != '`' && s[pos] != ' ') d.name.push_back(s[pos++]);
        }
        if (d.name.empty() || pos >= s.size()) return std::nullopt;
        d.suffix = s[pos++];
        if (d.suffix == '[') return std::nullopt;
        if (d.suffix == '(') {  // a method: "(disambiguator)."
            const auto end = s.find(')', pos);
            if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != '.') return std::nullopt;
            pos = end + 2;
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

std::optional<std::string> enclosing_type_name(std::string_view symbol) {
    if (symbol.ends_with('\n')) symbol.remove_suffix(1);
    if (engine::is_local(symbol)) return std::nullopt;
    auto descriptors = parse(symbol);
    if (!descriptors || descriptors->size() < 2) return std::nullopt;
    const Descriptor& before = (*descriptors)[descriptors->size() - 2];
    if (before.suffix != '#') return std::nullopt;
    return before.name;
}

std::optional<std::string_view> nearest_type_symbol(std::string_view symbol) {
    if (symbol.ends_with('\n')) symbol.remove_suffix(1);
    if (engine::is_local(symbol)) return std::nullopt;
    auto descriptors = parse(symbol);
    if (!descriptors || descriptors->size() < 2) return std::nullopt;
    for (std::size_t i = descriptors->size() - 1; i-- > 0;)
        if ((*descriptors)[i].suffix == '#') return symbol.substr(0, (*descriptors)[i + 1].begin);
    return std::nullopt;
}

std::optional<std::string> nested_function_path(std::string_view symbol) {
    if (symbol.ends_with('\n')) symbol.remove_suffix(1);
    if (engine::is_local(symbol)) return std::nullopt;
    auto descriptors = parse(symbol, true);
    if (!descriptors || descriptors->empty() || (descriptors->back().suffix != '(' && descriptors->back().suffix != '#'))
        return std::nullopt;
    std::size_t first = 0;
    while (first < descriptors->size() && (*descriptors)[first].suffix == '/') ++first;
    // A function: a method, or a term that a parameter follows (a variable holding an arrow
    // function, `g.(m)stop().`).
    bool nested = false;
    for (std::size_t i = first; i + 1 < descriptors->size(); ++i) {
        const char suffix = (*descriptors)[i].suffix;
        nested = nested || suffix == '(' || (suffix == '.' && (*descriptors)[i + 1].suffix == ')');
    }
    if (!nested) return std::nullopt;
    std::string out;
    for (auto it = descriptors->begin() + static_cast<std::ptrdiff_t>(first); it != descriptors->end(); ++it) {
        // Parameters, and the type literals and type arguments scip-typescript writes as meta
        // descriptors (`typeLiteral8:`, `Array:`), are nothing one names in code.
        if (it->suffix == ')' || it->suffix == ':') continue;
        if (!out.empty()) out.push_back('.');
        // scip-typescript's accessors and constructors, by the name a user reads.
        std::string_view name = it->name;
        if (it->suffix == '(' && name == "<constructor>") name = "constructor";
        else if (it->suffix == '(' && (name.starts_with("<get>") || name.starts_with("<set>"))) name.remove_prefix(5);
        out += name;
    }
    return out;
}

std::optional<std::string> literal_holder(std::string_view symbol, std::string_view rel_path) {
    if (!engine::js_ts_path(rel_path)) return std::nullopt;
    if (symbol.ends_with('\n')) symbol.remove_suffix(1);
    if (engine::is_local(symbol)) return std::nullopt;
    auto descriptors = parse(symbol, true);
    if (!descriptors || descriptors->size() < 2 || descriptors->back().suffix != '(') return std::nullopt;
    std::size_t i = descriptors->size() - 1;
    bool literal = false;
    while (i > 0 && (*descriptors)[i - 1].suffix == ':') {
        literal = true;
        --i;
    }
    if (i == 0) return std::nullopt;
    const Descriptor& holder = (*descriptors)[i - 1];
    // A term or a parameter holds the literal or the value; a type or a function only a literal
    // of its own (`Lit#typeLiteral0:log().`, `mk().typeLiteral0:go().`), which a method of a
    // class or a function nested in a function is not.
    if (holder.suffix == '.' || holder.suffix == ')' || (literal && (holder.suffix == '#' || holder.suffix == '(')))
        return holder.name;
    return std::nullopt;
}

std::optional<std::string> parent_name(std::string_view symbol, std::string_view rel_path) {
    if (auto type = enclosing_type_name(symbol)) return type;
    auto holder = literal_holder(symbol, rel_path);
    // A destructured parameter holds it under no name: the producer writes the pattern.
    if (holder && (holder->starts_with('{') || holder->starts_with('['))) return std::nullopt;
    return holder;
}

}  // namespace tessary::graph_db

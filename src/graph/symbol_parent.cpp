#include "graph/symbol_parent.h"

#include <algorithm>
#include <vector>

#include "index/engine/engine.h"

namespace tessary::graph_db {

namespace {

struct Descriptor {
    std::string name;
    char suffix = 0;  // '/', '#', '.', ':', '!', or '(' for a method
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

std::optional<std::vector<Descriptor>> parse(std::string_view s) {
    auto start = descriptors_start(s);
    if (!start) return std::nullopt;
    std::vector<Descriptor> out;
    std::size_t pos = *start;
    while (pos < s.size()) {
        const char c = s[pos];
        if (c == '[' || c == '(') {  // a type parameter or a parameter: no descriptor of a scope
            const char close = c == '[' ? ']' : ')';
            const auto end = s.find(close, pos + 1);
            if (end == std::string_view::npos) return std::nullopt;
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
    auto descriptors = parse(symbol);
    if (!descriptors || descriptors->empty() || (descriptors->back().suffix != '(' && descriptors->back().suffix != '#'))
        return std::nullopt;
    std::size_t first = 0;
    while (first < descriptors->size() && (*descriptors)[first].suffix == '/') ++first;
    const auto last = descriptors->end() - 1;
    if (std::none_of(descriptors->begin() + static_cast<std::ptrdiff_t>(first), last,
                     [](const Descriptor& d) { return d.suffix == '('; }))
        return std::nullopt;
    std::string out;
    for (auto it = descriptors->begin() + static_cast<std::ptrdiff_t>(first); it != descriptors->end(); ++it) {
        if (!out.empty()) out.push_back('.');
        // scip-typescript's accessors and constructors, by the name a user reads.
        std::string_view name = it->name;
        if (it->suffix == '(' && name == "<constructor>") name = "constructor";
        else if (it->suffix == '(' && (name.starts_with("<get>") || name.starts_with("<set>"))) name.remove_prefix(5);
        out += name;
    }
    return out;
}

std::optional<std::string> parent_name(std::string_view symbol, std::string_view rel_path) {
    if (auto type = enclosing_type_name(symbol)) return type;
    if (!engine::js_ts_path(rel_path)) return std::nullopt;
    if (symbol.ends_with('\n')) symbol.remove_suffix(1);
    if (engine::is_local(symbol)) return std::nullopt;
    auto descriptors = parse(symbol);
    if (!descriptors || descriptors->size() < 2 || descriptors->back().suffix != '(') return std::nullopt;
    const Descriptor& before = (*descriptors)[descriptors->size() - 2];
    if (before.suffix != '.') return std::nullopt;
    return before.name;
}

}  // namespace tessary::graph_db

/*
 * Measures how deep a symbol's last descriptor nests inside functions, replaces symbols past the
 * bounds with document-local ones, and builds the names that tell namesakes apart.
 * localize_out_of_bounds reads all occurrences before it changes one, since new local numbers must
 * lie past those in use.
 */
#include "index/complete/nested_scope.h"

#include <algorithm>

#include "index/engine/engine.h"

namespace tessary::nested_scope {

std::uint32_t nesting_depth(std::string_view symbol) {
    const std::string_view d = engine::tail(symbol);
    std::size_t i = 0;
    // Past a "`…`" name, a doubled grave accent standing for one.
    const auto skip_escaped = [&] {
        for (++i; i < d.size(); ++i) {
            if (d[i] != '`') continue;
            if (i + 1 < d.size() && d[i + 1] == '`') {
                ++i;
                continue;
            }
            ++i;
            return;
        }
    };
    // Steps over escaped names whole, so a closing mark inside one, as in (`a)b`), does not end
    // the group.
    const auto skip_to = [&](char close) {
        while (i < d.size() && d[i] != close) d[i] == '`' ? skip_escaped() : void(++i);
        if (i < d.size()) ++i;
    };
    std::uint32_t scopes = 0;
    bool in_function = false;
    while (i < d.size()) {
        if (d[i] == '[') {
            skip_to(']');
            continue;
        }
        // A parenthesis met here has no name before it; a function's own is taken below as the
        // suffix of its name.
        if (d[i] == '(') {  // a parameter
            skip_to(')');
            continue;
        }
        if (d[i] == '`') skip_escaped();
        while (i < d.size() && d[i] != '/' && d[i] != '#' && d[i] != '.' && d[i] != '(' && d[i] != '[' && d[i] != ':' &&
               d[i] != '!' && d[i] != '`')
            ++i;
        if (i >= d.size()) break;
        const char suffix = d[i++];
        if (suffix == '(') {
            skip_to(')');
            if (i < d.size() && d[i] == '.') ++i;
            // Counting before setting the flag leaves out the outermost function. In "f().A#m()."
            // f sets the flag, A makes 1 and m makes 2; in "A#m()." A comes before any function,
            // so the result is 0.
            if (in_function) ++scopes;
            in_function = true;
        } else if (suffix == '#') {
            if (in_function) ++scopes;
        } else if (suffix == '`') {
            --i;  // a name that continues escaped
        }
    }
    return scopes;
}

std::size_t localize_out_of_bounds(scip::Document& doc) {
    common::TextMap<std::string> locals;
    std::uint64_t next = 0;  // past every local the document numbers
    for (const auto& occ : doc.occurrences()) {
        const std::string& s = occ.symbol();
        if (engine::is_local(s)) {
            std::uint64_t n = 0;
            bool digits = s.size() > 6;
            for (std::size_t i = 6; i < s.size() && digits; ++i)
                digits = s[i] >= '0' && s[i] <= '9', n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
            // Up to 18 digits fit in 64 bits; a longer number may have wrapped in n and is
            // ignored. "local 7" raises next to at least 8.
            if (digits && s.size() <= 6 + 18) next = std::max(next, n + 1);
            continue;
        }
        // Only a definition in this document qualifies a symbol; one merely referenced here keeps
        // its name.
        if ((occ.symbol_roles() & engine::kDefinitionRole) != 0 && out_of_bounds(s)) locals.try_emplace(s);
    }
    if (locals.empty()) return 0;
    // Numbered in document order, so that a build of the same source writes the same index.
    for (const auto& occ : doc.occurrences())
        if (auto it = locals.find(occ.symbol()); it != locals.end() && it->second.empty())
            it->second = "local " + std::to_string(next++);
    const auto rename = [&](std::string& s) {
        if (auto it = locals.find(s); it != locals.end()) s = it->second;
    };
    for (auto& occ : *doc.mutable_occurrences()) rename(*occ.mutable_symbol());
    // Enclosing symbols and relationships are renamed too, or they would still point at names the
    // document no longer defines.
    for (auto& info : *doc.mutable_symbols()) {
        rename(*info.mutable_symbol());
        rename(*info.mutable_enclosing_symbol());
        for (auto& rel : *info.mutable_relationships()) rename(*rel.mutable_symbol());
    }
    return locals.size();
}

std::string Namesakes::disambiguated(std::string_view head, std::size_t n, std::string_view descriptor) {
    std::string out;
    // The 24 spare bytes cover "+", up to 20 digits and ").".
    out.reserve(head.size() + descriptor.size() + 24);
    out.append(head).append("+").append(std::to_string(n)).append(").").append(descriptor);
    return out;
}

}  // namespace tessary::nested_scope

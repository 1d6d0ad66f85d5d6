#include "index/complete/py_star_search.h"

#include <unordered_set>

#include "index/engine/engine.h"

namespace tessary::py_star_search {

Found exported(std::span<const Module> modules, std::size_t from, std::string_view name, std::size_t& visits,
               bool attribute) {
    Found found;
    if (from >= modules.size() || name.empty()) return found;
    const std::string escaped = engine::escaped_name(name);
    std::string symbol;
    std::vector<std::size_t> stack{from};
    std::unordered_set<std::size_t> seen{from};
    while (!stack.empty()) {
        if (visits == 0) {
            found.cut = true;
            return found;
        }
        --visits;
        const std::size_t at = stack.back();
        const Module& m = modules[at];
        stack.pop_back();
        found.unsure |= m.unread;
        // An attribute reaches whatever the module itself binds; a star import only what it passes on.
        if (!(attribute && at == from) && (m.all ? !m.all->contains(name) : name.starts_with('_'))) continue;
        for (std::string_view suffix : {"#", "().", "."}) {
            symbol.assign(m.prefix).append(escaped).append(suffix);
            if (m.defined.contains(symbol)) {
                found.symbol = std::move(symbol);
                return found;
            }
        }
        if (auto it = m.bound.find(name); it != m.bound.end()) {
            found.symbol = it->second;
            return found;
        }
        // A later star import binds over an earlier one: it is searched first (the stack's top).
        for (std::size_t star : m.stars)
            if (star < modules.size() && seen.insert(star).second) stack.push_back(star);
    }
    return found;
}

const Found& Searches::find(std::size_t module, std::string_view name, bool attribute) {
    auto it = memo_.find(std::make_tuple(module, attribute, name));
    if (it != memo_.end()) return it->second;
    std::size_t visits = kVisitsPerName;
    Found found = exported(modules_, module, name, visits, attribute);
    if (found.cut && cut_++ == 0) first_cut_ = {module, std::string(name)};
    return memo_.emplace(std::make_tuple(module, attribute, std::string(name)), std::move(found)).first->second;
}

}  // namespace tessary::py_star_search

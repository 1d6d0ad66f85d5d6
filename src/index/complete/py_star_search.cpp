#include "index/complete/py_star_search.h"

#include <algorithm>
#include <unordered_set>

#include "index/engine/engine.h"

namespace tessary::py_star_search {

namespace {

constexpr std::string_view kSuffixes[] = {"#", "().", "."};

// Whether `m` passes `name` on to a star import of it.
bool passes(const Module& m, std::string_view name) { return m.all ? m.all->contains(name) : !name.starts_with('_'); }

// The symbol `m` itself gives `name` (its own definition first, then what its imports bind).
std::optional<std::string> own(const Module& m, std::string_view escaped, std::string_view name) {
    std::string symbol;
    for (std::string_view suffix : kSuffixes) {
        symbol.assign(m.prefix).append(escaped).append(suffix);
        if (m.defined.contains(symbol)) return symbol;
    }
    if (auto it = m.bound.find(name); it != m.bound.end()) return it->second;
    return std::nullopt;
}

// Walks kept at once, in visits: a few hundred full ones.
constexpr std::size_t kWalkedVisits = std::size_t{1} << 20;
// Modules let through one name's walk before its search goes on alone.
constexpr std::size_t kOpenedPerName = 8;

}  // namespace

Found exported(std::span<const Module> modules, std::size_t from, std::string_view name, std::size_t& visits,
               bool attribute) {
    Found found;
    if (from >= modules.size() || name.empty()) return found;
    const std::string escaped = engine::escaped_name(name);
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
        if (!(attribute && at == from) && !passes(m, name)) continue;
        if (auto symbol = own(m, escaped, name)) {
            found.symbol = std::move(symbol);
            return found;
        }
        // A later star import binds over an earlier one: it is searched first (the stack's top).
        for (std::size_t star : m.stars)
            if (star < modules.size() && seen.insert(star).second) stack.push_back(star);
    }
    return found;
}

std::optional<std::size_t> Searches::Walk::visit_of(std::size_t module) const {
    auto it = std::lower_bound(at.begin(), at.end(), std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(module), 0});
    if (it == at.end() || it->first != module) return std::nullopt;
    return it->second;
}

void Searches::index() {
    indexed_ = true;
    // Past the module a search starts from (which it looks at first, on its own), only a module
    // that something star-imports is ever visited: the rest of the repository stays out of the tables.
    std::vector<bool> imported(modules_.size(), false);
    for (const Module& m : modules_)
        for (std::size_t star : m.stars)
            if (star < modules_.size()) imported[star] = true;
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        if (!imported[i]) continue;
        const Module& m = modules_[i];
        const auto id = static_cast<std::uint32_t>(i);
        for (std::string_view symbol : m.defined) {
            if (!symbol.starts_with(m.prefix)) continue;
            const std::string_view descriptor = symbol.substr(m.prefix.size());
            // Only a top-level name's descriptor is ever looked up; a member's is left out.
            bool top = false;
            for (std::string_view suffix : kSuffixes) {
                if (!descriptor.ends_with(suffix) || descriptor.size() == suffix.size()) continue;
                const std::string_view escaped = descriptor.substr(0, descriptor.size() - suffix.size());
                top = top || escaped.front() == '`' ||
                      escaped.find_first_of("#.()[]/:`") == std::string_view::npos;
            }
            if (top) defining_[descriptor].push_back(id);
        }
        for (const auto& [name, symbol] : m.bound) binding_[name].push_back(id);
        if (m.all)
            for (const auto& name : *m.all) listing_[name].push_back(id);
    }
}

const Searches::Walk& Searches::walk(std::size_t from, bool from_passes, bool underscore,
                                     const std::vector<std::uint32_t>& opened) {
    WalkKey key{from, from_passes, underscore, opened};
    if (auto it = walks_.find(key); it != walks_.end()) return it->second;
    if (walked_ > kWalkedVisits) {
        walks_.clear();
        walked_ = 0;
    }
    Walk w;
    // The search of `exported`, with what holds a name back decided by the walk's own terms.
    std::vector<std::size_t> stack{from};
    std::unordered_set<std::size_t> seen{from};
    std::size_t visits = kVisitsPerName;
    while (!stack.empty()) {
        if (visits == 0) {
            w.cut = true;
            break;
        }
        --visits;
        const std::size_t at = stack.back();
        const Module& m = modules_[at];
        stack.pop_back();
        if (m.unread && w.first_unread == SIZE_MAX) w.first_unread = w.order.size();
        w.order.push_back(static_cast<std::uint32_t>(at));
        const bool through = at == from ? from_passes
                                        : m.all ? std::binary_search(opened.begin(), opened.end(), static_cast<std::uint32_t>(at))
                                                : !underscore;
        if (!through) {
            bool further = false;
            if (m.all)
                for (std::size_t star : m.stars) further = further || (star < modules_.size() && !seen.contains(star));
            w.opens.push_back(further);
            continue;
        }
        w.opens.push_back(false);
        for (std::size_t star : m.stars)
            if (star < modules_.size() && seen.insert(star).second) stack.push_back(star);
    }
    w.at.reserve(w.order.size());
    for (std::size_t v = 0; v < w.order.size(); ++v) w.at.emplace_back(w.order[v], static_cast<std::uint32_t>(v));
    std::sort(w.at.begin(), w.at.end());
    work_ += w.order.size();
    walked_ += w.order.size();
    return walks_.emplace(std::move(key), std::move(w)).first->second;
}

Found Searches::search(std::size_t from, std::string_view name, bool attribute) {
    Found found;
    if (from >= modules_.size() || name.empty()) return found;
    if (!indexed_) index();
    const std::string escaped = engine::escaped_name(name);
    const bool underscore = name.starts_with('_');
    const bool from_passes = attribute || passes(modules_[from], name);
    if (from_passes) {
        ++work_;
        if (auto symbol = own(modules_[from], escaped, name)) {
            found.symbol = std::move(symbol);
            found.unsure = modules_[from].unread;
            return found;
        }
    }
    // The modules further on that could end the search, and those whose `__all__` lets the name through
    // where the walk held it back.
    std::vector<std::uint32_t> ends;
    std::string descriptor;
    for (std::string_view suffix : kSuffixes) {
        descriptor.assign(escaped).append(suffix);
        if (auto it = defining_.find(descriptor); it != defining_.end()) ends.insert(ends.end(), it->second.begin(), it->second.end());
    }
    if (auto it = binding_.find(name); it != binding_.end()) ends.insert(ends.end(), it->second.begin(), it->second.end());
    static const std::vector<std::uint32_t> kNone;
    auto listed = listing_.find(name);
    const std::vector<std::uint32_t>& listing = listed == listing_.end() ? kNone : listed->second;

    std::vector<std::uint32_t> opened;
    for (;;) {
        const Walk& w = walk(from, from_passes, underscore, opened);
        std::size_t first = SIZE_MAX;
        for (std::uint32_t e : ends) {
            ++work_;
            auto v = w.visit_of(e);
            if (v && *v < first && e != from && passes(modules_[e], name)) first = *v;
        }
        // A module held back on the walk but listing the name reaches further modules, before
        // `first`: the name's own search leaves the walk there.
        std::size_t leaves = SIZE_MAX;
        for (std::uint32_t l : listing) {
            ++work_;
            auto v = w.visit_of(l);
            if (v && *v < first && *v < leaves && w.opens[*v]) leaves = *v;
        }
        if (leaves == SIZE_MAX) {
            if (first != SIZE_MAX) {
                found.symbol = own(modules_[w.order[first]], escaped, name);
                found.unsure = w.first_unread <= first;
            } else {
                found.cut = w.cut;
                found.unsure = w.first_unread != SIZE_MAX;
            }
            return found;
        }
        if (opened.size() == kOpenedPerName) break;
        opened.insert(std::upper_bound(opened.begin(), opened.end(), w.order[leaves]), w.order[leaves]);
    }
    std::size_t visits = kVisitsPerName;
    found = exported(modules_, from, name, visits, attribute);
    work_ += kVisitsPerName - visits;
    return found;
}

const Found& Searches::find(std::size_t module, std::string_view name, bool attribute) {
    auto it = memo_.find(std::make_tuple(module, attribute, name));
    if (it != memo_.end()) return it->second;
    Found found = search(module, name, attribute);
    if (found.cut && cut_++ == 0) first_cut_ = {module, std::string(name)};
    return memo_.emplace(std::make_tuple(module, attribute, std::string(name)), std::move(found)).first->second;
}

}  // namespace tessary::py_star_search

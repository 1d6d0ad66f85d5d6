#pragma once
// What `from <module> import *` binds to a name, or what `<module>.name` names: the search through
// a module's own definitions, the names its imports bind and, by its star imports, what the
// modules it star-imports pass on. The passes over star imports and module attributes share it.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/keyed_hash.h"

namespace tessary::py_star_search {

// One module of the repository as a star import of it sees it.
struct Module {
    std::string prefix;                  // its symbols' common part: its module symbol without "__init__:"
    common::ViewSet defined;             // the symbols it defines (the index's texts, which this pass leaves alone)
    common::TextMap<std::string> bound;  // a name its top-level `from … import` binds → the symbol named there
    std::optional<common::TextSet> all;  // the names of its `__all__` when that is a list this pass can read
    std::vector<std::size_t> stars;      // the modules it star-imports, in statement order
    bool unread = false;                 // its source could not be read: what it binds is unknown
};

// A search of what a module passes on visits each module it reaches once; it stops after this
// many modules, so star-import cycles, long chains and wide fans stay bounded.
inline constexpr std::size_t kVisitsPerName = 4096;

struct Found {
    std::optional<std::string> symbol;
    bool cut = false;     // the visits ran out with modules still to search
    bool unsure = false;  // a module on the way could not be read
};

// The symbol that `from <modules[from]> import *` binds to `name` (with `attribute`, the symbol
// that `<modules[from]>.name` names: the module's own names count whether its `__all__` lists them
// or not), searched within `visits` module visits (which it spends); nothing when no module on the
// way passes the name on.
Found exported(std::span<const Module> modules, std::size_t from, std::string_view name, std::size_t& visits,
               bool attribute = false);

// The searches of one index, each given its own visits and made once per module and name.
class Searches {
public:
    explicit Searches(std::span<const Module> modules) : modules_(modules) {}
    const Found& find(std::size_t module, std::string_view name, bool attribute);
    // How many searches ran out of visits, and the first of them.
    std::size_t cut() const { return cut_; }
    const std::pair<std::size_t, std::string>& first_cut() const { return first_cut_; }

private:
    std::span<const Module> modules_;
    std::map<std::tuple<std::size_t, bool, std::string>, Found, std::less<>> memo_;
    std::size_t cut_ = 0;
    std::pair<std::size_t, std::string> first_cut_;
};

}  // namespace tessary::py_star_search

#pragma once
// What `from <module> import *` binds to a name, or what `<module>.name` names: the search through
// a module's own definitions, the names its imports bind and, by its star imports, what the
// modules it star-imports pass on. The passes over star imports and module attributes share it.

#include <cstddef>
#include <cstdint>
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

// The searches of one index, each made once per module and name with the answer `exported` gives
// within kVisitsPerName visits. A search visits the modules in an order that depends on the name
// only through which modules hold it back (by `__all__`, or a leading underscore), so the order is
// walked once for every name that the same modules hold back, and each name then looks up where
// on it the first module that passes it on stands. A module whose `__all__` lets a name through
// and that star-imports further modules gives the name a walk of its own (shared by the names it
// lets through alike); a name let through by more than a few such modules on its way is searched
// alone, as `exported` searches it.
class Searches {
public:
    explicit Searches(std::span<const Module> modules) : modules_(modules) {}
    const Found& find(std::size_t module, std::string_view name, bool attribute);
    // How many searches ran out of visits, and the first of them.
    std::size_t cut() const { return cut_; }
    const std::pair<std::size_t, std::string>& first_cut() const { return first_cut_; }
    // The module visits and look-ups spent so far (a count for tests of cost).
    std::size_t work() const { return work_; }

private:
    // The modules a search visits, in order, when the modules of `opened` pass the name on and
    // every other module of an `__all__` holds it back.
    struct Walk {
        std::vector<std::uint32_t> order;                           // the modules by visit
        std::vector<std::pair<std::uint32_t, std::uint32_t>> at;    // module → its visit, by module
        std::vector<bool> opens;  // by visit: a module held back that would reach further ones if let through
        std::size_t first_unread = SIZE_MAX;
        bool cut = false;
        std::optional<std::size_t> visit_of(std::size_t module) const;
    };
    using WalkKey = std::tuple<std::size_t, bool, bool, std::vector<std::uint32_t>>;
    const Walk& walk(std::size_t from, bool from_passes, bool underscore, const std::vector<std::uint32_t>& opened);
    Found search(std::size_t from, std::string_view name, bool attribute);
    void index();

    std::span<const Module> modules_;
    std::map<std::tuple<std::size_t, bool, std::string>, Found, std::less<>> memo_;
    std::size_t cut_ = 0;
    std::pair<std::size_t, std::string> first_cut_;
    std::size_t work_ = 0;
    // Which modules define a descriptor (a symbol without its module's prefix), bind a name, or
    // list it in their `__all__`.
    bool indexed_ = false;
    common::ViewMap<std::vector<std::uint32_t>> defining_, binding_, listing_;
    std::map<WalkKey, Walk> walks_;
    std::size_t walked_ = 0;  // the visits the walks kept hold
};

}  // namespace tessary::py_star_search

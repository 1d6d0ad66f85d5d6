#pragma once
// `from .mod import *`: scip-python names each use of a name that a star import brings in with
// the symbol of the module it came from (a relative one with its path as written: `from .a import
// *` in package pkg gives "`a`/__init__:"), so a call of a star-imported function or class reached
// nothing. Such a use becomes a use of the definition the module passes on under the use's name:
// one of its own top-level definitions, a name one of its imports binds, or, through its own star
// imports, what those modules pass on; a module with a literal `__all__` passes on only the names
// it lists, one without passes on its public names. A use that matches nothing stays as it is.

#include <cstddef>
#include <filesystem>
#include <map>
#include <tuple>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyed_hash.h"
#include "proto/scip.pb.h"

namespace tessary::py_star_imports {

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

// Rewrites the uses of star-imported names, and the attributes of the repository's modules
// (py_module_attrs), in the index's Python documents; the number of uses that now name their
// definition. Sources that cannot be read add nothing. A search cut short is said in one warning
// line on standard error.
std::size_t complete(scip::Index& index, const std::filesystem::path& root);

}  // namespace tessary::py_star_imports

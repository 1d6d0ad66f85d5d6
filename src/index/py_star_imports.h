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
};

// What a module passes on to its star-importers costs one visit each; a search stops when its
// visits are spent, so star-import cycles, long chains and wide fans stay bounded.
inline constexpr std::size_t kVisitsPerName = 4096;

// The symbol that `from <modules[from]> import *` binds to `name`, searched within `visits` module
// visits (which it spends); nothing when no module on the way passes the name on.
std::optional<std::string> exported(std::span<const Module> modules, std::size_t from, std::string_view name,
                                    std::size_t& visits);

// Rewrites the uses of star-imported names in the index's Python documents; the number of uses
// that now name their definition. Sources that cannot be read or parsed add nothing.
std::size_t complete(scip::Index& index, const std::filesystem::path& root);

}  // namespace tessary::py_star_imports

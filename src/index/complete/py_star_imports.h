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

#include "proto/scip.pb.h"

namespace tessary::py_star_imports {

// Rewrites the uses of star-imported names, and the attributes of the repository's modules
// (py_module_attrs), in the index's Python documents; the number of uses that now name their
// definition. Sources that cannot be read add nothing. A search cut short is said in one warning
// line on standard error.
std::size_t complete(scip::Index& index, const std::filesystem::path& root);

}  // namespace tessary::py_star_imports

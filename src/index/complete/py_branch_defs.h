#pragma once
// A module that binds a name by an import in one branch and by a `def` (or a `class`) in another
// (`try: from ._speedups import row_getter` / `except ImportError: def row_getter(...)`, or
// `if HAS_X: from ._x import spawn` / `else: def spawn(...)`, or an import above a `def` of its
// name): scip-python reads the `def`'s name as a use of what the import binds (a local symbol when
// the imported module is not in the repository, else that module's definition), so the body had
// no function around it, while other modules name the function by the module's symbol
// ("`pkg.rows`/row_getter().") that nothing defined.
//
// Such a `def` at a module's top level, or in the bodies of its top-level `if`/`elif`/`else` and
// `try`/`except`/`else`/`finally` statements nested in each other, becomes the definition of the
// module's symbol with its own extent. A name has one node a site: every use of the module's name
// reaches the `def`, whose body is in the repository (the imported one is often a compiled module
// that is not): the uses in the module that run once the `def` has bound the name (after its
// statement, or in a function's or a lambda's body), and those in the modules that import the
// name from it (`from pkg.rows import row_getter`, also through a module that passes the import
// on). An importing module that imports the other branch's function again elsewhere keeps the
// producer's names: its uses cannot be told apart. The star imports and the attributes of
// modules (py_star_imports, after this pass) see the definition. A `def` nested in a function or
// a class is left alone.

#include <cstddef>
#include <filesystem>

#include "proto/scip.pb.h"

namespace tessary::py_branch_defs {

// The number of `def`s and `class`es made definitions of their module's symbol. Sources that
// cannot be read or parsed are left as the producer wrote them.
std::size_t complete(scip::Index& index, const std::filesystem::path& root);

}  // namespace tessary::py_branch_defs

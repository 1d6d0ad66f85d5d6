#pragma once
// What the Python producer gets wrong about the `def`s it meets twice, mended from the source
// before the index is staged, so that every function body has one owner:
//
// - `@typing.overload`: the producer defines an overloaded function at its first stub, with the
//   stub's range, and reads the later stubs and the implementation as references. Every def of an
//   overload group (its stubs and the `def` without `@overload` that closes it) becomes a
//   definition of that symbol with its own range; nothing leaves the index. Only a decorator that
//   resolves to typing's or typing_extensions' `overload` makes a stub: a dispatch library's
//   `overload`, or a local one, marks real implementations.
// - A name defined again in its scope (a property's setter and deleter, a `def` in each branch of
//   an `if`, any redefinition): the producer reads the later `def`s as references to the first,
//   so their bodies had no function around them. At a module's or a class's top level each
//   becomes a definition of the same symbol with its own range: one function owns every body.
//   Inside a function each later `def` is a function of its own, its scope disambiguated
//   ("f(+1).pick()."), and a use reaches the last `def` of the name above it.
// - A `def` nested in a method gets the method's class as its owner from the producer, so the
//   namesakes nested in two methods (and a method of the same name) shared one symbol. Such a
//   `def` is renamed under the function around it ("A#m().inner()."), as the producer already
//   names those nested in a plain function, together with the bare names that use it there.
// - Afterwards, across documents: a definition the producer named by another module's symbol
//   (a decorated function given the decorator's inner function's) gets its own module's
//   (py_own_defs); a `def` or `class` the producer read as a use of another binding of its name
//   in its scope (an import in another branch, an assignment, a parameter, a class attribute) is
//   its scope's function, reached by the uses that reach it (py_branch_defs, py_bindings); a
//   name brought in by `from .mod import *` reaches the definition the module passes on
//   (py_star_imports); a nested name past the bounds of nested_scope becomes local.

#include <cstddef>
#include <filesystem>

#include "proto/scip.pb.h"

namespace tessary::known_calls {
class Store;
}

namespace tessary::py_complete {

struct Completed {
    std::size_t overload_groups = 0;
    std::size_t bodies_owned = 0;    // later `def`s of a name made definitions of it
    std::size_t nested_renamed = 0;  // nested `def`s given a symbol under their function
    std::size_t namesakes = 0;       // later `def`s of a name in one function made functions of their own
    std::size_t own_defs = 0;        // definitions named by another module's symbol made their module's (py_own_defs)
    std::size_t bounded = 0;         // nested names past the bounds made local (nested_scope)
    std::size_t own_classes = 0;     // classes named like a builtin made the module's (py_own_classes)
    std::size_t branch_defs = 0;     // defs read as another binding's name made their scope's (py_branch_defs)
    std::size_t star_names = 0;      // uses of star-imported names given their definition (py_star_imports)
};

// Sources that cannot be read or parsed, or whose parse runs out of memory (noted with
// common::note_starved_file), and groups the index does not name by one symbol, are left as the
// producer wrote them. With `calls`, the call sites of every document a pass parsed go there, read
// off the same tree, for the graph.
Completed complete(scip::Index& index, const std::filesystem::path& root, known_calls::Store* calls = nullptr);

}  // namespace tessary::py_complete

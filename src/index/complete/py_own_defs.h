#pragma once
// A definition is a function or class of its own document. scip-python names some definitions by
// another module's symbol (a decorated function by the decorator's inner function's, "…
// `pkg.utils.decorators`/Wrap#func()."), the same one in every file it happens in, so one node
// stood for them all and the calls inside each were charged to a function in another file. Such a
// definition gets the symbol its own module gives its name (under the definition around it, as
// the producer names nested ones). The uses of the producer's symbol follow: in the document, a
// use written with that name reaches the definition of that name whose scope holds it; in another
// document, the one whose module the document imports, when exactly one does. The document that
// rightly defines the producer's symbol keeps it and its uses.

#include <cstddef>
#include <filesystem>

#include "proto/scip.pb.h"

namespace tessary::py_own_defs {

// The number of definitions given a symbol of their own module.
std::size_t complete(scip::Index& index, const std::filesystem::path& root);

}  // namespace tessary::py_own_defs

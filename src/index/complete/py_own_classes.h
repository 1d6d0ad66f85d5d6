#pragma once
// A class of the repository named like a builtin (`class TimeoutError(Exception)` at a module's
// top level): scip-python names its `class` statement, and the uses in its own module, with the
// builtin's symbol and no definition, so the class had no node and its raising no edge; other
// modules that import it already name it by the module's symbol. A definition in the
// repository's own file is the repository's: the statement becomes the definition of the
// module's class, with the statement's extent, and the module's uses of the builtin's symbol
// that run once the statement has bound the name become uses of it: those after the statement,
// and those in a function's or a lambda's body, which runs when it is called. What runs before
// (a default argument or a decorator above the class, a module-level `except KeyError:` above
// it, the class's own decorators, bases and body) still means the builtin.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/source_positions.h"
#include "index/complete/py_top_level.h"
#include "proto/scip.pb.h"

namespace tessary::py_own_classes {

struct Found {
    std::string name;
    // The name, and the statement with its decorators: the name is bound where it ends.
    common::SourcePos name_at, start, end;
};

struct Scanned {
    std::vector<Found> classes;
    // The outermost bodies of functions and lambdas, in order, each from its start to its end.
    std::vector<std::pair<common::SourcePos, common::SourcePos>> deferred;
};

// The top-level classes of a Python document that the producer named as builtins; nothing when
// there are none or the source cannot be read or parsed. Reads only documents that use a builtin
// class whose name follows a `class` in the text; parses through the shared reading.
std::optional<Scanned> scan(const scip::Document& doc, py_top_level::Source& source);

// Rewrites the document; the number of classes made the module's.
std::size_t mend(scip::Document& doc, const Scanned& found);

}  // namespace tessary::py_own_classes

#pragma once
// A class of the repository named like a builtin (`class TimeoutError(Exception)` at a module's
// top level): scip-python names its `class` statement, and the uses in its own module, with the
// builtin's symbol and no definition, so the class had no node and its raising no edge; other
// modules that import it already name it by the module's symbol. A definition in the
// repository's own file is the repository's: the statement becomes the definition of the
// module's class, with the statement's extent, and the module's uses of the builtin's symbol
// become uses of it (a function reads the module's global when it runs), but for those in the
// class statements' decorators and bases, which run before the name is bound.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/source_positions.h"
#include "proto/scip.pb.h"

namespace tessary::py_own_classes {

struct Found {
    std::string name;
    // The name, the statement with its decorators, and where its body begins: the decorators and
    // the bases still see the builtin (`class TimeoutError(TimeoutError)`).
    common::SourcePos name_at, start, end, body;
};

// The top-level classes of a Python document that the producer named as builtins; nothing when
// there are none or the source cannot be read or parsed. Reads only documents that use a builtin
// class whose name follows a `class` in the text.
std::optional<std::vector<Found>> scan(const std::filesystem::path& root, const scip::Document& doc);

// Rewrites the document; the number of classes made the module's.
std::size_t mend(scip::Document& doc, const std::vector<Found>& found);

}  // namespace tessary::py_own_classes

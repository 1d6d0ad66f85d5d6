#pragma once
// `import pkg as nx` then `nx.solve(), nx.extra()`: scip-python names an attribute of a module of
// the repository after the first definition it met on the line, or after one it reached through
// the package's chain of star imports that has another name, so both calls became uses of one
// function and neither reached its own. An attribute `m.name` of a module of the repository (the
// module imported under its own name or an alias, or a submodule reached through attribute
// access, `pkg.sub.name`) is the definition `m` passes on under `name`: its own top-level
// definition, a name one of its imports binds, or what its star imports pass on (the search of
// py_star_search). Where nothing passes the name on, a symbol the producer gave it that names
// something else is dropped; one that names a definition of that name stays.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/keyed_hash.h"
#include "core/source_positions.h"
#include "index/complete/py_star_search.h"
#include "index/complete/py_top_level.h"
#include "proto/scip.pb.h"

namespace tessary::py_module_attrs {

// One name after a dot: `name` beginning at `at` and ending at column `end` of its line.
struct Link {
    std::string name;
    common::SourcePos at;
    std::int32_t end = 0;
};

// `<module>.a.b…` as written after a name that denotes a module of the repository.
struct Chain {
    std::size_t module = 0;
    std::vector<Link> links;
};

// The repository's modules by their symbols ("… `pkg.core`/__init__:") and by their dotted names.
struct ModuleNames {
    std::vector<std::string> symbol;  // of each document that is a module, else empty
    common::ViewMap<std::size_t> by_symbol;
    std::map<std::string, std::size_t, std::less<>> by_dotted;
    std::vector<std::string> dotted;  // of each document that is a module, else empty
};

// The chains of one document. `at` holds the position of each token (py_top_level) of its text.
std::vector<Chain> chains(const scip::Document& doc, std::string_view source,
                          const std::vector<py_top_level::Token>& tokens, const std::vector<common::SourcePos>& at,
                          const py_top_level::Read& read, const ModuleNames& modules);

// Rewrites the document's occurrences at its chains; the number of names given their definition.
std::size_t resolve(scip::Document& doc, const std::vector<Chain>& chains, py_star_search::Searches& searches,
                    const ModuleNames& modules);

}  // namespace tessary::py_module_attrs

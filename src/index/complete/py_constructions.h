#pragma once
// Calling a Python class runs its own `__init__`, but scip-python names the class at the call, so
// the callers of an `__init__` are also the calls of its class. (scip-typescript names a
// TypeScript constructor at `new C()` itself.)

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "index/edge_row.h"
#include "index/engine/engine.h"

namespace tessary::py_constructions {

// Each Python `__init__` among `symbols` → its class.
std::map<std::string, std::string, std::less<>> classes_of_initializers(const engine::SymbolSet& symbols);

// The reference rows of each class of `classes` (classes_of_initializers) that lie at a call of
// the class by name, each under its `__init__`'s symbol; `rows_of` answers a class's reference
// rows. The files of those rows under `root` are parsed once; one that cannot be read adds nothing.
std::vector<scip_edges::EdgeRow> construction_rows(
    const std::filesystem::path& root, const std::map<std::string, std::string, std::less<>>& classes,
    const std::function<std::vector<scip_edges::EdgeRow>(const std::string& class_symbol)>& rows_of);

}  // namespace tessary::py_constructions

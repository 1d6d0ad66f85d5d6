#pragma once
// Names bound by an aliasing Python import (`from m import f as g`) or by an assignment of a bare
// name (`g = f`): a call of the local name is a call of the symbol the index names there by its
// own name. (JavaScript and TypeScript
// calls are matched by position, whatever name the token spells.)

#include <map>
#include <string>
#include <string_view>

#include "syntax/py_calls.h"

namespace tessary::call_aliases {

// Local name → each name it stands for, as the file's imports and assignments bind them.
using Aliases = std::multimap<std::string, std::string, std::less<>>;

Aliases python_aliases(TSNode root, std::string_view source);

// Each key of `keys` whose name is a local alias gains a twin under the imported name, so that a
// reference to the imported symbol at that site reads as a call.
void add_imported_names(py_calls::KeySet& keys, const Aliases& aliases);

}  // namespace tessary::call_aliases

#pragma once
// What scip-typescript leaves out of its index, filled in from the source before the index is
// staged: every consumer (spans, callers, the graph, outlines) then reads one complete index.
//
// - Getters and setters are defined without an enclosing range, so nothing is attributed to them:
//   a method definition without one gets the range of its declaration.
// - The methods of an object literal bound to a module-level variable have local symbols (or a
//   meta descriptor for `key: function…`), so they are no function of the graph: each one gets the
//   method symbol "<variable's symbol><key>()." with the method's range. Where a `const` is typed
//   by an interface, the uses "<const>.<key>" name the interface's member: they name the method.
// - A class field whose value is an arrow function or a function expression has no enclosing
//   range: it gets the field's, which makes it a function as a variable's initializer does.
// - `super(…)` has no occurrence: it gets one of the parent's constructor (the parent class when
//   the code base declares no constructor for it), as a `new` of the parent would.
// - A member of a module-level `const` literal that holds a function by name (`{ fmt }`,
//   `{ f: fmt }`) has a symbol of its own: its uses name the function it holds.
// - A method with a computed name (`[kRun]()`, `['named']()`, `[Symbol.iterator]()`) has no
//   definition: it gets one, named as written (a string key by its text), under its class.
// - A property signature or a class property whose type is a function type (`read: () => State`,
//   `cb?: ((v) => void) | undefined`), also through a type alias of the repository (`read:
//   Reader`), is called as a method is, but has a term's symbol: it gets the method symbol
//   "<owner>#read()." everywhere. See ts_function_members.
// - A constructor with a modifier (`public constructor(…)`) has no definition, though `new C()`
//   names it and its parameters are named under it: it gets one, under a class that has a symbol.
// - A member use written `p?.m`, `p!.m`, `(p).m` or with a line break before ".m" is completed as
//   `p.m` is.
// - What is declared inside a function has local symbols: see ts_nested.
// - Type references at calls and namespace members exported through aliases: see ts_links.
// - A leading byte-order mark is not counted, as TypeScript does not count it.
// - Without a package.json the producer writes the repository's absolute folder into every
//   symbol; those descriptors are dropped so that symbols read as a run in the root gives them.

#include <cstddef>
#include <filesystem>
#include <string>

#include "proto/scip.pb.h"

namespace tessary::known_calls {
class Store;
}

namespace tessary::ts_complete {

struct Completed {
    std::size_t accessor_spans = 0;
    std::size_t literal_methods = 0;
    std::size_t typed_member_uses = 0;  // uses of a typed constant's member that now name its method
    std::size_t field_functions = 0;
    std::size_t super_calls = 0;
    std::size_t relocated = 0;  // symbols that lost the repository's absolute folder
    std::size_t literal_values = 0;     // members of a `const` literal that hold a function
    std::size_t computed_methods = 0;   // methods named by a computed key
    std::size_t type_calls = 0;         // references of a type at a call, dropped or given to its value
    std::size_t namespace_members = 0;  // members of a namespace import linked to the export
    std::size_t nested_functions = 0;   // declared inside a function, named by their scopes (ts_nested)
    std::size_t function_members = 0;   // members of a function type, made methods
    std::size_t constructors = 0;       // constructors with a modifier, which the producer leaves out
};

// The namespace descriptors scip-typescript writes for the folders of `root` when it finds no
// package.json: "tmp/`my repo`/" for "/tmp/my repo".
std::string root_descriptors(const std::filesystem::path& root);

// Source files that cannot be read or parsed are left as the producer wrote them, and so is one
// whose parse runs out of memory (noted with common::note_starved_file). With `calls`, the call
// sites of every document parsed go there, read off the same tree, for the graph.
Completed complete(scip::Index& index, const std::filesystem::path& root, known_calls::Store* calls = nullptr);

}  // namespace tessary::ts_complete

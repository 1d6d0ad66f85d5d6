#pragma once
// Names for what JavaScript and TypeScript declare inside a function. scip-typescript gives a
// function, a function-valued variable, a class with its members and the methods of an object
// literal a `local N` symbol as soon as they lie inside a function, so none of them would be a
// function of the index. The completion gives each one a global symbol built from the scopes
// around it, as the producer builds those of the module's own declarations (and as scip-python
// names a nested def):
//
//   function outer() { function inner() {} }          …/outer().inner().
//   function enable() { class Draft { size() {} } }    …/enable().Draft#size().
//   function outer() { const ops = { f() {} }; }       …/outer().ops.f().
//   function outer() { const twice = () => 1; }        …/outer().twice().
//   function make() { return { run() {} }; }           …/make().run().
//
// with the declaration's range as the definition's enclosing range. A scope the producer names
// itself (a module-level function, class, method or function-valued variable, a module-level
// literal's method) is written with its own symbol, a variable's term made a method ("make." →
// "make()."); a literal a named function returns belongs to that function. Anonymous callbacks
// are no scope: what they declare belongs to the named scope around them, and their calls stay
// their enclosing function's. A namesake declared in another callback of the same function is
// a function of its own: the scope's descriptor takes a disambiguator ("…/run(+1).inner()."
// beside "…/run().inner()."). One that would take a module-level name (or a class member's)
// stays local, and so does a declaration nested too deep or whose symbol would grow too long,
// with everything it declares.
//
// Only the document that declares them is renamed: scip-typescript numbers locals per document,
// so a local that another document names is not the same local.

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/keyed_hash.h"
#include "core/source_positions.h"
#include "core/ts_path.h"
#include "proto/scip.pb.h"

namespace tessary::ts_nested {

inline constexpr std::uint32_t kNone = UINT32_MAX;

// A named scope around a nested declaration, or a nested declaration itself.
struct Frame {
    std::uint32_t name = 0;          // byte offset of the token where the producer defines it
    std::uint32_t name_end = 0;      // and where that token ends
    std::uint32_t start = 0, end = 0;  // the declaration (nested frames)
    std::uint32_t parent = kNone;    // the frame around it
    std::string descriptor;          // what follows the parent's symbol (nested frames take it)
    bool nested = false;             // declared inside a function: named here
};

// The frames of one source in document order (a parent before its children); empty when nothing
// is declared inside a function.
std::vector<Frame> find(TSNode root, std::string_view source);

struct Kinds;

// The same, read node by node in a walk of the tree that the caller shares with other readers.
class Finder {
public:
    Finder(TSNode root, std::string_view source);
    // Every node of the tree, the root first, in document order; `path` holds the nodes above it.
    void visit(TSNode n, const common::TsPath& path);
    std::vector<Frame> take();

private:
    // The nodes around the one visited that open a function or a frame.
    struct Open {
        std::uint32_t start, end, frame;  // frame: the nearest frame at this node
        bool function;
        bool scope;  // a function that is a named scope (no anonymous callback)
    };
    const Kinds* k_;
    std::string_view source_;
    std::vector<Frame> frames_;
    std::vector<Open> open_;
    std::size_t functions_ = 0;
    bool any_nested_ = false;
};

void want(const std::vector<Frame>& frames, common::SourcePositions& pos);

using Renames = common::TextMap<std::string>;

// A definition the producer left out: a member of a literal typed by an interface (or by the
// return type of the function that returns it), whose key only refers to the interface's member.
struct Defined {
    std::string symbol;
    common::SourcePos name, name_end, start, end;
};

struct Named {
    std::size_t count = 0;  // nested declarations that got a symbol
    std::vector<Defined> defined;
};

// Names the nested frames of `doc`: a local definition is entered in `local_renames` (apply them
// with rename_locals), a producer's per-file property symbol ("g0:") in `global_renames`, and the
// definition gets the declaration's range; a declaration the producer does not define comes back
// in `defined`. `local_renames` may already hold the module-level
// literal methods' names, which scopes of nested frames take.
Named name(scip::Document& doc, const std::vector<Frame>& frames, const common::SourcePositions& pos,
           Renames& local_renames, Renames& global_renames);

// Renames the document's local symbols by `renames`, also the producer's "local N<descriptor>"
// forms ("local 7`<constructor>`()." of `new Draft()`): a constructor the class does not declare
// is the class itself, as `new C()` of a module-level class without one names C.
void rename_locals(scip::Document& doc, const Renames& renames);

}  // namespace tessary::ts_nested

#pragma once
// Two links scip-typescript gets wrong, mended in the completed index from what the sources say:
//
// - A name that is both a type (an alias or an interface) and a value resolves to both wherever it
//   stands, so a call of the value also references the type. A type alias or interface is never
//   called: at the name token of a call its reference goes, or becomes the reference of its value
//   namesake of the same module when the producer put none there.
// - A member of a namespace import (`import * as L`; `L.x()`) that the module exports through an
//   alias (`export { _x as x }`, `export default _x`, or a re-export of either, also by
//   `export * from`) gets a local symbol that names nothing: it is the symbol exported under that
//   name.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/keyed_hash.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "proto/scip.pb.h"

namespace tessary::ts_links {

using Pos = common::SourcePos;
// A document's occurrences by their start: indices in document order.
using ByStart = std::map<Pos, std::vector<int>>;

// What one source says, as byte offsets into it.
struct Syntax {
    std::vector<std::uint32_t> type_names;  // names declared by `type` and `interface`
    std::vector<std::uint32_t> callees;     // name tokens of called expressions (`f()`, `new C()`)
    struct Export {
        std::string name;        // as importers name it ("default" for the default export)
        std::uint32_t symbol_at; // where the index puts the exported symbol
    };
    std::vector<Export> exports;
    std::vector<std::uint32_t> star_sources;  // the module text of each `export * from …`
    struct Member {
        std::uint32_t object, property, property_end;
        std::string name;
    };
    std::vector<Member> namespace_members;  // `L.x` where `import * as L` binds L

    bool empty() const;
    void want(common::SourcePositions& pos) const;
};

Syntax find(TSNode root, std::string_view source);

struct Kinds;

// The same, read node by node in a walk of the tree that the caller shares with other readers.
class Reader {
public:
    Reader(TSNode root, std::string_view source);
    // Every node of the tree, the root first, in document order.
    void visit(TSNode n);
    Syntax take() { return std::move(out_); }

private:
    const Kinds* k_;
    std::string_view source_;
    common::ViewSet namespaces_;
    Syntax out_;
};

struct Counts {
    std::size_t type_calls = 0;         // type references at calls dropped or given to the value
    std::size_t namespace_members = 0;  // namespace members linked to their export
};

// Reads the documents one by one, then mends the whole index at once: a module's exports and a
// type's declarations may lie in any document.
class Linker {
public:
    // `doc` is the document's position in the index; `by_start` its occurrences as they stand.
    void read(int doc, const scip::Document& document, const ByStart& by_start, const Syntax& syntax,
              const common::SourcePositions& pos);
    // Occurrences to add go to `added` by document; the caller merges them into source order.
    Counts apply(scip::Index& index, std::map<int, std::vector<scip::Occurrence>>& added);

private:
    struct Module {
        std::map<std::string, std::vector<std::string>, std::less<>> names;
        std::vector<std::string> stars;
    };
    struct TypeAtCall {
        int doc;
        Pos at;
        std::string type;
    };
    struct NamespaceUse {
        int doc;
        Pos at, end;
        std::string module, name;
    };

    const std::string* resolve(std::string_view module, std::string_view name, std::set<std::string_view>& seen,
                               int depth) const;

    std::set<std::string, std::less<>> declared_as_type_, declared_otherwise_;
    std::vector<TypeAtCall> type_calls_;
    std::map<std::string, Module, std::less<>> modules_;
    std::vector<NamespaceUse> uses_;
};

}  // namespace tessary::ts_links

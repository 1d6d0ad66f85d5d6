#pragma once
// The lines each node of the graph owns, which the change analysis reads: a function's span (its
// decorators and every body of it in its file included), a type's declaration without the
// declarations nested in it (its methods and inner types are nodes of their own).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "graph/graph_db_build.h"
#include "index/engine/engine.h"

namespace tessary::graph_db {

// One definition's declaration as the index gives it: its first line (decorators included) and
// its last, 1-based.
struct Declaration {
    std::string symbol;
    std::int64_t def_line = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
};
// Repository-relative path → its declarations, in index order.
using DeclarationsByFile = std::map<std::string, std::vector<Declaration>, std::less<>>;

// The declarations of every global definition that has an extent in the index.
DeclarationsByFile declarations(const engine::LoadedIndex& index);

// The SCIP kind of each type that no code can call ("Interface", "TypeAlias"), by symbol: what
// the producers say of it (the signature scip-typescript documents, the typing.Protocol base
// scip-python relates). A change review never counts one as untested.
using TypeKinds = std::map<std::string, std::string_view, std::less<>>;
TypeKinds uncallable_types(const engine::LoadedIndex& index);

struct NodeLines {
    // Indexed like the definitions: the last line of each (the end of its body or declaration).
    std::vector<std::int64_t> last_line;
    // Indexed like the definitions: the node's `extra` with its "scip_kind" and "bodies", held by
    // the definition that makes the node (the first by line); empty where the node has no kind of
    // `kinds` and owns one run from its first line to its last.
    std::vector<std::string> extra;
    // The steps of the sweeps for the last lines: a span taken in or let go, a definition placed.
    std::uint64_t steps = 0;
};

// `root` is the repository's: a type's blank lines are read from its files.
NodeLines node_lines(const std::filesystem::path& root, const std::vector<DefRow>& defs,
                     const engine::SpansByFile& spans, const DeclarationsByFile& decls,
                     const engine::FnValues& values, const TypeKinds& kinds = {});

}  // namespace tessary::graph_db

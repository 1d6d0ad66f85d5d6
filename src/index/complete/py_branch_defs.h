#pragma once
// A `def` or `class` whose name something else binds too in its scope: scip-python names every
// occurrence of a name by the first binding of it in the scope, so such a `def` read as a use of
// an earlier binding had no node, and its body's calls and edits were nobody's. The shapes met:
// an import in one branch and a `def` in another (`try: from ._speedups import row_getter` /
// `except ImportError: def row_getter(...)`), an assignment above it (`prlimit = None`), an
// assignment in another branch (`if …: _ppid_map = p.ppid_map` / `else: def _ppid_map()`), a
// parameter the function re-binds (`if f is None: def f(...)`), a class attribute a method re-binds
// (`mapper = None` … `def mapper(self)`). Each becomes the definition of its scope's symbol (the
// module's "`pkg.rows`/row_getter().", the class's "…Query#mapper().", the function's
// "…apply().f().") with its own extent.
//
// A use of the name reaches such a `def` where the code reaches it (py_bindings says which
// binding a use reaches): there it names the `def`. Where it reaches an import that the producer
// had named by a `def` of the module (`def helper()` / `from pkg.impl import helper` / `helper()`),
// it names what the import brings (the imported module's definition, or a name of its own when
// that module is not the repository's); so it does where the producer named it by a variable an
// assignment above the import made (`X = None` / `try: from .m import X`). Where it reaches an
// assignment of a bare name (`pick = fast`, also under `global` or `nonlocal`), it names what that
// name names there, each of them where branches assign several, and never the `def` the
// assignment replaced; so it does inside functions (`h = helper` / `h(2)`), from a nested function
// through each alias of the enclosing function it may see when it runs, and through a name only
// an alias binds only to functions and classes. Where an assignment of a value no call can be
// made on (`T = None` after `from .m import T`) is all that can reach the use when it runs, it
// names the variable, not the import: a nested function may see later bindings of the function
// around it, and a function of the module may be called before the literal is bound. Where it
// reaches any other assignment or a parameter, and wherever no binding can be told, it keeps the
// producer's name. A module that imports the name
// from such a module (at its top level or in a function, under an alias, relatively, through a
// package that passes it on) follows what that module's last binding of the name is. The star
// imports and the attributes of modules (py_star_imports, after this pass) see the definitions.
// A `def` in a function that declares its name `global` or `nonlocal`, and a `def` that py_complete
// left with a namesake `def` before it, are left alone.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyed_hash.h"
#include "index/complete/py_top_level.h"
#include "proto/scip.pb.h"

namespace tessary::known_calls {
class Store;
}

namespace tessary::py_branch_defs {

// How many occurrences the pass has stepped over in this process: its cost grows with the
// documents, not with their definitions times their occurrences.
std::uint64_t occurrences_visited();

// One build's pass: documents are scanned (on any thread) and mended (on one) as their source
// is read, then the modules that import from the mended ones follow.
class Pass {
public:
    Pass(scip::Index& index, std::filesystem::path root);
    ~Pass();

    struct Scanned;
    struct Drop {
        void operator()(Scanned* s) const;
    };
    using Found = std::unique_ptr<Scanned, Drop>;
    // Whether document `doc`, whose shared source is `source`, may need mending: its occurrences
    // tell, with no parse. Reads the index only.
    bool wants(int doc, py_top_level::Source& source) const;
    // What document `doc` needs, read from its shared source; nothing when it needs nothing, which
    // the occurrences tell without a parse. A reading that finds nothing to mend is answered too
    // when the document imports from another module, for keep(); so is one of a source another
    // pass has parsed, whose tree is there to read. Reads the index only; what it finds holds a
    // copy of the text, so the source may go at once.
    Found scan(int doc, py_top_level::Source& source) const;
    // Rewrites document `doc`, when its scan found something to mend; one thread at a time.
    void mend(int doc, Scanned& scanned);
    // Keeps what the scan of document `doc` read, for finish(), when the document imports names
    // that a mended module may pass on: that reading is not made again.
    void keep(int doc, Found scanned);
    // Follows the imports of what was mended; the number of `def`s and `class`es made definitions.
    // With `calls`, the call sites of every document it parsed go there, read off the same tree.
    std::size_t finish(known_calls::Store* calls = nullptr);

private:
    struct Passed {
        std::string symbol;  // empty: a name of the importing document's own
        std::vector<std::string> olds;
    };
    using Passes = std::map<std::string, Passed, std::less<>>;
    std::optional<std::string> imported_definition(std::string_view written, int from, std::string_view name);
    void index_modules();

    scip::Index& index_;
    std::filesystem::path root_;
    std::vector<Passes> passes_;
    std::size_t made_ = 0;
    bool indexed_ = false;
    std::vector<std::string> dotted_;
    std::map<std::string, int, std::less<>> by_dotted_;
    std::vector<Found> read_;  // by document: what a reading of it learnt
};

}  // namespace tessary::py_branch_defs

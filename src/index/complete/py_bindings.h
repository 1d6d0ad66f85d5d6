#pragma once
// Which binding of a name a use of it reaches in a Python module, read from the module's syntax
// tree: the completion passes rename a use to a `def` only where the code reaches that `def`.
//
// - A use in a module's top level reaches the binding of the name last made above it in
//   statement order. The bindings inside the branches of one compound statement (`if`/`elif`/
//   `else`, `try`/`except`/`else`/`finally`, the bodies of `for`, `while`, `with` and `match`)
//   count as one binding, made where the statement ends: a `def` or `class` when the last binding
//   of some branch is one (an import in `try` and a `def` in `except` are the `def`), else the last
//   of them. A use inside such a statement first looks in its own branch.
// - A use in a class body does the same in the class body, else as a use where the class stands.
// - A use in a function's body reaches the function's own binding of the name (a parameter, an
//   assignment, a `for` or `with` target, an import, a `def` or `class`) by the same order, when
//   the function binds the name at all; else, as the body runs when called, the last binding of
//   the enclosing function, and at last the module's (class bodies are skipped, `global` and
//   `nonlocal` go where they say). A use that runs before its function's own binding reaches
//   nothing.
//
// Comprehensions, `except … as`, walrus targets and star imports bind nothing here; `del`
// unbinds nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ts_parse.h"

namespace tessary::py_bindings {

enum class Kind : std::uint8_t { Def, Class, Import, Assign, Param };

struct Scope {
    enum class Kind : std::uint8_t { Module, Class, Function, Lambda };
    Kind kind = Kind::Module;
    int outer = -1;    // the scope around it
    int binding = -1;  // the `def` or `class` binding that makes it, in the outer scope
};

// The blocks of a compound statement within one scope: a branch of the statement that spans
// [compound_start, compound_end).
struct Branch {
    std::uint32_t compound_start = 0, compound_end = 0, start = 0, end = 0;
    int outer = -1;  // the branch around the compound statement, in the same scope
};

struct Binding {
    int scope = 0;
    Kind kind = Kind::Assign;
    std::string_view name;
    // Where the bound name begins and, for a `from … import`, where the imported name begins (the
    // producer's occurrence of the import stands there).
    std::uint32_t name_at = 0, imported_at = 0;
    // The statement that binds, with its decorators; a parameter spans nothing at its body's start.
    std::uint32_t start = 0, end = 0;
    int branch = -1;          // the innermost branch holding the statement
    std::string_view module;    // of a `from <module> import`, as written; empty for any other
    std::string_view imported;  // the name an import imports ("a" of `from m import a as b`)
};

struct Use {
    std::uint32_t at = 0, size = 0;
    int scope = 0;
};

struct Read {
    std::vector<Scope> scopes;  // the module first, then in order of their statements
    std::vector<Binding> bindings;
    std::vector<Branch> branches;
    std::vector<Use> uses;  // bare names that are not binding sites, in order
    std::set<std::pair<int, std::string_view>> global, nonlocal;

    std::string_view name_of(const Use& u, std::string_view source) const { return source.substr(u.at, u.size); }
};

// Reads a module's scopes, bindings and uses.
Read read(TSNode root, std::string_view source);

// Answers which binding uses reach, for the names it is made for.
class Resolver {
public:
    Resolver(const Read& read, const std::set<std::string_view>& names);
    // The binding a use of `name` in `scope` at byte `at` reaches; nothing when none can be told.
    std::optional<int> reached(int scope, std::string_view name, std::uint32_t at) const;
    // What the name is bound to once `scope` has run through.
    std::optional<int> last(int scope, std::string_view name) const { return reached(scope, name, UINT32_MAX); }
    // The bindings of `name` in `scope`, in order.
    const std::vector<int>* bindings(int scope, std::string_view name) const;

private:
    struct Item;
    using Level = std::vector<Item>;
    struct Item {
        std::uint32_t start = 0, end = 0;
        std::vector<int> header;                      // bindings made by the statement itself
        std::vector<std::pair<int, Level>> branches;  // by branch
    };
    struct Group {
        std::vector<int> bindings;
        Level top;
        bool unreliable = false;  // nested past what is followed
    };
    std::optional<int> unit(const Item& item) const;
    std::optional<int> in_level(const Level& level, std::uint32_t at) const;
    std::optional<int> in_scope(int scope, std::string_view name, std::uint32_t at) const;

    const Read& read_;
    std::map<std::pair<int, std::string_view>, Group> groups_;
};

}  // namespace tessary::py_bindings

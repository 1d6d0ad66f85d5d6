#pragma once
// Which binding of a name a use of it reaches in a Python module, read from the module's syntax
// tree: the completion passes rename a use to a `def` only where the code reaches that `def`.
//
// - A use in a module's top level reaches the binding of the name last made above it in
//   statement order. The bindings inside the branches of one compound statement (`if`/`elif`/
//   `else`, `try`/`except`/`else`/`finally`, the bodies of `for`, `while` and `with`, the cases of
//   a `match`) count as one binding, made where the statement ends: a `def` or `class` when the
//   last binding of some branch is one (an import in `try` and a `def` in `except` are the `def`),
//   else the last binding of each branch that binds it (and what the statement's own header
//   binds). A use inside such a statement first looks in its own branch.
// - A use in a class body does the same in the class body, else as a use where the class stands.
// - A use in a function's body reaches the function's own binding of the name by the same order,
//   when the function binds the name at all; else, as the body runs when called, the last binding
//   of the enclosing function, and at last the module's (class bodies are skipped). A function
//   that declares the name `global` or `nonlocal` reaches its own writes of it above the use, else
//   the binding where the declaration points, as it stands once run through. A use that runs
//   before its function's own binding reaches nothing.
// - Which bindings may reach a use when it runs, not only where it stands (a nested function, a
//   lambda or a generator runs later; a loop or a `try` runs its blocks again or after one
//   another), is asked apart: seen_later and reach_alone.
//
// Every form that binds a name is read: assignments (augmented ones too), `for`, `with`,
// `except … as`, walrus and `case` targets, imports, `def`, `class`, parameters and `del`.
// Comprehensions are no scope of their own here, and star imports bind nothing.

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

// `Del` unbinds the name; `Assign` is every other target (an assignment's, a loop's, a walrus's,
// a case's, an exception's).
enum class Kind : std::uint8_t { Def, Class, Import, Assign, Param, Del };

struct Scope {
    enum class Kind : std::uint8_t { Module, Class, Function, Lambda };
    Kind kind = Kind::Module;
    int outer = -1;    // the scope around it
    int binding = -1;  // the `def` or `class` binding that makes it, in the outer scope
    std::uint32_t start = 0;  // where the statement or lambda that makes it begins, decorators included
    int branch = -1;          // the innermost branch around that place, in the outer scope
};

// The blocks of a compound statement within one scope: a branch of the statement that spans
// [compound_start, compound_end).
struct Branch {
    std::uint32_t compound_start = 0, compound_end = 0, start = 0, end = 0;
    int outer = -1;  // the branch around the compound statement, in the same scope
    // The compound statement is a loop or a `try`: what one of its blocks binds may be seen by
    // another of its blocks, or by its own block when it runs again.
    bool again = false;
};

struct Binding {
    int scope = 0;
    Kind kind = Kind::Assign;
    // An assignment or walrus of a plain name to a value no call can be made on (`None`, a number,
    // a string, a display, `not x`), also one of a chain (`a = b = None`), under an annotation
    // (`a: T = None`), in parentheses (`(a) = None`) or unpacked element by element
    // (`a, b = None, 1`).
    bool uncallable = false;
    std::string_view name;
    // Where the bound name begins and, for a `from … import`, where the imported name begins (the
    // producer's occurrence of the import stands there).
    std::uint32_t name_at = 0, imported_at = 0;
    // The statement that binds, with its decorators; a parameter spans nothing at its body's start.
    std::uint32_t start = 0, end = 0;
    int branch = -1;          // the innermost branch holding the statement
    std::string_view module;    // of a `from <module> import`, as written; empty for any other
    std::string_view imported;  // the name an import imports ("a" of `from m import a as b`)
    // Where the bare name stands whose value an assignment or walrus binds (`pick = fast`);
    // kNoValue for any other value or target.
    std::uint32_t value_at = kNoValue;
    static constexpr std::uint32_t kNoValue = UINT32_MAX;
};

struct Use {
    std::uint32_t at = 0, size = 0;
    int scope = 0;
    // Where the generator expression holding it begins, and the innermost branch around that place:
    // it runs when the generator is consumed.
    std::uint32_t lazy = kEager;
    int lazy_branch = -1;
    static constexpr std::uint32_t kEager = UINT32_MAX;
};

struct Read {
    std::vector<Scope> scopes;  // the module first, then in order of their statements
    std::vector<Binding> bindings;
    std::vector<Branch> branches;
    std::vector<Use> uses;  // bare names that are not binding sites, in order
    std::set<std::pair<int, std::string_view>> global, nonlocal;
    // Where each statement begins that the module runs as it is imported (its top level and the
    // bodies of its classes) and that may call a function: one with a call in it (a parenthesis
    // after a name or a closing bracket, also inside a string, as the text is looked at), a
    // decorated definition, a `for` or a `with`. Imports are not counted. In order.
    std::vector<std::uint32_t> runs;

    std::string_view name_of(const Use& u, std::string_view source) const { return source.substr(u.at, u.size); }
    // The scope whose name a binding binds: the module's under `global`, the nearest function
    // around under `nonlocal` (the module's when there is none), else its own.
    int bound_scope(const Binding& b) const;
};

// Reads a module's scopes, bindings and uses.
Read read(TSNode root, std::string_view source);
// The same scopes and bindings, with the uses of `names` alone: a part of the tree that can hold
// no binding, no scope and none of those names is not walked, which is most of a module's tree.
Read read(TSNode root, std::string_view source, const std::set<std::string_view>& names);

// Answers which binding uses reach, for the names it is made for.
class Resolver {
public:
    Resolver(const Read& read, const std::set<std::string_view>& names);
    // Every binding a use of `name` in `scope` at byte `at` may reach (where branches bind it
    // apart), the one that stands for them first; none when none can be told.
    std::vector<int> reaching(int scope, std::string_view name, std::uint32_t at) const;
    // The binding that stands for those.
    std::optional<int> reached(int scope, std::string_view name, std::uint32_t at) const {
        const auto all = reaching(scope, name, at);
        return all.empty() ? std::nullopt : std::optional<int>(all.front());
    }
    // What the name is bound to once `scope` has run through.
    std::optional<int> last(int scope, std::string_view name) const { return reached(scope, name, UINT32_MAX); }
    // The bindings of `name` in `scope`, in order.
    const std::vector<int>* bindings(int scope, std::string_view name) const;

    // When a use runs later than it stands in function `scope` (it is in a function, a lambda or a
    // generator expression made there), the bindings of `name` there it may see: whichever was
    // made last before it runs, so the one standing where that code is made and every later one;
    // every one where a loop or a `try` around that place may make it again. Nothing when the use
    // runs where it stands, or `scope` is no function.
    std::optional<std::vector<int>> seen_later(const Use& use, int scope, std::string_view name) const;
    // Whether `reached`, bindings of one scope that reaching() answers for `use`, are all that may
    // reach the use when it runs: none of them in a branch the use is not in (the code may pass it
    // by); where the use runs in order, no other binding in a loop or `try` around it (the use may
    // run after that one); a use run later in a function, seen_later; a use run later in the
    // module sees a binding made after `reached`, or one standing before them until the module has
    // run past them, unless no statement between where the code is made (or a loop around it) and
    // `reached` may call anything (Read::runs).
    bool reach_alone(const std::vector<int>& reached, const Use& use) const;

private:
    // Where code that runs later is made, and the innermost branch around that place.
    struct Made {
        std::uint32_t at = 0;
        int branch = -1;
    };
    std::optional<Made> made_at(const Use& use, int scope) const;
    std::optional<std::uint32_t> again_around(int branch) const;
    bool runs_when_called(int scope) const;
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
    std::vector<int> unit(const Item& item) const;
    std::vector<int> in_level(const Level& level, std::uint32_t at) const;
    std::vector<int> in_scope(int scope, std::string_view name, std::uint32_t at) const;

    const Read& read_;
    std::map<std::pair<int, std::string_view>, Group> groups_;
};

}  // namespace tessary::py_bindings

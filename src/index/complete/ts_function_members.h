#pragma once
// Members that hold a function but have a term's symbol: scip-typescript defines a property
// signature of an interface or a type literal, and a class property, as a term whatever its type,
// though TypeScript calls the member as it calls a method. A member whose declared type is a
// function's gets the method symbol "<owner>#name()." everywhere, and with it a node and its calls:
//
// - the type is a function type, under parentheses or not, alone or in a union with `null` or
//   `undefined` (`read: () => State`, `cb?: ((v) => void) | null`), also one whose parameter is
//   named like a type (`inject: (any) => void`, valid where implicit `any` is allowed), which the
//   grammar reads as a parenthesized type followed by an error;
// - or it names a type alias of the repository (from the same file or another one, generic or
//   not) whose value is such a type, or names another such alias: `onClose: Logger` with
//   `type Logger = (msg: string) => void`, `check?: Handler<number> | null`.
//
// A member of a class or an interface declared inside a function has a local symbol: it gets
// "<owner>#name()." under the name the owner has. So does a member of a type literal written in
// place, a method signature among them, wherever the producer leaves it a local: one that a type
// alias holds, joined with other types or not (`type Ext = Base & { onChange(): void; cb: () =>
// void }`, in a union too) is "<alias>#name().", one written as the type of a parameter, a
// property or a variable is named under that: "f().(m)reset()." for `function f(m: Base & {
// reset(): void })`, "Holder#cb.fire()." for `interface Holder { cb: Base & { fire(): void } }`,
// and "<function>(m)stop()." where the parameter has a local symbol itself (`const f = (m: {
// stop(): void }) => …`). The literal may be joined by `&` or `|`, under parentheses, an array's
// element or a type argument (`m: Readonly<Base & { clear(): void }>`), and held by a property of
// another such literal, named on the way: "f().(x)a.b()." for `f(x: { a: { b(): void } } |
// undefined)`, "Alias#p.q()." for `type Alias = { p: { q(): void } } | { r: number }`. Its uses
// in other documents name locals of their own, which lead nowhere. A class property whose value is an arrow
// function or a function expression is a function by its range already (see ts_complete) and is
// left alone. Anything else stays a property: a type that
// may hold something other than a function (an object or class type, an interface even with a
// call signature, a union with a value type), a constructor type, an indexed access
// (`Context['getValue']`), a type alias whose declaration the index does not lead to, and an
// alias chain longer than a few links.

#include <cstddef>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyed_hash.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "core/ts_path.h"
#include "proto/scip.pb.h"

namespace tessary::ts_function_members {

using Pos = common::SourcePos;
// A document's occurrences by their start: indices in document order.
using ByStart = std::map<Pos, std::vector<int>>;

// What a type as written may hold, before the aliases it names are read: a function, or nothing
// but `null` and `undefined`, or whatever the named types hold.
struct Shape {
    bool function = false;
    std::vector<std::uint32_t> names;  // where each type name it refers to stands
};

// What one source says, as byte offsets into it.
struct Syntax {
    // What may hold a member: where its name stands, and for a property of a type literal that
    // holds the member's literal, the property's name as written.
    struct Holder {
        std::uint32_t at;
        std::string property;
    };
    struct Typed {
        std::uint32_t name;  // the member's name, or the alias's
        Shape shape;
        // A member's owners, nearest first, and its own name as written: a member of a class or
        // an interface declared inside a function has a local symbol, and gets one under its
        // owner's; so does a member of a type literal written in place, under the first of the
        // properties of type literals around it and the parameter, property, variable or alias
        // holding the outermost literal that the producer names.
        std::vector<Holder> owners;
        std::string text;
        // A member of a type literal written as a parameter's type: where the name of the
        // parameter's function stands, and the parameter's name, for a parameter whose own symbol
        // is local (an arrow function's).
        std::uint32_t scope = kNoOwner;
        std::string parameter;
    };
    static constexpr std::uint32_t kNoOwner = UINT32_MAX;
    std::vector<Typed> members;  // members whose type may hold only functions
    std::vector<Typed> aliases;  // `type X = …` whose value may hold only functions

    bool empty() const { return members.empty() && aliases.empty(); }
    void want(common::SourcePositions& pos) const;
};

// Looks at one node of a walk over the source, `n` the node `path` visits: a property or method
// signature, a class property or a type alias declaration.
void visit(TSNode n, const common::TsPath& path, std::string_view source, Syntax& out);

// Reads the documents one by one, then settles the members typed by an alias at once: an alias
// may be declared in any document.
class Resolver {
public:
    // `doc` is the document's position in the index; `by_start` its occurrences as they stand. A
    // member whose type is a function's as written is entered in `renames` here; the count of
    // those entered is returned.
    // A member with a local symbol is renamed in `document` at once.
    std::size_t read(int doc, scip::Document& document, const ByStart& by_start, const Syntax& syntax,
                     const common::SourcePositions& pos, common::TextMap<std::string>& renames);
    // Enters the members whose aliases lead to function types; a member with a local symbol is
    // renamed in its document of `index`. Returns how many.
    std::size_t resolve(scip::Index& index, common::TextMap<std::string>& renames);

private:
    // `far`: an alias chain longer than the links left, which is no answer for a longer budget.
    enum class Held : unsigned char { function, nothing, other, far };
    struct Written {
        bool function = false;
        // Per type name: the symbols the index gives it there (the producer may give two).
        std::vector<std::vector<std::string>> names;
    };
    struct Alias {
        Written written;
        Held held = Held::other;
        int chain = 0;            // the aliases followed to read it, itself included
        int longer_than = 0;      // its chain is known to be longer than this
        unsigned char state = 0;  // 0 unread, 1 being read, 2 read
    };
    struct Read {
        Held held;
        int chain;
    };
    struct Member {
        std::string symbol;
        Written written;
        int doc = -1;         // where a local symbol is to be renamed
        std::string minted;   // the method symbol it gets
    };

    // Each alias is read once for good, or once more for each longer budget it is asked with
    // after its chain was found longer: at most as many times as links may be followed.
    Read held_by(const Written& w, int budget);
    Read held_by_alias(const std::string& key, int budget);

    common::TextMap<Alias> aliases_;  // by symbol (a local one with its document)
    std::vector<Member> members_;
};

}  // namespace tessary::ts_function_members

// The enclosing type of a symbol, read from its descriptors.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "graph/symbol_parent.h"

namespace tessary::graph_db {
namespace {

// The mark that closes a descriptor gives its kind: `/` a namespace, `#` a type, `().` a method,
// `.` a term. Only the descriptor right before the last one counts, and only if it is a type.
// `Base#run().` gives Base, but `Base#run().inner().` gives nothing, because run stands in
// between.
TEST(EnclosingTypeName, ReadsTheTypeDescriptorBeforeTheLast) {
    struct Case {
        const char* symbol;
        // Names come back unescaped: the surrounding backticks go and a doubled one inside becomes
        // single. A lone `Base#` has no answer, since the type is itself the last descriptor.
        std::optional<std::string> want;
    };
    // A trailing line feed must not hide the last descriptor, and a disambiguator such as `(+1)`
    // belongs to the method's mark. The doubled blank in `my  pkg` must not end the field;
    // otherwise the descriptors would be taken to start inside the package part.
    for (const Case& c : std::initializer_list<Case>{
             {"pyrefly python p 0 `pkg.mod`/Base#run().", "Base"},
             {"pyrefly python p 0 `pkg.mod`/make().Local#__init__().", "Local"},
             {"scip-python python p 1 mod/Outer#Inner#", "Outer"},
             {"scip-python python p 1 mod/Outer#Inner#go().\n", "Inner"},
             {"scip-typescript npm . . src/`a.ts`/Store#`<get>value`().", "Store"},
             {"scip-typescript npm . . src/`a.ts`/Store#`#private`().", "Store"},
             {"scip-typescript npm . . src/`a.ts`/`Odd``Name`#m(+1).", "Odd`Name"},
             {"scip-typescript npm . . src/`a.ts`/Store#handler.", "Store"},
             {"rust-analyzer cargo p 1 mod/Client#connect().", "Client"},
             // A file path with blanks is one escaped name; a package field holds a doubled blank.
             {"scip-typescript npm my  pkg 1 `my dir/a.ts`/C#m().", "C"},
             // No type right before the last descriptor.
             {"pyrefly python p 0 `pkg.mod`/helper().", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/Base#run().inner().", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/Base#", std::nullopt},
             {"local 12", std::nullopt},
             {"no descriptors", std::nullopt},
             {"a b c d `unterminated#m().", std::nullopt},
         })
        EXPECT_EQ(enclosing_type_name(c.symbol), c.want) << c.symbol;
}

// Unlike enclosing_type_name, this looks outward past methods and type literals:
// `Outer#helper().inner().` still leads to `Outer#`. The last descriptor never counts as its own
// surrounding type, so `Transport#` alone gives nothing.
TEST(NearestTypeSymbol, IsTheSymbolThroughTheInnermostTypeAroundIt) {
    struct Case {
        const char* symbol;
        // The answer is the input cut right after the type's `#`. Escapes stay as written, so the
        // backticks of `Odd``Name` are kept here, while enclosing_type_name removes them.
        std::optional<std::string> want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"scip-typescript npm . . src/`a.ts`/Transport#send().", "scip-typescript npm . . src/`a.ts`/Transport#"},
             {"scip-typescript npm . . src/`a.ts`/Codec#typeLiteral2:encode().",
              "scip-typescript npm . . src/`a.ts`/Codec#"},
             {"scip-typescript npm . . src/`a.ts`/`Odd``Name`#m(+1).\n", "scip-typescript npm . . src/`a.ts`/`Odd``Name`#"},
             {"scip-python python p 1 mod/Outer#Inner#go().", "scip-python python p 1 mod/Outer#Inner#"},
             {"scip-python python p 1 mod/Outer#helper().inner().", "scip-python python p 1 mod/Outer#"},
             // No type around it.
             {"scip-typescript npm . . src/`a.ts`/open().", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/Transport#", std::nullopt},
             {"local 12", std::nullopt},
             {"a b c d `unterminated#m().", std::nullopt},
         }) {
        // Converted to an optional string below, so that an absent answer is compared with want in
        // the same way as a present one.
        const auto got = nearest_type_symbol(c.symbol);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.symbol;
    }
}

// The path joins unescaped names with dots, from the outermost function or type down to the symbol
// itself, leaving out namespaces. In `K#run().(`o p`)typeLiteral3:fin().` the parameter and the
// literal are dropped, giving K.run.fin. In `f().(x)typeLiteral2:a.typeLiteral3:b().` the property
// a is a term and stays, giving f.a.b.
TEST(NestedFunctionPath, NamesTheFunctionsAroundANestedOne) {
    struct Case {
        const char* symbol;
        // Empty unless a function lies around the symbol. A term counts as one only when a
        // parameter follows it: `g.(m)stop().` gives g.stop, while `mod.f().` gives nothing. A
        // symbol that ends in a parameter has no path, even inside a method.
        std::optional<std::string> want;
    };
    // Angle-bracket names are cleaned in two ways: `<get>big` loses its prefix and becomes big,
    // while `<constructor>` keeps the word inside. Equal names in a row are not merged, so inner
    // within inner appears twice.
    for (const Case& c : std::initializer_list<Case>{
             {"pyrefly python p 0 `pkg.mod`/Box#first().inner().", "Box.first.inner"},
             {"pyrefly python p 0 `pkg.mod`/make().local().\n", "make.local"},
             {"pyrefly python p 0 `pkg.mod`/outer().inner().inner().", "outer.inner.inner"},
             {"pyrefly python p 0 `pkg.mod`/f().Local#m().", "f.Local.m"},
             {"scip-typescript npm . . src/`a.ts`/`odd``name`().`in ner`().", "odd`name.in ner"},
             // Nested in a function by the completion of scip-typescript's locals (ts_nested).
             {"scip-typescript npm . . src/`a.ts`/enable().Draft#size().", "enable.Draft.size"},
             {"scip-typescript npm . . src/`a.ts`/enable().Draft#`<get>big`().", "enable.Draft.big"},
             {"scip-typescript npm . . src/`a.ts`/enable().Draft#`<constructor>`().", "enable.Draft.constructor"},
             {"scip-typescript npm . . src/`a.ts`/enable().ops.f().", "enable.ops.f"},
             {"scip-typescript npm . . src/`a.ts`/make().inner().", "make.inner"},
             // A member of a type literal written for a parameter: under the function, a variable
             // holding an arrow function counting as one; no parameter, type literal or type
             // argument is named.
             {"scip-typescript npm . . src/`a.ts`/f().(m)reset().", "f.reset"},
             {"scip-typescript npm . . src/`a.ts`/g.(m)stop().", "g.stop"},
             {"scip-typescript npm . . src/`a.ts`/memo().(opts)typeLiteral8:onChange().", "memo.onChange"},
             {"scip-typescript npm . . src/`a.ts`/K#run().(`o p`)typeLiteral3:fin().", "K.run.fin"},
             {"scip-typescript npm . . src/`a.ts`/each().(xs)Array:typeLiteral27:go().", "each.go"},
             {"scip-typescript npm . . src/`a.ts`/f().(x)typeLiteral2:a.typeLiteral3:b().", "f.a.b"},
             {"scip-typescript npm . . src/`a.ts`/g.(x)a.b().", "g.a.b"},
             // A class nested in a function.
             {"scip-typescript npm . . src/`a.ts`/enable().Draft#", "enable.Draft"},
             {"pyrefly python p 0 `pkg.mod`/make().Local#", "make.Local"},
             // Not nested in a function.
             {"pyrefly python p 0 `pkg.mod`/Box#first().", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/helper().", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/p.setTimeout().", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/Local#", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/mod.f().", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/Holder#cb.fire().", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/Holder#plain.typeLiteral9:go().", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/Lit#typeLiteral0:log().", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/Box#first().(x)", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/g.(m)", std::nullopt},
             {"local 3", std::nullopt},
             {"a b c d `unterminated().m().", std::nullopt},
         })
        EXPECT_EQ(nested_function_path(c.symbol), c.want) << c.symbol;
}

// The search walks back from the last descriptor over type literals and type arguments, and the
// first other descriptor decides. For `each().(xs)Array:typeLiteral27:go().` it passes
// typeLiteral27 and Array and stops at the parameter xs. A function is named only when such a
// literal was passed on the way: `mk().typeLiteral0:go().` gives mk, but `mk().go().` is a plain
// nested function and gives nothing.
TEST(ParentName, IsTheClassOrWhatHoldsALiteral) {
    struct Case {
        const char* symbol;
        // The file the symbol comes from. A term or parameter names a parent in the `.ts` and
        // `.js` rows only: `mod.f().` in src/a.ts gives mod, while the same shape `x.f().` in
        // pkg/mod.py gives nothing.
        const char* path;
        // The nearest holder wins, so a is the parent of b in
        // `f().(x)typeLiteral2:a.typeLiteral3:b().`, not x or f. If that holder is a destructuring
        // pattern, the answer is empty and does not fall back to the function further out.
        std::optional<std::string> want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"scip-typescript npm . . src/`a.ts`/Store#run().", "src/a.ts", "Store"},
             {"scip-typescript npm . . src/`a.ts`/enable().Draft#size().", "src/a.ts", "Draft"},
             // A literal's method, at module level and inside a function.
             {"scip-typescript npm . . src/`a.ts`/mod.f().", "src/a.ts", "mod"},
             {"scip-typescript npm . . src/`a.ts`/enable().ops.f().", "src/a.ts", "ops"},
             {"scip-typescript npm . . lib/`a.js`/ops.f().", "lib/a.js", "ops"},
             // A member of a type literal written in place: what holds the literal, past the
             // producer's type literals and type arguments.
             {"scip-typescript npm . . src/`a.ts`/f().(m)reset().", "src/a.ts", "m"},
             {"scip-typescript npm . . src/`a.ts`/g.(m)stop().", "src/a.ts", "m"},
             {"scip-typescript npm . . src/`a.ts`/memo().(opts)typeLiteral8:onChange().", "src/a.ts", "opts"},
             {"scip-typescript npm . . src/`a.ts`/K#run().(`o p`)typeLiteral3:fin().", "src/a.ts", "o p"},
             {"scip-typescript npm . . src/`a.ts`/each().(xs)Array:typeLiteral27:go().", "src/a.ts", "xs"},
             {"scip-typescript npm . . src/`a.ts`/Holder#cb.fire().", "src/a.ts", "cb"},
             {"scip-typescript npm . . src/`a.ts`/Holder#plain.typeLiteral9:go().", "src/a.ts", "plain"},
             {"scip-typescript npm . . src/`a.ts`/f().(x)typeLiteral2:a.typeLiteral3:b().", "src/a.ts", "a"},
             {"scip-typescript npm . . src/`a.ts`/Lit#typeLiteral0:log().", "src/a.ts", "Lit"},
             {"scip-typescript npm . . src/`a.ts`/Ext#onChange().", "src/a.ts", "Ext"},
             {"scip-typescript npm . . src/`a.ts`/mk().typeLiteral0:go().", "src/a.ts", "mk"},
             // A destructured parameter has no name to give.
             {"scip-typescript npm . . src/`a.ts`/f().(`{ a, b }`)typeLiteral3:a().", "src/a.ts", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/f().(`[a]`)typeLiteral3:a().", "src/a.ts", std::nullopt},
             // No class nor literal around it.
             {"scip-typescript npm . . src/`a.ts`/outer().inner().", "src/a.ts", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/mk().go().", "src/a.ts", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/f().(m)g().", "pkg/mod.py", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/twice.", "src/a.ts", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/x.f().", "pkg/mod.py", std::nullopt},
             {"local 4", "src/a.ts", std::nullopt},
         })
        EXPECT_EQ(parent_name(c.symbol, c.path), c.want) << c.symbol;
}

}  // namespace
}  // namespace tessary::graph_db

// The enclosing type of a symbol, read from its descriptors.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "graph/symbol_parent.h"

namespace tessary::graph_db {
namespace {

TEST(EnclosingTypeName, ReadsTheTypeDescriptorBeforeTheLast) {
    struct Case {
        const char* symbol;
        std::optional<std::string> want;
    };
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

TEST(NearestTypeSymbol, IsTheSymbolThroughTheInnermostTypeAroundIt) {
    struct Case {
        const char* symbol;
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
        const auto got = nearest_type_symbol(c.symbol);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.symbol;
    }
}

TEST(NestedFunctionPath, NamesTheFunctionsAroundANestedOne) {
    struct Case {
        const char* symbol;
        std::optional<std::string> want;
    };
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
             // A class nested in a function.
             {"scip-typescript npm . . src/`a.ts`/enable().Draft#", "enable.Draft"},
             {"pyrefly python p 0 `pkg.mod`/make().Local#", "make.Local"},
             // Not nested in a function.
             {"pyrefly python p 0 `pkg.mod`/Box#first().", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/helper().", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/p.setTimeout().", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/Local#", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/mod.f().", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/Box#first().(x)", std::nullopt},
             {"local 3", std::nullopt},
             {"a b c d `unterminated().m().", std::nullopt},
         })
        EXPECT_EQ(nested_function_path(c.symbol), c.want) << c.symbol;
}

TEST(ParentName, IsTheClassOrTheVariableHoldingALiteral) {
    struct Case {
        const char* symbol;
        const char* path;
        std::optional<std::string> want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"scip-typescript npm . . src/`a.ts`/Store#run().", "src/a.ts", "Store"},
             {"scip-typescript npm . . src/`a.ts`/enable().Draft#size().", "src/a.ts", "Draft"},
             // A literal's method, at module level and inside a function.
             {"scip-typescript npm . . src/`a.ts`/mod.f().", "src/a.ts", "mod"},
             {"scip-typescript npm . . src/`a.ts`/enable().ops.f().", "src/a.ts", "ops"},
             {"scip-typescript npm . . lib/`a.js`/ops.f().", "lib/a.js", "ops"},
             // No class nor literal around it.
             {"scip-typescript npm . . src/`a.ts`/outer().inner().", "src/a.ts", std::nullopt},
             {"scip-typescript npm . . src/`a.ts`/twice.", "src/a.ts", std::nullopt},
             {"pyrefly python p 0 `pkg.mod`/x.f().", "pkg/mod.py", std::nullopt},
             {"local 4", "src/a.ts", std::nullopt},
         })
        EXPECT_EQ(parent_name(c.symbol, c.path), c.want) << c.symbol;
}

}  // namespace
}  // namespace tessary::graph_db

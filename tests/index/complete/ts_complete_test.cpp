#include "index/complete/ts_complete.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ts_grammars.h"
#include "index/engine/engine.h"
#include "support/test_util.h"

namespace tessary::ts_complete {
namespace {

// Adds to `doc` the definition of `symbol` at line `line`, columns [col, col + len).
void define(scip::Document& doc, std::string symbol, int line, int col, int len) {
    scip::Occurrence* occ = doc.add_occurrences();
    for (int v : {line, col, col + len}) occ->add_range(v);
    occ->set_symbol(std::move(symbol));
    occ->set_symbol_roles(1);
}

TEST(TsComplete, EscapedNamesAndRootDescriptors) {
    struct Case {
        std::string name, want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"box", "box"},
             {"$x-y+z_1", "$x-y+z_1"},
             {"my repo", "`my repo`"},
             {"a`b", "`a``b`"},
             {"名前", "`名前`"},
             {"m.ts", "`m.ts`"},
             {"", "``"},
         })
        EXPECT_EQ(engine::escaped_name(c.name), c.want) << c.name;
    EXPECT_EQ(root_descriptors("/tmp/my repo/web"), "tmp/`my repo`/web/");
    EXPECT_EQ(root_descriptors("/tmp/./x/"), "tmp/x/");
    EXPECT_EQ(root_descriptors("/"), "");
}

TEST(TsComplete, ManyNamesakesAreNumberedEachOnce) {
    // Functions of one name declared in the callbacks of one function: the k-th is numbered
    // "run(+k)". Once each namesake tried every number below its own, which took minutes here; a
    // name nested in a namesake follows its number, and two functions number their own apart.
    using testing::TempDir;
    const std::string module = "scip-typescript npm p 1.0.0 `a.ts`/";
    struct Case {
        const char* what;
        std::vector<std::string> scopes;  // functions declared one after another, each with `units` callbacks
        std::size_t units;
        std::string unit;  // one callback: `inner` at column 22, and `deep` (if any) at 41
        std::string want_first, want_last;  // the symbols of the first and the last unit's function (last scope)
    };
    const std::vector<Case> cases = {
        {"32,000 namesakes in one function", {"run"}, 32000, "  cb(() => { function inner() { return 1; } });\n",
         module + "run().inner().", module + "run(+31999).inner()."},
        {"a namesake holding a function of its own", {"run"}, 12000,
         "  cb(() => { function inner() { function deep() {} } });\n", module + "run().inner().",
         module + "run(+11999).inner()."},
        {"namesakes of two functions", {"walk", "run"}, 12000, "  cb(() => { function inner() { return 1; } });\n",
         module + "run().inner().", module + "run(+11999).inner()."},
    };
    for (const Case& c : cases) {
        TempDir dir;
        scip::Index index;
        scip::Document* doc = index.add_documents();
        doc->set_relative_path("a.ts");
        define(*doc, module, 0, 0, 0);
        std::string src = "function cb(f: () => void) { f(); }\n";
        define(*doc, module + "cb().", 0, 9, 2);
        int line = 1, local = 0;
        for (const std::string& scope : c.scopes) {
            define(*doc, module + scope + "().", line, 9, static_cast<int>(scope.size()));
            src += "function " + scope + "() {\n";
            ++line;
            for (std::size_t i = 0; i < c.units; ++i, ++line) {
                define(*doc, fmt::format("local {}", local++), line, 22, 5);
                if (c.unit.find("deep") != std::string::npos) define(*doc, fmt::format("local {}", local++), line, 41, 4);
                src += c.unit;
            }
            src += "}\n";
            ++line;
        }
        testing::write_text(dir / "a.ts", src);
        const auto started = std::chrono::steady_clock::now();
        const Completed done = complete(index, dir.path());
        EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(std::chrono::seconds(30))) << c.what;
        EXPECT_EQ(done.nested_functions, c.scopes.size() * c.units * (c.unit.find("deep") == std::string::npos ? 1 : 2))
            << c.what;
        // The units' own definitions, in order, each with its number.
        std::vector<std::string> named;
        const std::string tail = "inner().";
        for (const auto& occ : doc->occurrences())
            if ((occ.symbol_roles() & 1) && occ.symbol().ends_with(tail) && occ.symbol().find("run") != std::string::npos)
                named.push_back(occ.symbol());
        ASSERT_EQ(named.size(), c.units) << c.what;
        EXPECT_EQ(named.front(), c.want_first) << c.what;
        EXPECT_EQ(named.back(), c.want_last) << c.what;
        for (std::size_t k = 1; k < named.size(); k += 997)
            EXPECT_EQ(named[k], module + fmt::format("run(+{}).inner().", k)) << c.what;
        if (c.unit.find("deep") != std::string::npos) {
            std::size_t deep = 0;
            for (const auto& occ : doc->occurrences())
                deep += occ.symbol() == module + "run(+7).inner().deep().";
            EXPECT_EQ(deep, 1u) << c.what;
        }
    }
}

TEST(TsComplete, StatementsThatDoNotParseCostInProportionToTheFile) {
    // Each unit: a module-level literal with a method, or a class with a property of a function
    // type, then a function left open. The parser cannot read such a file: its root is an error
    // node holding every statement side by side, where a child asked by position costs a step over
    // each one before it, and so does a node's parent asked of the tree. The controls close the
    // functions. Counted in nodes stepped, four times the units cost about four times the work,
    // and every unit's method is found in both.
    const std::string module = "scip-typescript npm p 1.0.0 `a.ts`/";
    struct Case {
        const char* what;
        const char* unit;                          // `{0}`: the unit's number
        std::vector<std::pair<const char*, const char*>> defined;  // a symbol, at the first token of the unit so written
        std::size_t Completed::*counted;
        const char* method;  // the symbol each unit's method gets
    };
    const std::vector<Case> cases = {
        {"literals, functions left open", "const o{0} = {{ run() {{ return 1; }} }};\nfunction f{0}() {{ return 1\n",
         {{"o{0}.", "o{0}"}}, &Completed::literal_methods, "o{0}.run()."},
        {"literals, functions closed", "const o{0} = {{ run() {{ return 1; }} }};\nfunction f{0}() {{ return 1 }}\n",
         {{"o{0}.", "o{0}"}}, &Completed::literal_methods, "o{0}.run()."},
        {"typed properties, functions left open", "class C{0} {{ read?: () => void; }}\nfunction f{0}() {{ return 1\n",
         {{"C{0}#", "C{0}"}, {"C{0}#read.", "read"}}, &Completed::function_members, "C{0}#read()."},
        {"typed properties, functions closed", "class C{0} {{ read?: () => void; }}\nfunction f{0}() {{ return 1 }}\n",
         {{"C{0}#", "C{0}"}, {"C{0}#read.", "read"}}, &Completed::function_members, "C{0}#read()."},
    };
    for (const Case& c : cases) {
        const auto steps = [&](std::size_t units) {
            testing::TempDir dir;
            scip::Index index;
            scip::Document* doc = index.add_documents();
            doc->set_relative_path("a.ts");
            define(*doc, module, 0, 0, 0);
            std::string src;
            for (std::size_t i = 0; i < units; ++i) {
                const std::string unit = fmt::format(fmt::runtime(c.unit), i);
                for (const auto& [symbol, token] : c.defined) {
                    const std::string name = fmt::format(fmt::runtime(token), i);
                    define(*doc, module + fmt::format(fmt::runtime(symbol), i), static_cast<int>(2 * i),
                           static_cast<int>(unit.find(name)), static_cast<int>(name.size()));
                }
                src += unit;
            }
            testing::write_text(dir / "a.ts", src);
            const std::uint64_t before = common::ts_steps.load();
            const Completed done = complete(index, dir.path());
            const std::uint64_t stepped = common::ts_steps.load() - before;
            EXPECT_EQ(done.*c.counted, units) << c.what;
            std::size_t methods = 0;
            for (const auto& occ : doc->occurrences())
                methods += (occ.symbol_roles() & 1) && occ.symbol() == module + fmt::format(fmt::runtime(c.method), units - 1);
            EXPECT_EQ(methods, 1u) << c.what;
            return stepped;
        };
        const std::uint64_t small = steps(2000), large = steps(8000);
        ASSERT_GT(small, 0u) << c.what;
        const double growth = static_cast<double>(large) / static_cast<double>(small);
        EXPECT_GT(growth, 3.5) << c.what << ": " << small << " then " << large << " nodes stepped";
        EXPECT_LT(growth, 4.5) << c.what << ": " << small << " then " << large << " nodes stepped";
    }
}

}  // namespace
}  // namespace tessary::ts_complete

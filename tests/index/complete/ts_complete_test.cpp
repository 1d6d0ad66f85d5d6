#include "index/complete/ts_complete.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/engine/engine.h"
#include "support/test_util.h"

namespace tessary::ts_complete {
namespace {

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
        const auto define = [&](std::string symbol, int line, int col, int len) {
            scip::Occurrence* occ = doc->add_occurrences();
            for (int v : {line, col, col + len}) occ->add_range(v);
            occ->set_symbol(std::move(symbol));
            occ->set_symbol_roles(1);
        };
        define(module, 0, 0, 0);
        std::string src = "function cb(f: () => void) { f(); }\n";
        define(module + "cb().", 0, 9, 2);
        int line = 1, local = 0;
        for (const std::string& scope : c.scopes) {
            define(module + scope + "().", line, 9, static_cast<int>(scope.size()));
            src += "function " + scope + "() {\n";
            ++line;
            for (std::size_t i = 0; i < c.units; ++i, ++line) {
                define(fmt::format("local {}", local++), line, 22, 5);
                if (c.unit.find("deep") != std::string::npos) define(fmt::format("local {}", local++), line, 41, 4);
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

}  // namespace
}  // namespace tessary::ts_complete

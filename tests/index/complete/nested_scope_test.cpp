// The bounds on nested names and the numbering of namesakes that both completions share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/keyed_hash.h"
#include "index/complete/nested_scope.h"

namespace tessary::nested_scope {
namespace {

TEST(NestedScope, DepthCountsTheScopesFromTheOutermostFunction) {
    struct Case {
        std::string symbol;
        std::uint32_t depth;
    };
    const std::string p = "pyrefly python demo 1.0 `pkg.mod`/";
    const std::vector<Case> cases = {
        {p + "f().", 0},
        {p + "A#m().", 0},
        {p + "A#B#", 0},
        {p + "f().g().", 1},
        {p + "A#m().g().", 1},
        {p + "f().A#m().", 2},
        {p + "f().g().(x)", 1},  // a parameter is no scope
        {p + "f(+1).g().", 1},
        {p + "f().`a.b#c()`().", 1},  // punctuation inside an escaped name
        {p + "f().`x``y`().h().", 2},  // a doubled grave accent inside one
        {p + "__init__:", 0},
        {"local 7", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(nesting_depth(c.symbol), c.depth) << c.symbol;

    std::string deep = p + "top().";
    for (int i = 1; i <= 16; ++i) deep += "f" + std::to_string(i) + "().";
    EXPECT_FALSE(out_of_bounds(deep));
    EXPECT_TRUE(out_of_bounds(deep + "f17()."));
    // Long names count only once nested.
    EXPECT_FALSE(out_of_bounds(p + std::string(2000, 'x') + "()."));
    EXPECT_TRUE(out_of_bounds(p + "f()." + std::string(2000, 'x') + "()."));
}

TEST(NestedScope, NamesakesAreNumberedOnceEachWithoutRetryingTakenNumbers) {
    Namesakes namesakes;
    common::TextSet taken;
    std::size_t probes = 0;
    const auto is_taken = [&](const std::string& s) {
        ++probes;
        return taken.contains(s);
    };
    const std::string scope = "p m 1 `mod`/run().";
    taken.insert("p m 1 `mod`/run(+2).inner().");  // a number some source already holds
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        auto s = namesakes.next(scope, "inner().", is_taken);
        ASSERT_TRUE(s);
        taken.insert(*s);
        got.push_back(*s);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"p m 1 `mod`/run(+1).inner().", "p m 1 `mod`/run(+3).inner().",
                                             "p m 1 `mod`/run(+4).inner().", "p m 1 `mod`/run(+5).inner()."}));
    EXPECT_EQ(probes, 5u);
    // Another name in the same scope starts from one.
    EXPECT_EQ(namesakes.next(scope, "other().", is_taken), "p m 1 `mod`/run(+1).other().");
    // A scope that is no plain function takes none.
    EXPECT_EQ(namesakes.next("p m 1 `mod`/A#", "inner().", is_taken), std::nullopt);

    // 32,000 namesakes cost one probe each.
    probes = 0;
    Namesakes many;
    for (int i = 0; i < 32000; ++i) {
        auto s = many.next(scope, "pick().", is_taken);
        ASSERT_TRUE(s);
        taken.insert(*s);
    }
    EXPECT_EQ(probes, 32000u);
}

}  // namespace
}  // namespace tessary::nested_scope

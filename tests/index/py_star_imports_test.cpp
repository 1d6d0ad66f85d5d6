#include "index/py_star_imports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace tessary::py_star_imports {
namespace {

constexpr std::string_view kPackage = "pyrefly python r 0 ";

// Modules m0, m1, … with the symbols they define kept alive beside them.
class Modules {
public:
    explicit Modules(std::size_t n) : list_(n) {
        for (std::size_t i = 0; i < n; ++i) list_[i].prefix = std::string(kPackage) + "`m" + std::to_string(i) + "`/";
    }
    Modules& define(std::size_t m, const std::string& descriptor) {
        list_[m].defined.insert(texts_.emplace_back(list_[m].prefix + descriptor));
        return *this;
    }
    Modules& star(std::size_t m, std::size_t target) {
        list_[m].stars.push_back(target);
        return *this;
    }
    Module& operator[](std::size_t m) { return list_[m]; }
    std::optional<std::string> find(std::size_t from, std::string_view name, std::size_t visits = kVisitsPerName) {
        return exported(list_, from, name, visits);
    }
    std::string symbol(std::size_t m, const std::string& descriptor) const { return list_[m].prefix + descriptor; }

private:
    std::vector<Module> list_;
    std::deque<std::string> texts_;
};

TEST(PyStarImports, WhatAModulePassesOn) {
    Modules m(4);
    m.define(1, "thing().").define(1, "Shape#").define(1, "LIMIT.").define(1, "_private().");
    m.define(2, "thing().").define(2, "kept().");
    m[2].all = common::TextSet{"kept"};
    m.star(0, 1).star(0, 2);
    m[3].bound.emplace("Alias", m.symbol(1, "Shape#"));
    struct Case {
        std::size_t from;
        std::string name;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {1, "thing", m.symbol(1, "thing().")},
        {1, "Shape", m.symbol(1, "Shape#")},
        {1, "LIMIT", m.symbol(1, "LIMIT.")},
        {1, "_private", std::nullopt},  // not public, and no __all__ names it
        {1, "absent", std::nullopt},
        // The later star import is searched first, but its __all__ does not pass `thing` on.
        {0, "thing", m.symbol(1, "thing().")},
        {0, "kept", m.symbol(2, "kept().")},
        {3, "Alias", m.symbol(1, "Shape#")},  // a name its import binds
    };
    for (const auto& c : cases) EXPECT_EQ(m.find(c.from, c.name), c.want) << c.from << " " << c.name;

    // A module's own __all__ limits what reaches its importers from further on.
    m[0].all = common::TextSet{"kept"};
    EXPECT_EQ(m.find(0, "thing"), std::nullopt);
    EXPECT_EQ(m.find(0, "kept"), m.symbol(2, "kept()."));
    // A private name that __all__ lists is passed on.
    m[1].all = common::TextSet{"_private"};
    EXPECT_EQ(m.find(1, "_private"), m.symbol(1, "_private()."));
}

TEST(PyStarImports, CyclesEndAndLongChainsStayWithinTheirVisits) {
    Modules cycle(3);
    cycle.star(0, 1).star(1, 2).star(2, 0).star(2, 1).define(2, "deep().");
    EXPECT_EQ(cycle.find(0, "deep"), cycle.symbol(2, "deep()."));
    std::size_t visits = 100;
    EXPECT_EQ(exported(std::span<const Module>(&cycle[0], 3), 0, "absent", visits), std::nullopt);
    EXPECT_GE(visits, 90u);

    constexpr std::size_t kLong = 20000;
    Modules chain(kLong);
    for (std::size_t i = 0; i + 1 < kLong; ++i) chain.star(i, i + 1);
    chain.define(kLong - 1, "last().").define(50, "near().");
    EXPECT_EQ(chain.find(0, "near"), chain.symbol(50, "near()."));
    EXPECT_EQ(chain.find(0, "last"), std::nullopt);
    EXPECT_EQ(chain.find(kLong - 100, "last"), chain.symbol(kLong - 1, "last()."));
    // A module that star-imports every other one spends its visits on the first of them.
    Modules fan(kLong);
    for (std::size_t i = 1; i < kLong; ++i) fan.star(0, i);
    fan.define(1, "first().");
    visits = kVisitsPerName;
    EXPECT_EQ(exported(std::span<const Module>(&fan[0], kLong), 0, "first", visits), std::nullopt);
    EXPECT_EQ(visits, 0u);
}

// The whole pass over a hand-made index and its sources: a use named by the module of its star
// import becomes the definition's; a use the module does not pass on stays.
TEST(PyStarImports, CompleteRewritesTheUsesAModulePassesOn) {
    testing::TempDir dir;
    // An __all__ too long to read: the module passes on its public names.
    std::string all = "__all__ = [";
    for (int i = 0; i < 70000; ++i) all += "\"n" + std::to_string(i) + "\", ";
    all += "]\n";
    testing::write_text(dir / "pkg/__init__.py", "");
    testing::write_text(dir / "pkg/a.py", all + "def helper():\n    pass\n");
    testing::write_text(dir / "pkg/use.py", "from .a import *\n\n\ndef f():\n    helper(), other()\n");

    scip::Index index;
    const auto occurrence = [](scip::Document& d, std::string symbol, int role, std::vector<int> range) {
        auto* o = d.add_occurrences();
        o->set_symbol(std::string(kPackage) + symbol);
        o->set_symbol_roles(role);
        for (int v : range) o->add_range(v);
    };
    auto& a = *index.add_documents();
    a.set_relative_path("pkg/a.py");
    occurrence(a, "`pkg.a`/__init__:", 1, {0, 0, 0});
    occurrence(a, "`pkg.a`/helper().", 1, {1, 4, 10});
    auto& use = *index.add_documents();
    use.set_relative_path("pkg/use.py");
    occurrence(use, "`pkg.use`/__init__:", 1, {0, 0, 0});
    occurrence(use, "`a`/__init__:", 8, {0, 5, 7});
    occurrence(use, "`pkg.use`/f().", 1, {3, 4, 5});
    occurrence(use, "`a`/__init__:", 8, {4, 4, 10});
    occurrence(use, "`a`/__init__:", 8, {4, 14, 19});

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(complete(index, dir.path()), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10 * testing::slowdown()));
    std::vector<std::string> symbols;
    for (const auto& o : index.documents(1).occurrences()) symbols.push_back(o.symbol().substr(kPackage.size()));
    EXPECT_EQ(symbols, (std::vector<std::string>{"`pkg.use`/__init__:", "`a`/__init__:", "`pkg.use`/f().",
                                                 "`pkg.a`/helper().", "`a`/__init__:"}));
}

}  // namespace
}  // namespace tessary::py_star_imports

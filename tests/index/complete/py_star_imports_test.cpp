#include "index/complete/py_star_imports.h"
#include "index/complete/py_star_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "syntax/py_calls.h"

namespace tessary::py_star_imports {
namespace {

using py_star_search::exported;
using py_star_search::Found;
using py_star_search::kVisitsPerName;
using py_star_search::Module;
using py_star_search::Searches;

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
    std::optional<std::string> find(std::size_t from, std::string_view name, bool attribute = false) {
        std::size_t visits = kVisitsPerName;
        return exported(list_, from, name, visits, attribute).symbol;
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

    // An attribute reaches all the module itself binds, and through its star imports what they pass on.
    m[0].all = common::TextSet{"kept"};
    m[1].all.reset();
    m.define(0, "_own().");
    EXPECT_EQ(m.find(0, "_own", true), m.symbol(0, "_own()."));
    EXPECT_EQ(m.find(0, "_own"), std::nullopt);
    EXPECT_EQ(m.find(0, "thing", true), m.symbol(1, "thing()."));
    EXPECT_EQ(m.find(0, "_private", true), std::nullopt);
}

TEST(PyStarImports, CyclesEndAndLongChainsStayWithinTheirVisits) {
    Modules cycle(3);
    cycle.star(0, 1).star(1, 2).star(2, 0).star(2, 1).define(2, "deep().");
    EXPECT_EQ(cycle.find(0, "deep"), cycle.symbol(2, "deep()."));
    std::size_t visits = 100;
    const Found none = exported(std::span<const Module>(&cycle[0], 3), 0, "absent", visits);
    EXPECT_EQ(none.symbol, std::nullopt);
    EXPECT_FALSE(none.cut);
    EXPECT_EQ(visits, 97u);  // each module once

    constexpr std::size_t kLong = 20000;
    Modules chain(kLong);
    for (std::size_t i = 0; i + 1 < kLong; ++i) chain.star(i, i + 1);
    chain.define(kLong - 1, "last().").define(50, "near().");
    EXPECT_EQ(chain.find(0, "near"), chain.symbol(50, "near()."));
    EXPECT_EQ(chain.find(0, "last"), std::nullopt);
    EXPECT_EQ(chain.find(kLong - 100, "last"), chain.symbol(kLong - 1, "last()."));
    // A module that star-imports every other one searches the first of them last: reached with
    // the fan and its hub at the bound, cut one module beyond it.
    for (const std::size_t leaves : {kVisitsPerName - 1, kVisitsPerName}) {
        Modules fan(leaves + 1);
        for (std::size_t i = 1; i <= leaves; ++i) fan.star(0, i);
        fan.define(1, "first().");
        visits = kVisitsPerName;
        const Found f = exported(std::span<const Module>(&fan[0], leaves + 1), 0, "first", visits);
        EXPECT_EQ(f.symbol.has_value(), leaves < kVisitsPerName) << leaves;
        EXPECT_EQ(f.cut, leaves == kVisitsPerName) << leaves;
        EXPECT_EQ(visits, 0u);
    }
}

// The searches of one index give, for every module, name and mode, what the search alone gives:
// over many small graphs of star imports (cycles, diamonds, modules of an `__all__` that re-export
// or not, bound names, unread modules, private names), and over wide ones past the bound.
TEST(PyStarImports, SearchesAnswerAsTheSearchDoes) {
    const std::vector<std::string> names = {"a", "b", "_c", "d", "e"};
    std::vector<std::string> asked = names;
    asked.push_back("absent");  // that no module defines: its search goes as far as it may
    const std::vector<std::string> suffixes = {"#", "().", "."};
    std::mt19937 random(7);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const auto check = [&](Modules& m, std::size_t n, const std::vector<std::size_t>& from) {
        Searches searches(std::span<const Module>(&m[0], n));
        std::size_t cuts = 0;
        for (std::size_t f : from)
            for (const std::string& name : asked)
                for (const bool attribute : {false, true}) {
                    std::size_t visits = kVisitsPerName;
                    const Found want = exported(std::span<const Module>(&m[0], n), f, name, visits, attribute);
                    const Found& got = searches.find(f, name, attribute);
                    cuts += want.cut;
                    EXPECT_EQ(got.symbol, want.symbol) << f << " " << name << " " << attribute;
                    EXPECT_EQ(got.cut, want.cut) << f << " " << name << " " << attribute;
                    EXPECT_EQ(got.unsure, want.unsure) << f << " " << name << " " << attribute;
                }
        EXPECT_EQ(searches.cut(), cuts);
        return cuts;
    };
    const auto fill = [&](Modules& m, std::size_t n, std::size_t stars) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t s = pick(stars + 1); s-- > 0;) m.star(i, pick(n + 1));  // n: a module of no index
            for (const std::string& name : names)
                if (pick(4) == 0) m.define(i, name + suffixes[pick(3)]);
            if (pick(6) == 0) m[i].bound.emplace(names[pick(names.size())], m.symbol(pick(n), "bound()."));
            if (pick(3) == 0) {
                m[i].all.emplace();
                for (const std::string& name : names)
                    if (pick(2) == 0) m[i].all->insert(name);
            }
            m[i].unread = pick(10) == 0;
        }
    };
    for (int graph = 0; graph < 400; ++graph) {
        const std::size_t n = 2 + pick(14);
        Modules m(n);
        fill(m, n, 4);
        std::vector<std::size_t> all(n);
        for (std::size_t i = 0; i < n; ++i) all[i] = i;
        check(m, n, all);
    }
    // A chain of modules each of whose `__all__` lists the name and passes it on further: every
    // one lets the name through where the walk for other names stops.
    constexpr std::size_t kListing = 12;
    Modules listing(kListing);
    for (std::size_t i = 0; i + 1 < kListing; ++i) listing.star(i, i + 1).define(i, "e.");
    for (std::size_t i = 0; i < kListing; ++i) listing[i].all = common::TextSet{"a", "_c"};
    listing.define(kListing - 1, "a().").define(kListing - 1, "_c#");
    check(listing, kListing, {0, 3, kListing - 1});
    {
        Searches searches(std::span<const Module>(&listing[0], kListing));
        EXPECT_EQ(searches.find(0, "a", false).symbol, listing.symbol(kListing - 1, "a()."));
    }
    // Past the bound: a graph of thousands of modules, and a fan whose first leaves are cut.
    constexpr std::size_t kWide = 6000;
    Modules wide(kWide);
    fill(wide, kWide, 3);
    std::vector<std::size_t> from;
    for (int i = 0; i < 40; ++i) from.push_back(pick(kWide));
    check(wide, kWide, from);
    Modules fan(kWide);
    for (std::size_t i = 1; i < kWide; ++i) {
        fan.star(0, i);
        if (pick(2) == 0) fan.define(i, names[pick(names.size())] + "().");
        if (pick(50) == 0) fan[i].all = common::TextSet{names[pick(names.size())]};
    }
    EXPECT_GT(check(fan, kWide, {0}), 0u);
}

// The searches of many names through one wide fan cost the fan once and each name a few look-ups,
// not the fan again for each name: with plain modules, with modules of an `__all__` each, and
// through a hub whose own `__all__` lists every name.
TEST(PyStarImports, SearchesOfManyNamesCostTheFanOnce) {
    constexpr std::size_t kLeaves = 4200, kNames = 20000;
    for (const int variant : {0, 1, 2}) {
        Modules fan(kLeaves + 1);
        if (variant == 2) fan[0].all.emplace();
        for (std::size_t k = 1; k <= kLeaves; ++k) {
            fan.star(0, k);
            if (variant == 1) fan[k].all.emplace();
        }
        for (std::size_t i = 0; i < kNames; ++i) {
            const std::size_t k = 1 + i % kLeaves;
            fan.define(k, "n" + std::to_string(i) + "().");
            if (variant == 1) fan[k].all->insert("n" + std::to_string(i));
            if (variant == 2) fan[0].all->insert("n" + std::to_string(i));
        }
        Searches searches(std::span<const Module>(&fan[0], kLeaves + 1));
        // The hub searches its last leaves first: the leaves its visits do not reach are cut.
        const std::size_t reached = kVisitsPerName - 1;
        std::size_t cut = 0;
        for (std::size_t i = 0; i < kNames; ++i) {
            const std::size_t k = 1 + i % kLeaves;
            const Found& f = searches.find(0, "n" + std::to_string(i), variant != 2);
            EXPECT_EQ(f.symbol, k + reached > kLeaves ? std::optional(fan.symbol(k, "n" + std::to_string(i) + "().")) : std::nullopt)
                << variant << " " << i;
            EXPECT_EQ(f.cut, k + reached <= kLeaves) << variant << " " << i;
            cut += f.cut;
        }
        EXPECT_GT(cut, 0u);
        EXPECT_EQ(searches.cut(), cut) << variant;
        EXPECT_LE(searches.work(), 4 * (kLeaves + kNames)) << variant;  // a search of its own for each: names × 4,096
    }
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

// A hand-made document: its path, its text on disk and its occurrences.
struct Doc {
    scip::Document& doc;
    Doc& at(const std::string& symbol, int role, std::vector<int> range) {
        auto* o = doc.add_occurrences();
        o->set_symbol(symbol.starts_with("local ") ? symbol : std::string(kPackage) + symbol);
        o->set_symbol_roles(role);
        for (int v : range) o->add_range(v);
        return *this;
    }
};

Doc add_doc(scip::Index& index, const testing::TempDir& dir, const std::string& path, const std::string& text,
            const std::string& module) {
    testing::write_text(dir / path, text);
    auto& d = *index.add_documents();
    d.set_relative_path(path);
    return Doc{d}.at(module + "/__init__:", 1, {0, 0, 0});
}

int column(const std::string& line, const std::string& what, int nth = 0) {
    std::size_t at = line.find(what);
    while (nth-- > 0) at = line.find(what, at + 1);
    return static_cast<int>(at);
}

// Two hubs star-import a fan of modules each, and each name searched is defined in the module a
// hub searches last: through the hub of 4,095 modules (4,096 with itself) the name is reached;
// through the hub of one module more the search is cut, and one line on standard error says so.
TEST(PyStarImports, AFanIsSearchedToItsBoundAndACutIsSaid) {
    testing::TempDir dir;
    scip::Index index;
    add_doc(index, dir, "pkg/__init__.py", "", "`pkg`");
    std::string hub_a, hub_b;
    for (std::size_t i = 0; i < kVisitsPerName; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "m%04zu", i);
        const std::string module = std::string("`pkg.") + name + "`";
        Doc d = add_doc(index, dir, std::string("pkg/") + name + ".py", "def near():\n    pass\n", module);
        if (i == 0) d.at(module + "/far().", 1, {0, 4, 8});
        if (i == 1) d.at(module + "/near().", 1, {0, 4, 8});
        if (i > 0) hub_a += std::string("from .") + name + " import *\n";
        hub_b += std::string("from .") + name + " import *\n";
    }
    add_doc(index, dir, "pkg/hub_a.py", hub_a, "`pkg.hub_a`");
    add_doc(index, dir, "pkg/hub_b.py", hub_b, "`pkg.hub_b`");
    for (const std::string hub : {"hub_a", "hub_b"}) {
        const std::string name = hub == "hub_a" ? "near" : "far";
        add_doc(index, dir, "pkg/use_" + hub + ".py", "from ." + hub + " import *\n\n\ndef g():\n    " + name + "()\n",
                "`pkg.use_" + hub + "`")
            .at("`" + hub + "`/__init__:", 8, {0, 5, 11})
            .at("`pkg.use_" + hub + "`/g().", 1, {3, 4, 5})
            .at("`" + hub + "`/__init__:", 8, {4, 4, 4 + static_cast<int>(name.size())});
    }

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(complete(index, dir.path()), 1u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto last = [&](int doc) { return index.documents(doc).occurrences().rbegin()->symbol().substr(kPackage.size()); };
    const int docs = index.documents_size();
    EXPECT_EQ(last(docs - 2), "`pkg.m0001`/near().");
    EXPECT_EQ(last(docs - 1), "`hub_b`/__init__:");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("[WARN] ")) << err;
    EXPECT_NE(err.find("4096"), std::string::npos) << err;
    EXPECT_NE(err.find("far"), std::string::npos) << err;
    EXPECT_NE(err.find("pkg/hub_b.py"), std::string::npos) << err;
}

// `import pkg as nx`, then attributes on one line: a name passed on through a star import, a
// name an import binds under an alias, and a name nothing passes on. The pass reads the sources
// and parses none of them.
TEST(PyStarImports, AnAttributeOfAModuleIsWhatTheModulePassesOn) {
    testing::TempDir dir;
    scip::Index index;
    add_doc(index, dir, "pkg/__init__.py", "from .core import *\nfrom .a import f as g\n", "`pkg`")
        .at("`core`/__init__:", 8, {0, 5, 10})
        .at("`pkg.a`/f().", 8, {1, 15, 16});
    add_doc(index, dir, "pkg/core.py", "def solve():\n    pass\n\n\ndef extra():\n    pass\n", "`pkg.core`")
        .at("`pkg.core`/solve().", 1, {0, 4, 9})
        .at("`pkg.core`/extra().", 1, {4, 4, 9});
    add_doc(index, dir, "pkg/a.py", "def f():\n    pass\n", "`pkg.a`").at("`pkg.a`/f().", 1, {0, 4, 5});
    const std::string line = "    nx.solve(), nx.extra(), nx.g(), nx.absent(), nx.core.extra()";
    const auto col = [&](const std::string& what, int nth = 0) { return column(line, what, nth); };
    Doc app = add_doc(index, dir, "app.py", "import pkg as nx\n\n\ndef main():\n" + line + "\n", "`app`");
    app.at("`pkg`/__init__:", 8, {0, 7, 10}).at("local 0", 1, {0, 14, 16}).at("`app`/main().", 1, {3, 4, 8});
    const std::string solve = "`pkg.core`/solve().";
    app.at("local 0", 8, {4, col("nx"), col("nx") + 2})
        .at(solve, 8, {4, col("solve"), col("solve") + 5})
        .at("local 0", 8, {4, col("nx", 1), col("nx", 1) + 2})
        .at(solve, 8, {4, col("extra"), col("extra") + 5})  // the producer's symbol for the line's first call
        .at("local 0", 8, {4, col("nx", 2), col("nx", 2) + 2})
        .at("local 0", 8, {4, col("nx", 3), col("nx", 3) + 2})
        .at(solve, 8, {4, col("absent"), col("absent") + 6})
        .at("local 0", 8, {4, col("nx", 4), col("nx", 4) + 2})
        .at(solve, 8, {4, col("core"), col("core") + 4});

    const auto parses = py_calls::python_parses();
    EXPECT_EQ(complete(index, dir.path()), 4u);
    EXPECT_EQ(py_calls::python_parses(), parses);

    std::vector<std::pair<int, std::string>> named;
    for (const auto& o : index.documents(3).occurrences())
        if (o.range(0) == 4 && !o.symbol().starts_with("local ")) named.emplace_back(o.range(1), o.symbol().substr(kPackage.size()));
    const std::vector<std::pair<int, std::string>> want = {
        {col("solve"), solve},
        {col("extra"), "`pkg.core`/extra()."},
        {col("g"), "`pkg.a`/f()."},            // added: the producer named nothing there
        {col("core"), "`pkg.core`/__init__:"},  // a module, not the unrelated function
        {col("extra", 1), "`pkg.core`/extra()."},
    };
    EXPECT_EQ(named, want);  // and nothing at `absent`
}

}  // namespace
}  // namespace tessary::py_star_imports

#include "index/complete/py_bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ts_grammars.h"
#include "syntax/py_calls.h"

namespace tessary::py_bindings {
namespace {

// The names each form binds, and the value a bare-name assignment gives; a class, a dotted value
// and a mapping key in a case pattern bind nothing.
const std::string kForms =
    "def f():\n"
    "    pass\n"
    "match x:\n"
    "    case Point(x=px, y=[a, *rest]) | {\"k\": v} as whole:\n"
    "        f = px\n"
    "        f()\n"
    "    case Color.RED:\n"
    "        f = g\n"
    "try:\n"
    "    pass\n"
    "except E as err:\n"
    "    pass\n"
    "if (w := f):\n"
    "    pass\n"
    "n += 1\n"
    "del f, n\n"
    "f()\n";

std::string kind_of(Kind k) {
    switch (k) {
        case Kind::Def: return "def";
        case Kind::Class: return "class";
        case Kind::Import: return "import";
        case Kind::Assign: return "assign";
        case Kind::Param: return "param";
        case Kind::Del: return "del";
    }
    return "?";
}

TEST(PyBindings, ReadsEveryFormThatBindsAName) {
    const common::TsTree tree = py_calls::parse_python(kForms);
    const Read r = read(tree.root(), kForms);
    std::multiset<std::string> seen;
    for (const Binding& b : r.bindings) {
        std::string s = std::string(b.name) + " " + kind_of(b.kind);
        if (b.value_at != Binding::kNoValue) s += " = " + std::string(kForms.substr(b.value_at, 2));
        seen.insert(s);
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"f def", "px assign", "a assign", "rest assign", "v assign",
                                                "whole assign", "f assign = px", "f assign = g\n", "err assign",
                                                "w assign = f)", "n assign", "f del", "n del"}));
}

// Which values an assignment of a plain name binds are ones no call can be made on.
TEST(PyBindings, TellsValuesNoCallCanBeMadeOn) {
    struct Case {
        std::string source;
        bool uncallable;
    };
    const std::vector<Case> cases{
        {"a = None\n", true},
        {"a = 0\n", true},
        {"a = -1.5\n", true},
        {"a = (2)\n", true},
        {"a = \"s\"\n", true},
        {"a = b\"s\"\n", true},
        {"a = f\"{x}\"\n", true},
        {"a = \"s\" \"t\"\n", true},
        {"a = True\n", true},
        {"a = []\n", true},
        {"a = {}\n", true},
        {"a = {1}\n", true},
        {"a = ()\n", true},
        {"a = [x for x in y]\n", true},
        {"a = (x for x in y)\n", true},
        {"a = ...\n", true},
        {"a = not x\n", true},
        {"a: int = 0\n", true},
        {"b = a = None\n", true},
        {"if (a := None):\n    pass\n", true},
        {"a = b\n", false},
        {"a = f()\n", false},
        {"a = lambda: 1\n", false},
        {"a = -b\n", false},
        {"a = (b)\n", false},
        {"a = x if c else None\n", false},
        {"a = b or None\n", false},
        {"a += 1\n", false},
        {"a, c = None, None\n", true},
        {"[a, c] = (None, f)\n", true},
        {"(a) = None\n", true},
        {"(a,) = (None,)\n", true},
        {"c, a = None, f\n", false},
        {"a, c = None\n", false},
        {"a, *c = None, 1, 2\n", false},
        {"a: int\n", false},
    };
    for (const auto& c : cases) {
        const common::TsTree tree = py_calls::parse_python(c.source);
        const Read r = read(tree.root(), c.source);
        int seen = 0;
        for (const Binding& b : r.bindings)
            if (b.name == "a") {
                ++seen;
                EXPECT_EQ(b.uncallable, c.uncallable) << c.source;
            }
        EXPECT_EQ(seen, c.source == "a: int\n" ? 0 : 1) << c.source;
    }
}

// Which statements the module runs as it is imported may call a function: a call in them (also in
// a default value, a class body, an `elif`), a decorator, a `for`, a `with`; not an import, a
// function's body, a parenthesis after a keyword, a def without calls in its header.
TEST(PyBindings, TellsWhichStatementsOfTheModuleMayCallAFunction) {
    const std::string source =
        "import os\n"                     // 1
        "from m import (a, b)\n"          // 2
        "x = (1)\n"                       // 3
        "y = f(x)\n"                      // 4 a call
        "def g(a=h()):\n"                 // 5 a default value
        "    return k()\n"                // 6
        "def plain(a, b=1) -> int:\n"     // 7
        "    pass\n"                      // 8
        "@deco\n"                         // 9 a decorator
        "def d():\n"                      // 10
        "    pass\n"                      // 11
        "class C(Base):\n"                // 12
        "    z = g()\n"                   // 13 in a class body
        "    def m(self):\n"              // 14
        "        return self.n()\n"       // 15
        "if (x) and not (y):\n"           // 16 its `elif`
        "    w = [v for v in (1, 2)]\n"   // 17
        "elif q():\n"                     // 18
        "    pass\n"                      // 19
        "for i in x:\n"                   // 20
        "    pass\n"                      // 21
        "with x:\n"                       // 22
        "    u = g.h[0](1)\n"             // 23 a call of a subscript
        "while x:\n"                      // 24
        "    x = lambda: 1\n";            // 25
    const common::TsTree tree = py_calls::parse_python(source);
    for (const bool skim : {false, true}) {
        const Read r = skim ? read(tree.root(), source, {}) : read(tree.root(), source);
        std::vector<int> lines;
        for (std::uint32_t at : r.runs)
            lines.push_back(1 + static_cast<int>(std::count(source.begin(), source.begin() + at, '\n')));
        EXPECT_EQ(lines, (std::vector<int>{4, 5, 9, 13, 16, 20, 22, 23})) << skim;
    }
}

TEST(PyBindings, TheCasesOfAMatchAreBranchesOfOneStatement) {
    const common::TsTree tree = py_calls::parse_python(kForms);
    const Read r = read(tree.root(), kForms);
    const Resolver resolver(r, {"f", "w"});
    const auto name_of = [&](int b) {
        const Binding& binding = r.bindings[static_cast<std::size_t>(b)];
        return std::string(binding.name) + "@" + std::to_string(binding.name_at);
    };
    const auto reached = [&](std::string_view before) {
        std::vector<std::string> out;
        for (int b : resolver.reaching(0, "f", static_cast<std::uint32_t>(kForms.rfind(before))))
            out.push_back(name_of(b));
        return out;
    };
    const std::string in_first = "f@" + std::to_string(kForms.find("f = px")),
                      in_second = "f@" + std::to_string(kForms.find("f = g"));
    // After the `match`: each case's binding, the latest first.
    EXPECT_EQ(reached("try:"), (std::vector<std::string>{in_second, in_first}));
    // Inside a case: that case's own.
    EXPECT_EQ(reached("f()\n    case"), (std::vector<std::string>{in_first}));
    // After `del`: the `del`.
    EXPECT_EQ(reached("f()\n"), (std::vector<std::string>{"f@" + std::to_string(kForms.find("f, n"))}));
}

// A reading of some names' uses must hold every scope, binding and branch the whole reading
// holds, and each use of those names: a part of the tree it steps over may hold none of them.
// The shapes that hide a binding or a use inside an expression, then every module of the
// machine's own Python library, as real code to hold it to.
TEST(PyBindings, AReadingOfSomeNamesHoldsAllTheWholeReadingHoldsOfThem) {
    using Binding_ = std::tuple<int, Kind, bool, std::string_view, std::uint32_t, std::uint32_t, std::uint32_t,
                                std::uint32_t, int, std::string_view, std::string_view, std::uint32_t>;
    const auto bindings = [](const Read& r) {
        std::vector<Binding_> out;
        for (const Binding& b : r.bindings)
            out.emplace_back(b.scope, b.kind, b.uncallable, b.name, b.name_at, b.imported_at, b.start, b.end, b.branch,
                             b.module, b.imported, b.value_at);
        return out;
    };
    const auto scopes = [](const Read& r) {
        std::vector<std::tuple<Scope::Kind, int, int>> out;
        for (const Scope& s : r.scopes) out.emplace_back(s.kind, s.outer, s.binding);
        return out;
    };
    const auto branches = [](const Read& r) {
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, int>> out;
        for (const Branch& b : r.branches) out.emplace_back(b.compound_start, b.compound_end, b.start, b.end, b.outer);
        return out;
    };
    std::uint64_t whole_steps = 0, bare_steps = 0;
    // `names` empty: the names are every third one the whole reading uses, and the imported ones.
    const auto same = [&](const std::string& source, std::set<std::string_view> names, const std::string& what) {
        const common::TsTree tree = py_calls::parse_python(source);
        std::uint64_t before = common::ts_steps.load();
        const Read whole = read(tree.root(), source);
        whole_steps += common::ts_steps.load() - before;
        if (names.empty()) {
            std::set<std::string_view> used;
            for (const Use& u : whole.uses) used.insert(whole.name_of(u, source));
            int i = 0;
            for (std::string_view n : used)
                if (i++ % 3 == 0) names.insert(n);
            for (const Binding& b : whole.bindings)
                if (b.kind == Kind::Import) names.insert(b.name);
        }
        const Read some = read(tree.root(), source, names);
        // No names at all: the bindings alone.
        before = common::ts_steps.load();
        const Read bare = read(tree.root(), source, std::set<std::string_view>{});
        bare_steps += common::ts_steps.load() - before;
        EXPECT_EQ(bindings(bare), bindings(whole)) << what;
        EXPECT_EQ(scopes(bare), scopes(whole)) << what;
        EXPECT_TRUE(bare.uses.empty()) << what;
        EXPECT_EQ(bindings(some), bindings(whole)) << what;
        EXPECT_EQ(scopes(some), scopes(whole)) << what;
        EXPECT_EQ(branches(some), branches(whole)) << what;
        EXPECT_EQ(some.global, whole.global) << what;
        EXPECT_EQ(some.nonlocal, whole.nonlocal) << what;
        std::vector<std::tuple<std::uint32_t, std::uint32_t, int>> want, got;
        for (const Use& u : whole.uses)
            if (names.contains(whole.name_of(u, source))) want.emplace_back(u.at, u.size, u.scope);
        for (const Use& u : some.uses) got.emplace_back(u.at, u.size, u.scope);
        EXPECT_EQ(got, want) << what;
    };
    const std::vector<std::string> shapes = {
        // A walrus deep in a call, in a comprehension, in a lambda's default.
        "print(g(1, [(y := h(k)) for k in ks]))\nz = lambda a=(w := 2): a + f(w)\nf()\n",
        // A lambda in a decorator, a default, a class's bases; a name only in an f-string.
        "@register(lambda: f)\ndef run(cb=lambda x: x):\n    return f\"{f(1)!r}\"\n"
        "class C(base(lambda: f)):\n    f = 1\n",
        // The name glued to a number and a keyword, and a file that does not parse.
        "x = 1if f else 2\ny = [f for f in range(3)]\n",
        "x = [f for f in range(3)]\nf(\n",
        "def f():\n    global f\n    def g():\n        nonlocal f\n        f = 2\n    return (f, g)\n",
        "try:\n    from m import f\nexcept ImportError as e:\n    f = e\nelse:\n    pass\nfinally:\n    f()\n"
        "while f:\n    with open(f) as (a, b):\n        for i, j in f():\n            del a\n",
        "match f():\n    case [f, *rest] if (q := rest):\n        f(q)\n    case _:\n        pass\n",
    };
    for (const std::string& s : shapes) {
        same(s, {"f"}, s);
        same(s, {}, s);
    }

    // The machine's library: at least a hundred modules, whichever Python it is.
    namespace fs = std::filesystem;
    int modules = 0;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/usr/lib", ec)) {
        const std::string name = dir.path().filename().string();
        if (!name.starts_with("python3.")) continue;
        for (const auto& e : fs::directory_iterator(dir.path(), ec)) {
            if (e.path().extension() != ".py" || !e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            same(text, {}, e.path().string());
            ++modules;
        }
        break;
    }
    EXPECT_GE(modules, 100);
    // What it saves: the expressions are most of a tree.
    EXPECT_LT(bare_steps * 2, whole_steps) << bare_steps << " of " << whole_steps;
}

}  // namespace
}  // namespace tessary::py_bindings

#include "index/complete/py_bindings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
        {"a, c = None, None\n", false},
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

}  // namespace
}  // namespace tessary::py_bindings

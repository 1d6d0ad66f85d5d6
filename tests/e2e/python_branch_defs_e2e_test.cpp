// A module that binds a name by an import in one branch and by a `def` or a `class` in another,
// built by `tessary build` with the real producer: each such definition is a node with its own
// calls, and every use of the module's name reaches it, in the module, through an import of the
// name (under an alias, relatively, through a package that passes it on), through a star import
// and as an attribute of the module. A use that runs before the def has bound the name, and one
// that a later import binds (in the module, or in the function around it), stay as they were; a
// def in a function's import branch is the function's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/built_repo.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

// `._speedups` and `._x` are not in the repository (compiled modules); `._pure` is.
const std::string kRows =
    "from . import compat\n"  // 1
    "\n"
    "try:\n"  // 3
    "    from ._speedups import row_getter\n"  // 4
    "except ImportError:\n"  // 5
    "    def row_getter(x):\n"  // 6
    "        return helper(x)\n"  // 7
    "\n"
    "\n"
    "try:\n"  // 10
    "    def col_getter(x):\n"  // 11
    "        return helper(x)\n"  // 12
    "except ImportError:\n"  // 13
    "    from ._speedups import col_getter\n"  // 14
    "\n"
    "if compat.HAS_X:\n"  // 16
    "    from ._x import spawn\n"  // 17
    "else:\n"  // 18
    "    def spawn(cmd):\n"  // 19
    "        return helper(cmd)\n"  // 20
    "\n"
    "\n"
    "def first(x):\n"  // 23
    "    return helper(x)\n"  // 24
    "\n"
    "\n"
    "if compat.HAS_X:\n"  // 27
    "    from ._x import first\n"  // 28
    "\n"
    "\n"
    "try:\n"  // 31
    "    from ._speedups import Row\n"  // 32
    "except ImportError:\n"  // 33
    "    class Row:\n"  // 34
    "        def __init__(self, v):\n"  // 35
    "            self.v = helper(v)\n"  // 36
    "\n"
    "\n"
    "if compat.HAS_X:\n"  // 39
    "    from ._x import deep\n"  // 40
    "elif compat.HAS_X:\n"  // 41
    "    pass\n"  // 42
    "else:\n"  // 43
    "    try:\n"  // 44
    "        from ._speedups import deep\n"  // 45
    "    except ImportError:\n"  // 46
    "        def deep(x):\n"  // 47
    "            return helper(x)\n"  // 48
    "\n"
    "try:\n"  // 50
    "    from ._pure import fast\n"  // 51
    "except ImportError:\n"  // 52
    "    def fast(x):\n"  // 53
    "        return helper(x)\n"  // 54
    "\n"
    "\n"
    "def outer():\n"  // 57
    "    try:\n"  // 58
    "        from ._speedups import inner\n"  // 59
    "    except ImportError:\n"  // 60
    "        def inner():\n"  // 61
    "            return helper(0)\n"  // 62
    "    return inner()\n"  // 63
    "\n"
    "\n"
    "def helper(x):\n"  // 66
    "    return x\n"  // 67
    "\n"
    "\n"
    "def local_use():\n"  // 70
    "    return row_getter(1), col_getter(2), spawn(3), first(4), Row(5), deep(6), fast(7)\n";  // 71

const std::string kUser =
    "from pkg.rows import row_getter, spawn, col_getter, first, Row, deep, fast\n"  // 1
    "import pkg.rows\n"  // 2
    "import pkg.rows as r\n"  // 3
    "\n"
    "\n"
    "def imported():\n"  // 6
    "    return row_getter(1), spawn(2), col_getter(3), first(4), Row(5), deep(6), fast(7)\n"  // 7
    "\n"
    "\n"
    "def attribute():\n"  // 10
    "    return pkg.rows.row_getter(1), r.spawn(2), r.Row(3), r.deep(4), r.fast(5)\n";  // 11

const std::string kStar =
    "from pkg.rows import *\n"  // 1
    "\n"
    "\n"
    "def starred():\n"  // 4
    "    return row_getter(1), spawn(2), Row(3), fast(4)\n";  // 5

const std::string kRel =
    "from .rows import row_getter as rg\n"  // 1
    "\n"
    "\n"
    "def relative():\n"  // 4
    "    return rg(1)\n";  // 5

const std::string kApp =
    "from pkg import row_getter\n"  // 1
    "\n"
    "\n"
    "def via_package():\n"  // 4
    "    return row_getter(1)\n";  // 5

// A use that runs before the def has bound the name still means the import; one in a body runs
// when it is called.
const std::string kOrder =
    "from ._speedups import early\n"  // 1
    "\n"
    "EARLY = early(0)\n"  // 3
    "\n"
    "\n"
    "def before():\n"  // 6
    "    return early(1)\n"  // 7
    "\n"
    "\n"
    "if not EARLY:\n"  // 10
    "    def early(x):\n"  // 11
    "        return x\n";  // 12

// A module that also imports `_pure`'s function in a function of its own: each use reaches its
// own scope's import.
const std::string kBoth =
    "from pkg.rows import fast\n"  // 1
    "\n"
    "\n"
    "def mine():\n"  // 4
    "    return fast(1)\n"  // 5
    "\n"
    "\n"
    "def theirs():\n"  // 8
    "    from pkg._pure import fast\n"  // 9
    "    return fast(2)\n";  // 10

class PythonBranchDefsE2E : public BuiltRepoTest<PythonBranchDefsE2E> {
public:
    static RepoFiles files() {
        return {
            {"pkg/__init__.py", "from .rows import row_getter\n"},
            {"pkg/compat.py", "HAS_X = False\n"},
            {"pkg/_pure.py", "def fast(x):\n    return x\n"},
            {"pkg/rows.py", kRows},
            {"pkg/user.py", kUser},
            {"pkg/star.py", kStar},
            {"pkg/rel.py", kRel},
            {"app.py", kApp},
            {"pkg/order.py", kOrder},
            {"pkg/both.py", kBoth},
        };
    }
};

TEST_F(PythonBranchDefsE2E, EachDefIsANodeThatEveryUseOfItsNameReaches) {
    // (name, kind, line, class) of every node of rows.py.
    std::set<std::tuple<std::string, std::string, int, std::string>> nodes;
    for (const auto& r :
         graph_rows("SELECT name, kind, line_start, parent_name FROM nodes WHERE file_path LIKE '%/pkg/rows.py'"))
        nodes.emplace(r[0], r[1], std::stoi(r[2]), r[3]);
    EXPECT_EQ(nodes, (std::set<std::tuple<std::string, std::string, int, std::string>>{
                         {"row_getter", "Function", 6, "-"},  // the import in `try`, the def in `except`
                         {"col_getter", "Function", 11, "-"},  // the reverse order
                         {"spawn", "Function", 19, "-"},  // `if` imports, `else` defines
                         {"first", "Function", 23, "-"},  // a def, then an import under an `if` that hides it
                         {"Row", "Type", 34, "-"},  // a class in place of the def
                         {"__init__", "Function", 35, "Row"},
                         {"deep", "Function", 47, "-"},  // in a `try` in an `else` after an `elif`
                         {"fast", "Function", 53, "-"},  // the import names a module of the repository
                         {"outer", "Function", 57, "-"},
                         {"inner", "Function", 61, "-"},  // the function's own import branch
                         {"helper", "Function", 66, "-"},
                         {"local_use", "Function", 70, "-"},
                     }))
        << ::testing::PrintToString(nodes);

    // Every edge, as (kind, caller, callee, line): the def is what each use of the name reaches,
    // the other branch's module `_pure` included.
    const std::string m = "`pkg.rows`/";
    // `first` is the import below its def wherever the def is not the last binding: no use reaches it.
    const std::vector<std::string> names = {"row_getter().", "col_getter().", "spawn().",
                                            "Row#", "Row#__init__().", "deep().", "fast()."};
    const auto calls = [&](const std::string& caller, int line, const std::vector<std::string>& callees) {
        EdgeSet out;
        for (const auto& c : callees) out.emplace("CALLS", caller, m + c, line);
        return out;
    };
    EdgeSet expected = {
        {"CALLS", m + "row_getter().", m + "helper().", 7},   {"CALLS", m + "col_getter().", m + "helper().", 12},
        {"CALLS", m + "spawn().", m + "helper().", 20},       {"CALLS", m + "first().", m + "helper().", 24},
        {"CALLS", m + "Row#__init__().", m + "helper().", 36}, {"CALLS", m + "deep().", m + "helper().", 48},
        {"CALLS", m + "fast().", m + "helper().", 54},
        {"CALLS", m + "outer().inner().", m + "helper().", 62},
        {"CALLS", m + "outer().", m + "outer().inner().", 63},
        {"CALLS", "`app`/via_package().", m + "row_getter().", 5},
        {"CALLS", "`pkg.rel`/relative().", m + "row_getter().", 5},
        {"CALLS", "`pkg.order`/before().", "`pkg.order`/early().", 7},
        // The module's own import reaches what rows.py binds last; the function's own import is
        // its own.
        {"CALLS", "`pkg.both`/mine().", m + "fast().", 5},
        {"REFERENCES", "`pkg.both`/theirs().", "`pkg._pure`/fast().", 9},  // its import
        {"CALLS", "`pkg.both`/theirs().", "`pkg._pure`/fast().", 10},
    };
    expected.merge(calls(m + "local_use().", 71, names));
    expected.merge(calls("`pkg.user`/imported().", 7, names));
    expected.merge(calls("`pkg.user`/attribute().", 11,
                         {"row_getter().", "spawn().", "Row#", "Row#__init__().", "deep().", "fast()."}));
    expected.merge(calls("`pkg.star`/starred().", 5, {"row_getter().", "spawn().", "Row#", "Row#__init__().", "fast()."}));
    const EdgeSet edges = graph_edges();
    EdgeSet missing, extra;
    std::set_difference(expected.begin(), expected.end(), edges.begin(), edges.end(), std::inserter(missing, missing.end()));
    std::set_difference(edges.begin(), edges.end(), expected.begin(), expected.end(), std::inserter(extra, extra.end()));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << "missing " << ::testing::PrintToString(missing) << "\nextra " << ::testing::PrintToString(extra);

    auto r = run_tessary({"scip_refs", "row_getter", "--callers", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[OK] row_getter：6 callers（6 sites）\n"), std::string::npos) << r.out;
    for (const std::string caller :
         {"`app`/via_package().（1 處）\n    app.py:5\n", "`pkg.rel`/relative().（1 處）\n    pkg/rel.py:5\n",
          "`pkg.rows`/local_use().（1 處）\n    pkg/rows.py:71\n", "`pkg.star`/starred().（1 處）\n    pkg/star.py:5\n",
          "`pkg.user`/imported().（1 處）\n    pkg/user.py:7\n", "`pkg.user`/attribute().（1 處）\n    pkg/user.py:11\n"})
        EXPECT_NE(r.out.find(caller), std::string::npos) << caller << "\n" << r.out;
    r = run_tessary({"scip_refs", "row_getter", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("`pkg.rows`/row_getter().\n  DEF  pkg/rows.py:6\n"), std::string::npos) << r.out;
    r = run_tessary({"scip_refs", "early", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("`pkg.order`/early().\n  DEF  pkg/order.py:11\n  refs: 1 處（跨檔）\n    pkg/order.py:7\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace tessary::testing

// A `def` or `class` whose name something else binds too, built by `tessary build` with the real
// producer: each is a node with its body's calls, an edit of its body is a change of it, and a use
// of the name reaches it only where the code reaches it (the binding last made above a use in
// its module, the function's own binding in a function, what the imported module's last binding
// is through an import); an alias, also one bound in a function, names the def it holds; a literal
// bound after an import hides the import's calls only where no other binding can reach the use
// when it runs; where a use reaches any other assignment it keeps the producer's name.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/built_repo.h"
#include "support/edit_review.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

// What else binds the name: an assignment above an import branch, an assignment in the other
// branch, a parameter, a class attribute (also under a decorator).
const std::string kShapes =
    "from pkg.impl import helper as work\n"  // 1
    "\n"
    "prlimit = None\n"  // 3
    "try:\n"  // 4
    "    from resource import prlimit\n"  // 5
    "except ImportError:\n"  // 6
    "    def prlimit(pid, res):\n"  // 7
    "        return work()\n"  // 8
    "\n"
    "\n"
    "if hasattr(work, \"ppid_map\"):\n"  // 11
    "    _ppid_map = work.ppid_map\n"  // 12
    "else:\n"  // 13
    "    def _ppid_map():\n"  // 14
    "        return work()\n"  // 15
    "\n"
    "\n"
    "def apply(f=None):\n"  // 18
    "    if f is None:\n"  // 19
    "        def f(x):\n"  // 20
    "            return work()\n"  // 21
    "    return f(1)\n"  // 22
    "\n"
    "\n"
    "class Query:\n"  // 25
    "    mapper = None\n"  // 26
    "    _last = None\n"  // 27
    "\n"
    "    def mapper(self):\n"  // 29
    "        return work()\n"  // 30
    "\n"
    "    @property\n"  // 32
    "    def _last(self):\n"  // 33
    "        return work()\n"  // 34
    "\n"
    "\n"
    "def use():\n"  // 37
    "    return prlimit(1, 2), _ppid_map(), apply(), Query().mapper(), Query()._last\n";  // 38

// The neighbours: a `with` body, a `for` body after an assignment in it, a class in a branch, an
// import branch in a function, a function that declares the name `global`.
const std::string kMore =
    "import contextlib\n"  // 1
    "\n"
    "from pkg.impl import helper as work\n"  // 3
    "\n"
    "handler = None\n"  // 5
    "with contextlib.suppress(Exception):\n"  // 6
    "    def handler(sig):\n"  // 7
    "        return work()\n"  // 8
    "\n"
    "for _ in range(1):\n"  // 10
    "    step = None\n"  // 11
    "    def step():\n"  // 12
    "        return work()\n"  // 13
    "\n"
    "Codec = None\n"  // 15
    "if work():\n"  // 16
    "    Codec = dict\n"  // 17
    "else:\n"  // 18
    "    class Codec:\n"  // 19
    "        def encode(self):\n"  // 20
    "            return work()\n"  // 21
    "\n"
    "\n"
    "def outer():\n"  // 24
    "    try:\n"  // 25
    "        from _nothere import inner\n"  // 26
    "    except ImportError:\n"  // 27
    "        def inner():\n"  // 28
    "            return work()\n"  // 29
    "    return inner()\n"  // 30
    "\n"
    "\n"
    "counter = None\n"  // 33
    "\n"
    "\n"
    "def install():\n"  // 36
    "    global counter\n"  // 37
    "\n"
    "    def counter():\n"  // 39
    "        return work()\n"  // 40
    "    return counter\n"  // 41
    "\n"
    "\n"
    "def user():\n"  // 44
    "    return handler(1), step(), Codec().encode(), outer(), install()\n";  // 45

// The uses of item 2: a later import hides the def (a), an import after the def (b), an
// assignment after the import branch (c), a function's own import beside a module's branch def
// (j, and k without one); an import in a function of a name whose module defines it in a branch.
const std::string kCaseA =
    "from pkg.impl import helper\n"  // 1
    "\n"
    "\n"
    "def helper():\n"  // 4
    "    return 0\n"  // 5
    "\n"
    "\n"
    "from pkg.impl import helper\n"  // 8
    "\n"
    "\n"
    "def run_a():\n"  // 11
    "    return helper()\n";  // 12

const std::string kCaseB =
    "def helper():\n"  // 1
    "    return 0\n"  // 2
    "\n"
    "\n"
    "from pkg.impl import helper\n"  // 5
    "\n"
    "\n"
    "def run_b():\n"  // 8
    "    return helper()\n";  // 9

const std::string kCaseC =
    "try:\n"  // 1
    "    from _nothere import helper\n"  // 2
    "except ImportError:\n"  // 3
    "    def helper():\n"  // 4
    "        return 0\n"  // 5
    "\n"
    "helper = lambda: 3\n"  // 7
    "\n"
    "\n"
    "def run_c():\n"  // 10
    "    return helper()\n";  // 11

const std::string kCaseJ =
    "try:\n"  // 1
    "    from pkg.impl import helper\n"  // 2
    "except ImportError:\n"  // 3
    "    def helper():\n"  // 4
    "        return 0\n"  // 5
    "\n"
    "\n"
    "def run_j():\n"  // 8
    "    from pkg.impl import helper\n"  // 9
    "    return helper()\n"  // 10
    "\n"
    "\n"
    "def run_k():\n"  // 13
    "    return helper()\n";  // 14

const std::string kTerm =
    "try:\n"  // 1
    "    from shutil import get_terminal_size\n"  // 2
    "except ImportError:\n"  // 3
    "    def get_terminal_size(fallback=(80, 24)):\n"  // 4
    "        return fallback\n";  // 5

const std::string kWidth =
    "def width():\n"  // 1
    "    from .term import get_terminal_size\n"  // 2
    "    return get_terminal_size()[0]\n";  // 3

// Each module's name, imported: what that module's last binding of it is.
const std::string kVia =
    "from pkg.case_a import helper as ha\n"  // 1
    "from pkg.case_b import helper as hb\n"  // 2
    "from pkg.case_c import helper as hc\n"  // 3
    "from pkg.case_j import helper as hj\n"  // 4
    "\n"
    "\n"
    "def via():\n"  // 7
    "    return ha(), hb(), hc(), hj()\n";  // 8

// A def re-bound through `global` (in branches, and without), a `nonlocal` re-bind, and defs
// shadowed by an augmented assignment, an `except … as` target and a walrus.
const std::string kRebind =
    "import sys\n"  // 1
    "\n"
    "from pkg.impl import fast, slow, helper as work\n"  // 3
    "\n"
    "\n"
    "def pick(x):\n"  // 6
    "    global pick\n"  // 7
    "    if sys.platform == \"win32\":\n"  // 8
    "        pick = fast\n"  // 9
    "    else:\n"  // 10
    "        pick = slow\n"  // 11
    "    return pick(x)\n"  // 12
    "\n"
    "\n"
    "def choose(x):\n"  // 15
    "    global choose\n"  // 16
    "    choose = fast\n"  // 17
    "    return choose(x)\n"  // 18
    "\n"
    "\n"
    "def outer():\n"  // 21
    "    def step():\n"  // 22
    "        return work()\n"  // 23
    "\n"
    "    def swap():\n"  // 25
    "        nonlocal step\n"  // 26
    "        step = fast\n"  // 27
    "        return step()\n"  // 28
    "\n"
    "    return swap(), step()\n"  // 30
    "\n"
    "\n"
    "def counter():\n"  // 33
    "    return work()\n"  // 34
    "\n"
    "\n"
    "counter += 1\n"  // 37
    "\n"
    "\n"
    "def failure():\n"  // 40
    "    return work()\n"  // 41
    "\n"
    "\n"
    "try:\n"  // 44
    "    work()\n"  // 45
    "except Exception as failure:\n"  // 46
    "    pass\n"  // 47
    "\n"
    "\n"
    "def chosen():\n"  // 50
    "    return work()\n"  // 51
    "\n"
    "\n"
    "if (chosen := slow):\n"  // 54
    "    pass\n"  // 55
    "\n"
    "\n"
    "def main():\n"  // 58
    "    return pick(1), choose(2), counter(), failure(), chosen()\n";  // 59

// A variable above an import of its name: in an import branch, and unconditional under an alias.
const std::string kOptional =
    "Table = None\n"  // 1
    "try:\n"  // 2
    "    from pkg.impl import Table\n"  // 3
    "except ImportError:\n"  // 4
    "    pass\n"  // 5
    "\n"
    "Rows = None\n"  // 7
    "from pkg.impl import Table as Rows\n"  // 8
    "\n"
    "\n"
    "def make():\n"  // 11
    "    first = Table(1)\n"  // 12
    "    second = Rows(2)\n"  // 13
    "    return first, second\n";  // 14

// The cases of a `match` are branches: a def in one and an assignment in another, and bare names
// assigned in each.
const std::string kCases =
    "import sys\n"  // 1
    "\n"
    "from pkg.impl import fast, slow, helper as work\n"  // 3
    "\n"
    "run = None\n"  // 5
    "match sys.argv:\n"  // 6
    "    case [_, \"fast\"]:\n"  // 7
    "        def run():\n"  // 8
    "            return work()\n"  // 9
    "    case _:\n"  // 10
    "        run = print\n"  // 11
    "\n"
    "match len(sys.argv):\n"  // 13
    "    case 1:\n"  // 14
    "        runner = fast\n"  // 15
    "    case _:\n"  // 16
    "        runner = slow\n"  // 17
    "\n"
    "\n"
    "def main():\n"  // 20
    "    return run(), runner()\n";  // 21

// Imports that a later assignment hides, where the code always reaches the assignment: of a value
// no call can be made on (each function's name), or of one it cannot tell (in a branch, in the
// `except` of an import, re-bound by a function through `global`).
const std::string kHidden =
    "from pkg.impl import Table\n"  // 1
    "from pkg.impl import fast as number, slow as text, fast as data, slow as display, fast as signed\n"  // 2
    "from pkg.impl import fast as branch, slow as configured\n"  // 3
    "\n"
    "try:\n"  // 5
    "    from pkg.impl import fast as fallback\n"  // 6
    "except ImportError:\n"  // 7
    "    fallback = None\n"  // 8
    "\n"
    "\n"
    "def make():\n"  // 11
    "    return Table(1)\n"  // 12
    "\n"
    "\n"
    "Table = None\n"  // 15
    "number = 0\n"  // 16
    "text = \"fast\"\n"  // 17
    "data = b\"fast\"\n"  // 18
    "display = [fast, slow]\n"  // 19
    "signed = (-1)\n"  // 20
    "configured = None\n"  // 21
    "if len(__name__) > 3:\n"  // 22
    "    branch = None\n"  // 23
    "\n"
    "\n"
    "def configure(chosen):\n"  // 26
    "    global configured\n"  // 27
    "    configured = chosen\n"  // 28
    "\n"
    "\n"
    "def calls():\n"  // 31
    "    return number(), text(), data(), display(), signed()\n"  // 32
    "\n"
    "\n"
    "def kept():\n"  // 35
    "    return (fallback(),\n"  // 36
    "            branch(),\n"  // 37
    "            configured())\n";  // 38

// A compatibility fallback: a def, a class and its method inside a def that the producer read as
// a use of the imported name; the same in three files.
const std::string kCompat =
    "from pkg.impl import helper as work\n"  // 1
    "\n"
    "try:\n"  // 3
    "    from functools import lru_cache\n"  // 4
    "except ImportError:\n"  // 5
    "    def lru_cache(maxsize=100):\n"  // 6
    "        def deco(fn):\n"  // 7
    "            return work()\n"  // 8
    "\n"
    "        class Memo:\n"  // 10
    "            def get(self):\n"  // 11
    "                return work()\n"  // 12
    "\n"
    "        return deco\n";  // 14


// Nested defs and the function around them binding the name to a literal after the nested def is
// made (it may run before: every binding of the function can reach it), and before (only the
// literal can).
const std::string kClosure =
    "def flatten(expr):\n"  // 1
    "    def visit(e):\n"  // 2
    "        if e:\n"  // 3
    "            for x in visit(e[1:]):\n"  // 4
    "                yield x\n"  // 5
    "        yield e\n"  // 6
    "    out = list(visit(expr))\n"  // 7
    "    visit = None  # break the cycle\n"  // 8
    "    return out\n"  // 9
    "\n"
    "\n"
    "def count(expr):\n"  // 12
    "    def visit(e):\n"  // 13
    "        return 1 + visit(e[1:]) if e else 0\n"  // 14
    "    n = visit(expr)\n"  // 15
    "    visit = 0\n"  // 16
    "    return n\n"  // 17
    "\n"
    "\n"
    "def runner():\n"  // 20
    "    def helper():\n"  // 21
    "        return 1\n"  // 22
    "\n"
    "    def inner():\n"  // 24
    "        return helper()\n"  // 25
    "    inner()\n"  // 26
    "    helper = None\n"  // 27
    "\n"
    "\n"
    "def only_literal():\n"  // 30
    "    helper = None\n"  // 31
    "\n"
    "    def inner():\n"  // 33
    "        return helper()\n"  // 34
    "    return inner\n"  // 35
    "\n"
    "\n"
    "def rebound_first():\n"  // 38
    "    from pkg.impl import helper\n"  // 39
    "    helper = None\n"  // 40
    "\n"
    "    def inner():\n"  // 42
    "        return helper()\n"  // 43
    "    return inner\n";  // 44

// A function the module calls before a literal hides the import it calls.
const std::string kModuleCall =
    "from pkg.impl import Table as T\n"  // 1
    "\n"
    "\n"
    "def make():\n"  // 4
    "    return T(1)\n"  // 5
    "\n"
    "\n"
    "obj = make()\n"  // 8
    "T = None\n";  // 9

// The same with a call statement.
const std::string kModuleRun =
    "from pkg.impl import helper\n"  // 1
    "\n"
    "\n"
    "def inner():\n"  // 4
    "    return helper()\n"  // 5
    "\n"
    "\n"
    "inner()\n"  // 8
    "helper = None\n";  // 9

// A decorator between the function and the literal may call the function.
const std::string kModuleDecorator =
    "import functools\n"  // 1
    "\n"
    "from pkg.impl import fast as D\n"  // 3
    "\n"
    "\n"
    "def use():\n"  // 6
    "    return D(1)\n"  // 7
    "\n"
    "\n"
    "@functools.lru_cache\n"  // 10
    "def cached():\n"  // 11
    "    return 1\n"  // 12
    "\n"
    "\n"
    "D = None\n";  // 15

// An alias bound before the literal holds the import.
const std::string kAliasBefore =
    "from pkg.impl import Table as T\n"  // 1
    "\n"
    "U = T\n"  // 3
    "T = None\n"  // 4
    "\n"
    "\n"
    "def use():\n"  // 7
    "    return U(1)\n";  // 8

// Defs called through an alias bound in a function: in its body, in a generator, from a nested
// def, a lambda, a comprehension; an alias the enclosing function re-binds before or after the
// nested def is made; and aliases of what is no def, or hidden again, that stay without an edge.
const std::string kLocalAlias =
    "from pkg.impl import helper, fast\n"  // 1
    "\n"
    "\n"
    "def direct():\n"  // 4
    "    h = helper\n"  // 5
    "    return h(2)\n"  // 6
    "\n"
    "\n"
    "def single_source_length(G, n):\n"  // 9
    "    return n\n"  // 10
    "\n"
    "\n"
    "def all_lengths(G):\n"  // 13
    "    length = single_source_length\n"  // 14
    "    for n in G:\n"  // 15
    "        yield n, length(G, n)\n"  // 16
    "\n"
    "\n"
    "def _make_key(args):\n"  // 19
    "    return args\n"  // 20
    "\n"
    "\n"
    "def cache(fn):\n"  // 23
    "    make_key = _make_key\n"  // 24
    "\n"
    "    def wrapper(*args):\n"  // 26
    "        return fn(*make_key(args))\n"  // 27
    "    return wrapper\n"  // 28
    "\n"
    "\n"
    "def deeper():\n"  // 31
    "    h = helper\n"  // 32
    "\n"
    "    def outer():\n"  // 34
    "        def inner():\n"  // 35
    "            return h(1)\n"  // 36
    "        return inner\n"  // 37
    "    return outer, lambda: h(3)\n"  // 38
    "\n"
    "\n"
    "def walrus(items):\n"  // 41
    "    found = [y for y in items if (h := helper)]\n"  // 42
    "    return found, [h(x) for x in range(2)]\n"  // 43
    "\n"
    "\n"
    "def rebound():\n"  // 46
    "    h = helper\n"  // 47
    "    h = fast\n"  // 48
    "\n"
    "    def inner():\n"  // 50
    "        return h(1)\n"  // 51
    "    return inner\n"  // 52
    "\n"
    "\n"
    "def later():\n"  // 55
    "    h = helper\n"  // 56
    "\n"
    "    def inner():\n"  // 58
    "        return h(1)\n"  // 59
    "    inner()\n"  // 60
    "    h = fast\n"  // 61
    "    return inner\n"  // 62
    "\n"
    "\n"
    "def controls(hs, cb):\n"  // 65
    "    h = helper\n"  // 66
    "    shadowed = [h() for h in hs]\n"  // 67
    "    c = cb\n"  // 68
    "    a = helper\n"  // 69
    "    a += 1\n"  // 70
    "    d = helper\n"  // 71
    "    del d\n"  // 72
    "    return shadowed, c(), a(), d()\n";  // 73
// An alias in a function, alone in its module.
const std::string kAliasAlone =
    "from pkg.impl import helper\n"  // 1
    "\n"
    "\n"
    "def direct():\n"  // 4
    "    h = helper\n"  // 5
    "    return h(2)\n";  // 6

// An import a later literal hides where nothing calls the function first: each form that binds
// the literal, and a `global` that only reads the name.
std::string hidden_by(const std::string& binding, bool global = false) {
    return "from pkg.impl import fast as T\n\n\ndef use():\n" + std::string(global ? "    global T\n" : "") +
           "    return T(1)\n\n\n" + binding + "\n";
}
const std::vector<std::pair<std::string, std::string>> kLiteralForms = {
    {"not", "T = not __name__"}, {"annotated", "T: object = None"}, {"paren", "(T) = None"},
    {"chain", "T = other = None"}, {"tuple", "T, other = None, 1"},
};

class PythonBoundDefsE2E : public BuiltRepoTest<PythonBoundDefsE2E> {
public:
    static RepoFiles files() {
        RepoFiles files = {
            {"pkg/__init__.py", ""},
            {"pkg/impl.py",
             "def helper():\n    return 1\n\n\ndef fast(x=0):\n    return x\n\n\ndef slow(x=0):\n    return x\n\n\n"
             "class Table:\n    def __init__(self, v):\n        self.v = v\n"},
            {"pkg/shapes.py", kShapes},
            {"pkg/more.py", kMore},
            {"pkg/case_a.py", kCaseA},
            {"pkg/case_b.py", kCaseB},
            {"pkg/case_c.py", kCaseC},
            {"pkg/case_j.py", kCaseJ},
            {"pkg/term.py", kTerm},
            {"pkg/width.py", kWidth},
            {"pkg/via.py", kVia},
            {"pkg/rebind.py", kRebind},
            {"pkg/optional.py", kOptional},
            {"pkg/cases.py", kCases},
            {"pkg/hidden.py", kHidden},
            {"pkg/compat_a.py", kCompat},
            {"pkg/compat_b.py", kCompat},
            {"pkg/compat_c.py", kCompat},
            {"pkg/closure.py", kClosure},
            {"pkg/module_call.py", kModuleCall},
            {"pkg/module_run.py", kModuleRun},
            {"pkg/module_decorator.py", kModuleDecorator},
            {"pkg/alias_before.py", kAliasBefore},
            {"pkg/local_alias.py", kLocalAlias},
            {"pkg/alias_alone.py", kAliasAlone},
            {"pkg/form_global.py", hidden_by("T = None", true)},
        };
        for (const auto& [name, binding] : kLiteralForms) files.emplace_back("pkg/form_" + name + ".py", hidden_by(binding));
        return files;
    }

    // (name, kind, line) of every node of a file.
    static std::set<std::tuple<std::string, std::string, int>> nodes_of(const std::string& file) {
        std::set<std::tuple<std::string, std::string, int>> out;
        for (const auto& r : graph_rows("SELECT name, kind, line_start FROM nodes WHERE file_path LIKE '%/" + file + "'"))
            out.emplace(r[0], r[1], std::stoi(r[2]));
        return out;
    }
    // (callee, line) of every CALLS edge of `caller`.
    static std::set<std::tuple<std::string, int>> calls_by(const EdgeSet& edges, const std::string& caller) {
        std::set<std::tuple<std::string, int>> out;
        for (const auto& [kind, from, callee, line] : edges)
            if (kind == "CALLS" && from == caller) out.emplace(callee, line);
        return out;
    }
    // Every edge whose caller or callee is in module `module`.
    static EdgeSet edges_of(const std::string& module) {
        EdgeSet out;
        for (const auto& e : graph_edges())
            if (std::get<1>(e).starts_with(module) || std::get<2>(e).starts_with(module)) out.insert(e);
        return out;
    }
};

using Edges = std::set<std::tuple<std::string, std::string, std::string, int>>;

std::string differences(const Edges& expected, const Edges& edges) {
    Edges missing, extra;
    std::set_difference(expected.begin(), expected.end(), edges.begin(), edges.end(), std::inserter(missing, missing.end()));
    std::set_difference(edges.begin(), edges.end(), expected.begin(), expected.end(), std::inserter(extra, extra.end()));
    if (missing.empty() && extra.empty()) return {};
    return "missing " + ::testing::PrintToString(missing) + "\nextra " + ::testing::PrintToString(extra);
}

// An edit of a body, and the nodes `detect_changes --base` names for it.
struct Edit {
    std::string file, from, to;
    std::set<std::string> changed;
};

void expect_changes(const std::filesystem::path& root, const std::vector<Edit>& edits) {
    for (const auto& e : edits) {
        SCOPED_TRACE(e.file + ": " + e.from);
        const EditReview review = review_edit(root, e.file, e.from, e.to);
        EXPECT_EQ(review.changed, e.changed) << review.run.out;
        EXPECT_TRUE(review.all_scored) << review.run.out;
    }
}

TEST_F(PythonBoundDefsE2E, EveryDefIsANodeWhateverElseBindsItsName) {
    using Nodes = std::set<std::tuple<std::string, std::string, int>>;
    EXPECT_EQ(nodes_of("pkg/shapes.py"), (Nodes{
                                             {"prlimit", "Function", 7},  // an assignment above the import branch
                                             {"_ppid_map", "Function", 14},  // an assignment in the other branch
                                             {"apply", "Function", 18},
                                             {"f", "Function", 20},  // re-binds a parameter
                                             {"Query", "Type", 25},
                                             {"mapper", "Function", 29},  // re-binds a class attribute
                                             {"_last", "Function", 33},  // the same under a decorator
                                             {"use", "Function", 37},
                                         }));
    EXPECT_EQ(nodes_of("pkg/more.py"), (Nodes{
                                           {"handler", "Function", 7},  // in a `with` body
                                           {"step", "Function", 12},  // in a `for` body after an assignment
                                           {"Codec", "Type", 19},  // a class in a branch
                                           {"encode", "Function", 20},
                                           {"outer", "Function", 24},
                                           {"inner", "Function", 28},  // an import branch in a function
                                           {"counter", "Function", 39},  // declared `global`
                                           {"install", "Function", 36},
                                           {"user", "Function", 44},
                                       }));

    // Each body's calls are its own, and each use reaches the def that its code reaches.
    const std::string s = "`pkg.shapes`/", m = "`pkg.more`/", work = "`pkg.impl`/helper().";
    const EdgeSet shapes = {
        {"CALLS", s + "prlimit().", work, 8},
        {"CALLS", s + "_ppid_map().", work, 15},
        {"CALLS", s + "apply().f().", work, 21},
        {"CALLS", s + "apply().", s + "apply().f().", 22},
        {"CALLS", s + "Query#mapper().", work, 30},
        {"CALLS", s + "Query#_last().", work, 34},
        {"CALLS", s + "use().", s + "prlimit().", 38},
        {"CALLS", s + "use().", s + "_ppid_map().", 38},
        {"CALLS", s + "use().", s + "apply().", 38},
        {"CALLS", s + "use().", s + "Query#", 38},
        {"CALLS", s + "use().", s + "Query#mapper().", 38},
        {"REFERENCES", s + "use().", s + "Query#_last().", 38},  // a property read
    };
    EXPECT_EQ(differences(shapes, edges_of(s)), "");
    const EdgeSet more = {
        {"CALLS", m + "handler().", work, 8},
        {"CALLS", m + "step().", work, 13},
        {"CALLS", m + "Codec#encode().", work, 21},
        {"CALLS", m + "outer().inner().", work, 29},
        {"CALLS", m + "outer().", m + "outer().inner().", 30},
        {"CALLS", m + "counter().", work, 40},
        // The function returns the def it has just bound under `global`.
        {"REFERENCES", m + "install().", m + "counter().", 41},
        {"CALLS", m + "user().", m + "handler().", 45},
        {"CALLS", m + "user().", m + "step().", 45},
        {"CALLS", m + "user().", m + "Codec#", 45},
        {"CALLS", m + "user().", m + "Codec#encode().", 45},
        {"CALLS", m + "user().", m + "outer().", 45},
        {"CALLS", m + "user().", m + "install().", 45},
    };
    EXPECT_EQ(differences(more, edges_of(m)), "");

    // An edit of each body is a change of its def.
    const std::vector<Edit> edits = {
        {"pkg/shapes.py", "    def prlimit(pid, res):\n        return work()", "    def prlimit(pid, res):\n        return work() or 1",
         {"shapes.py::prlimit"}},
        {"pkg/shapes.py", "    def _ppid_map():\n        return work()", "    def _ppid_map():\n        return work() or 2",
         {"shapes.py::_ppid_map"}},
        // A nested def's lines are its function's too.
        {"pkg/shapes.py", "            return work()", "            return work() or 3", {"shapes.py::apply", "shapes.py::apply.f"}},
        {"pkg/shapes.py", "    def mapper(self):\n        return work()", "    def mapper(self):\n        return work() or 4",
         {"shapes.py::Query.mapper"}},
        {"pkg/shapes.py", "    def _last(self):\n        return work()", "    def _last(self):\n        return work() or 5",
         {"shapes.py::Query._last"}},
        {"pkg/more.py", "    def handler(sig):\n        return work()", "    def handler(sig):\n        return work() or 6",
         {"more.py::handler"}},
        {"pkg/more.py", "            return work()\n    return inner()", "            return work() or 7\n    return inner()",
         {"more.py::outer", "more.py::outer.inner"}},
        {"pkg/more.py", "    def counter():\n        return work()", "    def counter():\n        return work() or 8",
         {"more.py::counter", "more.py::install"}},
    };
    expect_changes(root_, edits);
}

TEST_F(PythonBoundDefsE2E, AUseReachesADefOnlyWhereItsCodeReachesIt) {
    const std::string impl = "`pkg.impl`/helper().";
    // Every CALLS edge of each case's callers.
    struct Case {
        const char* what;
        std::string caller;
        std::set<std::tuple<std::string, int>> calls;  // (callee, line)
    };
    const std::vector<Case> cases = {
        {"a later import hides the def", "`pkg.case_a`/run_a().", {{impl, 12}}},
        {"an import after the def", "`pkg.case_b`/run_b().", {{impl, 9}}},
        {"an assignment after the import branch", "`pkg.case_c`/run_c().", {}},
        {"the function's own import", "`pkg.case_j`/run_j().", {{impl, 10}}},
        {"the module's branch def", "`pkg.case_j`/run_k().", {{"`pkg.case_j`/helper().", 14}}},
        {"an import in a function", "`pkg.width`/width().", {{"`pkg.term`/get_terminal_size().", 3}}},
        {"what each module binds last, imported", "`pkg.via`/via().", {{impl, 8}, {"`pkg.case_j`/helper().", 8}}},
    };
    const EdgeSet edges = graph_edges();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(calls_by(edges, c.caller), c.calls);
    }
    // The defs hidden by a later binding are nodes all the same, which nothing calls.
    for (const std::string module : {"case_a", "case_b", "case_c"}) {
        const auto callers = graph_rows("SELECT COUNT(*) FROM edges WHERE callee_symbol LIKE '%`pkg." + module + "`/helper().'");
        EXPECT_EQ(callers.at(0).at(0), "0") << module;
        EXPECT_EQ(nodes_of("pkg/" + module + ".py").count({"helper", "Function", module == "case_b" ? 1 : 4}), 1u) << module;
    }

    // Each `helper` by its symbol: the hidden ones have no references, the branch def has the
    // module's use and the import of it.
    auto r = run_tessary({"scip_refs", "helper", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const std::string def : {"`pkg.case_a`/helper().\n  DEF  pkg/case_a.py:4\n  refs: 0 處（跨檔）\n",
                                  "`pkg.case_b`/helper().\n  DEF  pkg/case_b.py:1\n  refs: 0 處（跨檔）\n",
                                  "`pkg.case_c`/helper().\n  DEF  pkg/case_c.py:4\n  refs: 0 處（跨檔）\n",
                                  "`pkg.case_j`/helper().\n  DEF  pkg/case_j.py:4\n  refs: 3 處（跨檔）\n    pkg/case_j.py:14\n"
                                  "    pkg/via.py:4\n    pkg/via.py:8\n"})
        EXPECT_NE(r.out.find(def), std::string::npos) << def << "\n" << r.out;
    // The callers of every `helper`, the imported one's among them.
    r = run_tessary({"scip_refs", "helper", "--callers", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const std::string caller :
         {"`pkg.case_a`/run_a().（1 處）\n    pkg/case_a.py:12\n", "`pkg.case_b`/run_b().（1 處）\n    pkg/case_b.py:9\n",
          "`pkg.case_j`/run_j().（2 處）\n    pkg/case_j.py:9\n    pkg/case_j.py:10\n",
          "`pkg.case_j`/run_k().（1 處）\n    pkg/case_j.py:14\n",
          "`pkg.via`/via().（3 處）\n    pkg/via.py:8\n    pkg/via.py:8\n    pkg/via.py:8\n"})
        EXPECT_NE(r.out.find(caller), std::string::npos) << caller << "\n" << r.out;
    EXPECT_EQ(r.out.find("run_c"), std::string::npos) << r.out;
    r = run_tessary({"scip_refs", "get_terminal_size", "--callers", "--repo", root_.string()});
    EXPECT_NE(r.out.find("[OK] get_terminal_size：1 callers（2 sites）\n  `pkg.width`/width().（2 處）\n    pkg/width.py:2\n"
                         "    pkg/width.py:3\n"),
              std::string::npos)
        << r.out << r.err;
}

// The CALLS edges whose caller or callee is in module `module`.
std::set<std::tuple<std::string, std::string, int>> calls_of(const Edges& edges, const std::string& module) {
    std::set<std::tuple<std::string, std::string, int>> out;
    for (const auto& [kind, caller, callee, line] : edges)
        if (kind == "CALLS" && (caller.starts_with(module) || callee.starts_with(module))) out.emplace(caller, callee, line);
    return out;
}

TEST_F(PythonBoundDefsE2E, AUseReachesWhatEveryBindingOfItsNameBinds) {
    using Nodes = std::set<std::tuple<std::string, std::string, int>>;
    using Calls = std::set<std::tuple<std::string, std::string, int>>;
    const std::string r = "`pkg.rebind`/", o = "`pkg.optional`/", c = "`pkg.cases`/";
    const std::string work = "`pkg.impl`/helper().", fast = "`pkg.impl`/fast().", slow = "`pkg.impl`/slow().",
                      table = "`pkg.impl`/Table#", init = "`pkg.impl`/Table#__init__().";
    const EdgeSet edges = graph_edges();
    struct Module {
        const char* file;
        std::string module;
        Nodes nodes;
        Calls calls;
    };
    const std::vector<Module> modules = {
        {"pkg/rebind.py",
         r,
         {{"pick", "Function", 6},
          {"choose", "Function", 15},
          {"outer", "Function", 21},
          {"step", "Function", 22},
          {"swap", "Function", 25},
          {"counter", "Function", 33},
          {"failure", "Function", 40},
          {"chosen", "Function", 50},
          {"main", "Function", 58}},
         {
             // `global` re-binds: each branch's function, never the def replaced.
             {r + "pick().", fast, 12},
             {r + "pick().", slow, 12},
             {r + "choose().", fast, 18},
             // A `nonlocal` re-bind is the inner function's own, the def stays the outer's.
             {r + "outer().swap().", fast, 28},
             {r + "outer().", r + "outer().swap().", 30},
             {r + "outer().", r + "outer().step().", 30},
             {r + "outer().step().", work, 23},
             {r + "counter().", work, 34},
             {r + "failure().", work, 41},
             {r + "chosen().", work, 51},
             // Another function reads the module's binding: the def (`pick`, `choose`), what the
             // rule cannot tell keeps the producer's name (`counter += 1`, `except … as failure`,
             // whose name the clause unbinds again), and the walrus binds `slow` to `chosen`.
             {r + "main().", r + "pick().", 59},
             {r + "main().", r + "choose().", 59},
             {r + "main().", r + "counter().", 59},
             {r + "main().", r + "failure().", 59},
             {r + "main().", slow, 59},
         }},
        {"pkg/optional.py",
         o,
         {{"make", "Function", 11}},
         {{o + "make().", table, 12}, {o + "make().", init, 12}, {o + "make().", table, 13}, {o + "make().", init, 13}}},
        {"pkg/cases.py",
         c,
         {{"run", "Function", 8}, {"main", "Function", 20}},
         {{c + "run().", work, 9}, {c + "main().", c + "run().", 21}, {c + "main().", fast, 21}, {c + "main().", slow, 21}}},
    };
    for (const auto& m : modules) {
        SCOPED_TRACE(m.file);
        EXPECT_EQ(nodes_of(m.file), m.nodes);
        EXPECT_EQ(calls_of(edges, m.module), m.calls);
    }
    // No edge of any kind names a def where a use reaches what replaced it.
    for (const auto& [kind, caller, callee, line] : edges)
        EXPECT_FALSE(caller == callee && caller.starts_with(r)) << kind << " " << caller << " " << line;

    // An edit of each nested def's body, and of the def in a case, is a change of it.
    const std::vector<Edit> edits = {
        {"pkg/rebind.py", "    def step():\n        return work()", "    def step():\n        return work() or 1",
         {"rebind.py::outer", "rebind.py::outer.step"}},
        {"pkg/rebind.py", "        step = fast\n        return step()", "        step = fast\n        return step() or 2",
         {"rebind.py::outer", "rebind.py::outer.swap"}},
        {"pkg/cases.py", "            return work()", "            return work() or 3", {"cases.py::run"}},
    };
    expect_changes(root_, edits);
}

TEST_F(PythonBoundDefsE2E, AnImportALaterValueHidesIsNotCalled) {
    const std::string h = "`pkg.hidden`/", fast = "`pkg.impl`/fast().", slow = "`pkg.impl`/slow().";
    struct Case {
        const char* what;
        std::string caller;
        std::set<std::tuple<std::string, int>> calls;  // (callee, line)
    };
    const std::vector<Case> cases = {
        {"None, the class and its `__init__` not called", h + "make().", {}},
        {"a number, a string, bytes, a display, a signed number in parentheses", h + "calls().", {}},
        {"an `except` alternative, a branch, a function's `global` re-bind", h + "kept().",
         {{fast, 36}, {fast, 37}, {slow, 38}}},
    };
    const EdgeSet edges = graph_edges();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(calls_by(edges, c.caller), c.calls);
    }
    // Nor are they references of what the import brought.
    for (const auto& [kind, caller, callee, line] : edges)
        EXPECT_TRUE(caller != h + "make()." && caller != h + "calls().") << kind << " " << caller << " " << callee;
    auto r = run_tessary({"scip_refs", "Table", "--callers", "--repo", root_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("pkg/hidden.py:12"), std::string::npos) << r.out;
}

TEST_F(PythonBoundDefsE2E, EveryNestedDefHasItsOwnModulesSymbol) {
    using Calls = std::set<std::tuple<std::string, std::string, int>>;
    const EdgeSet edges = graph_edges();
    for (const std::string name : {"compat_a", "compat_b", "compat_c"}) {
        SCOPED_TRACE(name);
        const std::string m = "`pkg." + name + "`/";
        std::set<std::tuple<std::string, std::string, int, std::string>> nodes;
        for (const auto& row : graph_rows("SELECT name, kind, line_start, symbol FROM nodes WHERE file_path LIKE '%/pkg/" +
                                          name + ".py'"))
            nodes.emplace(row[0], row[1], std::stoi(row[2]), tail_of(row[3]));
        EXPECT_EQ(nodes, (std::set<std::tuple<std::string, std::string, int, std::string>>{
                             {"lru_cache", "Function", 6, m + "lru_cache()."},
                             {"deco", "Function", 7, m + "lru_cache().deco()."},
                             {"Memo", "Type", 10, m + "lru_cache().Memo#"},
                             {"get", "Function", 11, m + "lru_cache().Memo#get()."},
                         }));
        EXPECT_EQ(calls_of(edges, m), (Calls{{m + "lru_cache().deco().", "`pkg.impl`/helper().", 8},
                                             {m + "lru_cache().Memo#get().", "`pkg.impl`/helper().", 12}}));
    }
    // No two files' nodes share a symbol, and every node's symbol is its own module's.
    EXPECT_EQ(graph_rows("SELECT symbol FROM nodes GROUP BY symbol HAVING COUNT(DISTINCT file_path) > 1"),
              std::vector<std::vector<std::string>>{});
    for (const auto& row : graph_rows("SELECT file_path, symbol FROM nodes WHERE file_path LIKE '%/pkg/%.py'")) {
        std::string dotted = row[0].substr(row[0].rfind("/pkg/") + 1);
        dotted.resize(dotted.size() - 3);
        std::replace(dotted.begin(), dotted.end(), '/', '.');
        EXPECT_TRUE(tail_of(row[1]).starts_with("`" + dotted + "`/")) << row[0] << " " << row[1];
    }

    // An edit of each nested def's body in each file is a change of that file's def alone.
    for (const std::string name : {"compat_a", "compat_b", "compat_c"}) {
        const std::string file = "pkg/" + name + ".py", label = name + ".py::";
        const std::vector<Edit> edits = {
            {file, "        def deco(fn):\n            return work()", "        def deco(fn):\n            return work() or 1",
             {label + "lru_cache", label + "lru_cache.deco"}},
            {file, "            def get(self):\n                return work()", "            def get(self):\n                return work() or 2",
             {label + "lru_cache", label + "Memo.lru_cache.Memo.get"}},
        };
        expect_changes(root_, edits);
    }
}

TEST_F(PythonBoundDefsE2E, ALiteralHidesACallOnlyWhereNoOtherBindingReachesIt) {
    const std::string cl = "`pkg.closure`/", table = "`pkg.impl`/Table#", init = "`pkg.impl`/Table#__init__().";
    struct Case {
        const char* what;
        std::string caller;
        std::set<std::tuple<std::string, int>> calls;  // (callee, line)
    };
    std::vector<Case> cases = {
        {"a nested def calls itself; the function binds its name to None later", cl + "flatten().visit().",
         {{cl + "flatten().visit().", 4}}},
        {"the same with 0", cl + "count().visit().", {{cl + "count().visit().", 14}}},
        {"a nested def runs before the function binds the def's name to None", cl + "runner().inner().",
         {{cl + "runner().helper().", 25}}},
        {"the module calls the function before the literal", "`pkg.module_call`/make().", {{table, 5}, {init, 5}}},
        {"the same with a call statement", "`pkg.module_run`/inner().", {{"`pkg.impl`/helper().", 5}}},
        {"a decorator between may call the function", "`pkg.module_decorator`/use().", {{"`pkg.impl`/fast().", 7}}},
        {"an alias bound before the literal holds the import", "`pkg.alias_before`/use().", {{table, 8}, {init, 8}}},
        // Only the literal can reach these.
        {"the literal is the enclosing function's only binding", cl + "only_literal().inner().", {}},
        {"the literal stands when the nested def is made", cl + "rebound_first().inner().", {}},
        {"a global that only reads the name", "`pkg.form_global`/use().", {}},
    };
    for (const auto& [name, binding] : kLiteralForms)
        cases.push_back({binding.c_str(), "`pkg.form_" + name + "`/use().", {}});
    const EdgeSet edges = graph_edges();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(calls_by(edges, c.caller), c.calls);
    }
    // The recursive uses name the nested def, not a name defined nowhere.
    const auto r = run_tessary({"scip_refs", "visit", "--repo", root_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const std::string def : {"`pkg.closure`/flatten().visit().\n  DEF  pkg/closure.py:2\n  refs: 3 處（跨檔）\n"
                                  "    pkg/closure.py:4\n    pkg/closure.py:7\n    pkg/closure.py:8\n",
                                  "`pkg.closure`/count().visit().\n  DEF  pkg/closure.py:13\n  refs: 3 處（跨檔）\n"
                                  "    pkg/closure.py:14\n    pkg/closure.py:15\n    pkg/closure.py:16\n"})
        EXPECT_NE(r.out.find(def), std::string::npos) << def << "\n" << r.out;
}

TEST_F(PythonBoundDefsE2E, ADefCalledThroughALocalAliasIsCalled) {
    const std::string m = "`pkg.local_alias`/", helper = "`pkg.impl`/helper().", fast = "`pkg.impl`/fast().";
    struct Case {
        const char* what;
        std::string caller;
        std::set<std::tuple<std::string, int>> calls;  // (callee, line)
    };
    const std::vector<Case> cases = {
        {"an alias in the function, alone in its module", "`pkg.alias_alone`/direct().", {{helper, 6}}},
        {"beside other aliases", m + "direct().", {{helper, 6}}},
        {"in a generator", m + "all_lengths().", {{m + "single_source_length().", 16}}},
        {"from a nested def", m + "cache().wrapper().", {{m + "_make_key().", 27}}},
        {"two defs deep", m + "deeper().outer().inner().", {{helper, 36}}},
        {"from a lambda", m + "deeper().", {{helper, 38}}},
        {"a walrus, used in a comprehension", m + "walrus().", {{helper, 43}}},
        // The nested def is made after `h = fast`: that is all it can see.
        {"re-bound before the nested def is made", m + "rebound().inner().", {{fast, 51}}},
        // It runs before `h = fast` and may run after.
        {"re-bound after the nested def is made", m + "later().inner().", {{helper, 59}, {fast, 59}}},
        // A comprehension's own name, an alias of a parameter, an augmented assignment, `del`.
        {"controls", m + "controls().", {}},
    };
    const EdgeSet edges = graph_edges();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(calls_by(edges, c.caller), c.calls);
    }
}

}  // namespace
}  // namespace tessary::testing

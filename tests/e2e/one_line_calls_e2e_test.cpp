// Functions that share a line, on a repository built by `tessary build` with the real producers:
// each call belongs to the function whose span holds its position, line and column, and a
// reference is a call only when a call's name lies at that very column. Checked in the graph's
// edges and in the answers of `scip_refs --callers`, from the index and from the function-span
// database.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <tuple>

#include "core/common.h"
#include "core/sqlite.h"
#include "support/built_repo.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

const std::string kLib =
    "export function helper(v: number): number { return v; }\n"
    "export function other(v: number): number { return v; }\n"
    "export function pick(a: unknown, b: unknown): unknown { return a ?? b; }\n"
    "export class Box {}\n";
// One layout a line; the characters before the functions of line 6 are wider in UTF-8 than in
// UTF-16, as the producer counts columns.
const std::string kOne =
    "import { helper, other, pick, Box } from \"./lib\";\n"
    "export function a(v: number) { return helper(v) } export function b(v: number) { return other(v) }\n"
    "export class K { m1() { return helper(1) } m2() { return other(2) } }\n"
    "export const obj = { o1() { return helper(1) }, o2() { return other(2) } };\n"
    "export const f1 = (v: number) => helper(v), f2 = (v: number) => other(v);\n"
    "const s = \"é😀\"; export function c() { return helper(s.length) } export function d() { return other(2) }\n"
    "export function v() { return pick(new Box(), Box) }\n";
const std::string kMin =
    "function h(x){return x}function o(x){return x}function a(){return h(1)}function b(){return o(2)}"
    "var z={m1(){return h(3)},m2(){return o(4)}};class Q{q1(){return h(5)}q2(){return o(6)}}\n";
const std::string kPyOne =
    "import unittest\n"
    "from pkg import protocols\n"
    "def helper(v): return v\n"
    "def other(v): return v\n"
    "def a(v): x = helper(v); return other(x)\n"                      // 5
    "def h(xs): return list(map(lambda v: helper(v), xs))\n"          // 6
    "p1 = lambda v: helper(v); p2 = lambda v: other(v)\n"             // 7: item level
    "def uni(v): s = \"é😀\"; return other(v)\n"                       // 8
    "class T(unittest.TestCase):\n"
    "    Validator = protocols.Validator\n"
    "    def test_it(self): self.assertIsInstance(self.Validator({}), protocols.Validator)\n";  // 11
const std::string kProtocols =
    "class Validator:\n"
    "    def __init__(self, schema):\n"
    "        self.schema = schema\n";

// The answer without its provenance line.
std::string body(const std::string& out) {
    const auto nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

class OneLineCallsE2E : public testing::BuiltRepoTest<OneLineCallsE2E> {
public:
    static testing::RepoFiles files() {
        return {
            {"web/lib.ts", kLib},
            {"web/one.ts", kOne},
            {"web/min.js", kMin},
            {"pkg/__init__.py", ""},
            {"pkg/one.py", kPyOne},
            {"pkg/protocols.py", kProtocols},
            {"package.json", "{\"name\": \"fixture\", \"version\": \"0.0.0\"}\n"},
            {"tsconfig.json", "{\"compilerOptions\": {\"strict\": true, \"allowJs\": true}, \"include\": [\"web\"]}\n"},
        };
    }

protected:
    using Edge = std::tuple<std::string, std::string, std::string, std::int64_t>;  // kind, caller, callee, line

    static std::set<Edge> edges() {
        std::set<Edge> got;
        auto db = common::connect_ro(root_ / ".tessary/graph.db");
        EXPECT_TRUE(db) << db.error();
        if (!db) return got;
        auto st = db->prepare("SELECT kind, caller_symbol, callee_symbol, line FROM edges");
        EXPECT_TRUE(st) << st.error();
        if (!st) return got;
        for (;;) {
            auto row = st->step();
            EXPECT_TRUE(row) << row.error();
            if (!row || !*row) break;
            got.emplace(st->text(0), tail_of(st->text(1)), tail_of(st->text(2)), st->int64(3));
        }
        return got;
    }

    static std::string callers(const std::string& query) {
        auto r = run_tessary({"scip_refs", query, "--callers", "--repo", root_.string()});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return body(r.out);
    }
};

TEST_F(OneLineCallsE2E, EachCallBelongsToTheFunctionThatHoldsItsColumn) {
    const std::string one = "web/`one.ts`/", lib = "web/`lib.ts`/", min = "web/`min.js`/", py = "`pkg.one`/";
    const std::set<Edge> want = {
        // Two functions on one line.
        {"CALLS", one + "a().", lib + "helper().", 2},
        {"CALLS", one + "b().", lib + "other().", 2},
        // Two class methods on one line.
        {"CALLS", one + "K#m1().", lib + "helper().", 3},
        {"CALLS", one + "K#m2().", lib + "other().", 3},
        // Two object-literal methods on one line.
        {"CALLS", one + "obj.o1().", lib + "helper().", 4},
        {"CALLS", one + "obj.o2().", lib + "other().", 4},
        // Two arrow functions of one declaration.
        {"CALLS", one + "f1.", lib + "helper().", 5},
        {"CALLS", one + "f2.", lib + "other().", 5},
        // Columns counted in UTF-16 after wider UTF-8 text.
        {"CALLS", one + "c().", lib + "helper().", 6},
        {"CALLS", one + "d().", lib + "other().", 6},
        // A class constructed and passed on one line: one call, one reference.
        {"CALLS", one + "v().", lib + "pick().", 7},
        {"CALLS", one + "v().", lib + "Box#", 7},
        {"REFERENCES", one + "v().", lib + "Box#", 7},
        // A minified bundle: functions, object-literal methods and class methods on its one line.
        {"CALLS", min + "a().", min + "h().", 1},
        {"CALLS", min + "b().", min + "o().", 1},
        {"CALLS", min + "z.m1().", min + "h().", 1},
        {"CALLS", min + "z.m2().", min + "o().", 1},
        {"CALLS", min + "Q#q1().", min + "h().", 1},
        {"CALLS", min + "Q#q2().", min + "o().", 1},
        // Python: statements after ";" in a one-line def, a lambda inside a def, UTF-16 columns.
        {"CALLS", py + "a().", py + "helper().", 5},
        {"CALLS", py + "a().", py + "other().", 5},
        {"CALLS", py + "h().", py + "helper().", 6},
        {"CALLS", py + "uni().", py + "other().", 8},
        // The class passed beside a call of an attribute of the same name is no call.
        {"REFERENCES", py + "T#test_it().", "`pkg.protocols`/Validator#", 11},
    };
    EXPECT_EQ(edges(), want);
}

TEST_F(OneLineCallsE2E, CallersAreChosenByColumnFromTheIndexAndFromTheSpanDatabase) {
    struct Case {
        std::string query, answer;
    };
    const std::vector<Case> cases = {
        {"other",
         "[OK] other：7 callers（7 sites）\n"
         "  `pkg.one`/a().（1 處）\n    pkg/one.py:5\n"
         "  `pkg.one`/uni().（1 處）\n    pkg/one.py:8\n"
         "  web/`one.ts`/b().（1 處）\n    web/one.ts:2\n"
         "  web/`one.ts`/K#m2().（1 處）\n    web/one.ts:3\n"
         "  web/`one.ts`/obj.o2().（1 處）\n    web/one.ts:4\n"
         "  web/`one.ts`/f2.（1 處）\n    web/one.ts:5\n"
         "  web/`one.ts`/d().（1 處）\n    web/one.ts:6\n"
         "  item-level：2 處（未歸屬 fn——use/const/屬性層）\n"
         "    pkg/one.py:7\n    web/one.ts:1\n"},
        {"o",
         "[OK] o：3 callers（3 sites）\n"
         "  web/`min.js`/b().（1 處）\n    web/min.js:1\n"
         "  web/`min.js`/z.m2().（1 處）\n    web/min.js:1\n"
         "  web/`min.js`/Q#q2().（1 處）\n    web/min.js:1\n"
         "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(callers(c.query), c.answer);
    }

    // The function-span database keeps the columns: answers from it are the same.
    auto built = run_tessary({"scip_refs", "--build-cache", "--repo", root_.string()});
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    const fs::path spans_db = root_ / ".tessary/scip/index.scip.fndefs.db";
    ASSERT_TRUE(fs::exists(spans_db));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " from the span database");
        EXPECT_EQ(callers(c.query), c.answer);
    }

    // A span database of the older schema, without columns, is rebuilt before it answers.
    {
        auto rw = common::Db::open_rw(spans_db);
        ASSERT_TRUE(rw) << rw.error();
        ASSERT_TRUE(rw->exec("UPDATE meta SET value = '2' WHERE key = 'schema'"));
    }
    auto r = run_tessary({"scip_refs", "o", "--callers", "--repo", root_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(body(r.out), cases[1].answer);
    EXPECT_NE(r.err.find("[WARN] fn_defs sidecar 過期（sidecar schema 版本不符（2 ≠ 3））——自動重建\n"), std::string::npos)
        << r.err;

    // The graph built from the span database draws the same edges.
    const auto before = edges();
    auto graph = run_tessary({"graph_db", "build", "--repo", root_.string()});
    ASSERT_EQ(graph.exit_code, 0) << graph.out << graph.err;
    EXPECT_EQ(edges(), before);
}

}  // namespace
}  // namespace tessary::testing

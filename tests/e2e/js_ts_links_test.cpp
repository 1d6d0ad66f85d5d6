// TypeScript calls whose callee the producer names loosely or not at all, on a repository built by
// `tessary build` with the real scip-typescript: a value called by a name that is also a type,
// functions reached through export aliases and namespace imports, functions held by the members
// of a `const` literal, methods with computed names, completions of a typed literal's members
// through `?.`, `!`, parentheses and line breaks, and a file that begins with a byte-order mark.
// Each is checked in the graph's rows, with the false edges that must not appear beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/common.h"
#include "core/sqlite.h"
#include "support/built_repo.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

// A name that is a type alias and a value, an interface and a function, a type alias and a value
// that is no function, and an interface merged into a class.
const std::string kTypes =
    "export type OK<T> = { ok: true; value: T };\n"                        // 1
    "export const OK = <T>(v: T): OK<T> => ({ ok: true, value: v });\n"    // 2
    "export interface Box { v: number }\n"                                 // 3
    "export function Box(v: number): Box { return { v }; }\n"              // 4
    "export type Label = (v: unknown) => string;\n"                        // 5
    "export const Label: Label = String;\n"                                // 6
    "export interface Widget { extra?: number }\n"                         // 7
    "export class Widget {\n"                                              // 8
    "  constructor(public n: number) {}\n"                                 // 9
    "}\n"                                                                  // 10
    "export function useTypes(): unknown[] {\n"                            // 11
    "  return [OK(1), Box(2), Label(3), new Widget(4)];\n"                 // 12
    "}\n";                                                                 // 13

const std::string kLib =
    "function _x(n: number): number {\n"  // 1
    "  return n + 1;\n"
    "}\n"
    "function _d(): number {\n"           // 4
    "  return 2;\n"
    "}\n"
    "export { _x as x };\n"
    "export { _d as default };\n";
const std::string kIndex =
    "export { x } from './lib';\n"
    "export { x as y } from './lib';\n"
    "export * from './lib';\n";
const std::string kUse =
    "import { x } from './lib';\n"
    "import * as L from './lib';\n"
    "import d from './lib';\n"
    "import { x as z, y } from './index';\n"
    "import * as I from './index';\n"
    "export function named(): number { return x(1); }\n"
    "export function namespaced(): number { return L.x(2) + L\n    .x(3); }\n"
    "export function defaulted(): number { return d() + L.default(); }\n"
    "export function reexported(): number { return y(3) + z(4); }\n"
    "export function starred(): number { return I.x(5) + I.y(6) + I.default(); }\n";

// Members holding a function, a function-valued constant, and values that are none.
const std::string kLiterals =
    "export function fmt(s: string): string { return s; }\n"              // 1
    "const low = (s: string): string => s.toLowerCase();\n"               // 2
    "const n = 3;\n"                                                       // 3
    "export const utils = { fmt, low: low, f: fmt, n, k: n };\n"           // 4
    "export function useUtils(): string {\n"                               // 5
    "  return utils.fmt('a') + utils.low('b') + utils.f('c') + utils.n + utils.k;\n"  // 6
    "}\n";
const std::string kLiteralUse =
    "import { utils } from './literals';\n"
    "export function elsewhere(): string {\n"
    "  return utils.f('d');\n"
    "}\n";

const std::string kComputed =
    "export const kRun = Symbol('run');\n"     // 1
    "export function helper(): number {\n"    // 2
    "  return 1;\n"
    "}\n"
    "export class Runner {\n"                 // 5
    "  [kRun]() {\n"                          // 6
    "    return helper();\n"                  // 7
    "  }\n"                                   // 8
    "  ['named']() {\n"                       // 9
    "    return helper() + 1;\n"              // 10
    "  }\n"                                   // 11
    "  *[Symbol.iterator]() {\n"              // 12
    "    yield helper();\n"                   // 13
    "  }\n"                                   // 14
    "}\n"                                     // 15
    "export function useRunner(r: Runner): number {\n"  // 16
    "  return r.named();\n"                   // 17
    "}\n";

// A literal typed by an interface: its members' uses name the interface's member.
const std::string kCompletions =
    "export interface P { m(): number }\n"
    "export function helper(): number { return 1; }\n"
    "export const p: P = {\n"
    "  m() { return helper(); },\n"
    "};\n"
    "export function viaDot(): number { return p.m(); }\n"
    "export function viaOptional(): number { return p?.m(); }\n"
    "export function viaBang(): number { return p!.m(); }\n"
    "export function viaParens(): number { return (p).m(); }\n"
    "export function viaBreak(): number {\n"
    "  return p\n"
    "    .m();\n"
    "}\n";

const std::string kBom =
    "\xEF\xBB\xBF" "export function a(): number { return b() }\n"
    "export function b(): number { return 1 }\n";

class JsTsLinks : public BuiltRepoTest<JsTsLinks> {
public:
    static RepoFiles files() {
        return {{"src/types.ts", kTypes},          {"src/lib.ts", kLib},         {"src/index.ts", kIndex},
                {"src/use.ts", kUse},              {"src/literals.ts", kLiterals}, {"src/literal_use.ts", kLiteralUse},
                {"src/computed.ts", kComputed},    {"src/completions.ts", kCompletions}, {"src/bom.ts", kBom}};
    }

protected:
    // (caller's descriptors, callee's descriptors, kind) of every edge.
    using Edge = std::tuple<std::string, std::string, std::string>;
    static std::set<Edge> edges() {
        std::set<Edge> out;
        auto db = common::connect_ro(root_ / ".tessary/graph.db");
        EXPECT_TRUE(db) << db.error();
        if (!db) return out;
        auto st = db->prepare("SELECT caller_symbol, callee_symbol, kind FROM edges");
        EXPECT_TRUE(st) << st.error();
        while (st && *st->step()) out.emplace(tail_of(st->text(0)), tail_of(st->text(1)), st->text(2));
        return out;
    }
    static std::set<Edge> from(const std::string& caller) {
        std::set<Edge> out;
        for (const auto& e : edges())
            if (std::get<0>(e) == caller) out.insert(e);
        return out;
    }
};

TEST_F(JsTsLinks, AValueIsCalledWhereItsTypeNamesakeIsNot) {
    const std::string t = "src/`types.ts`/";
    const std::set<Edge> got = from(t + "useTypes().");
    // The value of each name is called; a class merged with an interface is still constructed.
    for (const std::string& callee : {t + "OK.", t + "Box()."})
        EXPECT_TRUE(got.contains({t + "useTypes().", callee, "CALLS"})) << callee << ::testing::PrintToString(got);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const Edge& e) {
        return std::get<1>(e).starts_with(t + "Widget#") && std::get<2>(e) == "CALLS";
    })) << ::testing::PrintToString(got);
    // No edge from the call sites to a type: not to one whose value is a node, and not to one
    // whose value is none (Label's value holds no function of the code base). The annotations
    // still reference theirs.
    for (const std::string& type : {t + "OK#", t + "Box#", t + "Label#"})
        for (const auto& e : got) EXPECT_NE(std::get<1>(e), type);
    const std::set<Edge> all = edges();
    EXPECT_TRUE(all.contains({t + "OK.", t + "OK#", "REFERENCES"})) << ::testing::PrintToString(all);
    EXPECT_TRUE(all.contains({t + "Box().", t + "Box#", "REFERENCES"})) << ::testing::PrintToString(all);
}

TEST_F(JsTsLinks, ExportAliasesAndNamespaceMembersAreCallsOfTheFunction) {
    const std::string u = "src/`use.ts`/", x = "src/`lib.ts`/_x().", d = "src/`lib.ts`/_d().";
    struct Case {
        const char* form;
        std::string caller, callee;
    };
    const std::vector<Case> cases = {
        {"import of an export alias", u + "named().", x},
        {"namespace member exported through an alias", u + "namespaced().", x},
        {"default import of `export { _d as default }`", u + "defaulted().", d},
        {"re-exports through an index file, one of them aliased again", u + "reexported().", x},
        {"namespace members of an index file that re-exports, aliased or with `export *`", u + "starred().", x},
    };
    const std::set<Edge> got = edges();
    for (const auto& c : cases) EXPECT_TRUE(got.contains({c.caller, c.callee, "CALLS"})) << c.form;
    // Nothing of these callers is a mere reference, `L.default()` included.
    for (const auto& e : got) {
        if (!std::get<0>(e).starts_with(u)) continue;
        EXPECT_EQ(std::get<2>(e), "CALLS") << std::get<0>(e) << " → " << std::get<1>(e);
    }
    EXPECT_EQ(from(u + "defaulted()."), (std::set<Edge>{{u + "defaulted().", d, "CALLS"}}));
    // `export *` passes no default on.
    EXPECT_EQ(from(u + "starred()."), (std::set<Edge>{{u + "starred().", x, "CALLS"}}));
}

TEST_F(JsTsLinks, ALiteralMemberHoldingAFunctionCallsIt) {
    const std::string l = "src/`literals.ts`/";
    // `{ fmt }`, `{ low: low }` and `{ f: fmt }` call what they hold; `{ n }` and `{ k: n }` hold
    // no function and give no edge.
    EXPECT_EQ(from(l + "useUtils()."), (std::set<Edge>{
                                           {l + "useUtils().", l + "fmt().", "CALLS"},
                                           {l + "useUtils().", l + "low.", "CALLS"},
                                       }));
    EXPECT_EQ(from("src/`literal_use.ts`/elsewhere()."),
              (std::set<Edge>{{"src/`literal_use.ts`/elsewhere().", l + "fmt().", "CALLS"}}));
}

TEST_F(JsTsLinks, ComputedNameMethodsAreNodesOfTheirClassWithTheirCalls) {
    auto db = common::connect_ro(root_ / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    auto st = db->prepare(
        "SELECT name, parent_name, line_start, line_end FROM nodes WHERE file_path LIKE '%/computed.ts' AND kind = "
        "'Function' ORDER BY line_start");
    ASSERT_TRUE(st) << st.error();
    std::vector<std::string> nodes;
    while (*st->step())
        nodes.push_back(st->text(0) + " " + (st->is_null(1) ? "NULL" : st->text(1)) + " " + st->text(2) + "-" + st->text(3));
    EXPECT_EQ(nodes, (std::vector<std::string>{"helper NULL 2-4", "[kRun] Runner 6-8", "named Runner 9-11",
                                               "[Symbol.iterator] Runner 12-14", "useRunner NULL 16-18"}));

    const std::string c = "src/`computed.ts`/";
    const std::set<Edge> got = edges();
    for (const std::string method : {"`[kRun]`().", "named().", "`[Symbol.iterator]`()."})
        EXPECT_TRUE(got.contains({c + "Runner#" + method, c + "helper().", "CALLS"})) << method;
    EXPECT_TRUE(got.contains({c + "useRunner().", c + "Runner#named().", "CALLS"})) << ::testing::PrintToString(got);
}

TEST_F(JsTsLinks, TypedLiteralMembersAreCompletedThroughEveryAccessForm) {
    const std::string p = "src/`completions.ts`/";
    for (const std::string via : {"viaDot", "viaOptional", "viaBang", "viaParens", "viaBreak"}) {
        SCOPED_TRACE(via);
        EXPECT_EQ(from(p + via + "()."), (std::set<Edge>{{p + via + "().", p + "p.m().", "CALLS"}}));
    }
}

TEST_F(JsTsLinks, ALeadingByteOrderMarkKeepsTheFirstLinesCalls) {
    EXPECT_EQ(from("src/`bom.ts`/a()."), (std::set<Edge>{{"src/`bom.ts`/a().", "src/`bom.ts`/b().", "CALLS"}}));
}

}  // namespace
}  // namespace tessary::testing

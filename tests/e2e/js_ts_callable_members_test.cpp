// Members that TypeScript calls but scip-typescript does not define as functions, on a repository
// built by `tessary build` with the real producer: the members of interfaces and type literals
// declared with a function type (`read: () => State`), and constructors written with a modifier
// (`public constructor(…)`). Each is a graph node with exactly the calls the compiler resolves to
// it; members of other types and calls through them give no node and no edge.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/built_repo.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

const std::string kStore =
    "export type State = { n: number };\n"                // 1
    "export type Updater = (s: State) => State;\n"        // 2
    "export type Getter = () => State;\n"                 // 3
    "export interface Store {\n"                          // 4
    "  read: () => State;\n"                              // 5
    "  update: (u: Updater) => void;\n"                   // 6
    "  onChange?: (v: number) => void;\n"                 // 7
    "  paren: (() => State);\n"                           // 8
    "  cb?: ((v: number) => void) | undefined;\n"         // 9
    "  gen: <T>(x: T) => T;\n"                            // 10
    "  readonly ro: () => void;\n"                        // 11
    "  named: Getter;\n"                                  // 12
    "  value: number;\n"                                  // 13
    "  mixed: (() => void) | number;\n"                   // 14
    "  make: new () => State;\n"                          // 15
    "  method(): State;\n"                                // 16
    "}\n"                                                 // 17
    "export type Lit = {\n"                               // 18
    "  go: () => State;\n"                                // 19
    "  opt?: null | ((x: number) => void);\n"             // 20
    "};\n"                                                // 21
    "export function reader(s: Store): State {\n"         // 22
    "  return s.read();\n"                                // 23
    "}\n"                                                 // 24
    "export function writer(s: Store, l: Lit): void {\n"  // 25
    "  s.update((x) => x);\n"                             // 26
    "  s.onChange?.(1);\n"                                // 27
    "  s.paren();\n"                                      // 28
    "  s.cb?.(2);\n"                                      // 29
    "  s.gen(3);\n"                                       // 30
    "  s.ro();\n"                                         // 31
    "  s.method();\n"                                     // 32
    "  l.go();\n"                                         // 33
    "  l.opt?.(4);\n"                                     // 34
    "}\n"                                                 // 35
    "export function other(s: Store): number {\n"         // 36
    "  s.named();\n"                                      // 37
    "  new s.make();\n"                                   // 38
    "  s.read();\n"                                       // 39
    "  return s.value;\n"                                 // 40
    "}\n";                                                // 41

const std::string kStoreUse =
    "import type { Store } from './store';\n"  // 1
    "export function elsewhere(s: Store): void {\n"
    "  const r = s.read;\n"                    // 3
    "  s.read();\n"                            // 4
    "  r();\n"
    "}\n";

const std::string kCtor =
    "import { helper } from './help';\n"                                    // 1
    "export class Reader {\n"                                               // 2
    "  public constructor(options: number) {\n"                             // 3
    "    helper(options);\n"                                                // 4
    "  }\n"                                                                 // 5
    "}\n"                                                                   // 6
    "export class Hidden {\n"                                               // 7
    "  private constructor(x: number) {\n"                                  // 8
    "    helper(x);\n"                                                      // 9
    "  }\n"                                                                 // 10
    "  static make(): Hidden {\n"                                           // 11
    "    return new Hidden(1);\n"                                           // 12
    "  }\n"                                                                 // 13
    "}\n"                                                                   // 14
    "export class Base {\n"                                                 // 15
    "  protected constructor(x: number) {\n"                                // 16
    "    helper(x);\n"                                                      // 17
    "  }\n"                                                                 // 18
    "}\n"                                                                   // 19
    "export class Props {\n"                                                // 20
    "  public constructor(private readonly x: number, public y: number) {\n"  // 21
    "    helper(x);\n"                                                      // 22
    "  }\n"                                                                 // 23
    "}\n"                                                                   // 24
    "export class Plain {\n"                                                // 25
    "  constructor(private readonly x: number) {\n"                         // 26
    "    helper(x);\n"                                                      // 27
    "  }\n"                                                                 // 28
    "}\n"                                                                   // 29
    "export default class Main extends Base {\n"                            // 30
    "  public constructor() {\n"                                            // 31
    "    super(1);\n"                                                       // 32
    "  }\n"                                                                 // 33
    "}\n"                                                                   // 34
    "export const Named = class Inner {\n"                                  // 35
    "  public constructor() {\n"                                            // 36
    "    helper(2);\n"                                                      // 37
    "  }\n"                                                                 // 38
    "};\n"                                                                  // 39
    "export abstract class Shape {\n"                                       // 40
    "  public constructor() {\n"                                            // 41
    "    helper(3);\n"                                                      // 42
    "  }\n"                                                                 // 43
    "}\n"                                                                   // 44
    "export class Over {\n"                                                 // 45
    "  public constructor(a: string);\n"                                    // 46
    "  public constructor(a: number);\n"                                    // 47
    "  public constructor(a: any) {\n"                                      // 48
    "    helper(a);\n"                                                      // 49
    "  }\n"                                                                 // 50
    "  static constructor(): void {\n"                                      // 51
    "    helper(4);\n"                                                      // 52
    "  }\n"                                                                 // 53
    "}\n"                                                                   // 54
    "export function build(): void {\n"                                     // 55
    "  new Reader(1);\n"                                                    // 56
    "  new Props(2, 3);\n"                                                  // 57
    "  new Plain(4);\n"                                                     // 58
    "  new Main();\n"                                                       // 59
    "  new Over(5);\n"                                                      // 60
    "}\n"                                                                   // 61
    "export function local(): void {\n"                                     // 62
    "  class Local {\n"                                                     // 63
    "    public constructor() { helper(8); }\n"                             // 64
    "  }\n"                                                                 // 65
    "  new Local();\n"                                                      // 66
    "}\n";                                                                  // 67

const std::string kCtorUse =
    "import Main, { Reader } from './ctor';\n"  // 1
    "export function outside(): void {\n"       // 2
    "  new Reader(6);\n"                        // 3
    "  new Main();\n"                           // 4
    "}\n";

const std::string kHelp = "export function helper(x: unknown): void {}\n";

class JsTsCallableMembers : public BuiltRepoTest<JsTsCallableMembers> {
public:
    static RepoFiles files() {
        return {{"src/store.ts", kStore},
                {"src/store_use.ts", kStoreUse},
                {"src/ctor.ts", kCtor},
                {"src/ctor_use.ts", kCtorUse},
                {"src/help.ts", kHelp}};
    }

protected:
    // (name, line) of the function nodes of a file.
    static std::set<std::pair<std::string, int>> functions_of(const std::string& file) {
        std::set<std::pair<std::string, int>> out;
        for (const auto& r : graph_rows("SELECT name, line_start FROM nodes WHERE kind = 'Function' AND file_path LIKE '%/" +
                                        file + "'"))
            out.emplace(r[0], std::stoi(r[1]));
        return out;
    }
    // (caller's name, callee's name and line, kind, site's line) of the edges into the function
    // nodes of a file.
    using Edge = std::tuple<std::string, std::string, int, std::string, int>;
    static std::set<Edge> edges_into(const std::string& file) {
        std::set<Edge> out;
        for (const auto& r : graph_rows(
                 "SELECT coalesce(c.name, e.caller_symbol), d.name, d.line_start, e.kind, e.line FROM edges e "
                 "JOIN nodes d ON d.symbol = e.callee_symbol LEFT JOIN nodes c ON c.symbol = e.caller_symbol "
                 "WHERE d.kind = 'Function' AND d.file_path LIKE '%/" + file + "'"))
            out.emplace(r[0], r[1], std::stoi(r[2]), r[3], std::stoi(r[4]));
        return out;
    }
    static std::string answer(std::vector<std::string> args) {
        args.insert(args.end(), {"--repo", root_.string()});
        const auto r = run_tessary(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out.substr(r.out.find('\n') + 1);  // after the provenance line
    }
};

TEST_F(JsTsCallableMembers, MembersOfAFunctionTypeAreFunctionsWithTheirCalls) {
    // Every member that holds a function, whatever way its type is written; not one named by an
    // alias (`named: Getter`), nor a value, a union with a value or a constructor type.
    EXPECT_EQ(functions_of("store.ts"), (std::set<std::pair<std::string, int>>{
                                            {"read", 5}, {"update", 6}, {"onChange", 7}, {"paren", 8},
                                            {"cb", 9}, {"gen", 10}, {"ro", 11}, {"method", 16},
                                            {"go", 19}, {"opt", 20},
                                            {"reader", 22}, {"writer", 25}, {"other", 36}}));
    // The calls of each, from the file and from another one, and the member read without a call
    // as a reference; the interface's members are named alike across files.
    struct Case {
        const char* caller;
        const char* callee;
        int callee_line;
        const char* kind;
        int line;
    };
    const std::vector<Case> cases = {
        {"reader", "read", 5, "CALLS", 23},      {"writer", "update", 6, "CALLS", 26},
        {"writer", "onChange", 7, "CALLS", 27},  {"writer", "paren", 8, "CALLS", 28},
        {"writer", "cb", 9, "CALLS", 29},        {"writer", "gen", 10, "CALLS", 30},
        {"writer", "ro", 11, "CALLS", 31},       {"writer", "method", 16, "CALLS", 32},
        {"writer", "go", 19, "CALLS", 33},       {"writer", "opt", 20, "CALLS", 34},
        {"other", "read", 5, "CALLS", 39},       {"elsewhere", "read", 5, "REFERENCES", 3},
        {"elsewhere", "read", 5, "CALLS", 4},
    };
    std::set<Edge> want;
    for (const auto& c : cases) want.emplace(c.caller, c.callee, c.callee_line, c.kind, c.line);
    EXPECT_EQ(edges_into("store.ts"), want);

    EXPECT_EQ(answer({"scip_refs", "read", "--callers"}),
              "[OK] read：3 callers（4 sites）\n"
              "  src/`store.ts`/reader().（1 處）\n    src/store.ts:23\n"
              "  src/`store.ts`/other().（1 處）\n    src/store.ts:39\n"
              "  src/`store_use.ts`/elsewhere().（2 處）\n    src/store_use.ts:3\n    src/store_use.ts:4\n"
              "  item-level：0 處（未歸屬 fn——use/const/屬性層）\n");
    EXPECT_EQ(answer({"scip_refs", "Store.read"}),
              "[OK] src/`store.ts`/Store#read().\n  DEF  src/store.ts:5\n  refs: 4 處（跨檔）\n"
              "    src/store.ts:23\n    src/store.ts:39\n    src/store_use.ts:3\n    src/store_use.ts:4\n");
}

TEST_F(JsTsCallableMembers, ConstructorsWithAModifierAreDefined) {
    // Each at its `constructor` keyword, an overloaded one at its implementation, one of a class
    // declared in a function under that function; a static method named `constructor` is none.
    EXPECT_EQ(functions_of("ctor.ts"), (std::set<std::pair<std::string, int>>{
                                           {"constructor", 3}, {"constructor", 8}, {"make", 11},
                                           {"constructor", 16}, {"constructor", 21}, {"constructor", 26},
                                           {"constructor", 31}, {"constructor", 36}, {"constructor", 41},
                                           {"constructor", 48}, {"build", 55}, {"local", 62}, {"constructor", 64}}));
    const auto rows = graph_rows("SELECT symbol FROM nodes WHERE name = 'constructor' AND line_start IN (3, 36, 48, 64)");
    std::set<std::string> symbols;
    for (const auto& r : rows) symbols.insert(tail_of(r[0]));
    const std::string c = "src/`ctor.ts`/";
    EXPECT_EQ(symbols, (std::set<std::string>{c + "Reader#`<constructor>`().", c + "Named.Inner#`<constructor>`().",
                                              c + "Over#`<constructor>`().", c + "local().Local#`<constructor>`()."}));

    // The calls inside each constructor have it as caller; `new C()` and `super(…)` reach it,
    // from the file and from another one.
    struct Case {
        const char* caller;
        const char* callee;
        int callee_line;
        int line;
    };
    const std::vector<Case> cases = {
        {"make", "constructor", 8, 12},    {"constructor", "constructor", 16, 32},
        {"build", "constructor", 3, 56},   {"build", "constructor", 21, 57},
        {"build", "constructor", 26, 58},  {"build", "constructor", 31, 59},
        {"build", "constructor", 48, 60},  {"outside", "constructor", 3, 3},
        {"outside", "constructor", 31, 4}, {"local", "constructor", 64, 66},
    };
    std::set<Edge> want;
    for (const auto& k : cases) want.emplace(k.caller, k.callee, k.callee_line, "CALLS", k.line);
    EXPECT_EQ(edges_into("ctor.ts"), want);

    const auto helper_callers = graph_rows(
        "SELECT c.line_start, e.line FROM edges e JOIN nodes c ON c.symbol = e.caller_symbol "
        "WHERE e.callee_symbol LIKE '%helper().' AND e.kind = 'CALLS'");
    std::set<std::pair<int, int>> got;
    for (const auto& r : helper_callers) got.emplace(std::stoi(r[0]), std::stoi(r[1]));
    EXPECT_EQ(got, (std::set<std::pair<int, int>>{{3, 4}, {8, 9}, {16, 17}, {21, 22}, {26, 27}, {36, 37}, {41, 42},
                                                  {48, 49}, {64, 64}}));

    // The symbol queries name them too: the calls in them are no longer item-level.
    EXPECT_EQ(answer({"scip_refs", "helper", "--callers"}),
              "[OK] helper：9 callers（9 sites）\n"
              "  " + c + "Reader#`<constructor>`().（1 處）\n    src/ctor.ts:4\n"
              "  " + c + "Hidden#`<constructor>`().（1 處）\n    src/ctor.ts:9\n"
              "  " + c + "Base#`<constructor>`().（1 處）\n    src/ctor.ts:17\n"
              "  " + c + "Props#`<constructor>`().（1 處）\n    src/ctor.ts:22\n"
              "  " + c + "Plain#`<constructor>`().（1 處）\n    src/ctor.ts:27\n"
              "  " + c + "Named.Inner#`<constructor>`().（1 處）\n    src/ctor.ts:37\n"
              "  " + c + "Shape#`<constructor>`().（1 處）\n    src/ctor.ts:42\n"
              "  " + c + "Over#`<constructor>`().（1 處）\n    src/ctor.ts:49\n"
              "  " + c + "local().Local#`<constructor>`().（1 處）\n    src/ctor.ts:64\n"
              "  item-level：2 處（未歸屬 fn——use/const/屬性層）\n    src/ctor.ts:1\n    src/ctor.ts:52\n");
    EXPECT_EQ(answer({"scip_refs", "Reader", "--callers"}),
              "[OK] Reader：2 callers（2 sites）\n"
              "  " + c + "build().（1 處）\n    src/ctor.ts:56\n"
              "  src/`ctor_use.ts`/outside().（1 處）\n    src/ctor_use.ts:3\n"
              "  item-level：1 處（未歸屬 fn——use/const/屬性層）\n    src/ctor_use.ts:1\n");
}

}  // namespace
}  // namespace tessary::testing

// Members of a function type in two shapes the grammar does not read as one, on a repository
// built by `tessary build` with the real producer: a function type whose parameter is left
// without a type and named like one (`a: (any) => void`, valid TypeScript where implicit `any` is
// allowed), which the grammar reads as a parenthesized type and an error; and a member of a type
// literal that a type alias joins with other types (`Base & { onChange(): void }`), which the
// producer gives a local symbol. Each is a node with the calls of it, as `(x) => void` beside it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"
#include "support/built_repo.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

const std::string kMembers =
    "export type Foo = { n: number };\n"              // 1
    "export type Lit = {\n"                           // 2
    "  a: (any) => void;\n"                           // 3
    "  b: (string) => void;\n"                        // 4
    "  c?: (number) => void;\n"                       // 5
    "  d: (Foo) => void;\n"                           // 6
    "  e: (x) => void;\n"                             // 7
    "  w: number;\n"                                  // 8
    "};\n"                                            // 9
    "export interface Iface {\n"                      // 10
    "  f: (boolean) => void;\n"                       // 11
    "  g?: (unknown) => void;\n"                      // 12
    "  h(any): void;\n"                               // 13
    "  i?(string): void;\n"                           // 14
    "  j: ((any) => void) | null;\n"                  // 15
    "  k: (x) => void;\n"                             // 16
    "  v: (string);\n"                                // 17
    "  m: (any) =>\n"                                 // 18
    "    void;\n"                                     // 19
    "}\n"                                             // 20
    "export class K {\n"                              // 21
    "  p!: (any) => void;\n"                          // 22
    "  q?: (number) => void;\n"                       // 23
    "  r: (Foo) => void = null;\n"                    // 24
    "  s: (x) => void;\n"                             // 25
    "  t: (string) = 'x';\n"                          // 26
    "  u: (any /* one */) /* none */ => void = null;\n"  // 27
    "}\n"                                             // 28
    "export function callLit(l: Lit): void {\n"       // 29
    "  l.a(1);\n"                                     // 30
    "  l.b('s');\n"                                   // 31
    "  l.c?.(2);\n"                                   // 32
    "  l.d({ n: 1 });\n"                              // 33
    "  l.e(3);\n"                                     // 34
    "}\n"                                             // 35
    "export function callIface(i: Iface): void {\n"   // 36
    "  i.f(true);\n"                                  // 37
    "  i.g?.(4);\n"                                   // 38
    "  i.h(5);\n"                                     // 39
    "  i.i?.('t');\n"                                 // 40
    "  i.j?.(6);\n"                                   // 41
    "  i.k(7);\n"                                     // 42
    "  i.m(8);\n"                                     // 43
    "}\n"                                             // 44
    "export function callK(k: K): void {\n"           // 45
    "  k.p(8);\n"                                     // 46
    "  k.q?.(9);\n"                                   // 47
    "  k.r({ n: 2 });\n"                              // 48
    "  k.s(10);\n"                                    // 49
    "  k.u(11);\n"                                    // 50
    "}\n"                                             // 51
    "export type Cb = (string) => void;\n"            // 52
    "export type Late = (any) =>\n"                   // 53
    "  void\n"                                        // 54
    "export interface Holder { cb: Cb; late?: Late }\n"  // 55
    "export function callHolder(h: Holder): void {\n"  // 56
    "  h.cb('x');\n"                                  // 57
    "  h.late?.(1);\n"                                // 58
    "}\n";                                            // 59

const std::string kUse =
    "import type { Lit, Iface } from './members';\n"  // 1
    "import { K } from './members';\n"                // 2
    "export function elsewhere(l: Lit, i: Iface, k: K): number {\n"  // 3
    "  l.a(1);\n"                                     // 4
    "  i.f(false);\n"                                 // 5
    "  k.p(2);\n"                                     // 6
    "  return k.t.length;\n"                          // 7
    "}\n";                                            // 8

const std::string kJoined =
    "export type Base = { id: number };\n"            // 1
    "export type Ext = Base &\n"                      // 2
    "  { onChange(): void } &\n"                      // 3
    "  { g: () => void } &\n"                         // 4
    "  { n: number };\n"                              // 5
    "export type Nest = Base & ({ f(x): void } & {\n"  // 6
    "  h: (any) => void;\n"                           // 7
    "});\n"                                           // 8
    "export type Either = { u(): void } | { v: (string) => void };\n"  // 9
    "export function callJoined(e: Ext, n: Nest, o: Either): number {\n"  // 10
    "  e.onChange();\n"                               // 11
    "  e.g();\n"                                      // 12
    "  n.f(1);\n"                                     // 13
    "  n.h(2);\n"                                     // 14
    "  if ('u' in o) o.u(); else o.v('s');\n"         // 15
    "  return e.n + e.id;\n"                          // 16
    "}\n";                                            // 17

class JsTsTypedMembers : public BuiltRepoTest<JsTsTypedMembers> {
public:
    static RepoFiles files() {
        return {{"src/members.ts", kMembers}, {"src/use.ts", kUse}, {"src/joined.ts", kJoined}};
    }

protected:
    // (symbol's last descriptors, line) of the function nodes of a file.
    static std::set<std::pair<std::string, int>> functions_of(const std::string& file) {
        std::set<std::pair<std::string, int>> out;
        for (const auto& r : graph_rows("SELECT symbol, line_start FROM nodes WHERE kind = 'Function' AND file_path LIKE '%/" +
                                        file + "'"))
            out.emplace(r[0].substr(r[0].find('`' + file + '`')), std::stoi(r[1]));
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
    struct Call {
        const char* caller;
        const char* callee;
        int callee_line;
        int line;
    };
    static std::set<Edge> calls(const std::vector<Call>& table) {
        std::set<Edge> out;
        for (const auto& c : table) out.emplace(c.caller, c.callee, c.callee_line, "CALLS", c.line);
        return out;
    }
};

TEST_F(JsTsTypedMembers, AParameterNamedLikeATypeLeavesTheMemberAFunction) {
    // Each member kind with a parameter named `any`, `string`, `number`, `boolean`, `unknown` or
    // like a type of the file, beside `(x) => void`, and members typed by an alias of such a type;
    // a parenthesized type that no arrow follows (`v: (string)`, `t: (string) = 'x'`) stays a
    // property, as a number does.
    EXPECT_EQ(functions_of("members.ts"),
              (std::set<std::pair<std::string, int>>{
                  {"`members.ts`/Lit#typeLiteral1:a().", 3}, {"`members.ts`/Lit#typeLiteral1:b().", 4},
                  {"`members.ts`/Lit#typeLiteral1:c().", 5}, {"`members.ts`/Lit#typeLiteral1:d().", 6},
                  {"`members.ts`/Lit#typeLiteral1:e().", 7},
                  {"`members.ts`/Iface#f().", 11}, {"`members.ts`/Iface#g().", 12}, {"`members.ts`/Iface#h().", 13},
                  {"`members.ts`/Iface#i().", 14}, {"`members.ts`/Iface#j().", 15}, {"`members.ts`/Iface#k().", 16},
                  {"`members.ts`/Iface#m().", 18},
                  {"`members.ts`/K#p().", 22}, {"`members.ts`/K#q().", 23}, {"`members.ts`/K#r().", 24},
                  {"`members.ts`/K#s().", 25}, {"`members.ts`/K#u().", 27},
                  {"`members.ts`/Holder#cb().", 55}, {"`members.ts`/Holder#late().", 55},
                  {"`members.ts`/callLit().", 29}, {"`members.ts`/callIface().", 36}, {"`members.ts`/callK().", 45},
                  {"`members.ts`/callHolder().", 56}}));
    // Every call of them, in their file and from another one, is a call: the file the grammar
    // misreads is read for its calls as well.
    EXPECT_EQ(edges_into("members.ts"), calls({
                                            {"callLit", "a", 3, 30}, {"callLit", "b", 4, 31},
                                            {"callLit", "c", 5, 32}, {"callLit", "d", 6, 33},
                                            {"callLit", "e", 7, 34},
                                            {"callIface", "f", 11, 37}, {"callIface", "g", 12, 38},
                                            {"callIface", "h", 13, 39}, {"callIface", "i", 14, 40},
                                            {"callIface", "j", 15, 41}, {"callIface", "k", 16, 42},
                                            {"callIface", "m", 18, 43},
                                            {"callK", "p", 22, 46}, {"callK", "q", 23, 47},
                                            {"callK", "r", 24, 48}, {"callK", "s", 25, 49},
                                            {"callK", "u", 27, 50},
                                            {"callHolder", "cb", 55, 57}, {"callHolder", "late", 55, 58},
                                            {"elsewhere", "a", 3, 4}, {"elsewhere", "f", 11, 5},
                                            {"elsewhere", "p", 22, 6},
                                        }));
}

TEST_F(JsTsTypedMembers, AMemberOfATypeLiteralJoinedByAnAliasIsAFunction) {
    // Three types intersected, one of them nested under parentheses, and a union: each function
    // member is a method of the alias; a member holding a number is none.
    EXPECT_EQ(functions_of("joined.ts"), (std::set<std::pair<std::string, int>>{
                                             {"`joined.ts`/Ext#onChange().", 3},
                                             {"`joined.ts`/Ext#g().", 4},
                                             {"`joined.ts`/Nest#f().", 6},
                                             {"`joined.ts`/Nest#h().", 7},
                                             {"`joined.ts`/Either#u().", 9},
                                             {"`joined.ts`/Either#v().", 9},
                                             {"`joined.ts`/callJoined().", 10},
                                         }));
    EXPECT_EQ(edges_into("joined.ts"), calls({
                                           {"callJoined", "onChange", 3, 11},
                                           {"callJoined", "g", 4, 12},
                                           {"callJoined", "f", 6, 13},
                                           {"callJoined", "h", 7, 14},
                                           {"callJoined", "u", 9, 15},
                                           {"callJoined", "v", 9, 15},
                                       }));
}

TEST_F(JsTsTypedMembers, AnEditOfSuchAMemberIsAChange) {
    std::string members = kMembers, joined = kJoined;
    members.replace(members.find("a: (any) => void"), 16, "a: (any) => number");
    members.replace(members.find("p!: (any) => void"), 17, "p!: (any) => string");
    joined.replace(joined.find("{ onChange(): void }"), 20, "{ onChange(): number }");
    joined.replace(joined.find("h: (any) => void"), 16, "h: (any) => boolean");
    write_text(root_ / "src/members.ts", members);
    write_text(root_ / "src/joined.ts", joined);
    commit_all(root_, "four members change their return types");
    const common::Json report = graph_query_answer("detect_changes", {"--base", "HEAD~1"});
    std::multiset<std::string> changed;
    for (const auto& f : report.at("changed_functions")) changed.insert(f.at("name").get<std::string>());
    // Each member is named with the type that holds it.
    EXPECT_EQ(changed, (std::multiset<std::string>{"Lit", "a", "K", "p", "Ext", "onChange", "Nest", "h"}))
        << report.dump();
}

}  // namespace
}  // namespace tessary::testing

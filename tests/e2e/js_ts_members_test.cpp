// Getters, setters, private methods, methods of object literals and `super(…)` of TypeScript, on
// repositories built with the real scip-typescript: each is a graph node with its calls, answers
// the symbol queries by the name a user types, and is named by change review; a valid file that
// the grammar misreads gives no warning; and symbols do not depend on the folder the
// repository lies in.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common.h"
#include "index/engine/engine.h"
#include "support/mcp_call.h"
#include "support/repo_template.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Builds a repository from the source texts below and checks how accessors, private methods,
// members of an object literal and super calls come out of it. The fixture commits the plain
// texts, then edited bodies, and builds the graph from the second commit, so the review test has a
// base to compare with. The tests that share it read graph.db or ask the command line and the
// server. Two tests build further repositories, one under another folder name and one as a module
// package. Expected lines are those of the source texts, so adding a line there means changing
// them.
const std::string kFlags =
    "export function helper(x: number): number {\n"  // 1
    "  return x + 1;\n"                               // 2
    "}\n"                                             // 3
    "export class Subscribable {\n"                   // 4
    "  constructor(public n: number) {\n"             // 5
    "    helper(n);\n"                                // 6
    "  }\n"                                           // 7
    "}\n"                                             // 8
    "export class Flags extends Subscribable {\n"     // 9
    "  #count = 0;\n"                                 // 10
    "  constructor() {\n"                             // 11
    "    super(1);\n"                                 // 12
    "  }\n"                                           // 13
    "  get value(): number {\n"                       // 14
    "    return helper(this.#count);\n"               // 15
    "  }\n"                                           // 16
    "  set value(v: number) {\n"                      // 17
    "    this.#count = helper(v);\n"                  // 18
    "  }\n"                                           // 19
    "  #executeFetch(): number {\n"                   // 20
    "    return helper(2);\n"                         // 21
    "  }\n"                                           // 22
    "  run(): number {\n"                             // 23
    "    return this.#executeFetch() + this.value;\n" // 24
    "  }\n"                                           // 25
    "}\n"                                             // 26
    "export class Plain extends Subscribable {}\n"    // 27
    "export class Leaf extends Plain {\n"             // 28
    "  constructor() {\n"                             // 29
    "    super(2);\n"                                 // 30
    "  }\n"                                           // 31
    "}\n";                                            // 32

const std::string kFactories =
    "import { helper } from \"./flags\";\n"                                // 1
    "export const factories = {\n"                                         // 2
    "  box(v: number) {\n"                                                 // 3
    "    return helper(v);\n"                                              // 4
    "  },\n"                                                               // 5
    "  array: function (v: number) {\n"                                    // 6
    "    return helper(v);\n"                                              // 7
    "  },\n"                                                               // 8
    "  arrow: (v: number) => helper(v),\n"                                 // 9
    "};\n"                                                                 // 10
    "export function build(): number {\n"                                  // 11
    "  return factories.box(1) + factories.array(2) + factories.arrow(3);\n"  // 12
    "}\n";                                                                 // 13

const std::string kOther =
    "import { factories } from \"./factories\";\n"
    "export function elsewhere(): number {\n"
    "  return factories.box(4);\n"
    "}\n";

// Valid TypeScript that tree-sitter-typescript reads with error nodes unless repaired: two call
// signatures without ";" and a function type whose parameter is named `any`.
const std::string kGrammar =
    "import { helper } from \"./flags\";\n"  // 1
    "interface Pick {\n"                     // 2
    "  <T>(a: T): T\n"                       // 3
    "  <T>(a: T, b: T): T\n"                 // 4
    "}\n"                                    // 5
    "type Hooks = { f: (any) => void };\n"   // 6
    "export function first(): number {\n"    // 7
    "  return helper(1);\n"                  // 8
    "}\n"                                    // 9
    "export function second(h: Hooks): void {\n"  // 10
    "  h.f(first());\n"                      // 11
    "}\n";                                   // 12

using Edge = std::tuple<std::string, std::string, std::string>;

// Gives the texts as they are before the fixture's edits. The .gitignore entry keeps what a build
// writes under .tessary from appearing as untracked files.
std::vector<std::pair<std::string, std::string>> sources() {
    return {{"src/flags.ts", kFlags},
            {"src/factories.ts", kFactories},
            {"src/other.ts", kOther},
            {"src/grammar.ts", kGrammar},
            {".gitignore", ".tessary/\n"}};
}

void write_sources(const fs::path& repo) {
    for (const auto& [rel, text] : sources()) write_text(repo / rel, text);
}

// Options for the full builds: a temporary repository has no node_modules of its own, so the tools
// are taken from the source tree.
common::ProcessOptions producer_env() {
    common::ProcessOptions o;
    o.env_set = {{"TESSARY_NODE_BIN_DIR", (source_dir() / "node_modules/.bin").string()}};
    return o;
}

// Applies the replacements in order, each to the first match in the text the earlier ones left.
// Every search string must occur: otherwise find gives npos and replace throws std::out_of_range.
// A search string that runs on to the next member's name ties the edit to one body: the one ending
// in array can only match the body of box.
std::string edited(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
    for (const auto& [from, to] : edits) text.replace(text.find(from), from.size(), to);
    return text;
}

// The repository has no package.json, so symbols are "scip-typescript npm . . <descriptors>".
class JsTsMembers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        repo_ = template_root(common::resolve(tmp_->path())).parent_path() / "web app";
        // Built once for the same files, binaries and producers, then copied
        // (support/repo_template.h); only a build that succeeded is kept.
        build_ok_ = true;
        from_template(repo_, "JsTsMembers", sources(), typescript_producer_files(), [] {
            // Puts the unedited texts under git before the edits below overwrite them; otherwise
            // HEAD~1 would not hold the old bodies.
            init_git_repo(repo_);
            // One body edit in each kind of member, committed and built, so that the graph is
            // HEAD's and HEAD~1 is the base of the review.
            write_text(repo_ / "src/flags.ts", edited(kFlags, {{"helper(this.#count)", "helper(this.#count + 1)"},
                                                               {"helper(v);\n  }\n  #", "helper(v + 1);\n  }\n  #"},
                                                               {"helper(2)", "helper(3)"}}));
            write_text(repo_ / "src/factories.ts",
                       edited(kFactories, {{"return helper(v);\n  },\n  array", "return helper(-v);\n  },\n  array"}}));
            // The edits change bodies without adding or removing a line, so the line ranges of the
            // source texts still hold for the built graph.
            commit_all(repo_, "member bodies");
            build_ok_ = build_for_template(repo_, producer_env(), build_log_);
        });
    }
    static void TearDownTestSuite() { delete tmp_; }
    void SetUp() override { ASSERT_TRUE(build_ok_) << build_log_; }

    static common::ProcessResult tessary(std::vector<std::string> args) {
        args.insert(args.end(), {"--repo", repo_.string()});
        return run_tessary(args);
    }
    // Unlike the command-line helper it adds no repository, so each call passes repo_root itself.
    // Inside this namespace testing:: is tessary::testing, and gtest's own names are written
    // ::testing::.
    static std::string mcp(std::string_view tool, const mcp_server::ordered_json& arguments) {
        return testing::mcp_tool_text(tool, arguments);
    }

    static inline TempDir* tmp_ = nullptr;
    static inline fs::path repo_;
    static inline bool build_ok_ = false;
    static inline std::string build_log_;
};

// Gives each edge as caller, callee and kind, with both symbols cut by engine::tail to the part
// that starts at the file's path. There is no join with nodes, so an edge shows even if one end
// has no row there. When the database cannot be opened it records a failure and returns an empty
// set; gtest's fatal assertions cannot be used in a function that returns a value.
std::set<Edge> edges_of(const fs::path& repo) {
    std::set<Edge> edges;
    auto db = common::connect_ro(repo / ".tessary/graph.db");
    EXPECT_TRUE(db) << db.error();
    if (!db) return edges;
    auto e = db->prepare("SELECT caller_symbol, callee_symbol, kind FROM edges");
    EXPECT_TRUE(e);
    while (*e->step())
        edges.emplace(std::string(engine::tail(e->text(0))), std::string(engine::tail(e->text(1))), e->text(2));
    return edges;
}

TEST_F(JsTsMembers, EveryMemberIsANodeWithItsCalls) {
    auto db = common::connect_ro(repo_ / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    // The symbol has to be part of the row: value names both the getter and the setter, and
    // constructor names three functions.
    std::set<std::tuple<std::string, std::string, std::int64_t, std::int64_t>> nodes;
    auto st = db->prepare("SELECT name, symbol, line_start, line_end FROM nodes");
    ASSERT_TRUE(st);
    while (*st->step()) nodes.emplace(st->text(0), std::string(engine::tail(st->text(1))), st->int64(2), st->int64(3));
    const std::string f = "src/`flags.ts`/", o = "src/`factories.ts`/";
    EXPECT_EQ(nodes, (std::set<std::tuple<std::string, std::string, std::int64_t, std::int64_t>>{
                         {"helper", f + "helper().", 1, 3},
                         {"Subscribable", f + "Subscribable#", 4, 8},
                         {"constructor", f + "Subscribable#`<constructor>`().", 5, 7},
                         {"Flags", f + "Flags#", 9, 26},
                         {"constructor", f + "Flags#`<constructor>`().", 11, 13},
                         {"value", f + "Flags#`<get>value`().", 14, 16},
                         {"value", f + "Flags#`<set>value`().", 17, 19},
                         {"#executeFetch", f + "Flags#`#executeFetch`().", 20, 22},
                         {"run", f + "Flags#run().", 23, 25},
                         {"Plain", f + "Plain#", 27, 27},
                         {"Leaf", f + "Leaf#", 28, 32},
                         {"constructor", f + "Leaf#`<constructor>`().", 29, 31},
                         {"box", o + "factories.box().", 3, 5},
                         {"array", o + "factories.array().", 6, 8},
                         {"arrow", o + "factories.arrow().", 9, 9},
                         {"build", o + "build().", 11, 13},
                         {"elsewhere", "src/`other.ts`/elsewhere().", 2, 4},
                         {"Pick", "src/`grammar.ts`/Pick#", 2, 5},
                         {"Hooks", "src/`grammar.ts`/Hooks#", 6, 6},
                         {"f", "src/`grammar.ts`/Hooks#typeLiteral7:f().", 6, 6},
                         {"first", "src/`grammar.ts`/first().", 7, 9},
                         {"second", "src/`grammar.ts`/second().", 10, 12},
                     }));

    const std::set<Edge> edges = edges_of(repo_);
    // The super(2) of Leaf goes to Plain and not on to the constructor of Subscribable that Plain
    // inherits; for the super(1) of Flags the parent declares a constructor, which receives the
    // call.
    const std::vector<Edge> want = {
        {f + "Flags#`<get>value`().", f + "helper().", "CALLS"},
        {f + "Flags#`<set>value`().", f + "helper().", "CALLS"},
        {f + "Flags#`#executeFetch`().", f + "helper().", "CALLS"},
        {f + "Flags#run().", f + "Flags#`#executeFetch`().", "CALLS"},
        // `super(…)` calls the parent's constructor, or the parent class when it declares none.
        {f + "Flags#`<constructor>`().", f + "Subscribable#`<constructor>`().", "CALLS"},
        {f + "Leaf#`<constructor>`().", f + "Plain#", "CALLS"},
        {o + "factories.box().", f + "helper().", "CALLS"},
        {o + "factories.array().", f + "helper().", "CALLS"},
        {o + "factories.arrow().", f + "helper().", "CALLS"},
        {o + "build().", o + "factories.box().", "CALLS"},
        {o + "build().", o + "factories.array().", "CALLS"},
        {o + "build().", o + "factories.arrow().", "CALLS"},
        {"src/`other.ts`/elsewhere().", o + "factories.box().", "CALLS"},
        // The calls around the misread interface are calls.
        {"src/`grammar.ts`/first().", f + "helper().", "CALLS"},
        {"src/`grammar.ts`/second().", "src/`grammar.ts`/first().", "CALLS"},
        {"src/`grammar.ts`/second().", "src/`grammar.ts`/Hooks#typeLiteral7:f().", "CALLS"},
    };
    // Only presence is checked, unlike the nodes above, so the graph may hold further edges, such
    // as the REFERENCES edge tested next.
    for (const auto& e : want) EXPECT_TRUE(edges.contains(e)) << std::get<0>(e) << " → " << std::get<1>(e);
    // A getter is read, not called: the read stays a reference.
    EXPECT_TRUE(edges.contains({f + "Flags#run().", f + "Flags#`<get>value`().", "REFERENCES"}));
}

// Asks each question twice, once through the command line and once through a server tool, and
// holds both answers to the same text.
TEST_F(JsTsMembers, QueriesFindMembersByTheNamesUsersType) {
    struct Case {
        std::vector<std::string> args;
        std::string out;  // after the provenance line
    };
    const std::string f = "src/`flags.ts`/";
    const std::vector<Case> cases = {
        {{"scip_refs", "#executeFetch"},
         "[OK] " + f + "Flags#`#executeFetch`().\n  DEF  src/flags.ts:20\n  refs: 1 處（跨檔）\n    src/flags.ts:24\n"},
        {{"scip_refs", "Flags.#executeFetch"},
         "[OK] " + f + "Flags#`#executeFetch`().\n  DEF  src/flags.ts:20\n  refs: 1 處（跨檔）\n    src/flags.ts:24\n"},
        {{"scip_refs", "factories.box"},
         "[OK] src/`factories.ts`/factories.box().\n  DEF  src/factories.ts:3\n  refs: 2 處（跨檔）\n"
         "    src/factories.ts:12\n    src/other.ts:3\n"},
        // The calls inside the getter, the setter, the private method and the literal's methods
        // have their callers; the imports are item-level.
        {{"scip_refs", "helper", "--callers"},
         "[OK] helper：8 callers（8 sites）\n"
         "  " + f + "Subscribable#`<constructor>`().（1 處）\n    src/flags.ts:6\n"
         "  " + f + "Flags#`<get>value`().（1 處）\n    src/flags.ts:15\n"
         "  " + f + "Flags#`<set>value`().（1 處）\n    src/flags.ts:18\n"
         "  " + f + "Flags#`#executeFetch`().（1 處）\n    src/flags.ts:21\n"
         "  src/`factories.ts`/factories.box().（1 處）\n    src/factories.ts:4\n"
         "  src/`factories.ts`/factories.array().（1 處）\n    src/factories.ts:7\n"
         "  src/`factories.ts`/factories.arrow().（1 處）\n    src/factories.ts:9\n"
         "  src/`grammar.ts`/first().（1 處）\n    src/grammar.ts:8\n"
         "  item-level：2 處（未歸屬 fn——use/const/屬性層）\n    src/factories.ts:1\n    src/grammar.ts:1\n"},
        // The subclass's constructor calls the class through `super(…)`; the extends clauses are
        // item-level.
        {{"scip_refs", "Subscribable", "--callers"},
         "[OK] Subscribable：1 callers（1 sites）\n"
         "  " + f + "Flags#`<constructor>`().（1 處）\n    src/flags.ts:12\n"
         "  item-level：2 處（未歸屬 fn——use/const/屬性層）\n    src/flags.ts:9\n    src/flags.ts:27\n"},
        {{"scip_refs", "Plain", "--callers"},
         "[OK] Plain：1 callers（1 sites）\n"
         "  " + f + "Leaf#`<constructor>`().（1 處）\n    src/flags.ts:30\n"
         "  item-level：1 處（未歸屬 fn——use/const/屬性層）\n    src/flags.ts:28\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = tessary(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), c.out);
        // Two arguments are a plain reference query and go to the refs tool; a third, --callers,
        // picks the callers tool. In both, args[1] is the symbol.
        if (c.args.size() == 3 && c.args[2] == "--callers") {
            const std::string via = mcp("callers", {{"repo_root", repo_.string()}, {"symbol", c.args[1]}});
            EXPECT_EQ(via.substr(via.find('\n') + 1), c.out);
        } else {
            const std::string via = mcp("refs", {{"repo_root", repo_.string()}, {"symbol", c.args[1]}});
            EXPECT_EQ(via.substr(via.find('\n') + 1), c.out);
        }
    }
}

// Covers two kinds of review: against a base, only members with edited bodies are named; for a
// list of files, unedited members such as run and the constructors are named too.
TEST_F(JsTsMembers, ChangeReviewNamesTheEditedMembers) {
    auto r = tessary({"graph_query", "detect_changes", "--base", "HEAD~1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto answer = nlohmann::json::parse(r.out.substr(r.out.find('\n') + 1));
    // A multiset, because the getter and the setter are both reported as value and a set would
    // merge them: four edits must give four names.
    std::multiset<std::string> changed;
    for (const auto& e : answer["changed_functions"]) changed.insert(e["name"].get<std::string>());
    EXPECT_EQ(changed, (std::multiset<std::string>{"#executeFetch", "box", "value", "value"})) << r.out;

    // Through the server, the file's members are all there to review.
    const std::string text = mcp("detect_changes", {{"repo_root", repo_.string()},
                                                    {"files", mcp_server::ordered_json::array({"src/flags.ts"})}});
    const auto listed = nlohmann::json::parse(text.substr(text.find('\n') + 1));
    std::multiset<std::string> names;
    for (const auto& e : listed["changed_functions"]) names.insert(e["name"].get<std::string>());
    for (const std::string n : {"#executeFetch", "value", "run", "constructor"}) EXPECT_TRUE(names.contains(n)) << n;
    EXPECT_EQ(names.count("value"), 2u) << text;
}

TEST_F(JsTsMembers, ValidFileTheGrammarMisreadsGivesNoWarning) {
    // A set-up that copied the template ran no build, so the graph is built again here to have its
    // error output at hand. It runs on the shared repository, which holds grammar.ts.
    auto r = tessary({"graph_db", "build"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("js_ts_calls"), std::string::npos) << r.err;
}

TEST_F(JsTsMembers, SymbolsDoNotDependOnTheRepositoryFolder) {
    // The same commit in a folder of another name (no blank in it): every symbol alike.
    const fs::path other = common::resolve(tmp_->path()) / "clone";
    // This repository gets the texts without the fixture's edits. Those changed only bodies, so
    // the set of symbols has to be the same.
    write_sources(other);
    init_git_repo(other);
    auto b = run_tessary({"build", "--repo", other.string()}, producer_env());
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    std::set<std::string> here, there;
    for (const auto& [repo, out] : {std::pair{repo_, &here}, std::pair{other, &there}}) {
        auto db = common::connect_ro(repo / ".tessary/graph.db");
        ASSERT_TRUE(db) << db.error();
        // The full symbol is read, without engine::tail, so a folder name in the part before the
        // path would show up as well.
        auto st = db->prepare("SELECT symbol FROM nodes");
        ASSERT_TRUE(st);
        while (*st->step()) out->insert(st->text(0));
    }
    EXPECT_EQ(here, there);
    // Two sets can agree and both be wrong, so one symbol is spelled out in full, with dots where
    // a package name and version would stand.
    EXPECT_TRUE(here.contains("scip-typescript npm . . src/`flags.ts`/Flags#`<get>value`().")) << *here.begin();
    for (const auto& s : here) EXPECT_EQ(s.find("clone"), std::string::npos) << s;
}

// Stands outside the fixture and builds a repository of its own on each run. It needs a
// package.json, which the shared repository must not have, since the symbols expected there carry
// no package name.
TEST(JsTsModules, ExtensionlessImportsOfAModulePackageAreResolved) {
    // A "type": "module" package whose sources import without extensions, as bundled TypeScript
    // libraries do: the calls across files are calls.
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "esm";
    write_text(repo / "package.json", "{\"name\": \"esm\", \"version\": \"1.0.0\", \"type\": \"module\"}\n");
    write_text(repo / "src/a.ts", "export function f(): number {\n  return 1;\n}\n");
    // './a' names src/a.ts without its extension, which Node's own module rules do not allow for a
    // relative import. The call of f inside g depends on this import being resolved.
    write_text(repo / "src/b.ts", "import { f } from './a'\nexport function g(): number {\n  return f();\n}\n");
    // The .cjs extension makes this file and the next CommonJS although the package is declared as
    // a module, so require and module.exports apply. The call of h goes through a destructured
    // require.
    write_text(repo / "lib/c.cjs", "const { h } = require('./d.cjs');\nfunction k() {\n  return h();\n}\nmodule.exports = { k };\n");
    write_text(repo / "lib/d.cjs", "function h() {\n  return 2;\n}\nmodule.exports = { h };\n");
    init_git_repo(repo);
    auto b = run_tessary({"build", "--repo", repo.string()}, producer_env());
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    const std::set<Edge> edges = edges_of(repo);
    // edges_of cuts the symbols, so the package's name and version need not be spelled out here.
    EXPECT_TRUE(edges.contains({"src/`b.ts`/g().", "src/`a.ts`/f().", "CALLS"})) << ::testing::PrintToString(edges);
    EXPECT_TRUE(edges.contains({"lib/`c.cjs`/k().", "lib/`d.cjs`/h().", "CALLS"})) << ::testing::PrintToString(edges);
}

}  // namespace
}  // namespace tessary::testing

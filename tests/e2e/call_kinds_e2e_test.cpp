// Calls that read as something else to a name-by-name reading, on a repository built by
// `tessary build` with the real producers: a name bound by an aliasing import, recursion, a class
// defined inside a function, a decorator, `super().__init__`, and methods of one name in two
// classes. Each is checked in the graph's rows and in the answers of the command line and the
// MCP tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "core/common.h"
#include "core/common_json.h"
#include "core/sqlite.h"
#include "support/mcp_call.h"
#include "support/built_repo.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

const std::string kMod =
    "def helper(x):\n"            // 1
    "    return x\n"
    "\n"
    "\n"
    "def fact(n):\n"              // 5
    "    if n <= 1:\n"
    "        return 1\n"
    "    return n * fact(n - 1)\n"  // 8
    "\n"
    "\n"
    "def make():\n"               // 11
    "    class Local:\n"
    "        def __init__(self):\n"
    "            self.v = helper(1)\n"
    "\n"
    "    return Local()\n"        // 16
    "\n"
    "\n"
    "def deco(fn):\n"             // 19
    "    return fn\n"
    "\n"
    "\n"
    "def outer():\n"              // 23
    "    @deco\n"                 // 24
    "    def inner():\n"
    "        return helper(2)\n"
    "\n"
    "    return inner\n"
    "\n"
    "\n"
    "class Base:\n"               // 31
    "    def __init__(self, a):\n"
    "        self.a = a\n"
    "\n"
    "    def run(self):\n"        // 35
    "        return helper(3)\n"
    "\n"
    "\n"
    "class Child(Base):\n"        // 39
    "    def __init__(self):\n"
    "        super().__init__(1)\n"  // 41
    "\n"
    "\n"
    "class Other:\n"              // 44
    "    def run(self):\n"
    "        return helper(4)\n";
const std::string kAlias =
    "from pkg.mod import helper as h\n"
    "\n"
    "\n"
    "def user():\n"
    "    return h(3)\n";  // 5
const std::string kLib =
    "export function isServer(): boolean {\n"
    "  return typeof globalThis === \"object\";\n"
    "}\n";
const std::string kApp =
    "import { isServer as onServer } from \"./lib\";\n"
    "\n"
    "export function main(): boolean {\n"
    "  return onServer();\n"  // 4
    "}\n";

class CallKindsE2E : public testing::BuiltRepoTest<CallKindsE2E> {
public:
    static testing::RepoFiles files() {
        return {
            {"pkg/__init__.py", ""},
            {"pkg/mod.py", kMod},
            {"pkg/alias.py", kAlias},
            {"web/lib.ts", kLib},
            {"web/app.ts", kApp},
            {"package.json", "{\"name\": \"fixture\", \"version\": \"0.0.0\"}\n"},
            {"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}, \"include\": [\"web\"]}\n"},
        };
    }

protected:
    static std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        for (const auto& values : graph_rows(sql, "NULL")) {
            std::string line;
            for (std::size_t c = 0; c < values.size(); ++c) line += (c ? " " : "") + values[c];
            out.push_back(line);
        }
        return out;
    }

    static std::string mcp(std::string_view tool, const mcp_server::ordered_json& arguments) {
        return testing::mcp_tool_text(tool, arguments);
    }
};

TEST_F(CallKindsE2E, EachFormIsACallOfTheSymbolItNames) {
    std::set<std::tuple<std::string, std::string, std::string, std::string>> got;
    auto db = common::connect_ro(root_ / ".tessary/graph.db");
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT kind, caller_symbol, callee_symbol, line FROM edges");
    ASSERT_TRUE(st);
    for (;;) {
        auto row = st->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        got.emplace(st->text(0), tail_of(st->text(1)), tail_of(st->text(2)), st->text(3));
    }
    struct Case {
        const char* what;
        std::string caller, callee, line;
    };
    const std::vector<Case> calls = {
        {"an aliased Python import", "`pkg.alias`/user().", "`pkg.mod`/helper().", "5"},
        {"an aliased TypeScript import", "`app.ts`/main().", "`lib.ts`/isServer().", "4"},
        {"recursion", "`pkg.mod`/fact().", "`pkg.mod`/fact().", "8"},
        {"a class defined in a function", "`pkg.mod`/make().", "`pkg.mod`/make().Local#", "16"},
        {"a decorator, in the function whose body holds it", "`pkg.mod`/outer().", "`pkg.mod`/deco().", "24"},
        {"super().__init__", "`pkg.mod`/Child#__init__().", "`pkg.mod`/Base#__init__().", "41"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        // The TypeScript symbols' paths are the producer's business: match their file's tail.
        const bool found = std::any_of(got.begin(), got.end(), [&](const auto& e) {
            return std::get<0>(e) == "CALLS" && std::get<1>(e).ends_with(c.caller) && std::get<2>(e).ends_with(c.callee) &&
                   std::get<3>(e) == c.line;
        });
        EXPECT_TRUE(found);
    }
    // The decorated function does not call its own decorator.
    for (const auto& e : got) EXPECT_FALSE(std::get<1>(e) == "`pkg.mod`/outer().inner()." && std::get<2>(e) == "`pkg.mod`/deco().");
}

TEST_F(CallKindsE2E, CallersCountTheAliasedAndTheSuperCalls) {
    struct Case {
        std::string symbol;
        std::string head;
    };
    const std::vector<Case> cases = {
        {"isServer", "1 prod / 0 test refs"},
        // user (through the alias), Local.__init__, inner, Base.run, Other.run.
        {"helper", "5 prod / 0 test refs"},
        // Child.__init__ through super().__init__.
        {"Base", "1 prod / 0 test refs"},
        // make instantiates it.
        {"Local", "1 prod / 0 test refs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        auto r = run_tessary({"hub_refs", c.symbol, "--repo", root_.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.head), std::string::npos) << r.out;
    }
    // The index's own callers of the class hold the subclass's constructor, on both faces.
    auto scip = run_tessary({"scip_refs", "Base", "--callers", "--repo", root_.string()});
    EXPECT_EQ(scip.exit_code, 0) << scip.err;
    EXPECT_NE(scip.out.find("`pkg.mod`/Child#__init__().（1 處）\n    pkg/mod.py:41\n"), std::string::npos) << scip.out;
    EXPECT_EQ(mcp("callers", {{"repo_root", root_.string()}, {"symbol", "Base"}}), scip.out);
}

TEST_F(CallKindsE2E, MethodsOfOneNameAreToldApartByTheirClass) {
    EXPECT_EQ(rows("SELECT name, parent_name FROM nodes WHERE file_path LIKE '%/pkg/mod.py' AND kind = 'Function' "
                   "ORDER BY line_start"),
              (std::vector<std::string>{"helper NULL", "fact NULL", "make NULL", "__init__ Local", "deco NULL",
                                        "outer NULL", "inner NULL", "__init__ Base", "run Base", "__init__ Child",
                                        "run Other"}));
    // The qualified name keeps its form.
    EXPECT_EQ(rows("SELECT DISTINCT qname FROM nodes WHERE name = 'run'"),
              std::vector<std::string>{(root_ / "pkg/mod.py").string() + "::run"});

    // An ambiguous name lists the candidates in a form the command takes back.
    const std::string file = (root_ / "pkg/mod.py").string();
    auto ambiguous = run_tessary({"hub_refs", "run", "--repo", root_.string()});
    EXPECT_EQ(ambiguous.exit_code, 1);
    EXPECT_EQ(ambiguous.out, "[FAIL] 'run' 匹配 2 個 node（用 qualified_name 重跑）：\n  " + file + "::Base.run\n  " + file +
                                 "::Other.run\n");
    for (const std::string& name : {std::string("Base.run"), file + "::Other.run"}) {
        auto r = run_tessary({"hub_refs", name, "--repo", root_.string()});
        EXPECT_EQ(r.exit_code, 0) << name << r.out << r.err;
        EXPECT_NE(r.out.find(name.starts_with("Base") ? "`pkg.mod`/Base#run()." : "`pkg.mod`/Other#run()."),
                  std::string::npos)
            << r.out;
    }

    // Search, test gaps and the minimal context carry the class.
    auto search = run_tessary({"graph_query", "search", "--repo", root_.string(), "--query", "run"});
    ASSERT_EQ(search.exit_code, 0) << search.err;
    const Json found = Json::parse(search.out.substr(search.out.find('\n') + 1));
    std::vector<std::string> parents;
    for (const auto& n : found["results"]) parents.push_back(n["parent_name"].get<std::string>());
    std::sort(parents.begin(), parents.end());
    EXPECT_EQ(parents, (std::vector<std::string>{"Base", "Other"}));
    EXPECT_EQ(mcp("semantic_search", {{"repo_root", root_.string()}, {"query", "run"}}), search.out);

    auto changes = run_tessary({"graph_query", "detect_changes", "--repo", root_.string(), "--files", "pkg/mod.py"});
    ASSERT_EQ(changes.exit_code, 0) << changes.err;
    const Json report = Json::parse(changes.out.substr(changes.out.find('\n') + 1));
    std::vector<std::string> gaps;
    for (const auto& g : report["test_gaps"])
        if (g["name"] == "run") gaps.push_back(g["parent_name"].get<std::string>() + "." + g["name"].get<std::string>());
    EXPECT_EQ(gaps, (std::vector<std::string>{"Base.run", "Other.run"}));
    EXPECT_NE(report["summary"].get<std::string>().find("  - Untested: helper, fact, make, Local.__init__, deco"),
              std::string::npos)
        << report["summary"];
    EXPECT_EQ(mcp("detect_changes", {{"repo_root", root_.string()}, {"files", mcp_server::ordered_json::array({"pkg/mod.py"})}}),
              changes.out);

    auto context = run_tessary({"graph_query", "minimal_context", "--repo", root_.string(), "--files", "pkg/mod.py"});
    ASSERT_EQ(context.exit_code, 0) << context.err;
    const Json ctx = Json::parse(context.out.substr(context.out.find('\n') + 1));
    EXPECT_EQ(ctx["key_entities"], Json::array({"helper", "fact", "make", "Local.__init__", "deco"}));
    // Four source files hold the graph's nodes.
    EXPECT_TRUE(ctx["summary"].get<std::string>().find(" across 4 files.") != std::string::npos) << ctx["summary"];
}

TEST_F(CallKindsE2E, OutlineReadsAnyFileFormAndIsRebuiltFromAnOlderSchema) {
    const auto outline = [&](const std::string& file) {
        auto r = run_tessary({"graph_query", "symbols", "--repo", root_.string(), "--query", file});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto nl = r.out.find('\n');
        return nl == std::string::npos ? Json() : Json::parse(r.out.substr(nl + 1));
    };
    const Json relative = outline("pkg/mod.py");
    std::vector<std::string> names;
    for (const auto& e : relative["symbols"]) names.push_back(e["name"].get<std::string>());
    // Classes by their names, not their descriptors.
    EXPECT_EQ(names, (std::vector<std::string>{"helper", "fact", "make", "Local", "__init__", "deco", "outer", "inner",
                                               "Base", "__init__", "run", "Child", "__init__", "Other", "run"}));
    for (const std::string& form : {(root_ / "pkg/mod.py").string(), std::string("./pkg/../pkg/mod.py")}) {
        SCOPED_TRACE(form);
        EXPECT_EQ(outline(form), relative);
        EXPECT_EQ(mcp("document_symbols", {{"repo_root", root_.string()}, {"file", form}}),
                  "[OK] graph_query symbols\n" + common::to_json_indent1(relative));
    }

    // A definitions database that an older binary wrote: its schema row and rows of its own. The
    // next reader rebuilds it instead of answering from it.
    const fs::path db = root_ / ".tessary/scip/index.scip.db";
    ASSERT_TRUE(fs::exists(db));
    {
        auto rw = common::Db::open_rw(db);
        ASSERT_TRUE(rw) << rw.error();
        ASSERT_TRUE(rw->exec("UPDATE meta SET value = '4' WHERE key = 'schema'; DELETE FROM occurrences WHERE symbol "
                             "LIKE '%Other#run().'"));
    }
    auto r = run_tessary({"graph_query", "symbols", "--repo", root_.string(), "--query", "pkg/mod.py"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out.substr(r.out.find('\n') + 1)), relative);
    auto rebuilt = common::connect_ro(db);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    auto schema = rebuilt->prepare("SELECT value FROM meta WHERE key = 'schema'");
    ASSERT_TRUE(schema) << schema.error();
    auto row = schema->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(schema->text(0), "6");
}

}  // namespace
}  // namespace tessary::testing

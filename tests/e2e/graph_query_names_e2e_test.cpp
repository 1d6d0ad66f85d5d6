// `graph_query` on a Python repository built by `tessary build` with the real producer: files
// named as people type them, stale graphs that stay stale until the index is rebuilt, and
// methods of one name told apart by their class.

#include <gtest/gtest.h>

#include <memory>

#include "core/common.h"
#include "core/common_json.h"
#include "support/built_repo.h"
#include "support/mcp_call.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

// Inventory and Cart in kShop each define a method as_const, and that shared name is what the
// parent_name checks rest on. The functions come in the order add, as_const, drop, which is also
// the order the changed lists expect. The text ends inside the class with a line feed, so another
// method can be appended to it.
const std::string kInventory =
    "class Inventory:\n"
    "    def add(self, name, n):\n"
    "        return self.as_const(n)\n"
    "\n"
    "    def as_const(self, n):\n"
    "        return n\n"
    "\n"
    "    def drop(self, name):\n"
    "        return self.as_const(0)\n";
// The last line of restock starts the chain restock → Cart.total → Cart.as_const, whose middle the
// bridge test looks for. The file's functions are written as_const, total, restock, and restock
// stands outside the class, so it has no parent.
const std::string kShop =
    "from py.inventory import Inventory\n"
    "\n"
    "\n"
    "class Cart:\n"
    "    def as_const(self, v):\n"
    "        return v\n"
    "\n"
    "    def total(self):\n"
    "        return self.as_const(1) + self.as_const(2) + self.as_const(3)\n"
    "\n"
    "\n"
    "def restock(inv):\n"
    "    inv.add('x', 10)\n"
    "    inv.drop('y')\n"
    "    return Cart().total()\n";
// fail and fail_fast share a word: a search for Parser.fail must give the method alone and leave
// fail_fast out.
const std::string kParser =
    "class Parser:\n"
    "    def fail(self, why):\n"
    "        raise ValueError(why)\n"
    "\n"
    "    def parse(self, text):\n"
    "        if not text:\n"
    "            self.fail('empty')\n"
    "        return text\n"
    "\n"
    "\n"
    "def fail_fast(p):\n"
    "    return p.parse('')\n";

// Keeps the order of the list, so comparing the result checks order as well as content. An entry
// without a name makes at() throw instead of slipping through.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at("name").get<std::string>());
    return out;
}

// git ends its output with a line feed, which would break the expected warnings, where the commit
// hash stands in the middle of a line.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The base class takes this class as its template argument and can so reach files() without a
// virtual call. root_ is used from the static cli(), hence it is static too, and the tests of this
// fixture share one repository: a test that changed its files would disturb the others.
class GraphQueryNamesE2E : public testing::BuiltRepoTest<GraphQueryNamesE2E> {
public:
    // The empty py/__init__.py is a repository file without functions, the source of the second
    // kind of miss. The two helpers.py files let one bare name end two stored paths. Adding a file
    // with an ending already used here changes what the suffix cases expect.
    static testing::RepoFiles files() {
        return {
            {"py/__init__.py", ""},
            {"py/inventory.py", kInventory},
            {"py/shop.py", kShop},
            {"py/parser.py", kParser},
            {"tools/one/helpers.py", "def one_helper():\n    return 1\n"},
            {"tools/two/helpers.py", "def two_helper():\n    return 2\n"},
        };
    }

protected:
    // Exit status 0, the standard error, and the JSON after the "[OK]" line.
    static std::pair<std::string, Json> cli(const std::string& op, std::vector<std::string> options) {
        // The operation comes first and --repo is always given; the caller's options follow in the
        // order passed.
        std::vector<std::string> args{"graph_query", op, "--repo", root_.string()};
        args.insert(args.end(), options.begin(), options.end());
        auto r = run_tessary(args);
        // An EXPECT, since ASSERT cannot be used in a function that returns a value; the run goes
        // on to the check below.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string head = "[OK] graph_query " + op + "\n";
        // The JSON is parsed only behind the exact head line. Otherwise the caller gets a null
        // Json together with the standard error.
        if (r.exit_code != 0 || !r.out.starts_with(head)) return {r.err, Json()};
        return {r.err, Json::parse(r.out.substr(head.size()))};
    }

    // n counts different names, not mentions: nosuch.py given twice is still 1. names is the list
    // joined by a comma and a blank, as typed but trimmed. The text must match the binary byte for
    // byte, since the tests compare the whole standard error.
    static std::string unmatched(std::size_t n, const std::string& names) {
        return "[WARN] --files 有 " + std::to_string(n) + " 個路徑不在 repo 中：" + names +
               "——graph 存絕對路徑；相對路徑先依 repo 根解析，不是 repo 路徑時再以 '/'+後綴比對\n";
    }
    // Used for a path that lies in the repository but has no node in the graph, such as
    // py/__init__.py; the same counting and joining as in unmatched().
    static std::string without_nodes(std::size_t n, const std::string& names) {
        return "[WARN] --files 有 " + std::to_string(n) + " 個檔案在 repo 中但沒有任何函式或類別：" + names + "\n";
    }
};

TEST_F(GraphQueryNamesE2E, FilesAreTrimmedMatchedBySuffixAndMissesAreNamed) {
    struct Case {
        std::string files;
        std::vector<std::string> changed;
        std::string err;
    };
    // The absolute spelling of a file, which is how the graph stores its paths.
    const std::string inventory_abs = (root_ / "py/inventory.py").string();
    // ventory.py misses because the suffix is compared with a slash before it: "/ventory.py" does
    // not end ".../py/inventory.py", while "/inventory.py" does. An absolute path outside the
    // repository is no suffix either. Where a hit and misses are mixed, the hit still answers and
    // the warning lists the two misses in the order given.
    const std::vector<Case> cases = {
        {"py/inventory.py, py/parser.py", {"add", "as_const", "drop", "fail", "parse", "fail_fast"}, ""},
        {" py/inventory.py ,\tpy/parser.py\n", {"add", "as_const", "drop", "fail", "parse", "fail_fast"}, ""},
        // Not a repository path: the stored path that ends with it.
        {"inventory.py", {"add", "as_const", "drop"}, ""},
        {"./inventory.py", {"add", "as_const", "drop"}, ""},
        {inventory_abs, {"add", "as_const", "drop"}, ""},
        // A repository path wins over the suffix: py/inventory.py is not searched as a suffix.
        {"py/inventory.py", {"add", "as_const", "drop"}, ""},
        {"inventory.py, nothere.py, gone/x.py", {"add", "as_const", "drop"}, unmatched(2, "nothere.py, gone/x.py")},
        {"ventory.py", {}, unmatched(1, "ventory.py")},
        {"/elsewhere/inventory.py", {}, unmatched(1, "/elsewhere/inventory.py")},
    };
    for (const auto& c : cases) {
        // Names the failing case by its --files text, as the loop's expectations share the same
        // lines.
        SCOPED_TRACE(c.files);
        const auto [err, r] = cli("detect_changes", {"--files", c.files});
        EXPECT_EQ(names_of(r["changed_functions"]), c.changed);
        // The whole standard error is compared, so an empty string also rules out a stale warning
        // or any other line.
        EXPECT_EQ(err, c.err);
    }
    // Blanks around an empty name leave it empty: still refused.
    auto blank = run_tessary({"graph_query", "detect_changes", "--repo", root_.string(), "--files", "a.py, ,b.py"});
    // Status 2 means the call was refused as a whole; the good names a.py and b.py are not
    // analysed in its place.
    EXPECT_EQ(blank.exit_code, 2);
    // Positions count from 0, so the blank between the two commas is path 1.
    EXPECT_EQ(blank.err, "[FAIL] --files 第 1 個路徑為空（逗號分隔編碼限制）——改傳單一路徑或多次呼叫\n");

    // Every analysis that reads files: the suffix name seeds, the miss is named once.
    for (const std::string op : {"impact_radius", "detect_changes", "affected_flows", "review_context", "minimal_context"}) {
        SCOPED_TRACE(op);
        // The same options go to every operation, --task included, so that one call form serves
        // the whole loop.
        const auto [err, r] = cli(op, {"--files", "inventory.py , missing.py", "--task", "review"});
        EXPECT_EQ(err, unmatched(1, "missing.py"));
        // The full repository path gives the reference answer; the suffix run is measured against
        // it, not against fixed values.
        const auto [exact_err, exact] = cli(op, {"--files", "py/inventory.py", "--task", "review"});
        EXPECT_EQ(exact_err, "");
        if (op == "impact_radius") {
            EXPECT_EQ(names_of(r["changed_nodes"]), names_of(exact["changed_nodes"]));
            // Without this, two empty answers would compare equal and prove nothing.
            EXPECT_FALSE(r["changed_nodes"].empty());
        } else if (op == "affected_flows") {
            EXPECT_EQ(r, exact);
            EXPECT_FALSE(r.empty());
        } else if (op == "review_context") {
            // Only the impact part can be equal: the context also repeats the names given, and
            // those differ between the two runs.
            EXPECT_EQ(r["context"]["impact"], exact["context"]["impact"]);
            // The names come back trimmed but otherwise as typed, the missing one included; they
            // are not replaced by the stored paths.
            EXPECT_EQ(r["context"]["changed_files"], Json::array({"inventory.py", "missing.py"}));
        } else if (op == "minimal_context") {
            EXPECT_EQ(r["key_entities"], exact["key_entities"]);
            // Three, as many as the methods in py/inventory.py.
            EXPECT_EQ(r["key_entities"].size(), 3u);
        }
    }
    // The server's tools pass their file lists the same road.
    const std::string text = mcp_tool_text(
        "detect_changes",
        {{"repo_root", root_.string()}, {"files", mcp_server::ordered_json::array({" inventory.py", "missing.py "})}});
    // drop is defined in py/inventory.py alone, so finding it shows that " inventory.py" was
    // trimmed and matched.
    EXPECT_NE(text.find("\"name\": \"drop\""), std::string::npos) << text;
    // The tool puts the standard error last under its own heading. Since the text must end with
    // heading and warning, nothing can stand between them or follow.
    EXPECT_TRUE(text.ends_with("[STDERR]\n" + unmatched(1, "missing.py"))) << text;
}

// A miss says whether the name is no file of the repository or a file without functions; the
// summary counts the names given, not the files a name ended, and a name given twice matches once.
TEST_F(GraphQueryNamesE2E, MissesSayWhichAndTheSummaryCountsTheNamesGiven) {
    // given counts the names in files with repeats, which is what the summary reports; err and
    // changed count a repeated name once.
    struct Case {
        std::string files;
        std::string err;
        std::size_t given;
        std::vector<std::string> changed;
    };
    // The unmatched names are reported before the files without nodes, whatever their order in
    // --files.
    const std::string both_misses = unmatched(1, "nosuch.py") + without_nodes(1, "py/__init__.py");
    // Placed next to the repository, so "../outside.py" and this absolute path name the same file.
    // The case "../repo/py/__init__.py" likewise needs the repository directory to be called repo.
    const std::string outside = (root_.parent_path() / "outside.py").string();
    // The file has to exist: the case then shows that being on disk is not enough and that a path
    // must lie inside the repository.
    write_text(outside, "def elsewhere():\n    return 0\n");
    const std::vector<Case> cases = {
        {"nosuch.py", unmatched(1, "nosuch.py"), 1, {}},
        {"py/__init__.py", without_nodes(1, "py/__init__.py"), 1, {}},
        {(root_ / "py/__init__.py").string(), without_nodes(1, (root_ / "py/__init__.py").string()), 1, {}},
        {"nosuch.py,py/__init__.py,nosuch.py,py/__init__.py", both_misses, 4, {}},
        // Beside the repository, though the file exists; a way back into it is inside.
        {"../outside.py", unmatched(1, "../outside.py"), 1, {}},
        {outside, unmatched(1, outside), 1, {}},
        {"../repo/py/__init__.py", without_nodes(1, "../repo/py/__init__.py"), 1, {}},
        {"helpers.py", "", 1, {"one_helper", "two_helper"}},
        {"helpers.py,helpers.py,tools/one/helpers.py", "", 3, {"one_helper", "two_helper"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        const auto [err, r] = cli("detect_changes", {"--files", c.files});
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(names_of(r["changed_functions"]), c.changed);
        const std::string summary = r["summary"].get<std::string>();
        // For "helpers.py,helpers.py,tools/one/helpers.py" the summary says 3 changed files and 2
        // changed functions: three names were given, but one_helper and two_helper are each found
        // once. For "helpers.py" alone it says 1 and 2.
        EXPECT_TRUE(summary.starts_with("Analyzed " + std::to_string(c.given) + " changed file(s):\n  - " +
                                        std::to_string(c.changed.size()) + " changed function(s)/class(es)\n"))
            << summary;
    }
    // Two names are given, one of them a miss, and the summary still counts 2 files; the 2 nodes
    // are one_helper and two_helper, both reached through the single name helpers.py.
    const auto [review_err, review] = cli("review_context", {"--files", "helpers.py,nosuch.py"});
    EXPECT_EQ(review_err, unmatched(1, "nosuch.py"));
    EXPECT_TRUE(review["summary"].get<std::string>().starts_with(
        "Review context for 2 changed file(s):\n  - 2 directly changed nodes\n"))
        << review["summary"];
}

TEST_F(GraphQueryNamesE2E, MethodsOfOneNameAreToldApartByTheirClass) {
    // The limit lies well above the eleven functions and three classes of the repository, so
    // neither as_const can be cut off by its rank.
    const auto [hub_err, hubs] = cli("hub", {"--limit", "50"});
    EXPECT_EQ(hub_err, "");
    std::vector<std::string> as_const;
    for (const auto& h : hubs)
        if (h["name"] == "as_const") as_const.push_back(h["parent_name"].get<std::string>());
    // Sorted because the rank of the two hubs is not the point here, only that both classes
    // appear.
    std::sort(as_const.begin(), as_const.end());
    EXPECT_EQ(as_const, (std::vector<std::string>{"Cart", "Inventory"})) << hubs.dump(1);
    for (const auto& h : hubs) {
        // A function outside any class carries a null parent, not an empty string or the name of
        // its file.
        if (h["name"] == "restock") {
            EXPECT_TRUE(h["parent_name"].is_null());
        }
    }

    const auto [bridge_err, bridges] = cli("bridge", {"--limit", "50"});
    EXPECT_EQ(bridge_err, "");
    // Stops here if there are no bridges, since the loop below would then check nothing.
    ASSERT_FALSE(bridges.empty());
    // restock → Cart.total → Cart.as_const: total lies between.
    bool total_seen = false;
    for (const auto& b : bridges) {
        // The key must be there for every bridge, even where its value is null.
        ASSERT_TRUE(b.contains("parent_name")) << b.dump();
        if (b["name"] == "total") {
            total_seen = true;
            EXPECT_EQ(b["parent_name"], "Cart");
        }
    }
    // The loop also passes when total is missing from the list; this flag is what demands it.
    EXPECT_TRUE(total_seen) << bridges.dump(1);
    const std::string hub_text = mcp_tool_text("hub_nodes", {{"repo_root", root_.string()}, {"limit", 50}});
    // The tool answers in text, so the check depends on the blank after the colon in its printed
    // JSON.
    EXPECT_NE(hub_text.find("\"parent_name\": \"Cart\""), std::string::npos) << hub_text;

    struct Case {
        std::string query;
        std::vector<std::string> parents;  // parent_name of each result, in order
    };
    // A dotted word may carry the module path in front of the class, and letter case does not
    // matter. It picks the member of that class alone: Cart.as_const does not bring in the method
    // of Inventory. With a second word beside it, as in "Inventory.as_const restock", nothing is
    // found.
    const std::vector<Case> cases = {
        {"Parser.fail", {"Parser"}},
        {"parser.FAIL", {"Parser"}},
        {"py.parser.Parser.fail", {"Parser"}},
        {"Cart.as_const", {"Cart"}},
        {"Inventory.as_const", {"Inventory"}},
        {"Inventory.as_const restock", {}},
        // A dotted word that names no member is searched as before.
        {"Nobody.fail", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto [err, r] = cli("search", {"--query", c.query});
        std::vector<std::string> parents;
        // A result without a parent is recorded as an empty string, so a module-level function
        // that slips in shows up as a mismatch instead of throwing during the conversion.
        for (const auto& n : r["results"]) parents.push_back(n["parent_name"].is_string() ? n["parent_name"].get<std::string>() : "");
        EXPECT_EQ(parents, c.parents) << r.dump(1);
    }
    const auto [err, fail] = cli("search", {"--query", "Parser.fail"});
    // Must stop on failure, as the next line reads element 0.
    ASSERT_EQ(fail["results"].size(), 1u);
    EXPECT_EQ(fail["results"][0]["name"], "fail");
    // A dotted query reports the same method as a plain word search does.
    EXPECT_EQ(fail["method"], "fts5");
    const std::string mcp_text = mcp_tool_text("semantic_search", {{"repo_root", root_.string()}, {"query", "Cart.as_const"}});
    EXPECT_NE(mcp_text.find("\"parent_name\": \"Cart\""), std::string::npos) << mcp_text;
    // Finding Cart is not enough: the method of the same name in Inventory must be absent from the
    // text.
    EXPECT_EQ(mcp_text.find("\"parent_name\": \"Inventory\""), std::string::npos) << mcp_text;
}

// The graph answers for the commit of its index: rebuilding it from an index of an older commit
// keeps the stale warning, and only a new index brings the new code in.
TEST(GraphStaleE2E, GraphStaysStaleUntilTheIndexIsRebuilt) {
    TempDir tmp;
    const fs::path root = common::resolve(tmp.path()) / "repo";
    write_text(root / "py/__init__.py", "");
    write_text(root / "py/inventory.py", kInventory);
    // The build writes under .tessary/ inside the repository; ignoring it keeps that output out of
    // git's view of the tree.
    write_text(root / ".gitignore", ".tessary/\n");
    init_git_repo(root);
    // Only the two full builds are given producers(). The queries and the graph_db builds run
    // without them and work from what is already under .tessary/.
    auto built = run_tessary({"build", "--repo", root.string()}, producers());
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    // Read before the second commit, while HEAD is still the commit the index was built from.
    const std::string old_head = trimmed(git(root, {"rev-parse", "HEAD"}));

    // The added text starts with a blank line and is indented by four blanks, so restore becomes
    // one more method of Inventory.
    write_text(root / "py/inventory.py", kInventory + "\n    def restore(self, name):\n        return self.add(name, 1)\n");
    commit_all(root, "restore");
    const std::string new_head = trimmed(git(root, {"rev-parse", "HEAD"}));
    // Names both commits in full, the one of the graph first. The same string is expected again
    // after the graph alone is rebuilt.
    const std::string stale = "[WARN] graph.db 建於 " + old_head + "，repo HEAD 已前移至 " + new_head +
                              "——查詢結果可能過期，重跑 `tessary build --repo <repo>`\n";
    // Hands back the raw result instead of parsed JSON: this test stands outside the fixture, and
    // several of its calls are expected to warn.
    const auto query = [&](const std::string& op, std::vector<std::string> options) {
        std::vector<std::string> args{"graph_query", op, "--repo", root.string()};
        args.insert(args.end(), options.begin(), options.end());
        return run_tessary(args);
    };
    EXPECT_EQ(query("hub", {}).err, stale);

    // The graph rebuilt from the old index still answers for the old commit, and says so.
    auto graph_only = run_tessary({"graph_db", "build", "--repo", root.string()});
    ASSERT_EQ(graph_only.exit_code, 0) << graph_only.err;
    // This warning speaks of the index, not of graph.db, and does not stop the build: the exit
    // status stays 0.
    EXPECT_EQ(graph_only.err, "[WARN] index 建於 " + old_head + "，repo HEAD 已前移至 " + new_head +
                                  "——graph.db 依此 index 建圖並記為 index 的 commit，查詢會續報過期；新 code "
                                  "要進圖請跑 `tessary build --repo <repo>`\n");
    // HEAD~1 is the commit the graph was built for, so the diff holds exactly the added method.
    auto changes = query("detect_changes", {"--base", "HEAD~1", "--files", "py/inventory.py"});
    EXPECT_EQ(changes.exit_code, 0);
    // The old commit is still named, which shows that the rebuilt graph recorded the commit of its
    // index and not HEAD.
    EXPECT_EQ(changes.err, stale);
    // The diff touches restore, but the graph built from the old index has no such node to report.
    EXPECT_EQ(changes.out.find("\"name\": \"restore\""), std::string::npos) << changes.out;

    auto rebuilt = run_tessary({"build", "--repo", root.string()}, producers());
    ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.out << rebuilt.err;
    changes = query("detect_changes", {"--base", "HEAD~1", "--files", "py/inventory.py"});
    // An index built at the present HEAD takes the warning away.
    EXPECT_EQ(changes.err, "");
    const std::string head = "[OK] graph_query detect_changes\n";
    ASSERT_TRUE(changes.out.starts_with(head)) << changes.out;
    // Of the four methods now in the file, only the one touched since HEAD~1 is listed; the file
    // name does not bring in the others.
    EXPECT_EQ(names_of(Json::parse(changes.out.substr(head.size()))["changed_functions"]),
              std::vector<std::string>{"restore"});
    // A graph rebuilt from a current index warns of nothing.
    graph_only = run_tessary({"graph_db", "build", "--repo", root.string()});
    EXPECT_EQ(graph_only.exit_code, 0);
    EXPECT_EQ(graph_only.err, "");
    EXPECT_EQ(query("search", {"--query", "Inventory.restore"}).err, "");
}

}  // namespace
}  // namespace tessary::testing

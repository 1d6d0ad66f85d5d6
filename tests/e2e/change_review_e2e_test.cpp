// The change-review answers on a repository built by `tessary build` with the real producers:
// function nodes span their bodies, repository-relative and absolute files give one answer, a
// function that a test calls is tested, and the command line and the MCP tools agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

const std::string kCore =
    "def alpha(x):\n"        // 1
    "    y = x + 1\n"        // 2
    "    z = y * 2\n"        // 3
    "    return z\n"         // 4
    "\n"                     // 5
    "\n"                     // 6
    "def beta(x):\n"         // 7
    "    return alpha(x) + 1\n"
    "\n"
    "\n"
    "def gamma():\n"         // 11
    "    total = 0\n"
    "    for i in range(3):\n"
    "        total += beta(i)\n"
    "    return total\n";    // 15
const std::string kApp = "from pkg.core import gamma\n\n\ndef main():\n    return gamma()\n";
const std::string kTest = "from pkg.core import alpha\n\n\ndef test_alpha():\n    assert alpha(1) == 4\n";
const std::string kUtil =
    "export function fmt(v: number): string {\n"
    "  const s = String(v);\n"
    "  return s;\n"
    "}\n"
    "export function show(): string {\n"
    "  return fmt(1);\n"
    "}\n";

std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at("name").get<std::string>());
    return out;
}

// One repository, built once: the edit of alpha's body is committed on top of the built state.
class ChangeReviewE2E : public testing::BuiltRepoTest<ChangeReviewE2E> {
public:
    static testing::RepoFiles files() {
        return {
            {"pkg/__init__.py", ""},
            {"pkg/core.py", kCore},
            {"app.py", kApp},
            {"tests/test_core.py", kTest},
            {"web/util.ts", kUtil},
        };
    }

protected:
    static void SetUpTestSuite() {
        BuiltRepoTest::SetUpTestSuite();
        std::string edited = kCore;
        edited.replace(edited.find("y * 2"), 5, "y * 3");
        write_text(root_ / "pkg/core.py", edited);
        commit_all(root_, "alpha doubles no more");
        // The graph was built one commit back: every graph answer says so on standard error.
        stale_ = "[WARN] graph.db 建於 " + trimmed(git(root_, {"rev-parse", "HEAD~1"})) + "，repo HEAD 已前移至 " +
                 trimmed(git(root_, {"rev-parse", "HEAD"})) +
                 "——查詢結果可能過期，重跑 `tessary build --repo <repo>`\n";
    }
    static std::string trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }

    static std::string abs(const std::string& rel) { return (root_ / rel).string(); }

    // The text of `graph_query <op>` and its JSON.
    static std::pair<std::string, Json> cli(const std::string& op, std::vector<std::string> options) {
        std::vector<std::string> args{"graph_query", op, "--repo", root_.string()};
        args.insert(args.end(), options.begin(), options.end());
        auto r = run_tessary(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, stale_);
        const std::string head = "[OK] graph_query " + op + "\n";
        if (r.exit_code != 0 || !r.out.starts_with(head)) return {r.out, Json()};
        return {r.out, Json::parse(r.out.substr(head.size()))};
    }

    static std::string mcp(std::string_view tool, const mcp_server::ordered_json& arguments) {
        return testing::mcp_tool_text(tool, arguments);
    }

    static inline std::string stale_;
};

TEST_F(ChangeReviewE2E, FunctionNodesSpanTheirBodies) {
    auto db = common::connect_ro(root_ / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    auto st = db->prepare("SELECT name, line_start, line_end FROM nodes WHERE kind = 'Function' ORDER BY file_path, line_start");
    ASSERT_TRUE(st) << st.error();
    std::vector<std::string> rows;
    for (;;) {
        auto row = st->step();
        ASSERT_TRUE(row) << row.error();
        if (!*row) break;
        rows.push_back(st->text(0) + " " + st->text(1) + "-" + st->text(2));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"main 4-5", "alpha 1-4", "beta 7-8", "gamma 11-15", "test_alpha 4-5",
                                              "fmt 1-4", "show 5-7"}));
}

TEST_F(ChangeReviewE2E, BodyEditIsAChangeWhateverFormTheFilesTake) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> changed;
        std::vector<std::string> gaps;
        std::vector<std::string> flows;  // entry-point names of the affected flows
    };
    // main → gamma → beta → alpha is the one flow through pkg/core.py, show → fmt the one
    // through web/util.ts.
    const std::vector<Case> cases = {
        // Against the base only the edited body's function changed; a test calls it.
        {{"--base", "HEAD~1", "--files", "pkg/core.py"}, {"alpha"}, {}, {"main"}},
        {{"--base", "HEAD~1", "--files", abs("pkg/core.py")}, {"alpha"}, {}, {"main"}},
        // Without a base every function of the files; beta and gamma no test calls.
        {{"--files", "pkg/core.py"}, {"alpha", "beta", "gamma"}, {"beta", "gamma"}, {"main"}},
        {{"--files", abs("pkg/core.py")}, {"alpha", "beta", "gamma"}, {"beta", "gamma"}, {"main"}},
        {{"--files", "./pkg/../pkg/core.py," + abs("web/util.ts")},
         {"alpha", "beta", "gamma", "fmt", "show"},
         {"beta", "gamma", "fmt", "show"},
         {"main", "show"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        const auto answer = cli("detect_changes", c.options);
        const Json& r = answer.second;
        EXPECT_EQ(names_of(r["changed_functions"]), c.changed);
        EXPECT_EQ(names_of(r["test_gaps"]), c.gaps);
        std::vector<std::string> flows = names_of(r["affected_flows"]);
        std::sort(flows.begin(), flows.end());
        EXPECT_EQ(flows, c.flows) << answer.first;
    }

    // The other analyses that take files answer the same for either form.
    for (const std::string op : {"affected_flows", "impact_radius", "minimal_context"}) {
        SCOPED_TRACE(op);
        const auto relative = cli(op, {"--files", "pkg/core.py", "--task", "review"});
        const auto absolute = cli(op, {"--files", abs("pkg/core.py"), "--task", "review"});
        EXPECT_EQ(relative.first, absolute.first);
        EXPECT_NE(relative.second, Json::array());
    }
    EXPECT_EQ(cli("minimal_context", {"--files", "pkg/core.py"}).second["key_entities"],
              Json::array({"alpha", "beta", "gamma"}));
}

TEST_F(ChangeReviewE2E, CommandLineAndMcpToolsGiveOneReview) {
    const auto [changes_text, changes] = cli("detect_changes", {"--files", "pkg/core.py"});
    ASSERT_TRUE(changes.is_object()) << changes_text;
    EXPECT_EQ(mcp("detect_changes", {{"repo_root", root_.string()}, {"files", mcp_server::ordered_json::array({"pkg/core.py"})}}),
              changes_text + "[STDERR]\n" + stale_);
    EXPECT_TRUE(changes["summary"].get<std::string>().starts_with(
        "Analyzed 1 changed file(s):\n  - 3 changed function(s)/class(es)\n  - 1 affected flow(s)\n  - 2 test gap(s)\n"))
        << changes["summary"];

    const auto [review_text, review] = cli("review_context", {"--files", "pkg/core.py"});
    EXPECT_EQ(mcp("get_review_context", {{"repo_root", root_.string()}, {"files", mcp_server::ordered_json::array({"pkg/core.py"})}}),
              review_text + "[STDERR]\n" + stale_);
    // Seeds alpha, beta, gamma; one step away their callers in app.py and the test file.
    EXPECT_EQ(review["summary"],
              "Review context for 1 changed file(s):\n  - 3 directly changed nodes\n  - 2 impacted nodes in 2 files\n"
              "\nReview guidance:\n2 changed/impacted functions have no test coverage — prioritize tests for the "
              "highest-risk ones.");
    EXPECT_EQ(review["context"]["changed_files"], Json::array({"pkg/core.py"}));
    EXPECT_EQ(names_of(review["context"]["test_gaps"]), (std::vector<std::string>{"beta", "gamma"}));

    const auto flows = cli("affected_flows", {"--files", "pkg/core.py"});
    EXPECT_EQ(mcp("affected_flows", {{"repo_root", root_.string()}, {"files", mcp_server::ordered_json::array({"pkg/core.py"})}}),
              flows.first + "[STDERR]\n" + stale_);
    ASSERT_EQ(flows.second.size(), 1u);
}

}  // namespace
}  // namespace tessary::testing

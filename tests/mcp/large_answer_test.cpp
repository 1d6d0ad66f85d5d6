// An answer far larger than the tool-result cap: the command line prints it whole, the tool
// result keeps its head, and the change report puts what a reviewer needs before its flows.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/common_json.h"
#include "mcp/tool_exec.h"
#include "mcp/tool_result.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary::mcp_server {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::fn_node;

// 300 entry points call one function of core.py, which calls 3,000 helpers: every flow passes
// core.py and lists 3,000 ids, several megabytes in all.
struct WideGraph {
    testing::TempDir tmp;
    fs::path repo = tmp / "wide";

    WideGraph() {
        testing::GraphSpec spec;
        const auto hub = fn_node(repo / "core.py", "dispatch", 1);
        spec.nodes.push_back(hub);
        spec.nodes.push_back(fn_node(repo / "core.py", "untested_helper", 20));
        for (int i = 0; i < 3000; ++i) {
            spec.nodes.push_back(fn_node(repo / "helpers.py", fmt::format("helper_{}", i), i + 1));
            spec.edges.emplace_back(hub.symbol, spec.nodes.back().symbol);
        }
        for (int i = 0; i < 300; ++i) {
            spec.nodes.push_back(fn_node(repo / "entry.py", fmt::format("main_{}", i), i + 1));
            spec.edges.emplace_back(spec.nodes.back().symbol, hub.symbol);
        }
        testing::write_graph_db(repo, spec);
    }
};

TEST(LargeAnswer, ToolResultKeepsTheReportBeforeTheFlows) {
    WideGraph g;
    for (const std::string op : {"detect_changes", "affected_flows", "flows"}) {
        SCOPED_TRACE(op);
        std::vector<std::string> args{"graph_query", op, "--repo", g.repo.string()};
        if (op == "flows") {
            args.insert(args.end(), {"--limit", "1000"});
        } else {
            args.insert(args.end(), {"--files", "core.py"});
        }
        auto cli = testing::run_tessary(args);
        ASSERT_EQ(cli.exit_code, 0) << cli.err;
        ASSERT_GT(cli.out.size(), 4 * kTextCap);
        const std::string head = "[OK] graph_query " + op + "\n";
        ASSERT_TRUE(cli.out.starts_with(head));
        const Json answer = Json::parse(cli.out.substr(head.size()));
        EXPECT_EQ(cli.out.substr(head.size()), common::to_json_indent1(answer));

        // The tool result is the head of the same text, cut at the cap.
        auto tool = TessaryToolLayer().run(args);
        ASSERT_TRUE(tool) << tool.error().message;
        const std::string text = (*tool)["content"][0]["text"].get<std::string>();
        EXPECT_EQ(text, apply_text_cap(cli.out + (cli.err.empty() ? "" : "[STDERR]\n" + cli.err)));

        if (op != "detect_changes") continue;
        std::vector<std::string> keys;
        for (const auto& [k, v] : answer.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"summary", "risk_score", "changed_functions", "test_gaps",
                                                  "review_priorities", "functions_truncated", "affected_flows"}));
        EXPECT_EQ(answer["affected_flows"].size(), 300u);
        // Everything but the flows reaches an agent through the cap.
        const std::size_t flows_at = text.find("\n \"affected_flows\": [");
        ASSERT_NE(flows_at, std::string::npos);
        EXPECT_LT(flows_at, kTextCap);
        std::string before = common::to_json_indent1(answer);
        before = before.substr(0, before.find("\n \"affected_flows\": ["));
        EXPECT_EQ(text.substr(head.size(), before.size()), before);
        EXPECT_NE(before.find("untested_helper"), std::string::npos);
        EXPECT_NE(before.find("\"review_priorities\": ["), std::string::npos);
    }
}

TEST(LargeAnswer, StreamedAnswerThatCannotBeWrittenIsAFailure) {
    WideGraph g;
    // The shell only redirects; the program and repository travel as arguments.
    auto r = common::run_process(
        "sh", {"-c", "exec \"$0\" graph_query affected_flows --repo \"$1\" --files core.py > /dev/full",
               testing::tessary_bin().string(), g.repo.string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_NE(r->err.find("[FAIL] 標準輸出寫入失敗"), std::string::npos) << r->err;
}

}  // namespace
}  // namespace tessary::mcp_server

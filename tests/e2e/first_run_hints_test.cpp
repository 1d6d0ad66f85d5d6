// A repository cloned a moment ago, with no index yet: every command and tool that needs one
// names `tessary build --repo <repo>`, and that command then makes everything they need. Once the
// index exists and only the graph is gone, the hint names `tessary graph_db build` instead.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common.h"
#include "mcp/tool_layer.h"
#include "support/mcp_call.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using mcp_server::ordered_json;

// Two tables, one of command lines and one of tool calls, are run through a shared fixture against
// a small new git repository, and the text that comes back is searched for hint strings. The first
// test goes through both tables before a build and again after it, so an entry added to either
// table is held to both halves. The second builds, deletes only the graph and repairs it with the
// narrower command. The two hint constants keep their backquotes, so neither is found inside the
// other, and a check that one is absent still holds when the other is printed.
constexpr const char* kBuild = "`tessary build --repo <repo>`";
constexpr const char* kGraphBuild = "`tessary graph_db build --repo <repo>`";

struct Cli {
    const char* name;
    // The subcommand comes first; the first test reads it back with `front()` to exempt
    // `graph_audit` from the exit code check.
    std::vector<std::string> args;  // --repo follows
};

// The search entry has to stay at the front, because the second test takes the first entry as its
// example of a command that needs the graph.
const std::vector<Cli> kCommands = {
    {"graph_query search", {"graph_query", "search", "--query", "helper"}},
    {"graph_query symbols", {"graph_query", "symbols", "--query", "pkg/mod.py"}},
    {"snapshot", {"snapshot"}},
    {"graph_audit", {"graph_audit"}},
    {"hub_refs", {"hub_refs", "helper"}},
    {"scip_refs", {"scip_refs", "helper"}},
    {"chain_tour", {"chain_tour", "docs/flow.md"}},
    {"graph_db build", {"graph_db", "build"}},
};

struct Tool {
    const char* name;
    ordered_json arguments;  // repo_root added
};

const std::vector<Tool> kTools = {
    {"refs", {{"symbol", "helper"}}},
    {"semantic_search", {{"query", "helper"}}},
    {"document_symbols", {{"file", "pkg/mod.py"}}},
    {"get_community", {{"community_name", "pkg"}}},
    {"snapshot", ordered_json::object()},
};

class FirstRunHints : public ::testing::Test {
protected:
    // The line numbers in docs/flow.md match pkg/mod.py, `helper` on 1 and `caller` on 5, so an
    // edit to either text has to keep the two in step.
    void SetUp() override {
        write_text(repo_ / "pkg/mod.py", "def helper(v):\n    return v + 1\n\n\ndef caller(v):\n    return helper(v)\n");
        write_text(repo_ / "docs/flow.md", "# Flows\n\n## Main\n```text\ncaller()  pkg/mod.py:5\n└── helper()  pkg/mod.py:1\n```\n");
        write_text(repo_ / ".gitignore", ".tessary/\n");
        init_git_repo(repo_);
    }
    common::ProcessResult cli(const Cli& c) const {
        auto args = c.args;
        args.insert(args.end(), {"--repo", repo_.string()});
        auto o = producers();
        o.cwd = repo_;
        return run_tessary(args, o);
    }
    // Only text comes back, with no status, so the tools are judged by what they say.
    std::string tool(const Tool& t) const {
        ordered_json arguments = t.arguments;
        arguments["repo_root"] = repo_.string();
        return mcp_tool_text(t.name, arguments);
    }

    TempDir tmp_;
    // Initialised from `tmp_`, so it has to stay declared after it.
    fs::path repo_ = common::resolve(tmp_.path()) / "repo";
};

TEST_F(FirstRunHints, WithoutAnIndexEveryHintNamesBuildAndBuildMakesWhatTheyNeed) {
    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.name);
        const auto r = cli(c);
        const std::string all = r.out + r.err;
        EXPECT_NE(all.find(kBuild), std::string::npos) << all;
        // `graph_db build` is itself in the table of commands that stop without an index, so a
        // hint naming it here would send the user on to another refusal.
        for (const char* circle : {"graph_db build --repo", "docstring", "pyloom）"})
            EXPECT_EQ(all.find(circle), std::string::npos) << circle << " in: " << all;
    }
    for (const auto& t : kTools) {
        SCOPED_TRACE(std::string("tool ") + t.name);
        const std::string text = tool(t);
        EXPECT_NE(text.find(kBuild), std::string::npos) << text;
        EXPECT_EQ(text.find("graph_db build --repo"), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(repo_ / ".tessary/scip/index.scip")) << "a hint builds nothing";

    // The command the hints name.
    auto built = run_tessary({"build", "--repo", repo_.string()}, producers());
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.name);
        const auto r = cli(c);
        EXPECT_EQ((r.out + r.err).find(kBuild), std::string::npos) << r.out << r.err;
        // The rust audit has no rust-analyzer to run here; everything else answers.
        if (c.args.front() != "graph_audit") {
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
    }
    for (const auto& t : kTools) {
        SCOPED_TRACE(std::string("tool ") + t.name);
        EXPECT_EQ(tool(t).find(kBuild), std::string::npos);
    }
}

TEST_F(FirstRunHints, WithAnIndexAndNoGraphTheHintNamesTheGraphBuild) {
    auto built = run_tessary({"build", "--repo", repo_.string()}, producers());
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    // The index stays in place, which is what separates this state from a fresh clone.
    fs::remove(repo_ / ".tessary/graph.db");

    const Cli search = kCommands.front();
    auto missing = cli(search);
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.err.find(kGraphBuild), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find(kBuild), std::string::npos) << missing.err;
    // Only the hint is checked here, not the exit code of `snapshot`.
    auto snap = cli({"snapshot", {"snapshot"}});
    EXPECT_NE(snap.err.find(std::string("——先跑 ") + kGraphBuild), std::string::npos) << snap.err;

    // No producer options are passed: the graph is made again from the index that is still there.
    auto graph = run_tessary({"graph_db", "build", "--repo", repo_.string()});
    ASSERT_EQ(graph.exit_code, 0) << graph.err;
    auto answered = cli(search);
    EXPECT_EQ(answered.exit_code, 0) << answered.err;
    EXPECT_NE(answered.out.find("helper"), std::string::npos) << answered.out;
}

}  // namespace
}  // namespace tessary::testing

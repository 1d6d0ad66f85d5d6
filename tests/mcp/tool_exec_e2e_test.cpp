// Every tool called in this process on a small Python repository built by the `build` tool itself
// with the real producer, answers read back from the real entries.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/common_json.h"
#include "mcp/tool_exec.h"
#include "support/scoped_env.h"
#include "support/test_util.h"
#include "tessary/dispatch.h"

namespace tessary::mcp_server {
namespace {

namespace fs = std::filesystem;

// The three sources form one small call graph: helper is called by Client.send, by run and by
// test_helper. The names and file names are what the query tests look for, so renaming one here
// means changing the expected fragments too.
const std::string kCore = R"(class Client:
    def send(self, msg):
        return helper(msg)


def helper(x):
    return x
)";
const std::string kApp = R"(from core import Client, helper


def run():
    c = Client()
    c.send("hi")
    helper(1)
)";
const std::string kTest = R"(from core import helper


def test_helper():
    assert helper(2) == 2
)";

// The repository is built once and shared by all the tests of the suite, so state lives in static
// members. A test must not change the sources or the graph, since the order of the others would
// then matter.
class ToolExecE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = std::make_unique<testing::TempDir>();
        repo_ = (tmp_->path() / "demo").string();
        testing::write_text(fs::path(repo_) / "core.py", kCore);
        testing::write_text(fs::path(repo_) / "app.py", kApp);
        testing::write_text(fs::path(repo_) / "tests/test_core.py", kTest);
        testing::init_git_repo(repo_);
        // The producers the build spawns come from the build's platform folder first.
        // The tools run in this process: the suite's environment holds until its last test is over.
        const char* path = std::getenv("PATH");
        // path points into the environment itself, so the new value is put together as a separate
        // string before PATH is replaced.
        const std::string search = fmt::format("{}:{}:{}", TESSARY_PLATFORM_DIR,
                                                (testing::source_dir() / "node_modules/.bin").string(), path ? path : "");
        // An entry with nullopt removes the variable, so settings from the developer's shell do
        // not reach the tools. HOME points at the temporary folder, one level above the
        // repository.
        env_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<testing::ScopedEnv::Change>{
            {"PATH", search},
            {"HOME", tmp_->path().string()},
            {"TESSARY_AUTOHEAL", "off"},
            {"TESSARY_NODE_BIN_DIR", std::nullopt},
            {"TESSARY_IDENTITY_CACHE", std::nullopt}});
        // The answer is stored and not checked here. Each test starts by asserting it, so a failed
        // build shows its own error text instead of a row of puzzling query failures.
        build_ = std::make_unique<ToolAnswer>(
            TessaryToolLayer().call_tool("build", ordered_json{{"repo_root", repo_}, {"producer", "python"}}, {}));
        // document_symbols reads the definitions-and-references database the symbol tools keep.
        cache_ = tessary::dispatch({"scip_refs", "--build-cache", "--repo", repo_});
    }
    // The environment goes back before the temporary folder is deleted, because HOME names that
    // folder until then.
    static void TearDownTestSuite() {
        build_.reset();
        env_.reset();
        tmp_.reset();
    }

    // Every call gets a new tool layer and an empty cancel token, so whatever one call leaves for
    // the next is on disk or in the process, not in the layer object.
    static ToolAnswer call(std::string_view tool, ordered_json arguments) {
        return TessaryToolLayer().call_tool(tool, arguments, {});
    }
    // Gives the error as text when the call failed, so it can be used in any failure message
    // without checking first. On success, an item that is not there makes at() throw.
    static std::string text(const ToolAnswer& a, std::size_t item = 0) {
        if (!a) return "error " + std::to_string(a.error().code) + ": " + a.error().message;
        return a->at("content").at(item).at("text").get<std::string>();
    }

    static inline std::unique_ptr<testing::TempDir> tmp_;
    static inline std::unique_ptr<testing::ScopedEnv> env_;
    static inline std::string repo_;
    static inline std::unique_ptr<ToolAnswer> build_;
    static inline ToolOutput cache_;
};

TEST_F(ToolExecE2E, BuildToolBuiltTheRepository) {
    // The first star reaches the stored answer, whose truth value then tells success from error;
    // testing build_ alone would only say that the pointer is set.
    ASSERT_TRUE(*build_) << text(*build_);
    EXPECT_TRUE(fs::exists(fs::path(repo_) / ".tessary/graph.db"));
    EXPECT_EQ(cache_.code, 0) << cache_.err;
    // A producer outside the three words is the server's refusal; nothing is spawned.
    auto refused = call("build", {{"repo_root", repo_}, {"producer", "go"}});
    ASSERT_FALSE(refused);
    // This code separates a refusal of the arguments from a tool that ran and failed, which gives
    // kInternalError in the tests below.
    EXPECT_EQ(refused.error().code, kInvalidParams);
}

TEST_F(ToolExecE2E, EveryQueryToolAnswersFromTheRealEntries) {
    ASSERT_TRUE(*build_) << text(*build_);
    struct Case {
        std::string tool;
        ordered_json arguments;
        std::string fragment;  // what the successful text holds
    };
    const ordered_json files = ordered_json::array({"core.py"});
    // Fragments are of two kinds: a name from the Python sources, which shows that the query
    // reached the real data, or the success header. The header carries the graph_query subcommand
    // and not the tool's name, so hub_nodes answers with "hub" and list_communities with
    // "communities".
    const std::vector<Case> cases = {
        {"refs", {{"symbol", "helper"}, {"repo_root", repo_}}, "app.py"},
        {"callers", {{"symbol", "helper"}, {"repo_root", repo_}}, "run"},
        {"closure", {{"symbol", "helper"}, {"repo_root", repo_}, {"depth", 3}}, "helper"},
        {"impact_radius", {{"repo_root", repo_}, {"files", files}, {"max_depth", 2}},
         "[OK] graph_query impact_radius\n"},
        {"detect_changes", {{"repo_root", repo_}, {"files", files}}, "[OK] graph_query detect_changes\n"},
        {"hub_nodes", {{"repo_root", repo_}, {"limit", 3}}, "[OK] graph_query hub\n"},
        {"bridge_nodes", {{"repo_root", repo_}}, "[OK] graph_query bridge\n"},
        {"list_communities", {{"repo_root", repo_}, {"algorithm", "leiden"}},
         "[OK] graph_query communities\n"},
        {"architecture_overview", {{"repo_root", repo_}, {"limit", 5}},
         "[OK] graph_query arch_overview\n"},
        {"list_flows", {{"repo_root", repo_}}, "[OK] graph_query flows\n"},
        {"affected_flows", {{"repo_root", repo_}, {"files", files}}, "[OK] graph_query affected_flows\n"},
        {"get_minimal_context", {{"repo_root", repo_}, {"task", "review helper"}},
         "[OK] graph_query minimal_context\n"},
        {"get_review_context", {{"repo_root", repo_}, {"files", files}},
         "[OK] graph_query review_context\n"},
        {"semantic_search", {{"repo_root", repo_}, {"query", "helper"}}, "helper"},
        {"document_symbols", {{"repo_root", repo_}, {"file", "core.py"}}, "send"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const auto answer = call(c.tool, c.arguments);
        ASSERT_TRUE(answer) << text(answer);
        // A plain answer is a single item; a second one appears only when a note is added, as with
        // use_union below.
        ASSERT_EQ(answer->at("content").size(), 1u);
        EXPECT_NE(text(answer).find(c.fragment), std::string::npos) << text(answer);
    }
}

TEST_F(ToolExecE2E, EntryFailuresAndUseUnion) {
    ASSERT_TRUE(*build_) << text(*build_);
    // Asserts that a call fails with kInternalError, that the message begins with the given prefix
    // and that it holds the fragment. The prefix carries the exit code of the entry, so ending it
    // before the number leaves the code open.
    const auto fails = [&](std::string_view tool, ordered_json args, std::string prefix, std::string fragment) {
        SCOPED_TRACE(std::string(tool) + " " + args.dump());
        const auto answer = call(tool, args);
        ASSERT_FALSE(answer) << text(answer);
        EXPECT_EQ(answer.error().code, kInternalError);
        EXPECT_TRUE(answer.error().message.starts_with(prefix)) << answer.error().message;
        EXPECT_NE(answer.error().message.find(fragment), std::string::npos) << answer.error().message;
    };
    // No definition matched: exit 1, the entry's text, not an empty success.
    fails("refs", {{"symbol", "no_such_symbol_here"}, {"repo_root", repo_}}, "工具退出碼 1：", "");
    // An option-like symbol is a query text: it matches nothing and leaves the stamp alone.
    fails("refs", {{"symbol", "--stamp-meta"}, {"repo_root", repo_}}, "工具退出碼 1：", "");
    // A depth of 0 must fail, but which exit code it gives is not fixed here.
    fails("closure", {{"symbol", "helper"}, {"repo_root", repo_}, {"depth", 0}}, "工具退出碼 ", "");
    fails("affected_flows", {{"repo_root", repo_}, {"files", {"core.py", ""}}}, "工具退出碼 2：", "--files");
    // A folder without a graph.db, and also a place where the plan file named below does not
    // exist.
    testing::TempDir empty;
    fails("list_flows", {{"repo_root", empty.path().string()}}, "工具退出碼 2：", "graph.db 不在");
    fails("project", {{"repo_root", repo_}, {"plan", (empty.path() / "missing.toml").string()}}, "工具退出碼 ", "");

    {
        // use_union does not make the call fail: the note comes first as an item of its own and
        // the usual answer moves to index 1.
        const auto noted = call("list_communities", {{"repo_root", repo_}, {"use_union", true}});
        ASSERT_TRUE(noted) << text(noted);
        ASSERT_EQ(noted->at("content").size(), 2u);
        EXPECT_EQ(text(noted, 0), kUseUnionNote);
        EXPECT_TRUE(text(noted, 1).starts_with("[OK] graph_query communities\n"));
        // minimal by default: "standard" lists members, the default does not.
        const auto standard = call("list_communities", {{"repo_root", repo_}, {"detail_level", "standard"}});
        ASSERT_TRUE(standard) << text(standard);
        // Comparing the lengths is enough to tell the two levels apart without fixing the exact
        // output.
        EXPECT_GT(text(standard).size(), text(noted, 1).size());
    }
}

TEST_F(ToolExecE2E, SnapshotWritesInsideTheRepository) {
    ASSERT_TRUE(*build_) << text(*build_);
    const std::string out = repo_ + "/snaps";
    // The label starts with a dash on purpose: it has to arrive as a value and not be taken for an
    // option.
    const auto answer = call("snapshot", {{"repo_root", repo_}, {"label", "-first"}, {"out_dir", out}});
    ASSERT_TRUE(answer) << text(answer);
    // is_empty throws when the folder does not exist, so this also requires that the snapshot
    // created it.
    EXPECT_FALSE(fs::is_empty(out));
}

TEST_F(ToolExecE2E, GetCommunityDrillDown) {
    ASSERT_TRUE(*build_) << text(*build_);
    const auto listed = call("list_communities", {{"repo_root", repo_}, {"detail_level", "standard"}});
    ASSERT_TRUE(listed) << text(listed);
    const std::string body = text(listed);
    // The first line is the "[OK]" header and the JSON starts after its newline. Without a newline
    // find gives npos, npos + 1 wraps to 0, and the whole text would be parsed.
    const auto json = common::Json::parse(body.substr(body.find('\n') + 1));
    const auto& communities = json;
    ASSERT_TRUE(communities.is_array() && !communities.empty()) << body;
    // The name is taken from the listing because the clustering chooses it; writing it into the
    // test would tie it to that choice.
    const std::string name = communities[0].at("name");

    const auto found = call("get_community", {{"repo_root", repo_}, {"community_name", name}});
    ASSERT_TRUE(found) << text(found);
    const std::string printed = text(found);
    // Unlike the listing tools, this one prints bare JSON, so the whole text can be parsed without
    // cutting off a line.
    EXPECT_FALSE(printed.starts_with("[OK]"));
    const auto object = common::Json::parse(printed);
    // Parsing the text and printing it again must give the same bytes, which fixes the indentation
    // and rules out extra text such as a trailing newline.
    EXPECT_EQ(common::to_json_indent1(object), printed);
    // Members are left out unless include_members asks for them.
    EXPECT_FALSE(object.contains("members"));
    const auto members = call("get_community", {{"repo_root", repo_}, {"community_name", name}, {"include_members", true}});
    ASSERT_TRUE(members) << text(members);
    EXPECT_TRUE(common::Json::parse(text(members)).contains("members"));

    const auto none = call("get_community", {{"repo_root", repo_}, {"community_name", "zz-no-such-community"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, kInternalError);
    // An unknown community is an internal error without the exit code prefix that the failures of
    // the other tools carry, so a client sees the message directly.
    EXPECT_FALSE(none.error().message.starts_with("工具退出碼"));
    testing::TempDir empty;
    const auto missing = call("get_community", {{"repo_root", empty.path().string()}, {"community_name", "x"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, kInternalError);
    // The same missing database gives list_flows a message that begins with the exit code; here
    // the text about graph.db comes first.
    EXPECT_TRUE(missing.error().message.starts_with("graph.db 不在：")) << missing.error().message;
}

}  // namespace
}  // namespace tessary::mcp_server

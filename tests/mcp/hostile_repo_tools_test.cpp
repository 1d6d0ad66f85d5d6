// The server's tools that touch files, called in-process on a repository that commits links into
// its owned folders and links to devices: each answers with an error naming the refusal, nothing
// outside the repository changes, and no tool reads the process's own standard input.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "mcp/tool_exec.h"
#include "support/graph_build_fixture.h"
#include "support/test_util.h"
#include "tessary/dispatch.h"

namespace tessary::mcp_server {
namespace {

namespace fs = std::filesystem;

TEST(HostileRepoTools, FileToolsRefuseLinksAndDevices) {
    testing::TempDir tmp;
    const fs::path repo = tmp / "repo";
    const fs::path outside = tmp / "outside";
    testing::graph_build_fixture::write_repo(repo);
    testing::init_git_repo(repo);
    ASSERT_EQ(tessary::dispatch({"graph_db", "build", "--repo", repo.string()}).code, 0);
    const auto snap = tessary::dispatch({"snapshot", "--repo", repo.string()});
    ASSERT_EQ(snap.code, 0) << snap.err;
    fs::path snapshot;
    for (const auto& e : fs::directory_iterator(repo / ".tessary/snapshots")) snapshot = e.path();
    testing::write_text(outside / "delta/2020-01-01-old.tour", "{}\n");
    testing::write_text(outside / "snaps/keep.json", "{}\n");
    fs::create_directories(repo / ".tours");
    fs::create_directory_symlink(outside / "delta", repo / ".tours/delta");
    fs::create_symlink("/dev/stdin", repo / "stdin.json");
    fs::create_symlink("/dev/zero", repo / "zero.json");
    const auto before = testing::inventory(outside);

    struct Case {
        const char* tool;
        ordered_json args;
        std::string fragment;
        std::function<void()> plant = nullptr;
    };
    const std::string r = repo.string();
    const std::vector<Case> cases = {
        // The server's own protocol stream is never read as a snapshot.
        {"delta_tour",
         {{"repo_root", r},
          {"snapshot_a", (repo / "stdin.json").string()},
          {"snapshot_b", snapshot.string()},
          {"out_dir", r + "/tours-out"}},
         "不是一般檔案——拒絕讀取"},
        {"delta_tour",
         {{"repo_root", r},
          {"snapshot_a", snapshot.string()},
          {"snapshot_b", (repo / "zero.json").string()},
          {"out_dir", r + "/tours-out"}},
         "不是一般檔案——拒絕讀取"},
        // The linked ".tours/delta": the tool's own argument check refuses it first.
        {"delta_tour", {{"repo_root", r}, {"snapshot_a", snapshot.string()}, {"snapshot_b", snapshot.string()}},
         "須位於 repo_root"},
        {"snapshot",
         {{"repo_root", r}},
         "是符號連結——拒絕跟隨",
         [&] {
             fs::remove_all(repo / ".tessary/snapshots");
             fs::create_directory_symlink(outside / "snaps", repo / ".tessary/snapshots");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
        if (c.plant) c.plant();
        const auto answer = TessaryToolLayer().call_tool(c.tool, c.args, {});
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().message.find(c.fragment), std::string::npos) << answer.error().message;
        EXPECT_EQ(testing::inventory(outside), before);
    }
}

}  // namespace
}  // namespace tessary::mcp_server

// `tessary chain_tour` on small git repositories: tours from a call-stack document, their
// manifest rows, the family guard, the options' failures, and validation of what it wrote.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/common.h"
#include "core/common_json.h"
#include "support/graph_fixture.h"
#include "support/deadline.h"
#include "support/test_util.h"
#include "tour/chain_tour.h"
#include "tour/tour_manifest.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

struct Outcome {
    std::string out, err;
    int code;
};

Outcome tessary_in(const fs::path& cwd, const std::vector<std::string>& args) {
    common::ProcessOptions opts;
    opts.cwd = cwd;
    auto r = testing::run_tessary(args, opts);
    return {r.out, r.err, r.exit_code};
}

const char* const kLoginDoc =
    "# Login flows\n"
    "\n"
    "## Sign in\n"
    "```text\n"
    "handle()  app/views.py:1  # request entry\n"
    "├── authenticate(user)  app/auth.py:4\n"
    "│   └── hash_password(pw)  crypto.py:2\n"
    "├── issue_token(user)  app/auth.py:12\n"
    "├── render()  util.py:1\n"
    "└── audit_log()  vendor/ext.py:9\n"
    "```\n"
    "\n"
    "## Sign out\n"
    "```\n"
    "logout()  app/views.py:5\n"
    "└── drop_session(sid)  app/sessions.py:3\n"
    "```\n";

// A repository whose graph knows that issue_token moved down and drop_session moved to another file.
struct LoginRepo {
    explicit LoginRepo(const fs::path& at) : root(at) {
        write_text(root / "app/views.py", "def handle(request):\n    return authenticate(request.user)\n\n\n"
                                          "def logout(request):\n    drop_session(request.sid)\n");
        write_text(root / "app/auth.py", "import hashlib\n\n\ndef authenticate(user):\n    return True\n\n\n\n\n\n\n"
                                         "\n\n\ndef issue_token(user):\n    return 'token'\n");
        write_text(root / "lib/security/crypto.py", "\ndef hash_password(pw):\n    return pw\n");
        write_text(root / "web/a/util.py", "def render():\n    pass\n");
        write_text(root / "web/b/util.py", "def render():\n    pass\n");
        write_text(root / "core/sessions_store.py", "\n\ndef drop_session(sid):\n    pass\n");
        write_text(root / "app/sessions.py", "# sessions moved to core\n");
        write_text(root / "docs/flows/login.md", kLoginDoc);
        testing::GraphSpec spec;
        const fs::path r = common::resolve(root);
        spec.nodes = {testing::fn_node(r / "app/views.py", "handle", 1),
                      testing::fn_node(r / "app/views.py", "logout", 5),
                      testing::fn_node(r / "app/auth.py", "authenticate", 4),
                      testing::fn_node(r / "app/auth.py", "issue_token", 15),
                      testing::fn_node(r / "lib/security/crypto.py", "hash_password", 2),
                      testing::fn_node(r / "core/sessions_store.py", "drop_session", 3)};
        testing::write_graph_db(root, spec);
        write_text(root / ".gitignore", ".tessary/\n");
        testing::init_git_repo(root);
    }
    fs::path root;
};

Json read_json(const fs::path& p) { return Json::parse(read_text(p)); }

TEST(ChainTourE2E, ToursManifestAndValidation) {
    TempDir tmp;
    LoginRepo repo(tmp / "work");
    const fs::path root = common::resolve(repo.root);
    const Outcome run = tessary_in(repo.root, {"chain_tour", "docs/flows/login.md", "--repo", root.string(),
                                               "--primary", "2"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string manifest_path = (root / ".tours/manifest.toml").string();
    EXPECT_EQ(run.out, "[OK] chain tour -> .tours/arch/login/01.tour\n"
                       "[OK] chain tour -> .tours/arch/login/02.tour\n"
                       "[OK] manifest upsert: " + manifest_path + "（2 rows, generator=chain_tour）\n"
                       "[OK] chain tours: 2 場景 / 8 幀 / 6 步 / skipped 2\n"
                       "[LOG] graph 重錨分佈: {\"move\": 1, \"moved-file\": 1, \"noref\": 2, \"same\": 4}\n");

    const Json first = read_json(root / ".tours/arch/login/01.tour");
    EXPECT_EQ(first["title"], "01 - Sign in");
    EXPECT_FALSE(first.contains("isPrimary"));
    EXPECT_EQ(first["description"],
              "6 幀 → 4 步；2 幀跳過（external 1／unresolved 1——例：render()、audit_log()）。\n"
              "graph 重錨分佈：move:1 noref:2 same:3");
    const Json& steps = first["steps"];
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0]["description"], "graph ✓ 行號一致\n文檔錨 app/views.py:1\n註：request entry");
    EXPECT_EQ(steps[1]["title"], "├── authenticate(user)");
    // Found by file name below another folder; the graph agrees on the line.
    EXPECT_EQ(steps[2]["file"], "lib/security/crypto.py");
    EXPECT_EQ(steps[2]["description"], "graph ✓ 行號一致\n文檔錨 crypto.py:2");
    EXPECT_EQ(steps[2]["x-tessary"]["symbol"], "py " + (root / "lib/security/crypto.py").string() + " hash_password().");
    EXPECT_EQ(steps[3]["line"], 15);
    EXPECT_EQ(steps[3]["description"], "graph +3 → :15\n文檔錨 app/auth.py:12");
    EXPECT_EQ(steps[3]["pattern"], "^[ \\t]*def\\ issue_token\\(user\\):[ \\t]*$");

    const Json second = read_json(root / ".tours/arch/login/02.tour");
    EXPECT_EQ(second["isPrimary"], true);
    EXPECT_EQ(std::prev(second.end()).key(), "isPrimary");
    ASSERT_EQ(second["steps"].size(), 2u);
    const Json& moved = second["steps"][1];
    EXPECT_EQ(moved["file"], "core/sessions_store.py");
    EXPECT_EQ(moved["line"], 3);
    EXPECT_EQ(moved["description"], "文檔錨 app/sessions.py:3，已搬家 core/sessions_store.py");

    const std::string head = common::trim(testing::git(root, {"rev-parse", "HEAD"})).data();
    EXPECT_EQ(read_text(root / ".tours/manifest.toml"),
              "version = 1\n"
              "\n[tour.\"arch/login/01.tour\"]\ngenerator = \"chain_tour\"\nsources = [\"docs/flows/login.md\"]\n"
              "anchored_commit = \"" + std::string(common::trim(head)) + "\"\n"
              "\n[tour.\"arch/login/02.tour\"]\ngenerator = \"chain_tour\"\nsources = [\"docs/flows/login.md\"]\n"
              "anchored_commit = \"" + std::string(common::trim(head)) + "\"\n");

    const Outcome validated = tessary_in(root, {"tour_validate", "--repo", root.string(), "--manifest"});
    EXPECT_EQ(validated.code, 0) << validated.out;
    EXPECT_NE(validated.out.find("| fails=0\n"), std::string::npos) << validated.out;

    // A second run rewrites the same files and rows.
    const Outcome again = tessary_in(repo.root, {"chain_tour", "docs/flows/login.md", "--repo", root.string(),
                                                 "--primary", "2"});
    EXPECT_EQ(again.out, run.out);
    EXPECT_EQ(read_json(root / ".tours/arch/login/01.tour"), first);
}

TEST(ChainTourE2E, RepositoryBelowAFolderWithPatternCharacters) {
    TempDir tmp;
    LoginRepo repo(tmp / "a[1]*?" / "work");
    const fs::path root = common::resolve(repo.root);
    fs::remove(root / ".tessary/graph.db");
    const Outcome run = tessary_in(root, {"chain_tour", "docs/flows/login.md", "--repo", root.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("[WARN] .tessary/graph.db 不存在（" + (root / ".tessary/graph.db").string() + "）"))
        << run.out;
    EXPECT_NE(run.out.find("[OK] chain tours: 2 場景 / 8 幀 / 6 步 / skipped 2\n"), std::string::npos) << run.out;
    const Json first = read_json(root / ".tours/arch/login/01.tour");
    EXPECT_EQ(first["steps"][2]["file"], "lib/security/crypto.py");
    EXPECT_EQ(first["steps"][3]["description"], "graph 未索引；substring 判定 drift\n文檔錨 app/auth.py:12");
    const Outcome validated = tessary_in(root, {"tour_validate", "--repo", root.string(), "--manifest"});
    EXPECT_EQ(validated.code, 0) << validated.out;
}

TEST(ChainTourE2E, FamilyGuardOutsideCorpusAndStaleSources) {
    TempDir tmp;
    LoginRepo repo(tmp / "work");
    const fs::path root = common::resolve(repo.root);
    const std::string repo_arg = root.string();
    const std::string doc = "docs/flows/login.md";

    ASSERT_EQ(tessary_in(root, {"chain_tour", doc, "--repo", repo_arg, "--out-dir", ".tours/arch/sign-in"}).code, 0);
    // Without --out-dir the document's existing family is reused.
    const Outcome redirected = tessary_in(root, {"chain_tour", doc, "--repo", repo_arg});
    ASSERT_EQ(redirected.code, 0) << redirected.err;
    EXPECT_TRUE(redirected.out.starts_with(
        "[WARN] duplicate-family 防護：source docs/flows/login.md 已有族 arch/sign-in——重產改寫入既有族，不建 stem 重複\n"
        "[OK] chain tour -> .tours/arch/sign-in/01.tour\n"))
        << redirected.out;
    EXPECT_FALSE(fs::exists(root / ".tours/arch/login"));
    // With it, two families coexist and the run says so.
    const Outcome both = tessary_in(root, {"chain_tour", doc, "--repo", repo_arg, "--out-dir", ".tours/arch/login"});
    ASSERT_EQ(both.code, 0) << both.err;
    EXPECT_TRUE(both.out.starts_with("[WARN] duplicate-family：source docs/flows/login.md 已有族 arch/sign-in，而 "
                                     "--out-dir 指定 arch/login——兩族將並存"))
        << both.out;
    EXPECT_TRUE(fs::exists(root / ".tours/arch/login/02.tour"));

    // Outside any .tours tree: files written, manifest untouched.
    const std::string before = read_text(root / ".tours/manifest.toml");
    TempDir elsewhere;
    const Outcome outside =
        tessary_in(root, {"chain_tour", doc, "--repo", repo_arg, "--out-dir", elsewhere.path().string()});
    ASSERT_EQ(outside.code, 0) << outside.err;
    EXPECT_NE(outside.out.find("[WARN] manifest skip: out-dir 不在 .tours/ 樹內（resolved root=/）"), std::string::npos)
        << outside.out;
    EXPECT_TRUE(fs::exists(elsewhere / "02.tour"));
    EXPECT_EQ(read_text(root / ".tours/manifest.toml"), before);

    // The document renamed: the families of the old name are reported stale on the next run.
    fs::rename(root / doc, root / "docs/flows/signin.md");
    const Outcome renamed = tessary_in(root, {"chain_tour", "docs/flows/signin.md", "--repo", repo_arg});
    ASSERT_EQ(renamed.code, 0) << renamed.err;
    EXPECT_NE(renamed.out.find("[WARN] manifest 有 2 個族的 source md 已不存在（疑似改名/刪除）：[\"arch/login\", "
                               "\"arch/sign-in\"]——舊族 tour 留在 corpus"),
              std::string::npos)
        << renamed.out;
    const auto manifest = tour_manifest::load(root / ".tours/manifest.toml");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->tours.size(), 6u);
}

TEST(ChainTourE2E, OptionFailures) {
    TempDir tmp;
    LoginRepo repo(tmp / "work");
    const fs::path root = common::resolve(repo.root);
    const std::string repo_arg = root.string();
    const std::string doc = "docs/flows/login.md";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{"chain_tour"}, 2, "[FAIL] the following arguments are required: chain_md\n"},
        {{"chain_tour", doc, "--repo", repo_arg, "--graph", "nowhere.db"}, 1, "[FAIL] --graph 指定但不存在：nowhere.db\n"},
        {{"chain_tour", doc, "--repo", repo_arg, "--primary", "1, x "}, 1, "[FAIL] --primary 非整數： x \n"},
        {{"chain_tour", doc, "--repo", repo_arg, "--primary", "7,0,+2"}, 1,
         "[FAIL] --primary 越界（共 2 場景）：[0, 7]——輸入錯誤要大聲\n"},
        {{"chain_tour", "docs/none.md", "--repo", repo_arg}, 1,
         "[FAIL] docs/none.md 讀取失敗：No such file or directory\n"},
        {{"chain_tour", "app/views.py", "--repo", repo_arg}, 1,
         "[FAIL] 非 callstack 文檔格式（無樹狀 code block——需含 ├/└ 幀行）：app/views.py；參考 "
         "dorwick/blueprint/callstack-v1/ 慣例\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome o = tessary_in(root, c.args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }
    EXPECT_FALSE(fs::exists(root / ".tours"));

    const Outcome help = tessary_in(root, {"chain_tour", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: chain_tour [-h] [--graph GRAPH] [--repo REPO]\n")) << help.out;
    EXPECT_EQ(chain_tour::run({}).err, "[FAIL] 需提供子命令 chain_tour\n");
    EXPECT_EQ(chain_tour::run({}).code, 2);
}

TEST(ChainTourE2E, ManifestUpdateWaitsForTheManifestLock) {
    TempDir tmp;
    LoginRepo repo(tmp / "work");
    const fs::path root = common::resolve(repo.root);
    fs::create_directories(root / ".tours");
    const fs::path manifest_path = root / ".tours/manifest.toml";
    auto held = std::make_optional(tour_manifest::Lock::acquire(manifest_path));
    ASSERT_TRUE(held->held());
    auto pending = std::async(std::launch::async, [&] {
        return tessary_in(root, {"chain_tour", "docs/flows/login.md", "--repo", root.string()});
    });
    // The tours are written, but the manifest waits for the lock.
    const testing::Deadline deadline(std::chrono::seconds(30));
    while (!fs::exists(root / ".tours/arch/login/02.tour") && !deadline.passed() &&
           pending.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
    }
    EXPECT_TRUE(fs::exists(root / ".tours/arch/login/02.tour"));
    ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(manifest_path));
    // Meanwhile another writer adds a row; it must survive the waiting run.
    auto m = tour_manifest::load(manifest_path);
    ASSERT_TRUE(m);
    tour_manifest::upsert(*m, "manual/notes.tour", "manual", {}, "abc");
    ASSERT_TRUE(tour_manifest::dump(manifest_path, *m));
    held.reset();
    const Outcome done = pending.get();
    ASSERT_EQ(done.code, 0) << done.err;
    auto after = tour_manifest::load(manifest_path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->tours.contains("manual/notes.tour"));
    EXPECT_TRUE(after->tours.contains("arch/login/01.tour"));
}

}  // namespace
}  // namespace tessary

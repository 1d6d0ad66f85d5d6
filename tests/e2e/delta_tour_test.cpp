// `tessary delta_tour` and `tessary tour register|materialize` through the real binary: a git
// repository with a range of commits, graphs built by the real producers, a snapshot at each end.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/common.h"
#include "core/common_json.h"
#include "support/test_util.h"
#include "tour/tour_manifest.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::read_text;
using testing::run_tessary;
using testing::TempDir;
using testing::write_text;

// Result of one run of the binary. The helper below fills it by position as out, err, code, so
// reordering the members would mix up the two streams.
struct Outcome {
    std::string out, err;
    int code;
};

// PATH for the child: the build's platform folder (the Python producer) first, then the
// project's npm programs, then where git and node live.
common::ProcessOptions producers(const fs::path& home) {
    // Finds the folder of a program by walking the test's own PATH from left to right. The first
    // folder holding an executable of that name wins, and /usr/bin is the answer when PATH is
    // unset or has no match.
    auto dir_of = [](const std::string& program) -> std::string {
        const char* path = std::getenv("PATH");
        std::string rest = path ? path : "";
        while (!rest.empty()) {
            auto colon = rest.find(':');
            const std::string dir = rest.substr(0, colon);
            // An empty PATH entry, as in "a::b", is skipped and not taken as the current folder.
            if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return dir;
            // The last entry has no colon, so the loop must leave here: npos + 1 wraps to 0, and
            // erasing zero characters would repeat the same entry forever.
            if (colon == std::string::npos) break;
            rest.erase(0, colon + 1);
        }
        return "/usr/bin";
    };
    common::ProcessOptions o;
    const std::string path = std::string(TESSARY_PLATFORM_DIR) + ":" +
                             (testing::source_dir() / "node_modules/.bin").string() + ":" + dir_of("node") + ":" +
                             dir_of("git") + ":/usr/local/bin:/usr/bin:/bin";
    // The child gets a rebuilt PATH and a HOME chosen by the caller, so settings in the real home
    // folder do not influence the build.
    o.env_set = {{"PATH", path}, {"HOME", home.string()}};
    // Both variables are removed from the child's environment, so values set in the shell that
    // runs the tests cannot reach it.
    o.env_unset = {"TESSARY_NODE_BIN_DIR", "TESSARY_IDENTITY_CACHE"};
    return o;
}

Outcome tessary(const std::vector<std::string>& args, const common::ProcessOptions& o = {}) {
    auto r = run_tessary(args, o);
    return {r.out, r.err, r.exit_code};
}

// Resolves a revision to its full object id. The trim is needed because rev-parse ends its output
// with a newline, which would spoil comparisons and file names.
std::string head_of(const fs::path& repo, const std::string& rev = "HEAD") {
    return std::string(common::trim(testing::git(repo, {"rev-parse", rev})));
}

// Three commits: the range from the first to the third modifies pkg/core.py twice, adds a file,
// renames one, deletes two and touches a folder that tours pass over.
struct History {
    // Must stay declared before root: members are initialised in declaration order, and root's
    // initialiser reads dir.path().
    TempDir dir;
    fs::path root = dir.path() / "shop";
    std::string c1, c3;

    History() {
        // Snapshots and tours are later written inside this repository. Ignoring their folders
        // keeps them from showing up as untracked files while tests move between commits.
        write_text(root / ".gitignore", ".tessary/\n.tours/\n");
        write_text(root / "README.md", "# shop\n");
        write_text(root / "pkg/core.py", "import os\n\n\ndef helper():\n    return 1\n\n\ndef main():\n    return helper()\n");
        write_text(root / "web/app.py", "from pkg.core import main\n\n\ndef run():\n    return main()\n");
        write_text(root / "lib/old.py", "def legacy():\n    return 2\n");
        write_text(root / "gone/a.py", "A = 1\n");
        write_text(root / "gone/b.py", "B = 2\n");
        testing::init_git_repo(root);
        // Read right after the first commit, so c1 is two commits behind c3 and HEAD~2 names it
        // once the history is complete.
        c1 = head_of(root);
        write_text(root / "pkg/core.py",
                   "import os\n\n\ndef helper():\n    return 10\n\n\ndef main():\n    return helper()\n");
        testing::commit_all(root, "core: helper returns ten");
        write_text(root / "pkg/core.py",
                   "import os\n\n\ndef helper():\n    return 10\n\n\ndef main():\n    return helper() + 1\n");
        write_text(root / "pkg/new.py", "\"\"\"New module.\"\"\"\n\nclass Widget:\n    pass\n");
        write_text(root / ".kanban/card.md", "card\n");
        // The file moves with its content untouched, so git sees a rename from lib/old.py and not
        // a deletion plus an addition.
        testing::git(root, {"mv", "lib/old.py", "lib/moved.py"});
        testing::git(root, {"rm", "-q", "gone/a.py", "gone/b.py"});
        testing::commit_all(root, "feature: widget");
        c3 = head_of(root);
    }

    // Path where the snapshot of a commit is expected: the repository folder's name, a dash and
    // the first eight characters of the id. The first test confirms that the real snapshot command
    // uses this name.
    fs::path snapshot_of(const std::string& commit) const {
        return root / ".tessary/snapshots" / ("shop-" + commit.substr(0, 8) + ".json");
    }
    // A snapshot header and no edges: enough for the commands that only compare two commits.
    void hand_snapshot(const std::string& commit, const Json& extra_meta = Json::object(),
                       const std::string& name_commit = "") const {
        // The header's commit goes in first and extra_meta is copied over it, so an extra key of
        // the same name would replace it.
        Json meta = {{"commit", commit}};
        for (auto it = extra_meta.begin(); it != extra_meta.end(); ++it) meta[it.key()] = it.value();
        // The file is named after commit unless name_commit is given. Giving it lets a header
        // claim one commit while the file sits under the name of another, which the object id test
        // relies on.
        write_text(snapshot_of(name_commit.empty() ? commit : name_commit),
                   Json({{"_meta", meta}, {"files", Json::array()}, {"module_edges", Json::array()}}).dump());
    }
};

Json load_json(const fs::path& p) { return Json::parse(read_text(p)); }

// Expected patterns come from the same function the project provides, so the tests check that the
// right source line was anchored, not how the pattern is spelled.
std::string pattern_of(const std::string& line) { return common::anchor_pattern(line); }

TEST(DeltaTourE2E, BuiltGraphsSnapshotsTourAndMaterialisedArc) {
    History h;
    TempDir home;
    const auto env = producers(home.path());
    // Each commit is checked out before building, because the snapshot is named after the commit
    // at HEAD. The order also matters at the end: the loop leaves the working tree at c3.
    for (const auto& commit : {h.c1, h.c3}) {
        testing::git(h.root, {"checkout", "-q", commit});
        auto b = tessary({"build", "--repo", h.root.string()}, env);
        ASSERT_EQ(b.code, 0) << b.out << b.err;
        auto s = tessary({"snapshot", "--repo", h.root.string()}, env);
        ASSERT_EQ(s.code, 0) << s.err;
        ASSERT_TRUE(fs::exists(h.snapshot_of(commit))) << s.out;
    }

    const fs::path out_dir = h.root / "review";
    auto r = tessary({"delta_tour", "--repo", h.root.string(), "--task", "Widget Review", "--out-dir",
                      out_dir.string(), h.snapshot_of(h.c1).string(), h.snapshot_of(h.c3).string()},
                     env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<fs::path> written;
    for (const auto& e : fs::directory_iterator(out_dir)) written.push_back(e.path());
    // The file name has a leading part that the test does not fix, so the folder is listed and
    // must hold exactly one file.
    ASSERT_EQ(written.size(), 1u);
    const fs::path tour_file = written.front();
    EXPECT_TRUE(tour_file.filename().string().ends_with("-Widget Review.tour")) << tour_file;
    // Five steps: the overview, the new file, the renamed file, the modified file, and a single
    // step for both deletions.
    EXPECT_EQ(r.out, "[OK] delta tour: 5 steps -> " + tour_file.string() +
                         "\n[LOG] CodeTour 擴充載入 .tours/ 走讀（vanilla 或 fork 皆可）\n");

    const Json doc = load_json(tour_file);
    EXPECT_EQ(doc["title"], "Widget Review 變更導覽");
    EXPECT_EQ(doc["ref"], h.c3);
    const std::string sb = h.c1.substr(0, 8), sa = h.c3.substr(0, 8);
    const std::string overview = doc["description"];
    // Only fragments of the overview are compared. The module edge count in front of the second
    // fragment is left open, while the file counts are fixed: .kanban/card.md is not counted, so
    // there is one new file and not two.
    EXPECT_NE(overview.find("before `" + sb + "` → after `" + sa + "`："), std::string::npos) << overview;
    EXPECT_NE(overview.find("模組邊、1 新檔、1 改名、1 修改、2 刪檔。\n\n**EP 宣稱**：NONE（未提供 --ep）。\n實際變動模組（供判讀）："),
              std::string::npos)
        << overview;

    struct Expected {
        std::string file;
        int line;
        std::string title, description, pattern;
    };
    const std::vector<Expected> want{
        {"pkg/new.py", 1, "弧總覽：" + sb + " → " + sa, overview, pattern_of("\"\"\"New module.\"\"\"")},
        {"pkg/new.py", 3, "＋新檔 new.py", "pkg/new.py · 模組 `pkg`\ncommit: feature: widget\n\n錨：第 3 行。",
         pattern_of("class Widget:")},
        {"lib/moved.py", 1, "→改名 moved.py", "lib/moved.py · 模組 `lib`\n改名自 `lib/old.py`。\ncommit: feature: widget",
         pattern_of("def legacy():")},
        {"pkg/core.py", 5, "M修改 core.py",
         "pkg/core.py · 模組 `pkg`\ncommit: feature: widget（range 內共 2 commits）\n\n錨：第 5 行。",
         pattern_of("    return 10")},
        {"gone/a.py", 1, "−刪檔 ×2（range 內彙總）", "本弧刪除 2 檔——無法跳轉，僅清單：\n- gone/a.py\n- gone/b.py", ""},
    };
    // Stops the test on a wrong count, since the loop below would otherwise index past the end of
    // a shorter array.
    ASSERT_EQ(doc["steps"].size(), want.size()) << doc.dump(1);
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Json& s = doc["steps"][i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        EXPECT_EQ(s["file"], want[i].file);
        EXPECT_EQ(s["line"], want[i].line);
        EXPECT_EQ(s["title"], want[i].title);
        EXPECT_EQ(s["description"], want[i].description);
        // An empty pattern in the table means the key must be absent, not present with an empty
        // value. This is the deletion step, whose file no longer exists at the after commit and so
        // has no line to match.
        if (want[i].pattern.empty()) EXPECT_FALSE(s.contains("pattern"));
        else EXPECT_EQ(s.value("pattern", ""), want[i].pattern);
    }

    // The tour is sound to the validator: files present, lines in range, patterns matching.
    testing::git(h.root, {"checkout", "-q", h.c3});
    // Validation needs the tree at c3, because pkg/new.py and lib/moved.py exist only there. Exit
    // code 0 is expected even though the last step names the deleted gone/a.py.
    auto v = tessary({"tour_validate", "--repo", h.root.string(), "--tours-dir", out_dir.string()});
    EXPECT_EQ(v.code, 0) << v.out << v.err;

    // Register by names, materialise from the row: the same walk under the arc's name.
    auto reg = tessary({"tour", "register", "arc-1", "--repo", h.root.string(), "--base", "HEAD~2", "--target",
                        "HEAD", "--card", "K-9"});
    ASSERT_EQ(reg.code, 0) << reg.err;
    EXPECT_EQ(reg.out, "[OK] registered arc arc-1（pending row——materialize 時補 tourPath）\n");
    const fs::path manifest = h.root / ".tours/manifest.toml";
    auto m = tour_manifest::load(manifest);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->delta_arcs.size(), 1u);
    // HEAD~2 and HEAD were given, but the row holds the resolved full ids, so the arc keeps its
    // commits when the branch moves on. There is no tourPath until the arc is materialised.
    EXPECT_EQ(m->delta_arcs[0],
              (tour_manifest::Row{{"arcId", "arc-1"}, {"base", h.c1}, {"cardId", "K-9"}, {"target", h.c3}}));

    // The second round repeats the command on an arc that already has its tour file. It must
    // succeed with the same output, and the row count checked after the loop shows that the row
    // was updated and not added again.
    for (int round = 0; round < 2; ++round) {
        // No commits are passed: base and target come from the manifest row, and the snapshots are
        // looked up in the repository's own snapshot folder.
        auto mat = tessary({"tour", "materialize", "arc-1", "--repo", h.root.string()});
        ASSERT_EQ(mat.code, 0) << mat.err;
        const fs::path arc_file = h.root / ".tours/delta/arc-1.tour";
        EXPECT_EQ(mat.out, "[OK] materialized arc arc-1: 5 steps -> " + arc_file.string() +
                               "\n[OK] manifest row upsert: arcId=arc-1 quality=degraded tourPath=.tours/delta/arc-1.tour"
                               "\n[LOG] delta tour 帶 tour-level ref（after commit）——歷史快照，永不 living-reanchor\n");
        const Json arc_doc = load_json(arc_file);
        EXPECT_EQ(arc_doc["title"], "arc-1 變更導覽");
        // The steps must match the earlier tour completely, overview text included; the arc's name
        // shows in the title alone.
        EXPECT_EQ(arc_doc["steps"], doc["steps"]);
        EXPECT_EQ(arc_doc["ref"], h.c3);
    }
    m = tour_manifest::load(manifest);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->delta_arcs.size(), 1u);
    // Materialising adds quality and tourPath to the row and keeps the cardId given at
    // registration.
    EXPECT_EQ(m->delta_arcs[0], (tour_manifest::Row{{"arcId", "arc-1"},
                                                    {"base", h.c1},
                                                    {"cardId", "K-9"},
                                                    {"quality", "degraded"},
                                                    {"target", h.c3},
                                                    {"tourPath", ".tours/delta/arc-1.tour"}}));
}

TEST(DeltaTourE2E, EpDocumentWithoutProfileNamesTheTaskAndTheOverview) {
    History h;
    h.hand_snapshot(h.c1);
    h.hand_snapshot(h.c3);
    write_text(h.root / "docs/ep-v2_Plan.md", "# plan\nTouch pkg/core.py.\n");
    const fs::path out_dir = h.dir.path() / "out";
    common::ProcessOptions in_repo;
    // With no --repo, the working folder serves as the repository, and the relative --ep path is
    // resolved from there too.
    in_repo.cwd = h.root;
    auto r = tessary({"delta_tour", "--ep", "docs/ep-v2_Plan.md", "--out-dir", out_dir.string(),
                      h.snapshot_of(h.c1).string(), h.snapshot_of(h.c3).string()},
                     in_repo);
    ASSERT_EQ(r.code, 0) << r.err;
    // The repository has no .tessary.toml. That costs the claim comparison and prints a warning,
    // but the run still succeeds and writes its tour.
    EXPECT_TRUE(r.out.starts_with("[WARN] claims 恆 NONE——--repo 未指到含 .tessary.toml 的 repo，宣稱對照不生效（--repo 預設 cwd）\n"))
        << r.out;
    std::vector<fs::path> written;
    for (const auto& e : fs::directory_iterator(out_dir)) written.push_back(e.path());
    ASSERT_EQ(written.size(), 1u);
    // Without --task the name comes from the document: ep-v2_Plan.md loses its extension, is
    // lowercased and has its underscore turned into a dash, giving ep-v2-plan.
    EXPECT_TRUE(written[0].filename().string().ends_with("-ep-v2-plan.tour")) << written[0];
    const Json doc = load_json(written[0]);
    const Json& first = doc["steps"][0];
    // With an EP document the overview step opens that document by its absolute path, where the
    // run without one opened the first new file. No pattern is stored for it.
    EXPECT_EQ(first["file"], (h.root / "docs/ep-v2_Plan.md").string());
    EXPECT_FALSE(first.contains("pattern"));
    EXPECT_NE(first["description"].get<std::string>().find(
                  "**EP 宣稱對照：未比對**——profile 未載入——--repo 未指到含 .tessary.toml 的 checkout；"),
              std::string::npos);

    // An EP document that does not exist stops the run before anything is written.
    auto missing = tessary({"delta_tour", "--ep", "docs/none.md", "--task", "t", "--out-dir", out_dir.string(),
                            h.snapshot_of(h.c1).string(), h.snapshot_of(h.c3).string()},
                           in_repo);
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.err.starts_with("[FAIL] EP 檔不存在或非檔案：docs/none.md")) << missing.err;
    // The one file counted here is the tour of the successful run above.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
}

// Everything under the temporary folder, relative to it: what a refused command must leave alone.
std::vector<std::string> tree_of(const fs::path& dir) {
    // Collects paths only, so a comparison of two results notices files added or removed but not
    // changed content.
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            // Skipping the entry is not enough, as the iterator would still descend into it. Git
            // may touch its own files during a run, and those must not count as a difference.
            it.disable_recursion_pending();
            continue;
        }
        out.push_back(fs::relative(it->path(), dir).string());
    }
    // Directory iteration has no defined order, so two listings can be compared only after
    // sorting.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DeltaTourE2E, CommitTextsFromSnapshotHeadersMustBeObjectIds) {
    History h;
    h.hand_snapshot(h.c3);
    const fs::path out_dir = h.root / "out";
    // Lies beside the repository but inside the temporary folder, so a file created there by git
    // reading the text as an option would show up in tree_of.
    const std::string forged_target = (h.dir.path() / "pwned").string();
    // Each text breaks the rule differently: an option, nothing at all, five hex digits where
    // seven are the minimum, a revision that git could resolve but that is no id, eight characters
    // that are not hex, and 65 hex digits, one over the maximum.
    for (const std::string& forged : {"--output=" + forged_target, std::string(), std::string("abc12"),
                                     std::string("HEAD~2"), std::string("zzzzzzzz"), std::string(65, 'a')}) {
        SCOPED_TRACE(forged);
        // The altered header is stored under c1's file name, so the path on the command line stays
        // valid and only the commit text inside can cause the refusal.
        h.hand_snapshot(forged, Json::object(), h.c1);
        // Taken after the snapshot is written, so that the test's own file is not seen as a change
        // made by the command.
        const auto before = tree_of(h.dir.path());
        auto r = tessary({"delta_tour", "--repo", h.root.string(), "--out-dir", out_dir.string(),
                          h.snapshot_of(h.c1).string(), h.snapshot_of(h.c3).string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.starts_with("[FAIL] before commit 須為 7–64 位十六進位 object id（收到：")) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tree_of(h.dir.path()), before);
    }
    // A short object id is a commit text git accepts.
    h.hand_snapshot(h.c1.substr(0, 7), Json::object(), h.c1);
    // Seven digits is the lower bound of the accepted range, and the id belongs to a real commit,
    // so this run must get through.
    auto ok = tessary({"delta_tour", "--repo", h.root.string(), "--task", "short", "--out-dir", out_dir.string(),
                       h.snapshot_of(h.c1).string(), h.snapshot_of(h.c3).string()});
    EXPECT_EQ(ok.code, 0) << ok.err;
}

TEST(DeltaTourE2E, RefusedTasksAndArcIdentifiersWriteNothing) {
    History h;
    h.hand_snapshot(h.c1);
    h.hand_snapshot(h.c3);
    const std::string repo = h.root.string();
    const auto before = tree_of(h.dir.path());
    // The task becomes part of the tour's file name, so both kinds of slash are refused, even
    // where the result would stay below the output folder.
    for (const std::string task : {"../escape", "sub/dir", "back\\slash"}) {
        SCOPED_TRACE(task);
        auto r = tessary({"delta_tour", "--repo", repo, "--task", task, "--out-dir", (h.root / "out").string(),
                          h.snapshot_of(h.c1).string(), h.snapshot_of(h.c3).string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.starts_with("[FAIL] --task 不得含路徑分隔符或 NUL（作檔名用）：")) << r.err;
    }
    // No --out-dir is given here, so the tree comparison at the end also covers the default output
    // location if that lies in the temporary folder.
    auto empty_task = tessary({"delta_tour", "--repo", repo, "--task", "", h.snapshot_of(h.c1).string(),
                               h.snapshot_of(h.c3).string()});
    EXPECT_EQ(empty_task.code, 1);
    EXPECT_EQ(empty_task.err, "[FAIL] --task 不得為空字串\n");

    // The arc id names the file .tours/delta/<id>.tour. The last two ids contain no separator but
    // stand for folders, so they need a rule of their own. Both subcommands must refuse with code
    // 2, unlike a bad task, which gives 1.
    for (const std::string id : {"../../x", "../x", "a/b", "a\\b", ".", ".."}) {
        for (const std::string form : {"register", "materialize"}) {
            SCOPED_TRACE(form + " " + id);
            auto r = tessary({"tour", form, id, "--repo", repo, "--base", h.c1, "--target", h.c3});
            EXPECT_EQ(r.code, 2);
            EXPECT_TRUE(r.err.starts_with("[FAIL] arcId 須為單一檔名（不得含 /、\\、NUL，亦不得為 . 或 ..）：")) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    // One comparison covers all the refused runs above, because each of them should have left the
    // tree as it was.
    EXPECT_EQ(tree_of(h.dir.path()), before);
}

TEST(DeltaTourE2E, TourWordsArgumentsAndCommitResolution) {
    History h;
    const std::string repo = h.root.string();
    const std::string hint =
        "[FAIL] 需提供子命令：tour register <arcId> --base X --target Y [--ep E] [--card C] ／ tour materialize <arcId>\n";
    // The expected messages print the repository path inside double quotes.
    const std::string quoted_repo = "\"" + h.root.string() + "\"";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // A missing or misspelt subcommand exits with 2 and the usage hint; the other mistakes exit
    // with 1 and their own message. In --base=--output=x the equals sign binds the text to --base,
    // so it has to fail as an unknown revision. The last case shows that --ep without a commit
    // pair is refused and not ignored.
    const std::vector<Case> cases{
        {{"tour"}, 2, hint},
        {{"tour", "regster", "a"}, 2, hint},
        {{"tour", "register", "", "--repo", repo}, 1, "[FAIL] arcId 不得為空字串\n"},
        {{"tour", "register", "a", "--repo", repo}, 1, "[FAIL] 需 --base/--target\n"},
        {{"tour", "register", "a", "--repo", repo, "--base", "HEAD"},
         1,
         "[FAIL] --base 與 --target 需成對（row-driven materialize 兩者都可省）\n"},
        {{"tour", "register", "a", "--repo", repo, "--base", "nope", "--target", "HEAD"},
         1,
         "[FAIL] commit-ish 解析失敗：nope（" + quoted_repo + " 歷史內不存在？）\n"},
        {{"tour", "register", "a", "--repo", repo, "--base=--output=x", "--target", "HEAD"},
         1,
         "[FAIL] commit-ish 解析失敗：--output=x（" + quoted_repo + " 歷史內不存在？）\n"},
        {{"tour", "materialize", "never", "--repo", repo},
         1,
         "[FAIL] arcId never 無 provenance row——先 `tour register`（或帶 --base/--target 註冊形）\n"},
        {{"tour", "materialize", "a", "--repo", repo, "--ep", "x.md"},
         1,
         "[FAIL] --card/--ep 僅註冊形有效——row-driven materialize 需與 --base/--target 成對，否則忽略即 silent drop\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        auto r = tessary(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Where --output=x would have left its file had git obeyed it as an option inside the
    // repository.
    EXPECT_FALSE(fs::exists(h.root / "x"));
    // A registration that fails must not leave a manifest behind.
    EXPECT_FALSE(fs::exists(h.root / ".tours/manifest.toml"));
    auto help = tessary({"tour", "register", "-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: tessary tour <register|materialize> [-h] [--repo REPO]\n"));
}

// Walks one arc through its refusals by repairing a single problem at a time. Each expected
// message therefore also fixes the order in which the checks run.
TEST(DeltaTourE2E, MaterialiseNeedsOneFreshSnapshotPerCommit) {
    History h;
    const std::string repo = h.root.string();
    // Registering succeeds before there are any snapshots; they are required only when the arc is
    // materialised.
    ASSERT_EQ(tessary({"tour", "register", "arc", "--repo", repo, "--base", h.c1, "--target", h.c3}).code, 0);
    const std::string snaps = (h.root / ".tessary/snapshots").string();
    const fs::path tour_file = h.root / ".tours/delta/arc.tour";
    const std::string stale_tail =
        "——snapshot 須在該 commit 現場重拍（HEAD==該 commit：重跑 `tessary snapshot --repo <repo>`；HEAD 已前進："
        "`git checkout <sha>` → `tessary build --repo <repo>` → snapshot → 回原分支）後再 materialize\n";
    auto materialize = [&] { return tessary({"tour", "materialize", "arc", "--repo", repo}); };

    // The folder exists but is empty, so the message is about the missing file for base, which is
    // looked up before target.
    fs::create_directories(snaps);
    auto r = materialize();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[FAIL] base " + h.c1 + ": snapshot 缺席：" + snaps + "/ *-" + h.c1.substr(0, 8) +
                         ".json——先在對應 commit 跑 `tessary snapshot --repo <repo>`（ask-once 未確認弧保留 inputs 即為此用）\n");

    // Base is now present but stale, and the complaint is still about the missing target: both
    // files are located before either is checked for staleness.
    h.hand_snapshot(h.c1, {{"stale", "graph 落後 HEAD"}});
    r = materialize();
    EXPECT_TRUE(r.err.starts_with("[FAIL] target " + h.c3 + ": snapshot 缺席：")) << r.err;

    h.hand_snapshot(h.c3);
    r = materialize();
    EXPECT_EQ(r.err, "[FAIL] base snapshot stale（fail-loud）：graph 落後 HEAD" + stale_tail);
    // An empty stale text counts as fresh, which is why the next message has moved on to target.
    h.hand_snapshot(h.c1, {{"stale", ""}});
    h.hand_snapshot(h.c3, {{"stale", "lag"}});
    r = materialize();
    EXPECT_EQ(r.err, "[FAIL] target snapshot stale（fail-loud）：lag" + stale_tail);
    EXPECT_FALSE(fs::exists(tour_file));

    // A second file ending in the same eight characters makes the commit's snapshot ambiguous.
    h.hand_snapshot(h.c3, {{"stale", nullptr}});
    // A null stale value also counts as fresh, so target's only remaining problem is this second
    // match. The expected message lists other- before shop-.
    const fs::path twin = h.root / ".tessary/snapshots" / ("other-" + h.c3.substr(0, 8) + ".json");
    fs::copy_file(h.snapshot_of(h.c3), twin);
    r = materialize();
    EXPECT_EQ(r.err, "[FAIL] target " + h.c3 + ": snapshot 歧義（-" + h.c3.substr(0, 8) + ".json 命中 2）：[\"" +
                         twin.string() + "\", \"" + h.snapshot_of(h.c3).string() + "\"]\n");
    fs::remove(twin);

    // Removing the twin is the only change since the last refusal, so the same command now has to
    // succeed.
    r = materialize();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(tour_file));
}

// A committed snapshot whose header nests far past the reader's bound ends both readers of
// snapshots with the file named and nothing written, before a recursive reader could overflow.
TEST(DeltaTourE2E, SnapshotHeadersNestedTooDeepAreRefused) {
    History h;
    h.hand_snapshot(h.c1);
    const std::string repo = h.root.string();
    ASSERT_EQ(tessary({"tour", "register", "arc", "--repo", repo, "--base", h.c1, "--target", h.c3}).code, 0);
    // 100,000 opened and closed arrays, far beyond the 512 levels named in the expected message.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The header is put together as text, so the test itself never has to build or dump a value
    // nested that deeply.
    write_text(h.snapshot_of(h.c3), R"({"_meta": {"commit": ")" + h.c3 + R"(", "x": )" + deep +
                                        R"(}, "files": [], "module_edges": []})");
    const std::string refused = "[FAIL] " + h.snapshot_of(h.c3).string() + " 讀取失敗：JSON nested deeper than 512 levels\n";
    const std::vector<std::vector<std::string>> commands = {
        {"delta_tour", "--repo", repo, "--out-dir", (h.root / "out").string(), h.snapshot_of(h.c1).string(),
         h.snapshot_of(h.c3).string()},
        {"tour", "materialize", "arc", "--repo", repo},
    };
    // Taken after registration, which writes the manifest, so only the two refused commands are
    // measured.
    const auto before = tree_of(h.dir.path());
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const auto r = tessary(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, refused);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tree_of(h.dir.path()), before);
    }
}


// A snapshot whose header holds 150,000 keys (about 2.5 MB) is read in linear time: both readers
// of snapshots answer well within their limit. A repeated key takes its last value.
TEST(DeltaTourE2E, SnapshotHeadersWithManyKeysAreReadQuickly) {
    History h;
    h.hand_snapshot(h.c1);
    const std::string repo = h.root.string();
    ASSERT_EQ(tessary({"tour", "register", "arc", "--repo", repo, "--base", h.c1, "--target", h.c3}).code, 0);
    // The first commit value is a well-formed id of seven digits. A reader that kept it would not
    // be stopped by the format check, so the ref comparison at the end matters.
    std::string text = R"({"_meta": {"commit": "0000000", )";
    // Each entry ends with a comma, so the real commit key can follow directly as the last one in
    // the header.
    for (int i = 0; i < 150000; ++i) text += fmt::format("\"key{}\": {}, ", i, i);
    text += R"("commit": ")" + h.c3 + R"("}, "files": [], "module_edges": []})";
    write_text(h.snapshot_of(h.c3), text);
    common::ProcessOptions limited;
    // The limit applies to each command separately, and scaled lets the test support adjust the
    // ten seconds.
    limited.timeout = testing::scaled(std::chrono::seconds(10));
    const std::vector<std::vector<std::string>> commands = {
        {"delta_tour", "--repo", repo, "--out-dir", (h.root / "out").string(), h.snapshot_of(h.c1).string(),
         h.snapshot_of(h.c3).string()},
        {"tour", "materialize", "arc", "--repo", repo},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const auto r = tessary(args, limited);
        EXPECT_EQ(r.code, 0) << r.err;
    }
    // The header's repeated commit key took its last value: the tour names the real commit.
    std::vector<fs::path> tours;
    // Only delta_tour writes to this folder; the materialised arc goes under .tours, so one file
    // is expected.
    for (const auto& e : fs::directory_iterator(h.root / "out")) tours.push_back(e.path());
    ASSERT_EQ(tours.size(), 1u);
    EXPECT_EQ(load_json(tours[0])["ref"], h.c3);
}

}  // namespace
}  // namespace tessary

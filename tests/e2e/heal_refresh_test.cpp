// Self-heal, `refresh` and the post-commit hook on tiny repositories, with the real Python
// producer behind the pyloom-index adapter and the built `tessary` binary.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "core/common.h"
#include "core/process.h"
#include "index/build.h"
#include "index/build_heal.h"
#include "index/engine/engine.h"
#include "index/engine/engine_staleness.h"
#include "index/engine/engine_stamp.h"
#include "pipeline/build_cmd.h"
#include "support/repo_template.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::commit_all;
using testing::init_git_repo;
using testing::read_text;
using testing::run_tessary;
using testing::TempDir;
using testing::write_text;

// The adapter (a link to the script) beside its symbol pass, as the build lays them out.
fs::path platform_dir() { return TESSARY_PLATFORM_DIR; }

// PATH for children: the adapter first, then the built binary, then the inherited entries.
std::string child_path() {
    const char* inherited = std::getenv("PATH");
    return platform_dir().string() + ":" + testing::tessary_bin().parent_path().string() + ":" +
           (inherited ? inherited : "/usr/bin:/bin");
}

common::ProcessOptions with_env(std::vector<std::pair<std::string, std::string>> extra = {}) {
    common::ProcessOptions o;
    o.env_set = {{"PATH", child_path()}};
    o.env_set.insert(o.env_set.end(), extra.begin(), extra.end());
    return o;
}

std::vector<fs::path> roots() { return {platform_dir()}; }

void age_file(const fs::path& p, long secs) {
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(
                       (std::chrono::system_clock::now() - std::chrono::seconds(secs)).time_since_epoch())
                       .count();
    struct utimbuf times {
        static_cast<time_t>(t), static_cast<time_t>(t)
    };
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// Two Python files (and `extra`) and one published index with its stamp. The built state is the
// same in every test that asks for it, so it comes from a template made once with the real
// producer (support/repo_template.h).
struct PyRepo {
    TempDir tmp;
    fs::path root = testing::template_root(tmp.path());
    fs::path slot = root / ".tessary" / "scip" / "index.scip";
    fs::path lock = root / ".tessary" / "scip" / ".heal.lock";

    explicit PyRepo(bool build = true, std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> files{
            {"a.py", "def foo():\n    return 1\n"},
            {"b.py", "from a import foo\n\n\ndef bar():\n    return foo()\n"},
            {".gitignore", ".tessary/\n"}};
        files.insert(files.end(), extra.begin(), extra.end());
        if (!build) {
            for (const auto& [rel, text] : files) write_text(root / rel, text);
            init_git_repo(root);
            return;
        }
        testing::from_template(root, "py-repo", files, testing::python_producer_files(), [&] {
            init_git_repo(root);
            build_slot();
        });
        EXPECT_TRUE(fs::exists(slot));
    }
    void build_slot() {
        auto r = build::build_repo(root.string(), std::nullopt, roots(), build::graph_step());
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        EXPECT_TRUE(fs::exists(slot));
    }
    // A governed source changes its content, so the stamp's identity no longer matches.
    void edit() { write_text(root / "a.py", "def foo():\n    return 2\n\n\ndef baz():\n    return foo()\n"); }
    bool stale() const {
        auto s = engine::evaluate_staleness(root.string(), slot, identity::CachePolicy::Reuse);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
        return s && s->is_stale();
    }
    bool index_has(std::string_view text) const {
        auto idx = engine::load_index(slot);
        if (!idx) return false;
        for (const auto& doc : idx->index().documents())
            for (const auto& sym : doc.symbols())
                if (sym.symbol().find(text) != std::string::npos) return true;
        return false;
    }
};

template <class T>
const T* as(const build::HealOutcome& o) {
    return std::get_if<T>(&o.value);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

TEST(SelfHeal, EditHealsAndTheSlotIsFreshAfterwards) {
    PyRepo r;
    ASSERT_FALSE(r.stale());
    EXPECT_TRUE(as<build::HealOutcome::Fresh>(build::ensure_fresh(r.root.string(), roots(), build::graph_step())));

    r.edit();
    ASSERT_TRUE(r.stale());
    EXPECT_FALSE(r.index_has("baz()."));
    auto out = build::ensure_fresh(r.root.string(), roots(), build::graph_step());
    const auto* healed = as<build::HealOutcome::Healed>(out);
    ASSERT_TRUE(healed) << out.value.index();
    EXPECT_GT(healed->seconds, 0.0);
    EXPECT_TRUE(r.index_has("baz().")) << "the rebuilt index answers";
    // The heal publishes the graph of the new index with it: foo, baz and bar, and baz's call.
    EXPECT_EQ(healed->nodes, 3u);
    {
        auto graph = common::connect_ro(r.root / ".tessary" / "graph.db");
        ASSERT_TRUE(graph.has_value()) << graph.error();
        auto st = graph->prepare("SELECT COUNT(*) FROM edges WHERE kind = 'CALLS' AND caller_symbol LIKE '%baz().'");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->int64(0), 1);
    }
    EXPECT_FALSE(r.stale());
    auto freshness = run_tessary({"freshness", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(freshness.exit_code, 0) << freshness.out << freshness.err;
    EXPECT_FALSE(fs::exists(r.lock));
    EXPECT_FALSE(fs::exists(build::churn_marker(r.slot)));
}

// The road of a query: a default-slot scip_refs heals first and answers from the rebuilt index,
// unless TESSARY_AUTOHEAL is exactly "off".
TEST(SelfHeal, QueryHealsUnlessAutohealIsOff) {
    PyRepo r;
    r.edit();
    auto off = run_tessary({"scip_refs", "baz", "--repo", r.root.string()}, with_env({{"TESSARY_AUTOHEAL", "off"}}));
    EXPECT_EQ(off.exit_code, 1) << "the stale index knows no baz: " << off.out;
    EXPECT_EQ(off.err.find("index healed"), std::string::npos) << off.err;
    EXPECT_TRUE(r.stale());

    auto healed = run_tessary({"scip_refs", "baz", "--repo", r.root.string()}, with_env({{"TESSARY_AUTOHEAL", "OFF"}}));
    EXPECT_EQ(healed.exit_code, 0) << healed.out << healed.err;
    EXPECT_NE(healed.out.find("DEF  a.py:5"), std::string::npos) << healed.out;
    EXPECT_TRUE(healed.err.starts_with("[OK] index healed（")) << healed.err;
    EXPECT_FALSE(fs::exists(r.lock));

    auto freshness = run_tessary({"freshness", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(freshness.exit_code, 0) << freshness.out << freshness.err;
    auto again = run_tessary({"scip_refs", "baz", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "") << "a fresh slot heals nothing";
}

TEST(SelfHeal, AbandonedLockIsTakenOver) {
    PyRepo r;
    write_text(r.lock, "1 2000-01-01T00:00:00+00:00\n");
    age_file(r.lock, 700);
    r.edit();
    auto out = build::ensure_fresh(r.root.string(), roots(), build::graph_step());
    EXPECT_TRUE(as<build::HealOutcome::Healed>(out)) << out.value.index();
    EXPECT_FALSE(fs::exists(r.lock));
    EXPECT_FALSE(r.stale());
}

TEST(SelfHeal, CooldownServesTheExistingIndexUntilHeadMoves) {
    PyRepo r;
    build::write_churn_marker(r.slot);
    const std::string line =
        "[WARN] 活躍編輯中（上次癒合未能收斂）——cooldown 內跳過重癒，本次查詢以現存索引作答\n";

    // Even a fresh slot answers with the cool-down line while it lasts.
    auto fresh = build::ensure_fresh(r.root.string(), roots(), build::graph_step());
    ASSERT_TRUE(as<build::HealOutcome::ServedStale>(fresh));
    EXPECT_EQ(joined(as<build::HealOutcome::ServedStale>(fresh)->lines), line);

    r.edit();
    auto stale = build::ensure_fresh(r.root.string(), roots(), build::graph_step());
    ASSERT_TRUE(as<build::HealOutcome::ServedStale>(stale));
    EXPECT_EQ(joined(as<build::HealOutcome::ServedStale>(stale)->lines), line);
    EXPECT_TRUE(r.stale());

    // A moved HEAD lifts the cool-down: the heal runs and clears the marker.
    commit_all(r.root, "edit");
    auto healed = build::ensure_fresh(r.root.string(), roots(), build::graph_step());
    EXPECT_TRUE(as<build::HealOutcome::Healed>(healed)) << healed.value.index();
    EXPECT_FALSE(fs::exists(build::churn_marker(r.slot)));
}

// A heal whose build converges to an empty slot hands over the build's notes; each must stay a
// line of its own wherever it is printed.
TEST(SelfHeal, ConvergedEmptySlotNotesAreWholeLines) {
    PyRepo r;
    fs::create_directories(r.root / "pkg");
    fs::rename(r.root / "a.py", r.root / "pkg" / "a.py");
    fs::rename(r.root / "b.py", r.root / "pkg" / "b.py");
    write_text(r.root / ".tessary.toml", "exclude = [\"pkg/\"]\n");
    auto out = run_tessary({"refresh", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(fs::exists(r.slot));
    ASSERT_TRUE(out.err.starts_with("[OK] refresh：索引已重產（")) << out.err;
    const auto lines = std::count(out.err.begin(), out.err.end(), '\n');
    EXPECT_GE(lines, 2) << "the build's notes follow the healed line: " << out.err;
    EXPECT_TRUE(out.err.ends_with("\n")) << out.err;
}

TEST(Refresh, ThroughTheBinary) {
    PyRepo r;
    auto refresh = [&](std::vector<std::pair<std::string, std::string>> env = {}) {
        return run_tessary({"refresh", "--repo", r.root.string()}, with_env(std::move(env)));
    };

    // Fresh slot, HEAD unmoved: nothing to say.
    auto quiet = refresh();
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    // Only HEAD moved: the stamp follows it.
    write_text(r.root / "README.md", "docs\n");
    commit_all(r.root, "docs only");
    const std::string head = std::string(common::trim(testing::git(r.root, {"rev-parse", "HEAD"})));
    ASSERT_NE(engine::stamped_head(r.slot), head);
    auto restamp = refresh();
    EXPECT_EQ(restamp.exit_code, 0);
    EXPECT_EQ(restamp.out, "");
    EXPECT_EQ(restamp.err, "[OK] refresh：索引新鮮，meta head 已同步\n");
    EXPECT_EQ(engine::stamped_head(r.slot), head);
    EXPECT_EQ(refresh().err, "");

    // A stale slot heals whatever TESSARY_AUTOHEAL says.
    r.edit();
    auto healed = refresh({{"TESSARY_AUTOHEAL", "off"}});
    EXPECT_EQ(healed.exit_code, 0);
    EXPECT_EQ(healed.out, "");
    EXPECT_TRUE(std::regex_search(healed.err, std::regex("^\\[OK\\] refresh：索引已重產（[0-9]+\\.[0-9]s，3 nodes）\n")))
        << healed.err;
    EXPECT_FALSE(r.stale());

    // During a cool-down the heal's lines come first and the closing warning last.
    build::write_churn_marker(r.slot);
    auto cooling = refresh();
    EXPECT_EQ(cooling.exit_code, 0);
    EXPECT_EQ(cooling.err,
              "[WARN] 活躍編輯中（上次癒合未能收斂）——cooldown 內跳過重癒，本次查詢以現存索引作答\n"
              "[WARN] refresh：以現存索引收尾\n");
}

std::string graph_head(const fs::path& repo) {
    auto db = common::connect_ro(repo / ".tessary" / "graph.db");
    EXPECT_TRUE(db) << db.error();
    if (!db) return {};
    auto st = db->prepare("SELECT value FROM metadata WHERE key = 'git_head_sha'");
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    return st && row && *row ? st->text(0) : std::string();
}

std::vector<std::string> data_dir_leftovers(const fs::path& repo) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(repo / ".tessary")) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".graph.db") || name.starts_with("graph.db-") || name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

// A commit that touches no source leaves the index and the graph right for the new HEAD: once
// `refresh` has moved the stamp's head, the graph's readers must not call the graph stale.
TEST(Refresh, HeadSyncMovesTheGraphsHeadToo) {
    PyRepo r;
    const fs::path graph = r.root / ".tessary" / "graph.db";
    const std::string built_at = std::string(common::trim(testing::git(r.root, {"rev-parse", "HEAD"})));
    ASSERT_EQ(graph_head(r.root), built_at);
    const auto node_rows = [&] {
        std::string rows;
        auto db = common::connect_ro(graph);
        if (!db) return rows;
        auto st = db->prepare("SELECT symbol, line_start, line_end FROM nodes ORDER BY id");
        if (!st) return rows;
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            rows += st->text(0) + " " + st->text(1) + " " + st->text(2) + "\n";
        }
        return rows;
    };
    const std::string nodes_before = node_rows();
    ASSERT_FALSE(nodes_before.empty());

    write_text(r.root / "README.md", "docs\n");
    commit_all(r.root, "docs only");
    const std::string head = std::string(common::trim(testing::git(r.root, {"rev-parse", "HEAD"})));
    const auto snapshot = [&] {
        return run_tessary({"snapshot", "--repo", r.root.string()}, with_env());
    };
    const auto hub = [&] { return run_tessary({"hub_refs", "foo", "--repo", r.root.string()}, with_env()); };
    // Before the refresh both readers see a graph of the old commit.
    EXPECT_NE(snapshot().out.find("[WARN] graph stale: graph sha"), std::string::npos);
    EXPECT_NE(hub().err.find("[WARN] graph.db 建於 " + built_at), std::string::npos);

    auto refresh = run_tessary({"refresh", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(refresh.exit_code, 0);
    EXPECT_EQ(refresh.err, "[OK] refresh：索引新鮮，meta head 已同步\n");
    EXPECT_EQ(engine::stamped_head(r.slot), head);
    EXPECT_EQ(graph_head(r.root), head);
    EXPECT_EQ(node_rows(), nodes_before);
    EXPECT_TRUE(data_dir_leftovers(r.root).empty()) << ::testing::PrintToString(data_dir_leftovers(r.root));

    auto snap = snapshot();
    EXPECT_EQ(snap.exit_code, 0) << snap.err;
    EXPECT_EQ(snap.out.find("graph stale"), std::string::npos) << snap.out;
    EXPECT_EQ(hub().err.find("graph.db 建於"), std::string::npos);

    // A graph that was not in step with the stamp (here: it says another commit) is left alone.
    {
        auto db = common::Db::open_rw(graph);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("UPDATE metadata SET value = 'elsewhere' WHERE key = 'git_head_sha'"));
    }
    write_text(r.root / "NOTES.md", "more docs\n");
    commit_all(r.root, "more docs");
    refresh = run_tessary({"refresh", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(refresh.err, "[OK] refresh：索引新鮮，meta head 已同步\n");
    EXPECT_EQ(graph_head(r.root), "elsewhere");
}

TEST(Refresh, WithoutSlotAndUsageErrorsAndLegacyHook) {
    PyRepo r(/*build=*/false);
    auto none = run_tessary({"refresh", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(none.err.starts_with("[WARN] 索引過期檢查失敗（")) << none.err;
    EXPECT_TRUE(none.err.ends_with("）——背景 refresh 結束\n")) << none.err;
    EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(r.slot));

    write_text(r.root / ".githooks" / "post-commit", "#!/bin/sh\n# tessary post-commit refresh (opt-in)\nnohup x &\n");
    auto legacy = run_tessary({"refresh", "--repo", r.root.string()}, with_env());
    EXPECT_TRUE(legacy.err.starts_with("[WARN] post-commit hook 為舊格式——重跑 `tessary hook install --repo " +
                                       r.root.string() + "` 升級（burst debounce）\n"))
        << legacy.err;
    // Only a hook read as text counts; a foreign one adds nothing.
    for (const std::string text : {"#!/bin/sh\n# tessary post-commit refresh (opt-in)\nnohup x \xff &\n",
                                   "#!/bin/sh\nnohup tessary refresh &\n"}) {
        write_text(r.root / ".githooks" / "post-commit", text);
        auto quiet = run_tessary({"refresh", "--repo", r.root.string()}, with_env());
        EXPECT_TRUE(quiet.err.starts_with("[WARN] 索引過期檢查失敗（")) << quiet.err;
    }

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    const std::string usage =
        "usage: tessary refresh --repo <repo>   (background index refresh)\n"
        "       tessary hook install --repo <repo>  (opt-in post-commit wiring)\n"
        "       tessary hook remove --repo <repo>\n";
    const std::vector<Case> cases = {
        {{"refresh"}, 2, "", "[FAIL] the following arguments are required: --repo\n"},
        {{"hook", "install"}, 2, "", "[FAIL] the following arguments are required: --repo\n"},
        {{"hook", "--repo", r.root.string()}, 2, "", "[FAIL] the following arguments are required: install|remove\n"},
        {{"hook", "list", "--repo", r.root.string()}, 2, "", "[FAIL] hook 位置參數需為 install 或 remove（得到 list）\n"},
        {{"refresh", "--bogus"}, 2, "", "[FAIL] unrecognized arguments: --bogus\n"},
        {{"refresh", "-h"}, 0, usage, ""},
        {{"hook", "--help"}, 0, usage, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + std::to_string(c.args.size()));
        auto res = run_tessary(c.args, with_env());
        EXPECT_EQ(res.exit_code, c.code);
        EXPECT_EQ(res.out, c.out);
        EXPECT_EQ(res.err, c.err);
    }
}

// Two heals started at once: one rebuild, a valid fresh slot, no lock left behind.
TEST(Refresh, ConcurrentHealsRebuildOnce) {
    PyRepo r;
    r.edit();
    std::vector<std::string> errs(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            auto res = common::run_process(testing::tessary_bin().string(), {"refresh", "--repo", r.root.string()},
                                           with_env());
            if (res) errs[i] = res->err;
        });
    for (auto& t : threads) t.join();
    int rebuilt = 0, reused = 0;
    for (const auto& e : errs) {
        if (e.find("[OK] refresh：索引已重產") != std::string::npos) ++rebuilt;
        if (e == "[OK] refresh：同 slot 並發 heal，等待後重用\n") ++reused;
    }
    EXPECT_EQ(rebuilt, 1) << errs[0] << "|" << errs[1];
    EXPECT_EQ(rebuilt + reused + (errs[0].empty() || errs[1].empty() ? 1 : 0), 2) << errs[0] << "|" << errs[1];
    EXPECT_FALSE(fs::exists(r.lock));
    EXPECT_TRUE(engine::load_index(r.slot).has_value());
    EXPECT_FALSE(r.stale());
}

fs::path fakes_dir(std::string_view name) { return testing::source_dir() / "tests" / "fakes" / std::string(name); }

const std::string kClosing = "[WARN] refresh：以現存索引收尾\n";
const std::string kCoolingLine =
    "[WARN] 活躍編輯中（上次癒合未能收斂）——cooldown 內跳過重癒，本次查詢以現存索引作答\n";

// A producer that never indexes one governed file: the heal publishes, the post-heal document set
// differs, the churn marker stops the next heal, and the existing index answers meanwhile.
TEST(SelfHeal, ProducerThatSkipsAGovernedFileIsFalseStale) {
    PyRepo r(/*build=*/true, {{"unindexed.py", "def lonely():\n    return 0\n"}});
    r.edit();
    ASSERT_TRUE(r.stale());

    common::ProcessOptions o;
    o.env_set = {{"PATH", fakes_dir("skipping_pyloom").string() + ":" + child_path()}};
    auto healed = run_tessary({"refresh", "--repo", r.root.string()}, o);
    EXPECT_EQ(healed.exit_code, 0);
    EXPECT_EQ(healed.out, "");
    EXPECT_TRUE(healed.err.ends_with(
        "[WARN] 偵測與 producer 語料不一致（false-stale：missing=1，extra=0，例：unindexed.py）——不迴圈，"
        "本次查詢以現存索引作答（cooldown 內後續查詢不再重癒）\n" +
        kClosing))
        << healed.err;
    EXPECT_TRUE(r.index_has("baz().")) << "the heal published what the producer made";
    EXPECT_TRUE(fs::exists(build::churn_marker(r.slot)));
    EXPECT_FALSE(fs::exists(r.lock));

    auto cooling = run_tessary({"refresh", "--repo", r.root.string()}, o);
    EXPECT_EQ(cooling.err, kCoolingLine + kClosing) << "no rebuild within the cool-down";
}

// A source edited after the heal stamped the index and before it judged the result: the slot is
// still stale, so the marker starts the cool-down instead of another rebuild. The git stand-in
// makes the edit during the post-heal judgement; with the identity cache off that judgement
// reads the sources' contents after it.
TEST(SelfHeal, SourcesChangedDuringTheHealStartTheCooldown) {
    PyRepo r;
    r.edit();
    ASSERT_TRUE(r.stale());
    auto real_git = common::resolve_bin("git", build::producer_roots(), "");
    ASSERT_TRUE(real_git.has_value()) << real_git.error();
    const fs::path stamp = engine::meta_path(r.slot);
    const fs::path stamp_copy = r.tmp / "stamp-before-heal.json";
    fs::copy_file(stamp, stamp_copy);

    common::ProcessOptions o;
    o.env_set = {{"PATH", fakes_dir("late_edit_git").string() + ":" + child_path()},
                 {"TESSARY_TEST_REAL_GIT", real_git->string()},
                 {"TESSARY_TEST_STAMP", stamp.string()},
                 {"TESSARY_TEST_STAMP_COPY", stamp_copy.string()},
                 {"TESSARY_TEST_EDIT_FILE", (r.root / "b.py").string()},
                 {"TESSARY_IDENTITY_CACHE", "off"},
                 // The judgement reads HEAD from .git itself unless git is told where it is: then
                 // it asks git, and the stand-in gets its turn.
                 {"GIT_DIR", (r.root / ".git").string()}};
    auto out = run_tessary({"refresh", "--repo", r.root.string()}, o);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.err,
              "[WARN] heal 期間原始碼又變動——本次查詢以現存索引作答（cooldown 內後續查詢不再重癒）\n" + kClosing);
    EXPECT_FALSE(fs::exists(stamp_copy)) << "the edit happened";
    EXPECT_TRUE(r.index_has("baz().")) << "the heal published before the edit";
    EXPECT_TRUE(r.stale());
    EXPECT_TRUE(fs::exists(build::churn_marker(r.slot)));
    EXPECT_FALSE(fs::exists(r.lock));
}

// Whether any process has its working folder in `dir`, at one look (see wait_until_none_left).
// git runs a hook from the work tree, and whatever the hook starts in the background (its waiter,
// then the refresh) stays there, each started before the one that started it ends: none left
// means the hooks have done all they will. The hook itself has ended when the commit returns,
// after it started its waiter; from there on the work is handed on once, when the waiter starts
// the refresh and ends (the refresh waits for all it starts), so two looks in a row that find
// nobody cannot both have missed it.
bool processes_within(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        const fs::path cwd = fs::read_symlink(e.path() / "cwd", link_ec);
        if (link_ec) continue;
        if (std::mismatch(dir.begin(), dir.end(), cwd.begin(), cwd.end()).first == dir.end()) return true;
    }
    return false;
}

// The hook as git runs it: a burst of three commits leads to one background refresh.
TEST(Hook, BurstOfCommitsRunsOneRefresh) {
    PyRepo r;
    auto install = run_tessary({"hook", "install", "--repo", r.root.string()}, with_env());
    ASSERT_EQ(install.exit_code, 0) << install.err;
    EXPECT_TRUE(install.out.starts_with("[OK] hook installed：")) << install.out;
    // The hook pins the binary under test, found on PATH ahead of any installed copy.
    EXPECT_NE(read_text(r.root / ".githooks" / "post-commit").find("nohup '" + testing::tessary_bin().string() + "'"),
              std::string::npos);
    auto again = run_tessary({"hook", "install", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(again.out, "[OK] hook 已安裝（冪等）：" + (r.root / ".githooks" / "post-commit").string() + "\n");

    // The hook reads the time with `date +%s`: a clock held still while the three commits run
    // puts them in one quiet window however long each takes, and moving it on by the window
    // lets the waiter the first one started run its refresh.
    TempDir clock_dir;
    const fs::path clock = clock_dir / "now";
    const long long held = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    write_text(clock, std::to_string(held) + "\n");
    // The waiter sleeps until the commits are over: a look of its own while a commit's hook
    // rewrites refresh.pending would find the file empty, count the last commit as long past and
    // start its refresh within the burst.
    const fs::path gate = clock_dir / "sleep-gate";
    write_text(gate, "");
    common::ProcessOptions o;
    o.env_set = {{"PATH", fakes_dir("held_clock").string() + ":" + child_path()},
                 {"TESSARY_TEST_CLOCK", clock.string()},
                 {"TESSARY_TEST_SLEEP_GATE", gate.string()},
                 {"TESSARY_REFRESH_QUIET_SECS", "1"},
                 {"GIT_AUTHOR_NAME", "t"},
                 {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                 {"GIT_COMMITTER_NAME", "t"},
                 {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
    for (int i = 0; i < 3; ++i) {
        auto c = common::run_process("git", {"-C", r.root.string(), "commit", "-q", "--allow-empty", "-m",
                                             "burst " + std::to_string(i)},
                                     o);
        ASSERT_TRUE(c && c->success()) << (c ? c->err : c.error());
    }
    // Each look of the waiter reads the clock twice, its heartbeat into refresh.scheduled first:
    // a third read after the gate opens is the heartbeat of the next look, which the waiter takes
    // only when the first found the window not yet quiet.
    const fs::path looks = clock.string() + ".looks";
    const std::size_t before = read_text(looks).size();
    fs::remove(gate);
    ASSERT_TRUE(testing::wait_until([&] { return read_text(looks).size() >= before + 3 * std::string("look\n").size(); },
                                    std::chrono::seconds(30)))
        << "the waiter did not look again";
    EXPECT_FALSE(fs::exists(r.root / ".tessary" / "refresh.log")) << "the waiter started the refresh with the clock held";
    write_text(clock, std::to_string(held + 1) + "\n");
    const fs::path data = r.root / ".tessary";
    const fs::path log = data / "refresh.log";
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(log) && read_text(log).ends_with('\n'); }, std::chrono::seconds(30)));
    // A second refresh would come from a second waiter, which lives until it has started it.
    ASSERT_TRUE(testing::wait_until_none_left([&] { return !processes_within(r.root); }, std::chrono::seconds(30)));
    EXPECT_EQ(read_text(log), "[OK] refresh：索引新鮮，meta head 已同步\n");
    EXPECT_FALSE(fs::exists(data / "refresh.pending"));
    EXPECT_FALSE(fs::exists(data / "refresh.scheduled"));
    EXPECT_EQ(engine::stamped_head(r.slot), std::string(common::trim(testing::git(r.root, {"rev-parse", "HEAD"}))));

    auto removed = run_tessary({"hook", "remove", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_TRUE(removed.out.starts_with("[OK] hook removed：")) << removed.out;
    auto removed_again = run_tessary({"hook", "remove", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(removed_again.out, "[WARN] 找不到 .githooks/post-commit\n");
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {


// An edit made after the producer read the sources but before the build stamped the slot.
TEST(SlotHardening, EditDuringTheBuildLeavesTheSlotStale) {
    PyRepo r(/*build=*/false);
    common::ProcessOptions o;
    o.env_set = {{"PATH", fakes_dir("editing_pyloom").string() + ":" + child_path()},
                 {"TESSARY_TEST_EDIT_FILE", (r.root / "a.py").string()}};
    auto built = run_tessary({"build", "--repo", r.root.string()}, o);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    ASSERT_NE(read_text(r.root / "a.py").find("def late"), std::string::npos) << "the stand-in edited";
    EXPECT_FALSE(r.index_has("late().")) << "the producer ran before the edit";

    auto fresh = run_tessary({"freshness", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(fresh.exit_code, 1) << fresh.out;
    EXPECT_NE(fresh.out.find("content-drift"), std::string::npos) << fresh.out;

    // The next query heals and answers from the edited code.
    auto q = run_tessary({"scip_refs", "late", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(q.exit_code, 0) << q.err;
    EXPECT_TRUE(r.index_has("late()."));

    // An explicit re-stamp still describes the tree as it is now.
    r.edit();
    auto restamp = run_tessary({"scip_refs", "--repo", r.root.string(), "--stamp-meta"}, with_env());
    ASSERT_EQ(restamp.exit_code, 0) << restamp.err;
    EXPECT_FALSE(r.stale());
}

TEST(SlotHardening, EmptyOrUndecodableSlotHealsOnTheNextQuery) {
    struct Case { const char* name; std::string bytes; };
    const Case cases[] = {{"truncated to nothing", ""}, {"garbage past the minimum", std::string(4096, '\xff')}};
    for (const auto& c : cases) {
        PyRepo r;
        write_text(r.slot, c.bytes);
        if (c.bytes.empty()) {
            auto fresh = run_tessary({"freshness", "--repo", r.root.string(), "--json"}, with_env());
            EXPECT_EQ(fresh.exit_code, 1) << c.name << fresh.out;
            EXPECT_NE(fresh.out.find("damaged-slot"), std::string::npos) << fresh.out;
        }
        auto q = run_tessary({"scip_refs", "foo", "--repo", r.root.string()}, with_env());
        EXPECT_EQ(q.exit_code, 0) << c.name << q.err;
        EXPECT_NE(q.out.find("a.py"), std::string::npos) << c.name << q.out;
        EXPECT_TRUE(r.index_has("foo().")) << c.name;
        EXPECT_FALSE(fs::exists(r.lock)) << c.name;
    }
}

TEST(SlotHardening, LockOfADeadHealerIsTakenOverAtOnce) {
    PyRepo r;
    write_text(r.lock, std::to_string(testing::dead_pid()) + " " + engine::utc_now_iso() + "\n");
    r.edit();
    auto q = run_tessary({"scip_refs", "baz", "--repo", r.root.string()}, with_env());
    EXPECT_EQ(q.exit_code, 0) << q.err;
    EXPECT_TRUE(r.index_has("baz()."));
    EXPECT_FALSE(fs::exists(r.lock));
    // Waiting for the dead holder would have ended in the peer time-out and a stale answer.
    EXPECT_EQ(q.err.find("heal lock 等待逾時"), std::string::npos) << q.err;

    // A live holder is still waited for: this process holds it.
    auto held = build::acquire_heal_lock(r.slot.parent_path());
    ASSERT_TRUE(held && held->has_value());
    auto other = build::acquire_heal_lock(r.slot.parent_path());
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());
}

// Every healer makes its lock a regular file. Whatever else stands where the lock belongs is no
// healer's and is never opened: a pipe (no writer would ever come), or a link to a pipe or to a
// device, is taken over at once as a dead healer's lock is. A folder there cannot be taken over:
// the query answers at once from the index it has, saying why, and never waits on it.
TEST(SlotHardening, WhatNoHealerMakesInPlaceOfTheLockIsTakenOverWithoutBeingOpened) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& lock, const fs::path& outside)> plant;
        bool taken_over;
    };
    const std::vector<Case> cases{
        {"a pipe", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, true},
        {"a link to a pipe out of the repository",
         [](const fs::path& lock, const fs::path& outside) {
             ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
             fs::create_symlink(outside / "pipe", lock);
         },
         true},
        {"a link to a device", [](const fs::path& lock, const fs::path&) { fs::create_symlink("/dev/zero", lock); }, true},
        {"a folder",
         [](const fs::path& lock, const fs::path&) { write_text(lock / "kept", "a file a checkout left\n"); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PyRepo r;
        TempDir outside;
        c.plant(r.lock, outside.path());
        r.edit();
        common::ProcessOptions o = with_env();
        // Far below the time a query waits for a healer that holds the lock.
        o.timeout = testing::scaled(std::chrono::milliseconds(60000));
        o.contain = true;
        // A name the index has before the edit and after it: answered either way.
        auto q = run_tessary({"scip_refs", "foo", "--repo", r.root.string()}, o);
        if (q.timed_out) {
            ADD_FAILURE() << "the query waited on what stands at the lock";
            continue;
        }
        EXPECT_EQ(q.exit_code, 0) << q.err;
        EXPECT_EQ(q.err.find("heal lock 等待逾時"), std::string::npos) << q.err;
        if (c.taken_over) {
            EXPECT_TRUE(r.index_has("baz()."));
            EXPECT_FALSE(fs::exists(fs::symlink_status(r.lock)));
        } else {
            EXPECT_FALSE(r.index_has("baz()."));
            EXPECT_NE(q.err.find("本次查詢以現存索引作答"), std::string::npos) << q.err;
            EXPECT_EQ(read_text(r.lock / "kept"), "a file a checkout left\n");
        }
        // Nothing out of the repository was opened for writing or removed.
        if (c.what.find("out of the repository") != std::string::npos) {
            struct stat st {};
            ASSERT_EQ(::lstat((outside / "pipe").c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
    }
}

TEST(SlotHardening, CommittedLinksUnderTheDataDirectoryAreRefused) {
    {
        PyRepo r;
        fs::remove(r.slot);
        fs::create_symlink("/dev/zero", r.slot);
        auto fresh = run_tessary({"freshness", "--repo", r.root.string()}, with_env());
        EXPECT_EQ(fresh.exit_code, 2);
        EXPECT_NE(fresh.err.find("是符號連結——拒絕跟隨"), std::string::npos) << fresh.err;
        // The query ends promptly with a failure instead of reading a device without end.
        auto q = run_tessary({"scip_refs", "foo", "--repo", r.root.string()}, with_env());
        EXPECT_NE(q.exit_code, 0);
        EXPECT_TRUE(fs::is_symlink(r.slot)) << "nothing was written through the link";
        auto b = run_tessary({"build", "--repo", r.root.string()}, with_env());
        EXPECT_NE(b.exit_code, 0);
        EXPECT_NE(b.err.find("是符號連結"), std::string::npos) << b.err;
    }
    {
        // A linked data directory: the build writes nothing into its target.
        TempDir outside;
        PyRepo r(/*build=*/false);
        fs::create_symlink(outside.path(), r.root / ".tessary");
        auto b = run_tessary({"build", "--repo", r.root.string()}, with_env());
        EXPECT_NE(b.exit_code, 0);
        EXPECT_TRUE(fs::is_empty(outside.path()));
    }
    {
        // The hook's own files: a committed link is replaced, its target left alone.
        TempDir outside;
        PyRepo r;
        const fs::path target = outside / "victim";
        write_text(target, "keep");
        fs::create_symlink(target, r.root / ".tessary" / "refresh.pending");
        fs::create_symlink(target, r.root / ".tessary" / "refresh.log");
        // A commit the slot's stamp has not seen: the refresh re-stamps the head and says so,
        // which tells the test it has run (on a head it knows, it would say nothing).
        testing::git(r.root, {"commit", "-q", "--allow-empty", "-m", "moved"});
        auto install = run_tessary({"hook", "install", "--repo", r.root.string()}, with_env());
        ASSERT_EQ(install.exit_code, 0) << install.err;
        // As git runs it: from the work tree.
        common::ProcessOptions ho = with_env({{"TESSARY_REFRESH_QUIET_SECS", "1"}});
        ho.cwd = r.root;
        auto hook = common::run_process("sh", {(r.root / ".githooks" / "post-commit").string()}, ho);
        ASSERT_TRUE(hook);
        // The refresh the hook started in the background writes what it found to its log as it
        // ends; then nothing the hook started is left to write.
        const fs::path log = r.root / ".tessary" / "refresh.log";
        EXPECT_TRUE(testing::wait_until([&] { return fs::exists(log) && read_text(log).ends_with('\n'); },
                                        std::chrono::seconds(30)))
            << "the background refresh ran";
        ASSERT_TRUE(testing::wait_until_none_left([&] { return !processes_within(r.root); }, std::chrono::seconds(30)));
        EXPECT_FALSE(fs::is_symlink(log));
        EXPECT_EQ(read_text(log), "[OK] refresh：索引新鮮，meta head 已同步\n");
        EXPECT_EQ(read_text(target), "keep");
        EXPECT_FALSE(fs::is_symlink(r.root / ".tessary" / "refresh.pending"));
    }
}

TEST(SlotHardening, LeftoversOfDeadBuildsAreSwept) {
    PyRepo r;
    const fs::path dir = r.slot.parent_path();
    const long dead = testing::dead_pid();
    const long live = static_cast<long>(::getpid());
    const std::vector<std::string> doomed{fmt::format(".stage-{}-0", dead), fmt::format(".part-{}-0-python.scip", dead),
                                          fmt::format(".publish-{}-0.scip", dead),
                                          fmt::format("..part-{}-1-python.scip.pyloom-{}.tmp", dead, dead),
                                          fmt::format(".index.scip.meta.json.{}-3.tmp", dead)};
    const std::vector<std::string> kept{fmt::format(".stage-{}-900", live), fmt::format(".part-{}-900-python.scip", live)};
    for (const auto& n : doomed) {
        if (n.starts_with(".stage-")) {
            fs::create_directories(dir / n);
            write_text(dir / n / "x", "x");
        } else {
            write_text(dir / n, "x");
        }
    }
    for (const auto& n : kept) write_text(dir / n, "x");
    auto b = run_tessary({"build", "--repo", r.root.string()}, with_env());
    ASSERT_EQ(b.exit_code, 0) << b.err;
    for (const auto& n : doomed) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
}

TEST(SlotHardening, AnswerThatCannotBeWrittenIsAFailure) {
    // The shell only redirects; the program path travels as an argument.
    auto r = common::run_process("sh", {"-c", "exec \"$0\" -V > /dev/full", testing::tessary_bin().string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_NE(r->err.find("[FAIL] 標準輸出寫入失敗"), std::string::npos) << r->err;
}

}  // namespace
}  // namespace tessary

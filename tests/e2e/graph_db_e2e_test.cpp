// `tessary graph_db` and the graph step of `build`, run as the real binary: the command's
// arguments and reports, call-site warnings, concurrent builds beside readers, and a build with
// the real producers whose graph answers `graph_query`.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common.h"
#include "support/graph_build_fixture.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Runs the `tessary` binary as a child process and compares its exit status, stdout and stderr
// with literal expectations, then opens the published graph.db read-only to check what the reports
// claim. The GraphDbCommand tests that build start from the fixture repository, whose graph has 8
// nodes and 8 edges; some then edit a source, build again and look for the change in edge kinds.
// `count` turns a failed read into -1 and `temporaries` lists leftovers, so a test can end by
// checking that its builds cleaned up. The usage text here must match the help output byte for
// byte.
const std::string kUsage =
    "usage: graph_db [-h] <build|ensure_indexes> --repo REPO [--json]\n"
    "\n"
    "自有格式 graph.db 面（v1+ S4；.tessary/graph.db——producer symbol\n"
    "鍵＋單一邊本體，取代 QGX 相容格式的角色）。\n"
    "\n"
    "ops:\n"
    "  build            cache index（任何 producer）→ nodes+edges+derived 物化\n"
    "  ensure_indexes   引擎讀鏈索引（edges 端點/flow node/nodes anchor）\n"
    "                   IF NOT EXISTS，冪等，不動資料——補舊版 build 的庫\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --repo REPO           repo root（解析 in-repo 預設 index slot）\n"
    "  --json                報告 JSON 面\n";

// Opens a new read-only connection per call, so two calls in a row may see two different published
// graphs. A failed open, prepare or step, or a query without a row, gives -1, which no COUNT(*)
// returns, so a comparison with an expected count fails instead of passing by accident.
std::int64_t count(const fs::path& db, const std::string& sql) {
    auto conn = common::connect_ro(db);
    if (!conn) return -1;
    auto st = conn->prepare(sql);
    if (!st) return -1;
    auto row = st->step();
    return row && *row ? st->int64(0) : -1;
}

// Files in .tessary that no build should leave behind.
std::vector<std::string> temporaries(const fs::path& repo) {
    std::vector<std::string> out;
    // Looks one level deep: names inside scip are not examined, while a database side file next to
    // graph.db would be listed. The iterator throws if .tessary does not exist, so call this only
    // after something has created it.
    for (const auto& e : fs::directory_iterator(repo / ".tessary")) {
        const auto name = e.path().filename().string();
        if (name != "graph.db" && name != ".gitignore" && name != "scip") out.push_back(name);
    }
    return out;
}

TEST(GraphDbCommand, ArgumentsAreCheckedInOrder) {
    TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const std::string repo = tmp.path().string();
    // Status 2 marks a wrong command line, status 1 a well-formed one whose input is absent. Rows
    // with several mistakes fix the order: `rebuild --bogus` names an unknown operation and lacks
    // --repo, yet the unrecognized argument is what gets reported. `--rep` shows that a shortened
    // option is taken for --repo, since that run gets as far as looking for the index.
    const std::vector<Case> cases = {
        {{"graph_db"}, 2, "", "[FAIL] 需提供操作（graph_db build / ensure_indexes）\n"},
        {{"graph_db", "--help"}, 0, kUsage, ""},
        {{"graph_db", "build", "-h"}, 0, kUsage, ""},
        {{"graph_db", "rebuild", "--repo", "."}, 2, "", "[FAIL] 未知操作：rebuild（支援 build / ensure_indexes）\n"},
        {{"graph_db", "rebuild", "--bogus"}, 2, "", "[FAIL] unrecognized arguments: --bogus\n"},
        {{"graph_db", "build"}, 2, "", "[FAIL] 需 --repo\n"},
        {{"graph_db", "build", "--repo", ".", "extra"}, 2, "", "[FAIL] unrecognized arguments: extra\n"},
        {{"graph_db", "build", "--rep", repo}, 1, "",
         "[FAIL] cache 不在：" + repo + "/.tessary/scip/index.scip.db，index 也不在：" + repo +
             "/.tessary/scip/index.scip——先跑 `tessary build --repo <repo>`（一次產出 index 與 graph）\n"},
        {{"graph_db", "ensure_indexes", "--repo", repo}, 1, "",
         "[FAIL] 新庫不在：" + repo + "/.tessary/graph.db——先 `graph_db build --repo` 再 ensure_indexes\n"},
    };
    for (const auto& c : cases) {
        auto r = run_tessary(c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
    // The two runs that were given this directory fail, and must do so before creating .tessary in
    // it.
    EXPECT_FALSE(fs::exists(tmp.path() / ".tessary"));
}

TEST(GraphDbCommand, ReportsAndCallSiteWarnings) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    graph_build_fixture::write_repo(repo);
    // A leftover of the old fixed temporary name that cannot be removed: a warning, no failure.
    const fs::path legacy = repo / ".tessary/graph.db.tmp-build";
    // The child directory keeps the leftover non-empty, so a removal that does not recurse cannot
    // clear it.
    fs::create_directories(legacy / "x");

    auto r = run_tessary({"graph_db", "build", "--repo", repo.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "[WARN] 舊 build 暫存檔清除失敗（" + legacy.string() + "）：Is a directory\n");
    // Cleared by the test itself, because the later runs are expected to print no such warning and
    // the final check allows no leftovers.
    fs::remove_all(legacy);
    const fs::path db = repo / ".tessary/graph.db";
    EXPECT_EQ(r.out, "[OK] graph_db build：8 節點 / 8 邊（CALLS 6 / REFERENCES 2） / item-level refs 略過 1 / self-ref "
                     "略過 0 / external 略過 1 → " +
                         db.string() + "\n");

    // The build has already made the four indexes, so this run skips them all and creates none.
    auto ensured = run_tessary({"graph_db", "ensure_indexes", "--repo", repo.string(), "--json"});
    ASSERT_EQ(ensured.exit_code, 0) << ensured.err;
    EXPECT_EQ(ensured.out, "{\n \"created\": 0,\n \"skipped\": 4,\n \"db\": \"" + db.string() + "\"\n}\n");

    // One file that does not parse: its references are all typed REFERENCES. One TypeScript file
    // with an error node at its end: its calls before the error stay calls. The build succeeds.
    write_text(repo / "app/util.py", graph_build_fixture::kUtilPy + "def broken(:\n");
    // Both edits append at the end of a file, so the earlier lines, which hold the indexed
    // definitions and references, keep their numbers.
    write_text(repo / "web/app.ts", graph_build_fixture::kAppTs + "function (\n");
    r = run_tessary({"graph_db", "build", "--repo", repo.string(), "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    // regex_match has to cover the whole of stderr, so an extra warning or the opposite order
    // fails. The parser's own words between the brackets are left open.
    ASSERT_TRUE(std::regex_match(
        r.err, m,
        std::regex("\\[WARN\\] py_calls 解析失敗（[^）]+），該檔 refs 全標 REFERENCES：app/util\\.py\n"
                   "\\[WARN\\] js_ts_calls 剖析含錯誤節點，錯誤區內的 refs 標 REFERENCES：web/app\\.ts\n")))
        << r.err;
    const auto report = nlohmann::ordered_json::parse(r.out);
    // Against the first build, the node and edge totals stay at 8 while calls_edges falls from 6
    // to 5: a file that does not parse changes the kind of an edge, not its existence. Flow and
    // community totals are read back from the database instead of being fixed here.
    EXPECT_EQ(report, nlohmann::ordered_json::parse(R"({"nodes": 8, "edges": 8, "calls_edges": 5,
        "item_level_refs": 1, "self_ref_skipped": 0, "non_fn_defs_skipped": 2, "external_skipped": 1,
        "fn_def_coverage": {"spanned": 8, "total": 8}, "flows": )" +
                                                    std::to_string(count(db, "SELECT COUNT(*) FROM flows")) +
                                                    R"(, "communities": )" +
                                                    std::to_string(count(db, "SELECT COUNT(*) FROM communities")) +
                                                    R"(, "db": ")" + db.string() + "\"}"));
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order they were printed, where plain json would sort
    // them, so this list checks the printed order.
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"nodes", "edges", "calls_edges", "item_level_refs", "self_ref_skipped",
                                              "non_fn_defs_skipped", "external_skipped", "fn_def_coverage", "flows",
                                              "communities", "db"}));
    EXPECT_TRUE(temporaries(repo).empty());
}

// A source past the call-site size bound is not parsed: one warning names it, its references are
// typed as those of a file that does not parse, and the rest of the graph is built as usual.
TEST(GraphDbCommand, OversizedSourceIsLeftToPlainReferences) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    graph_build_fixture::write_repo(repo);
    auto build = [&] { return run_tessary({"graph_db", "build", "--repo", repo.string(), "--json"}); };
    auto calls = [](const std::string& report) { return nlohmann::json::parse(report).at("calls_edges").get<int>(); };
    const auto normal = build();
    ASSERT_EQ(normal.exit_code, 0) << normal.err;

    // The same lines of code, then a comment that takes the file past 4 MiB.
    const std::string big = graph_build_fixture::kUtilPy + "# " + std::string(std::size_t{4} << 20, 'x') + "\n";
    // The padding alone is 4 << 20 = 4194304 bytes, exactly the limit, so the code before it puts
    // the file over.
    write_text(repo / "app/util.py", big);
    const auto skipped = build();
    ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
    EXPECT_EQ(skipped.err, "[WARN] call site 偵測略過過大檔案（" + std::to_string(big.size()) +
                               " bytes，上限 4194304 bytes），該檔 refs 全標 REFERENCES：app/util.py\n");

    write_text(repo / "app/util.py", graph_build_fixture::kUtilPy + "def broken(:\n");
    const auto unparsed = build();
    ASSERT_EQ(unparsed.exit_code, 0) << unparsed.err;
    // The two causes may differ in their warnings, but the JSON reports have to agree byte for
    // byte.
    EXPECT_EQ(skipped.out, unparsed.out);
    // Keeps the equality above from holding trivially: the file must really have lost calls that
    // the normal build found.
    EXPECT_LT(calls(skipped.out), calls(normal.out));
    EXPECT_TRUE(temporaries(repo).empty());
}

TEST(GraphDbCommand, ConcurrentBuildsBesideReaders) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    graph_build_fixture::write_repo(repo);
    // A first build gives the readers a complete graph to open before any builder thread has
    // published one.
    ASSERT_EQ(run_tessary({"graph_db", "build", "--repo", repo.string()}).exit_code, 0);
    const fs::path db = repo / ".tessary/graph.db";
    const std::int64_t flows = count(db, "SELECT COUNT(*) FROM flows");
    // With no flows at the start, the later comparison could not tell a finished graph from one
    // whose flows are still to be written.
    ASSERT_GT(flows, 0);

    std::atomic<int> running{4};
    // Sized before the threads start, so each builder writes its own element without a lock and
    // the vector is not reallocated under them.
    std::vector<common::ProcessResult> results(4);
    std::vector<std::thread> builders;
    for (int i = 0; i < 4; ++i)
        builders.emplace_back([&, i] {
            results[i] = run_tessary({"graph_db", "build", "--repo", repo.string()});
            // Falls only after the process has ended and its result is stored, which keeps the
            // reader loop going while any build runs.
            --running;
        });
    // Every read sees one whole graph: all nodes, all edges, and the flows that belong to them.
    int reads = 0;
    // The floor of 20 rounds covers builds that finish quickly. One round may span several
    // published graphs, but the fixed totals still hold because the builds share one unchanged
    // input.
    while (running > 0 || reads < 20) {
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes"), 8);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM edges"), 8);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM flows"), flows);
        // Catches a graph published before its nodes were given communities; a failed read gives
        // -1 and fails too.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes WHERE community_id IS NULL"), 0);
        ++reads;
    }
    // The join must come before results is read, since it is what orders the builders' writes
    // before these reads.
    for (auto& t : builders) t.join();
    for (const auto& r : results) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(temporaries(repo).empty());
}


TEST(GraphDbBuildPipeline, BuildWithRealProducersPublishesAGraphThatAnswersQueries) {
    TempDir tmp;
    const fs::path repo = tmp.path() / "r";
    write_text(repo / "pkg/util.py", "def helper(x):\n    return x + 1\n\n\ndef twice(x):\n    return helper(helper(x))\n");
    write_text(repo / "app.py", "from pkg.util import twice\n\n\ndef main():\n    return twice(2)\n");
    write_text(repo / "web/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
    write_text(repo / "web/main.ts", "import { add } from './math';\nexport function total(): number {\n  return add(1, 2);\n}\n");
    init_git_repo(repo);
    // Whatever graph lay there before is replaced, and the report says so.
    write_text(repo / ".tessary/graph.db", "an older graph");

    auto r = run_tessary({"build", "--repo", repo.string(), "--json"}, testing::producers());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto report = nlohmann::ordered_json::parse(r.out);
    const fs::path db = repo / ".tessary/graph.db";
    EXPECT_EQ(report["nodes"], count(db, "SELECT COUNT(*) FROM nodes"));
    EXPECT_EQ(report["edges"], count(db, "SELECT COUNT(*) FROM edges"));
    // The five are helper, twice, main, add and total.
    EXPECT_EQ(report["nodes"], 5);
    // twice→helper (two calls on one line: one edge), main→twice, total→add; imports are item-level.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM edges WHERE kind = 'CALLS'"), 3);
    EXPECT_EQ(report["edges"], 3);
    // The index step of `build` finds the four indexes in place, just as ensure_indexes does after
    // `graph_db build`.
    EXPECT_EQ(report["indexes"]["created"], 0);
    EXPECT_EQ(report["indexes"]["skipped"], 4);
    EXPECT_EQ(report["graph_rebuilt"], true);
    EXPECT_GT(count(db, "SELECT COUNT(*) FROM flows"), 0);

    auto q = run_tessary({"graph_query", "impact_radius", "--repo", repo.string(), "--files", "pkg/util.py"});
    ASSERT_EQ(q.exit_code, 0) << q.err;
    // main is defined in app.py, not in the file asked about, so finding it shows that the query
    // went from twice back to its caller.
    EXPECT_NE(q.out.find("main"), std::string::npos) << q.out;

    EXPECT_TRUE(temporaries(repo).empty());
}

}  // namespace
}  // namespace tessary::testing

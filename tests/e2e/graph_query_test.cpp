// `tessary graph_query` through the real binary: the option grammar, the framing, and one run of
// every operation on a small graph.db.

#include <gtest/gtest.h>

#include "core/common_json.h"
#include "index/build_heal.h"
#include "index/cache.h"
#include "index/engine/engine.h"
#include "support/graph_fixture.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::EdgeRow;
using testing::GraphSpec;
using testing::TempDir;

// What one run leaves to check: both streams, unaltered, and the exit status.
struct Outcome {
    std::string out, err;
    int code;
};

// Puts the subcommand in front, so callers write only what follows it. An empty list therefore
// tests a bare `tessary graph_query`.
Outcome gq(std::vector<std::string> args) {
    args.insert(args.begin(), "graph_query");
    auto r = testing::run_tessary(args);
    return {r.out, r.err, r.exit_code};
}

// A refused call prints nothing on standard output, exactly one line on standard error, and ends
// with status 2. The whole line is compared, so a second message fails as well. `what` names the
// case, since many share these three lines.
void expect_fail(const Outcome& o, const std::string& message, const std::string& what) {
    EXPECT_EQ(o.out, "") << what;
    EXPECT_EQ(o.err, "[FAIL] " + message + "\n") << what;
    EXPECT_EQ(o.code, 2) << what;
}

// The JSON after the "[OK] graph_query {op}" line.
Json ok_json(const Outcome& o, const std::string& op) {
    // Demands a silent success: any warning on standard error fails here. Calls that are expected
    // to warn have to use gq() directly.
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string head = "[OK] graph_query " + op + "\n";
    EXPECT_TRUE(o.out.starts_with(head)) << o.out;
    EXPECT_FALSE(o.out.ends_with("\n")) << "no line feed after the JSON";
    // A failed EXPECT above does not stop the function, and substr throws when its start lies past
    // the end. The min turns an output shorter than the head into an empty body.
    const std::string body = o.out.substr(std::min(head.size(), o.out.size()));
    // Parses without exceptions: a broken body gives a discarded value, which then fails in the
    // caller's own comparison.
    return Json::parse(body, nullptr, false);
}

// Adjacent literals join into one string, so a blank at the end of each piece matters. Line feeds
// stand before "ops:" and at the end.
constexpr const char* kUsage =
    "usage: graph_query [-h] <op> --repo REPO [--files FILES] [--leiden] [--seed N] [--depth N] [--limit N] "
    "[--max-results N] [--task TASK] [--base BASE] [--query QUERY] [--include-source] [--max-lines N] "
    "[--max-nodes N]\nops: impact_radius detect_changes hub bridge communities arch_overview flows "
    "affected_flows review_context minimal_context search symbols\n";

// A chain of two calls, run → parse_config → load. parse_config is the only node with both a
// caller and a callee, so it is the top hub and the only bridge, and load is two calls away from
// run. The scores, counts and betweenness expected below all follow from this shape. The files
// need not exist; only their paths enter the graph.
GraphSpec small_graph(const TempDir& repo) {
    GraphSpec spec;
    auto a = testing::fn_node(repo / "src/a.py", "run");
    auto b = testing::fn_node(repo / "src/b.py", "parse_config");
    auto c = testing::fn_node(repo / "lib/c.py", "load");
    spec.nodes = {a, b, c};
    spec.edges = {EdgeRow(a.symbol, b.symbol), EdgeRow(b.symbol, c.symbol)};
    return spec;
}

TEST(GraphQueryE2E, GrammarErrorsAndHelp) {
    TempDir repo;
    // A good graph is in place, so the refusals for this repository come from the arguments and
    // not from a missing database.
    testing::write_graph_db(repo.path(), small_graph(repo));
    const std::string r = repo.path().string();
    const std::string ops_msg =
        "需提供操作名（impact_radius/detect_changes/hub/bridge/communities/arch_overview/flows/affected_flows/"
        "review_context/minimal_context/search）";
    // Shared by several cases: --repo left out, given an empty value, or repeated at the end with
    // no value, which undoes the earlier one. A lone -h gets it too, as help needs an operation
    // word before it.
    const std::string need_repo = "--repo 為必要參數（graph_query 不猜 cwd）";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Options must be spelled in full with the value as the next word: neither --repo=X nor --rep
    // is taken. Words are read from left to right, so --bogus before -h is an error.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds. Empty paths are
    // counted from 0: ",a.py" fails at 0 and "a.py," at 1. The last case has an unknown operation
    // and no graph, and the missing graph is reported first.
    for (const Case& c : std::vector<Case>{
             {{}, ops_msg},
             {{"-h"}, need_repo},
             {{"hub", "--bogus", "-h"}, "unrecognized arguments: --bogus"},
             {{"hub", "--repo=" + r}, "unrecognized arguments: --repo=" + r},
             {{"hub", "--rep", r}, "unrecognized arguments: --rep"},
             {{"hub", "--repo", r, "--repo"}, need_repo},
             {{"hub", "--repo", ""}, need_repo},
             {{"hub", "--files", "a.py"}, need_repo},
             {{"hub", "--repo", r, "--depth", "-1"}, "--depth 非非負整數：-1"},
             {{"hub", "--repo", r, "--depth", "1.5"}, "--depth 非非負整數：1.5"},
             {{"hub", "--repo", r, "--depth", ""}, "--depth 非非負整數："},
             {{"hub", "--repo", r, "--limit", "+"}, "--limit 非非負整數：+"},
             {{"hub", "--repo", r, "--seed", "18446744073709551616"}, "--seed 非非負整數：18446744073709551616"},
             {{"hub", "--union", "--repo", r}, "--union 已退休（v1+ S4）：聯集邊於 graph_db build 時物化進 .tessary/graph.db，查詢預設全量"},
             {{"hub", "--repo", r, "--files", "a.py,,b.py"}, "--files 第 1 個路徑為空（逗號分隔編碼限制）——改傳單一路徑或多次呼叫"},
             {{"hub", "--repo", r, "--files", "a.py,"}, "--files 第 1 個路徑為空（逗號分隔編碼限制）——改傳單一路徑或多次呼叫"},
             {{"hub", "--repo", r, "--files", ",a.py"}, "--files 第 0 個路徑為空（逗號分隔編碼限制）——改傳單一路徑或多次呼叫"},
             {{"hub", "--repo", r, "--files", ""}, "--files 第 0 個路徑為空（逗號分隔編碼限制）——改傳單一路徑或多次呼叫"},
             {{"hub", "--repo", r, "--detail-level", "MINIMAL"}, "--detail-level 須為 minimal|standard，收到：MINIMAL"},
             {{"hub", "--repo", r, "--detail-level"}, "--detail-level 須為 minimal|standard，收到："},
             {{"hub", "--repo", r, "--detail-level", "minimal"}, "--detail-level 僅作用於 communities/arch_overview"},
             {{"nope", "--repo", r}, "未知操作：nope"},
             {{"nope", "--repo", (repo / "elsewhere").string()},
              "graph.db 不在：" + (repo / "elsewhere/.tessary/graph.db").string() +
                  "——先跑 `tessary build --repo <repo>`"},
         })
        expect_fail(gq(c.args), c.message, ::testing::PrintToString(c.args));

    // Help wins over a missing --repo and an unknown operation, and over a bad option that comes
    // after it, the reverse of the --bogus case above.
    for (const auto& args : std::vector<std::vector<std::string>>{{"hub", "-h"}, {"nope", "--help", "--bogus"}}) {
        const Outcome o = gq(args);
        EXPECT_EQ(o.out, kUsage);
        // Fixes the length apart from the text, so changing kUsage and the binary alike still
        // fails until this number is changed too.
        EXPECT_EQ(o.out.size(), 354u);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.code, 0);
    }

    // Values are taken whatever they look like; "+3" is 3; the minimal level is ignored elsewhere.
    const Json deep = ok_json(gq({"impact_radius", "--repo", r, "--files", "src/a.py", "--depth", "+3",
                                  "--detail-level", "minimal", "--seed", "7", "--limit"}),
                              "impact_radius");
    // Both parse_config and load lie within three calls of run. The trailing --limit has no value
    // and is no error.
    EXPECT_EQ(deep["impact_scores"].size(), 2u);
    const Json shallow =
        ok_json(gq({"impact_radius", "--repo", r, "--files", "src/a.py", "--depth", "9", "--depth"}), "impact_radius");
    EXPECT_EQ(shallow["impact_scores"].size(), 2u) << "a trailing --depth falls back to 2";
    const Json one = ok_json(gq({"impact_radius", "--repo", r, "--files", "src/a.py", "--depth", "1"}), "impact_radius");
    // Depth 1 stops at parse_config; load, two calls away, drops out.
    EXPECT_EQ(one["impact_scores"].size(), 1u);
}

TEST(GraphQueryE2E, BrokenGraphsAnswerOneFailLine) {
    TempDir repo;
    const fs::path db = repo / ".tessary/graph.db";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The explicit length 16 keeps the zero byte that ends the SQLite header string; a plain
    // conversion from the literal would stop before it. The third file thus starts like a real
    // database and then breaks off into filler, while the second fails from its first byte.
    for (const Case& c : std::initializer_list<Case>{{"empty", ""},
                                                     {"garbage", std::string(8192, '\x5a')},
                                                     {"torn header", std::string("SQLite format 3\0", 16) + std::string(200, '\x01')}}) {
        testing::write_text(db, c.bytes);
        for (const char* op : {"impact_radius", "hub", "bridge", "search"}) {
            // Both --files and --query are passed to every operation, so none can fail for want of
            // its input and the error must come from the database.
            const Outcome o = gq({op, "--repo", repo.path().string(), "--files", "a.py", "--query", "x"});
            EXPECT_EQ(o.code, 2) << c.what << " " << op;
            EXPECT_EQ(o.out, "") << c.what << " " << op;
            // The wording may differ with the kind of damage, so only the form is checked: the
            // prefix, a single line, and the path of the database.
            EXPECT_TRUE(o.err.starts_with("[FAIL] ")) << c.what << " " << op << ": " << o.err;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            EXPECT_NE(o.err.find(db.string()), std::string::npos) << o.err;
        }
    }
    // A graph of another schema version.
    {
        // The last broken file is still there and has to go before a proper graph is written in
        // its place.
        fs::remove(db);
        testing::write_graph_db(repo.path(), {});
        // The block ends the life of this handle before the query below opens the same file from
        // another process.
        auto rw = common::Db::open_rw(db);
        ASSERT_TRUE(rw->exec("PRAGMA user_version = 2"));
    }
    const Outcome o = gq({"hub", "--repo", repo.path().string()});
    EXPECT_EQ(o.code, 2);
    // The message must name the version found, so the reader can tell an old or new graph from a
    // damaged one.
    EXPECT_NE(o.err.find("schema 版本 2"), std::string::npos) << o.err;
}

// A node's `extra` nested far past the JSON bound (graph.db may come with the repository) reads
// as null, before a recursive reader or printer sees the text, and every analysis that reads
// nodes still answers, saying so once on standard error where it reads extras; one at the bound
// reads as it is.
TEST(GraphQueryE2E, NodeExtraNestedTooDeepReadsAsNull) {
    TempDir repo;
    GraphSpec spec = small_graph(repo);
    const std::string r = repo.path().string();
    // The enclosing object is itself one level, so one less than the bound in arrays reaches it
    // exactly: with 512 levels, 511 arrays and the object.
    const std::size_t inner = common::kMaxJsonDepth - 1;
    // Opening and closing brackets are equal in number, so the text is valid JSON and depth is the
    // only thing that varies.
    spec.nodes[1].extra = R"({"producer": "graph_db", "x": )" + std::string(inner, '[') + std::string(inner, ']') + "}";
    testing::write_graph_db(repo.path(), spec);
    // ok_json() also demands an empty standard error, so this shows that an extra right at the
    // bound draws no warning.
    EXPECT_EQ(ok_json(gq({"hub", "--repo", r, "--limit", "1"}), "hub")[0]["name"], "parse_config");

    // Removes the first graph so that the second one is written to a new file.
    fs::remove(repo / ".tessary/graph.db");
    // Again balanced, but 100000 levels deep: a reader or printer that calls itself for each level
    // could run out of stack.
    spec.nodes[1].extra = R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    testing::write_graph_db(repo.path(), spec);
    const std::string warning = "[WARN] graph.db 有節點的 extra 巢狀超過 512 層——讀作 null\n";
    const std::vector<std::vector<std::string>> cases = {
        {"hub", "--repo", r},
        {"bridge", "--repo", r},
        {"impact_radius", "--repo", r, "--files", "src/a.py"},
        {"search", "--repo", r, "--query", "parse config"},
        {"communities", "--repo", r},
        {"arch_overview", "--repo", r},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        // Not through ok_json(), which would refuse the warning that half of these cases must
        // give.
        const Outcome o = gq(args);
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_TRUE(o.out.starts_with("[OK] graph_query " + args[0] + "\n")) << o.out;
        const auto first = o.err.find(warning);
        // A search, the communities and the overview read no node's extra: nothing to say of one.
        if (args[0] == "search" || args[0] == "communities" || args[0] == "arch_overview") {
            EXPECT_EQ(first, std::string::npos) << o.err;
            // These operations have now been checked for silence; the lines below are for those
            // that must warn.
            continue;
        }
        // Has to stop on failure: npos + 1 wraps round to 0, and the next search would start again
        // from the beginning.
        ASSERT_NE(first, std::string::npos) << o.err;
        // Looks for a second copy just behind the start of the first; the warning is given once
        // per run, however many nodes are read.
        EXPECT_EQ(o.err.find(warning, first + 1), std::string::npos) << o.err;
    }
}

TEST(GraphQueryE2E, EveryOperationAnswersWithItsFraming) {
    TempDir repo;
    testing::write_graph_db(repo.path(), small_graph(repo));
    const std::string r = repo.path().string();

    const Json impact = ok_json(gq({"impact_radius", "--repo", r, "--files", "src/a.py"}), "impact_radius");
    EXPECT_EQ(impact["changed_nodes"][0]["name"], "run");
    // Each call away from the changed node multiplies the score by 0.6: parse_config gets 0.6 and
    // load 0.6 × 0.6 = 0.36. The changed node itself is not listed. The keys are whole symbols
    // with the file's path in them, so they are put together from the temporary directory.
    EXPECT_EQ(impact["impact_scores"], Json::parse(R"({")" + ("py " + (repo / "src/b.py").string() + " parse_config().") +
                                                   R"(": 0.6, ")" + ("py " + (repo / "lib/c.py").string() + " load().") +
                                                   R"(": 0.36})"));

    const Outcome hub_out = gq({"hub", "--repo", r, "--limit", "1"});
    const Json hubs = ok_json(hub_out, "hub");
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0]["name"], "parse_config");
    // Checked on the raw text, because parsing drops the white space: one blank before the array's
    // element and two before its keys.
    EXPECT_TRUE(hub_out.out.find("\n {\n  \"name\": \"parse_config\",") != std::string::npos) << "one-space indent";

    const Json bridges = ok_json(gq({"bridge", "--repo", r}), "bridge");
    ASSERT_EQ(bridges.size(), 1u);
    // Of the (3 − 1) × (3 − 2) = 2 ordered pairs of other nodes, only run → load has a path, and
    // it goes through parse_config: 1 / 2 = 0.5. The two ends of the chain lie between no pair and
    // are not listed.
    EXPECT_EQ(bridges[0]["betweenness"], 0.5);

    const Json found = ok_json(gq({"search", "--repo", r, "--query", "parse config"}), "search");
    EXPECT_EQ(found["method"], "fts5");
    // The two words of the query find the one name parse_config, which joins them with an
    // underscore.
    EXPECT_EQ(found["results"].size(), 1u);
    // Leaving out --query is no error: the answer has status 0 and says "empty" as its method.
    const Json none = ok_json(gq({"search", "--repo", r}), "search");
    EXPECT_EQ(none["method"], "empty");
}

TEST(GraphQueryE2E, SymbolsBuildsTheDefinitionsDatabaseItNeeds) {
    TempDir repo;
    const std::string r = repo.path().string();
    // Both paths come from the program's own functions, the database's from the index's, so the
    // test follows them if the layout changes.
    const fs::path index = engine::default_index_path(r);
    const fs::path cache_db = cache::sqlite_path(index);
    expect_fail(gq({"symbols", "--repo", r, "--query", "pkg/mod.py"}),
                "SCIP 索引不在：" + index.string() + "——先跑 `tessary build --repo <repo>`", "no index");
    // A refused call must not leave an empty database behind.
    EXPECT_FALSE(fs::exists(cache_db));

    // Only the index: the outline builds the database beside it and answers from it.
    fs::create_directories(index.parent_path());
    // The file pkg/mod.py is never written to disk; the outline comes from the index alone.
    testing::write_index(index, testing::make_index({{"pkg/mod.py",
                                                      {testing::def_occ("scip-python python demo 0.1 `pkg.mod`/old().", 2)}}}));
    const Json first = ok_json(gq({"symbols", "--repo", r, "--query", "pkg/mod.py"}), "symbols");
    // The index counts lines from 0 and the answer from 1, so 2 becomes 3.
    EXPECT_EQ(first["symbols"], Json::parse(R"([{"name": "old", "line": 3}])"));
    EXPECT_TRUE(fs::exists(cache_db));
    EXPECT_FALSE(fs::exists(index.parent_path() / build::kHealLockName)) << "the lock is let go";
    // A stale database (older than the index) is rebuilt, not read.
    const auto before = fs::last_write_time(cache_db);
    testing::write_index(index, testing::make_index({{"pkg/mod.py",
                                                      {testing::def_occ("scip-python python demo 0.1 `pkg.mod`/Client#", 4),
                                                       testing::def_occ("scip-python python demo 0.1 `pkg.mod`/Client#connect().", 6),
                                                       testing::def_occ("scip-python python demo 0.1 `pkg.mod`/run().", 0),
                                                       testing::def_occ("scip-python python demo 0.1 `pkg.mod`/stop().", 0),
                                                       testing::ref_occ("scip-python python demo 0.1 `pkg.mod`/run().", 9)}}}));
    // Sets the index five seconds past the database instead of relying on the clock: two writes in
    // quick succession could get the same time, and the database would not count as older.
    fs::last_write_time(index, before + std::chrono::seconds(5));

    const Json outline = ok_json(gq({"symbols", "--repo", r, "--query", "pkg/mod.py"}), "symbols");
    // Symbols are ordered by line, not as the index lists them: Client was given first but stands
    // at 5, after run and stop at 1. The method connect is listed under its bare name, without its
    // class.
    EXPECT_EQ(outline, Json::parse(R"J({"file": "pkg/mod.py", "symbols": [
        {"name": "run", "line": 1}, {"name": "stop", "line": 1}, {"name": "Client", "line": 5},
        {"name": "connect", "line": 7}], "note": "hover/type signatures are LSP-only (not in SCIP data)"})J"));

    // A leading "./" and an absolute path must both give the whole outline again, including "file"
    // in its repository form.
    for (const std::string& other : std::vector<std::string>{"./pkg/mod.py", (repo / "pkg/mod.py").string()}) {
        // Any spelling of the file names the same document.
        EXPECT_EQ(ok_json(gq({"symbols", "--repo", r, "--query", other}), "symbols"), outline) << other;
    }
}

}  // namespace
}  // namespace tessary

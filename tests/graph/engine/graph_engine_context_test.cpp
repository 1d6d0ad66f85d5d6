// Minimal context and test reach on small graphs whose numbers are worked out by hand.

#include "graph/engine/graph_engine_context.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common.h"
#include "core/json_writer.h"
#include "core/output_sink.h"
#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_changes.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/engine/graph_engine_scan.h"
#include "support/review_fixture.h"
#include "support/test_util.h"

namespace tessary::graph_engine {
namespace {

namespace fs = std::filesystem;
using testing::GraphSpec;
using testing::ReviewRepo;
using testing::symbol_of;
using testing::TempDir;

// Sets up small graphs, runs the queries for test reach, review context and minimal context on
// them, and checks counts, risk bands, suggestions and error text. Where two code paths answer the
// same question, edge table against queries or stream against tree, a test runs both on one
// connection and demands equal output. A graph goes from a GraphSpec through write_graph_db into a
// directory, which open_graph then opens, so the write must come first. Tests that change their
// graph close the connection, write again and reopen.
common::Db open_graph(const fs::path& repo) {
    auto db = open(repo.string());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}


TEST(TestReach, DirectMembersAndCallees) {
    ReviewRepo repo;
    const fs::path app = repo.root / "app.py", util = repo.root / "util.py";
    struct Case {
        std::string symbol;
        std::uint64_t want;
    } cases[] = {
        {symbol_of(app, "handler"), 2},     // its own test and helper's
        {symbol_of(app, "helper"), 2},      // its own test and, through handler, handler's
        {symbol_of(app, "Widget"), 1},      // only through its member render
        {symbol_of(util, "util_fn"), 1},    // handler's test, once though called twice
        {symbol_of(app, "login_user"), 0},
        {"no such symbol", 0},
    };
    for (const auto& c : cases) {
        // An unknown symbol is an answer of 0 and not an error, so the check for success holds for
        // the last case too.
        auto n = transitive_test_count(repo.db, c.symbol);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, c.want) << c.symbol;
    }
}

// The hub has no test of its own and every callee has a different one, so the count equals the
// number of callees followed: 60 are stored, 50 are counted. Which fifty are taken does not matter
// here; the next test settles that.
TEST(TestReach, FollowsAtMostFiftyCallees) {
    TempDir tmp;
    GraphSpec spec;
    for (int i = 0; i < 60; ++i) {
        spec.edges.emplace_back("hub", fmt::format("callee{:02}", i));
        // A TESTED_BY edge runs from the tested symbol to its test, the opposite direction to a
        // test's own call.
        spec.edges.emplace_back(fmt::format("callee{:02}", i), fmt::format("test{:02}", i), "TESTED_BY");
    }
    testing::write_graph_db(tmp.path(), spec);
    auto db = open_graph(tmp.path());
    auto n = transitive_test_count(db, "hub");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 50u);

    // The second half writes a graph to the same directory, so the old connection is closed first.
    // With the edges table gone, the count must come back as an error with its prefix, not as a
    // reach of 0.
    db.close();
    spec.sql = {"DROP TABLE edges"};
    testing::write_graph_db(tmp.path(), spec);
    db = open_graph(tmp.path());
    auto broken = transitive_test_count(db, "hub");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("tested_by 查詢失敗：")) << broken.error();
}

// The review context scores from the edge table it loaded for the impact, not from queries per
// symbol: its change report and test reach must be those of the queries, on the hand-worked
// review graph and on one with calls from tests, classes, repeated callers of other communities,
// and a caller of sixty functions stored against the order of their names.
TEST(TestReach, LoadedEdgeTableAnswersAsTheQueries) {
    // The lambda returns a value, which rules out gtest's ASSERT macros, so it uses EXPECT and
    // leaves by hand before an empty result is dereferenced. A failed run returns an empty list,
    // which also breaks the comparison of counts at the end of the test.
    auto same_answers = [](common::Db& db, const std::vector<std::string>& files,
                           const std::vector<std::string>& symbols) -> std::vector<std::uint64_t> {
        auto table = load_edge_table(db);
        EXPECT_TRUE(table) << table.error();
        if (!table) return {};
        auto by_query = change_report(db, files, nullptr, FlowDetail::none);
        auto by_table = change_report(db, files, nullptr, FlowDetail::none, &*table);
        EXPECT_TRUE(by_query) << by_query.error();
        EXPECT_TRUE(by_table) << by_table.error();
        if (!by_query || !by_table) return {};
        EXPECT_EQ(by_table->dump(1), by_query->dump(1));
        // Two reports without gaps would be equal as well; this makes sure the comparison covers
        // some.
        EXPECT_FALSE((*by_query)["test_gaps"].empty());
        std::vector<std::uint64_t> counts;
        // One TestReach serves all the symbols in turn, while each query starts afresh, so
        // anything carried over wrongly from one count to the next would show as a difference.
        TestReach reach(db, *table);
        for (const auto& symbol : symbols) {
            auto want = transitive_test_count(db, symbol);
            auto got = reach.count(symbol);
            EXPECT_TRUE(want && got) << symbol;
            if (!want || !got) return {};
            EXPECT_EQ(*got, *want) << symbol;
            counts.push_back(*got);
        }
        return counts;
    };

    {
        ReviewRepo repo;
        const fs::path app = repo.root / "app.py", util = repo.root / "util.py";
        // app.py is given twice, so both ways of building the report must treat a repeated file
        // alike.
        same_answers(repo.db, {repo.file("app.py"), repo.file("util.py"), repo.file("app.py")},
                     {symbol_of(app, "handler"), symbol_of(app, "helper"), symbol_of(app, "Widget"),
                      symbol_of(util, "util_fn"), "no such symbol"});
    }

    TempDir tmp;
    const fs::path r = common::resolve(tmp.path());
    const fs::path m = r / "m.py", t = r / "tests" / "test_m.py";
    GraphSpec spec;
    // Adds a node and returns its symbol for use in edges. The new node is last in spec.nodes,
    // which is why the class kind and the test flag can be set through back() right after the
    // call, before another node is added.
    auto node = [&](const fs::path& file, const std::string& name, std::optional<std::int64_t> community) {
        auto n = testing::fn_node(file, name, static_cast<std::int64_t>(spec.nodes.size()) + 1);
        n.community_id = community;
        spec.nodes.push_back(n);
        return n.symbol;
    };
    const std::string hub = node(m, "hub", 1);
    std::vector<std::string> callee(60);
    // Odd callees share community 1 with the hub and even ones lie in community 2, so its calls
    // both stay inside and cross over.
    for (int i = 0; i < 60; ++i) callee[i] = node(m, fmt::format("callee{:02}", i), i % 2 ? 1 : 2);
    const std::string box = node(m, "Box", 3);
    spec.nodes.back().kind = "Class";
    std::vector<std::string> caller;
    for (int i = 0; i < 4; ++i) caller.push_back(node(m, fmt::format("caller{}", i), i));
    const std::string test_hub = node(t, "test_hub", 4);
    spec.nodes.back().is_test = 1;

    // Stored from 59 down to 0, so the first fifty as stored are not the first fifty by name. By
    // name the hub would reach test0 to test49 and test_hub, 51 in all; as stored it reaches 40
    // single tests, the shared one and test_hub, which gives 42.
    for (int i = 59; i >= 0; --i) spec.edges.emplace_back(hub, callee[i]);
    for (int i = 0; i < 60; ++i)
        spec.edges.emplace_back(callee[i], i < 50 ? fmt::format("test{}", i) : std::string("shared test"), "TESTED_BY");
    spec.edges.emplace_back(test_hub, callee[5]);
    spec.edges.emplace_back(test_hub, hub);
    // A reference from a test does not count as testing: callee07 stays at 1, its own test7. The
    // class reaches that test through its member and test8 through its call to callee08, which
    // makes 2.
    spec.edges.emplace_back(test_hub, callee[7], "REFERENCES");
    spec.edges.emplace_back(box, callee[7], "CONTAINS");
    spec.edges.emplace_back(box, callee[8]);
    for (const auto& c : caller) spec.edges.emplace_back(c, hub);
    spec.edges.emplace_back(caller[0], hub);
    // Reach goes one call deep. This caller gets test_hub through the hub, and test5 and test_hub
    // again through callee05, so 2; the tests of the hub's own callees are not added.
    spec.edges.emplace_back(caller[3], callee[5]);
    testing::write_graph_db(r, spec);
    auto db = open_graph(r);
    const auto counts = same_answers(db, {m.string(), m.string()}, {hub, box, callee[5], callee[7], caller[3], test_hub});
    // The hub reaches the test calling it and those of its first fifty callees as stored (59 down
    // to 10: "shared test" and test10..test49), not those of the fifty first by name.
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{42, 2, 2, 1, 2, 2}));
}

// The text of a streamed answer, as the program prints it.
std::string written(const JsonStream& stream) {
    std::string text;
    // The limit is npos, so the sink cuts nothing off and the whole text can be compared.
    common::CappedStringSink sink(text, std::string::npos);
    {
        // The writer's scope ends before the text is returned, so anything it might still put out
        // on destruction is included.
        common::JsonWriter out(sink);
        stream(out);
    }
    return text;
}

// The review context is printed from records without a tree of its impact; the text must be
// that of the tree the same call builds: several files, impacted nodes of equal score (ordered by
// name), edges among them, source snippets, and the answers without files or without a match.
TEST(ReviewContext, StreamedEqualsTheTree) {
    TempDir tmp;
    const fs::path r = tmp.path();
    GraphSpec spec;
    const std::vector<std::string> files = {"a.py", "pkg/b.py", "pkg/c.py"};
    for (int i = 0; i < 24; ++i)
        spec.nodes.push_back(testing::fn_node(r / files[i % 3], fmt::format("f{}", 23 - i), i + 1));
    // A hub that every node calls and that calls every fourth: many impacted nodes tie.
    for (int i = 1; i < 24; ++i) spec.edges.emplace_back(spec.nodes[i].symbol, spec.nodes[0].symbol);
    // Nodes 4, 8, 12, 16 and 20 thereby have edges to and from the hub.
    for (int i = 4; i < 24; i += 4) spec.edges.emplace_back(spec.nodes[0].symbol, spec.nodes[i].symbol, "REFERENCES");
    // This callee is no node of the graph, so both forms must handle an edge whose far end has no
    // record.
    spec.edges.emplace_back(spec.nodes[5].symbol, "py ext lib().");
    testing::write_graph_db(r, spec);
    // pkg/c.py has nodes in the graph but is never written to disk, so asking for source also
    // covers a file that cannot be read. The second body mixes CRLF and LF line ends.
    for (const auto& [rel, body] : {std::pair{"a.py", "def f23():\n    pass\n"}, {"pkg/b.py", "x = 1\r\ny = 2\n"}}) {
        fs::create_directories((r / rel).parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // any query reads it.
        std::ofstream(r / rel) << body;
    }
    auto db = open_graph(r);
    // Besides plain lists there is one with a repeated file, an empty one, and one whose only file
    // is not in the graph.
    const std::vector<std::vector<std::string>> cases = {
        {"a.py", "pkg/b.py"}, {"pkg/c.py"}, {"a.py", "pkg/b.py", "pkg/c.py", "a.py"}, {}, {"nowhere.py"}};
    for (const auto& given : cases) {
        for (const bool source : {false, true}) {
            QueryArgs args;
            args.repo = r.string();
            args.files = given;
            args.include_source = source;
            // Each written file has two lines, so a limit of one is small enough to matter.
            args.max_lines = 1;
            auto matched = match_files(db, args.repo, args.files);
            ASSERT_TRUE(matched) << matched.error();
            // The tree and the stream get the same matched files, so a difference between them
            // cannot come from the matching.
            args.stored_files = matched->stored;
            auto tree =
                get_review_context(db, args.repo, args.files, args.stored_files, args.depth, source, args.max_lines);
            ASSERT_TRUE(tree) << tree.error();
            auto stream = op_review_context(db, args);
            ASSERT_TRUE(stream) << stream.error();
            EXPECT_EQ(written(*stream), common::to_json_indent1(*tree)) << given.size() << " files, source " << source;
            // Only the first case has two files. It proves that the texts compared hold tied nodes
            // and edges, not just empty lists.
            if (given.size() == 2) {
                EXPECT_GT((*tree)["context"]["impact"]["impacted_nodes"].size(), 4u);
                EXPECT_FALSE((*tree)["context"]["impact"]["edges"].empty());
            }
        }
    }
}

TEST(MinimalContext, SummaryRiskEntitiesAndGraphWideLists) {
    ReviewRepo repo;
    auto with_files = get_minimal_context(repo.db, "", {repo.file("app.py"), repo.file("util.py")});
    ASSERT_TRUE(with_files) << with_files.error();
    // The whole object is compared, so an extra key fails too. The task is empty, hence the
    // fallback suggestions.
    EXPECT_EQ(*with_files, (Json{{"summary", "10 nodes, 8 edges across 3 files. Risk: medium (0.60). 3 test gaps."},
                                 {"risk", "medium"},
                                 {"next_tool_suggestions", {"detect_changes", "search", "arch_overview"}},
                                 {"key_entities", {"handler", "helper", "login_user", "Widget", "Widget.render"}},
                                 {"communities", {"core", "tests", "util"}},
                                 {"flows_affected", {"util_fn flow", "other"}}}));

    // Without files there is nothing to score: the risk is "unknown" rather than low, and the
    // summary stops after the graph's totals.
    auto no_files = get_minimal_context(repo.db, "", {});
    ASSERT_TRUE(no_files) << no_files.error();
    EXPECT_EQ((*no_files)["summary"], "10 nodes, 8 edges across 3 files.");
    EXPECT_EQ((*no_files)["risk"], "unknown");
    EXPECT_FALSE(no_files->contains("key_entities"));
}

TEST(MinimalContext, SuggestionsFollowTheFirstMatchingWordGroup) {
    ReviewRepo repo;
    const std::vector<std::string> review = {"detect_changes", "affected_flows", "review_context"};
    const std::vector<std::string> debug = {"search", "symbols", "flows"};
    const std::vector<std::string> refactor = {"detect_changes", "hub", "arch_overview"};
    const std::vector<std::string> onboard = {"arch_overview", "communities", "flows"};
    const std::vector<std::string> fallback = {"detect_changes", "search", "arch_overview"};
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"Improve printing", review},         // "pr" inside a longer word
        {"Fix the parser", debug},
        {"DEBUG this before the merge", review},  // the review group is tested first
        {"Rename a helper", refactor},
        {"Explore the ARCHITECTURE", onboard},
        {"", fallback},
        {"Ünïcode wörk", fallback},
    };
    // No files are passed, so the suggestions can depend on the task text alone. The upper-case
    // words show that case is ignored.
    for (const auto& [task, want] : cases) {
        auto r = get_minimal_context(repo.db, task, {});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["next_tool_suggestions"], Json(want)) << task;
    }
}

TEST(MinimalContext, RiskBandsAndGraphsWithoutDerivedTables) {
    TempDir tmp;
    const fs::path r = common::resolve(tmp.path());
    GraphSpec spec;
    // 0.3 + 0.1 (two callers) = 0.4; login adds 0.2 and two memberships 0.1: 0.7; three: 0.75.
    const std::pair<const char*, int> nodes[] = {{"plain", 0}, {"login_a", 2}, {"login_b", 3}};
    // Each node has a file of its own, so asking for one file scores one node.
    for (const auto& [name, memberships] : nodes) {
        spec.nodes.push_back(testing::fn_node(r / (std::string(name) + ".py"), name, 1));
        for (const char* caller : {"x", "y"}) spec.edges.emplace_back(caller, spec.nodes.back().symbol);
        // The node is already in the list, so its size is the node's number counted from 1:
        // login_a is 2 and login_b is 3. The flow ids, from 100 up, differ within a node, so each
        // row is a separate membership.
        for (int m = 0; m < memberships; ++m)
            spec.sql.push_back(fmt::format("INSERT INTO flow_memberships (flow_id, node_id) VALUES ({}, {})", 100 + m,
                                           spec.nodes.size()));
    }
    testing::write_graph_db(r, spec);
    auto db = open_graph(r);
    // The cases lie close to the upper edge: 0.7 is still medium and 0.75 is high, while 0.4 is
    // low.
    const std::pair<const char*, const char*> bands[] = {{"plain", "low"}, {"login_a", "medium"}, {"login_b", "high"}};
    for (const auto& [name, band] : bands) {
        auto m = get_minimal_context(db, "", {(r / (std::string(name) + ".py")).string()});
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ((*m)["risk"], band) << name << " " << (*m)["summary"];
    }

    db.close();
    // This replaces the membership inserts. Missing tables must not fail the call; their keys are
    // left out instead of being given as empty lists.
    spec.sql = {"DROP TABLE communities", "DROP TABLE flows"};
    testing::write_graph_db(r, spec);
    db = open_graph(r);
    auto bare = get_minimal_context(db, "", {});
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->contains("communities"));
    EXPECT_FALSE(bare->contains("flows_affected"));
}

}  // namespace
}  // namespace tessary::graph_engine

// Hub and bridge rankings on small graph.db files.

#include <random>

#include <gtest/gtest.h>

#include "graph/engine/graph_engine.h"
#include "support/graph_fixture.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary {
namespace {

using common::Json;
using testing::EdgeRow;
using testing::GraphSpec;
using testing::NodeRow;
using testing::TempDir;

NodeRow node(const TempDir& repo, const std::string& symbol, const std::string& kind = "Function") {
    NodeRow n = testing::fn_node(repo / (symbol + ".py"), symbol);
    n.symbol = symbol;
    n.kind = kind;
    return n;
}

common::Db open_spec(const TempDir& repo, const GraphSpec& spec) {
    testing::write_graph_db(repo.path(), spec);
    auto db = graph_engine::open(repo.path().string());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

std::vector<std::string> field(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& o : list) out.push_back(o[key].is_string() ? o[key].get<std::string>() : o[key].dump());
    return out;
}

TEST(HubNodes, DegreesCountEveryEdgeAndTiesKeepTableOrder) {
    TempDir repo;
    GraphSpec spec;
    // d is a File node, ghost has no node, t calls itself.
    spec.nodes = {node(repo, "c"), node(repo, "b"), node(repo, "a"), node(repo, "d", "File"), node(repo, "t"),
                  node(repo, "lonely")};
    spec.nodes[0].community_id = 4;
    spec.edges = {EdgeRow("a", "b", "CALLS"), EdgeRow("a", "b", "REFERENCES"), EdgeRow("c", "a"),
                  EdgeRow("d", "a", "CONTAINS"), EdgeRow("t", "ghost"), EdgeRow("t", "t")};
    auto db = open_spec(repo, spec);
    auto hubs = graph_engine::find_hub_nodes(db, 10);
    ASSERT_TRUE(hubs) << hubs.error();
    EXPECT_EQ(field(*hubs, "name"), (std::vector<std::string>{"a", "t", "b", "c"}));
    const Json& a = (*hubs)[0];
    EXPECT_EQ(a, Json::parse(R"({"name": "a", "qualified_name": ")" + (repo / "a.py").string() +
                             R"(::a", "kind": "Function", "file": ")" + (repo / "a.py").string() +
                             R"(", "in_degree": 2, "out_degree": 2, "total_degree": 4, "community_id": null, "parent_name": null})"));
    EXPECT_EQ((*hubs)[1]["in_degree"], 1) << "a self-edge counts once in and once out";
    EXPECT_EQ((*hubs)[1]["out_degree"], 2);
    EXPECT_EQ((*hubs)[3]["community_id"], 4);

    auto edges = graph_engine::load_edges(db);
    ASSERT_TRUE(edges);
    EXPECT_EQ(*graph_engine::find_hub_nodes_with(db, *edges, 10), *hubs);
    EXPECT_EQ(*graph_engine::find_bridge_nodes_with(db, *edges, 10), *graph_engine::find_bridge_nodes(db, 10));
    EXPECT_EQ(graph_engine::find_hub_nodes(db, 2)->size(), 2u);
    EXPECT_TRUE(graph_engine::find_hub_nodes(db, 0)->empty());
}

TEST(BridgeNodes, ChainMiddleIsTheOnlyBridge) {
    TempDir repo;
    GraphSpec spec;
    spec.nodes = {node(repo, "a"), node(repo, "b"), node(repo, "c")};
    spec.edges = {EdgeRow("a", "b"), EdgeRow("a", "b", "REFERENCES"), EdgeRow("b", "c")};
    auto db = open_spec(repo, spec);
    auto bridges = graph_engine::find_bridge_nodes(db, 10);
    ASSERT_TRUE(bridges) << bridges.error();
    ASSERT_EQ(bridges->size(), 1u);
    EXPECT_EQ((*bridges)[0]["name"], "b");
    EXPECT_EQ((*bridges)[0]["betweenness"], 0.5);
    std::vector<std::string> keys;
    for (const auto& [k, _] : (*bridges)[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "qualified_name", "kind", "file", "betweenness", "community_id",
                                                "parent_name"}));
}

TEST(BridgeNodes, NodelessAndFileEndsCarryPathsButAreNeverListed) {
    TempDir repo;
    GraphSpec spec;
    // x -> ghost -> y -> f -> z : ghost has no node, f is a File node; y and two ties.
    spec.nodes = {node(repo, "x"), node(repo, "y"), node(repo, "z"), node(repo, "f", "File")};
    spec.edges = {EdgeRow("x", "ghost"), EdgeRow("ghost", "y"), EdgeRow("y", "f", "CONTAINS"), EdgeRow("f", "z")};
    auto db = open_spec(repo, spec);
    auto bridges = graph_engine::find_bridge_nodes(db, 10);
    ASSERT_TRUE(bridges) << bridges.error();
    // N = 5, divisor 12. ghost and f have 3 pairs each through them and are not listed; y has 4.
    EXPECT_EQ(field(*bridges, "name"), (std::vector<std::string>{"y"}));
    EXPECT_EQ((*bridges)[0]["betweenness"], graph_engine::py_round(4.0 / 12.0, 6));

    // One or two endpoints divide by one and list nothing; no edges read no nodes at all.
    GraphSpec two;
    two.nodes = {node(repo, "p"), node(repo, "q")};
    two.edges = {EdgeRow("p", "q")};
    auto db2 = open_spec(repo, two);
    EXPECT_TRUE(graph_engine::find_bridge_nodes(db2, 10)->empty());

    GraphSpec none;
    none.sql = {"DROP TABLE nodes_fts", "DROP TABLE nodes"};
    none.rebuild_fts = false;
    auto db3 = open_spec(repo, none);
    auto empty = graph_engine::find_bridge_nodes(db3, 10);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    auto hubs = graph_engine::find_hub_nodes(db3, 10);
    ASSERT_FALSE(hubs) << "no edges, yet the hub ranking reads the nodes";
    EXPECT_EQ(hubs.error(), "nodes 查詢失敗：no such table: nodes");
}

TEST(BridgeNodes, LargeGraphsUseTheFixedSampleAndRepeat) {
    TempDir repo;
    GraphSpec spec;
    // A ring of 6000 symbols with chords: above the exact limit. Only a few have nodes.
    const int n = 6000;
    for (int i = 0; i < n; ++i) {
        spec.edges.emplace_back("s" + std::to_string(i), "s" + std::to_string((i + 1) % n));
        if (i % 7 == 0) spec.edges.emplace_back("s" + std::to_string(i), "s" + std::to_string((i * 13 + 5) % n));
    }
    for (int i = 0; i < 40; ++i) spec.nodes.push_back(node(repo, "s" + std::to_string(i * 150)));
    auto db = open_spec(repo, spec);
    auto first = graph_engine::find_bridge_nodes(db, 5);
    auto second = graph_engine::find_bridge_nodes(db, 5);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 5u);
    EXPECT_EQ(*first, *second);
    // 500 sources on a ring: no node can carry more than 500 sources' worth of paths.
    for (const auto& b : *first) EXPECT_LT(b["betweenness"].get<double>(), 500.0 * n / ((n - 1.0) * (n - 2.0)));
    double prev = 1.0;
    for (const auto& b : *first) {
        EXPECT_LE(b["betweenness"].get<double>(), prev);
        prev = b["betweenness"].get<double>();
    }
}

// The sources' passes run on several threads and are summed per vertex in source order: the
// ranking and every printed digit match one thread's, on the exact and on the sampled path.
TEST(BridgeNodes, ThreadCountNeverChangesTheAnswer) {
    for (const int n : {900, 5200}) {
        TempDir repo;
        GraphSpec spec;
        std::mt19937 rng(static_cast<unsigned>(n));
        for (int i = 0; i < n; ++i) {
            const std::string from = "s" + std::to_string(i);
            for (int k = 0; k < 3; ++k) {
                // Low ids are called more often: paths concentrate as in real call graphs.
                const auto span = rng() % static_cast<unsigned>(n) + 1;
                spec.edges.emplace_back(from, "s" + std::to_string(rng() % span));
            }
            if (i % 3 == 0) spec.nodes.push_back(node(repo, from));
        }
        auto db = open_spec(repo, spec);
        Json single;
        {
            testing::ScopedEnv one("TESSARY_THREADS", "1");
            auto r = graph_engine::find_bridge_nodes(db, 200);
            ASSERT_TRUE(r) << r.error();
            single = std::move(*r);
        }
        ASSERT_GT(single.size(), 50u) << n;
        for (const char* threads : {"2", "7"}) {
            testing::ScopedEnv many("TESSARY_THREADS", threads);
            auto r = graph_engine::find_bridge_nodes(db, 200);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->dump(), single.dump()) << n << " symbols, " << threads << " threads";
        }
    }
}

TEST(HubNodes, MissingEdgesTableFailsWithTheLoaderText) {
    TempDir repo;
    GraphSpec spec;
    spec.sql = {"DROP TABLE edges"};
    auto db = open_spec(repo, spec);
    auto hubs = graph_engine::find_hub_nodes(db, 10);
    ASSERT_FALSE(hubs);
    EXPECT_EQ(hubs.error(), "edges 查詢失敗：no such table: edges");
    EXPECT_EQ(graph_engine::find_bridge_nodes(db, 10).error(), "edges 查詢失敗：no such table: edges");
}

}  // namespace
}  // namespace tessary

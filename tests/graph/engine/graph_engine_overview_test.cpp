// The architecture overview: crossing edges, coupling warnings, the two detail levels.

#include "graph/engine/graph_engine_overview.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "graph/engine/graph_engine.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::fn_node;
using testing::GraphSpec;
using testing::NodeRow;
using testing::TempDir;
using testing::write_graph_db;

// Four directory communities in table order: core-engine (1), web-page (2), util-text (3),
// test-fixture (4). util -> core: 10 calls; web -> core: 6 calls and 5 references; test -> core:
// 12 calls; web -> util: one TESTED_BY edge; one call inside core.
struct OverviewFixture {
    // Each fixture has a directory of its own, and the node paths are built from it, so repo has
    // to exist before nodes is filled.
    TempDir repo;
    // Kept after writing so that tests can look up the generated symbols by position, two per
    // directory in the order of the add calls.
    std::vector<NodeRow> nodes;

    const NodeRow& n(std::size_t i) const { return nodes[i]; }

    OverviewFixture() {
        // Both functions of a directory share their first word, and the community names the tests
        // expect combine the two: src/core with engine_start and engine_stop becomes
        // "core-engine".
        auto add = [&](const std::string& dir, const std::string& a, const std::string& b) {
            nodes.push_back(fn_node(repo / ("src/" + dir + "/m.py"), a));
            nodes.push_back(fn_node(repo / ("src/" + dir + "/m.py"), b));
        };
        add("core", "engine_start", "engine_stop");  // 0, 1
        add("web", "page_render", "page_load");      // 2, 3
        add("util", "text_trim", "text_pad");        // 4, 5
        add("test", "fixture_load", "fixture_save");  // 6, 7
        GraphSpec spec;
        spec.nodes = nodes;
        // The ten rows are identical, and each still counts as an edge of its own. Ten is the
        // largest count that does not warn, so this pair pins the boundary from below.
        for (int i = 0; i < 10; ++i) spec.edges.emplace_back(n(4).symbol, n(0).symbol);
        for (int i = 0; i < 6; ++i) spec.edges.emplace_back(n(2).symbol, n(0).symbol);
        // With the six calls above this makes 11 edges from web to core, just enough for a
        // warning. It takes both kinds together to get there.
        for (int i = 0; i < 5; ++i) spec.edges.emplace_back(n(3).symbol, n(1).symbol, "REFERENCES");
        for (int i = 0; i < 12; ++i) spec.edges.emplace_back(n(6).symbol, n(1).symbol);
        spec.edges.emplace_back(n(2).symbol, n(5).symbol, "TESTED_BY");
        // The single edge inside a community. It supplies the 1 in core's cohesion of 1/34.
        spec.edges.emplace_back(n(0).symbol, n(1).symbol);
        write_graph_db(repo.path(), spec);
    }

    // Opens the database anew for each call, so one fixture can be asked with several limits and
    // no handle is shared. A failure is recorded and yields a null Json.
    Json overview(std::uint64_t limit, bool minimal) const {
        auto db = graph_engine::open(repo.path().string());
        EXPECT_TRUE(db) << db.error();
        auto got = graph_engine::architecture_overview(*db, limit, minimal);
        EXPECT_TRUE(got) << got.error();
        return got ? *got : Json();
    }
};

TEST(ArchOverview, StandardListsCrossingEdgesAndWarnsAboutCoupledPairs) {
    OverviewFixture fx;
    Json o = fx.overview(100, false);
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"communities", "cross_community_edges", "warnings"}));

    ASSERT_EQ(o["communities"].size(), 4u);
    EXPECT_EQ(o["communities"][0]["name"], "core-engine");
    EXPECT_TRUE(o["communities"][0].contains("members"));
    // 33 crossing edges; the TESTED_BY edge and the edge inside core are left out.
    ASSERT_EQ(o["cross_community_edges"].size(), 33u);
    // Comparing the dumped text also fixes the order of the fields. The first edge is util to
    // core, the first one written, with communities given by number. The doubled braces are fmt's
    // way of writing a literal brace.
    EXPECT_EQ(o["cross_community_edges"][0].dump(),
              Json::parse(fmt::format(R"({{"source_community":3,"target_community":1,"edge_kind":"CALLS",
                                           "source":"{}","target":"{}"}})",
                                      fx.n(4).symbol, fx.n(0).symbol))
                  .dump());
    // Index 16 follows the 10 util calls and 6 web calls, so it is the first REFERENCES edge,
    // which comes from community 2.
    EXPECT_EQ(o["cross_community_edges"][16]["source_community"], 2);
    EXPECT_EQ(o["cross_community_edges"][16]["edge_kind"], "REFERENCES");
    // test -> core (12) names a test community; web -> core has 11; util -> core only 10.
    EXPECT_EQ(o["warnings"], Json::array({"High coupling (11 edges) between 'core-engine' and 'web-page'"}));

    // The limit shortens the list of edges but not the counting behind the warnings: with 2 edges
    // shown, the pair with 11 still warns.
    Json cut = fx.overview(2, false);
    EXPECT_EQ(cut["cross_community_edges"].size(), 2u);
    EXPECT_EQ(cut["warnings"].size(), 1u);
    Json zero = fx.overview(0, false);
    EXPECT_EQ(zero["cross_community_edges"], Json::array());
    EXPECT_EQ(zero["warnings"].size(), 1u) << "the warning that reaches the limit stays";
}

TEST(ArchOverview, MinimalSummarisesPairsAndShortensCommunities) {
    OverviewFixture fx;
    Json o = fx.overview(1, true);
    Json first = o["communities"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "cohesion", "dominant_language", "description"}));
    // core: 1 internal edge, 33 external -> 1/34.
    EXPECT_EQ(first["cohesion"], 0.0294);
    // Edges are merged per pair regardless of direction: core-engine stands as the source although
    // the edges all run towards it. Pairs come by falling count, 12, 11, 10, and kinds likewise, 6
    // CALLS before 5 REFERENCES. The test community is listed here even though it raises no
    // warning.
    EXPECT_EQ(o["cross_community_edges"].dump(),
              Json::parse(R"([
        {"source_community":"core-engine","target_community":"test-fixture","edge_count":12,"top_kinds":["CALLS"]},
        {"source_community":"core-engine","target_community":"web-page","edge_count":11,
         "top_kinds":["CALLS","REFERENCES"]},
        {"source_community":"core-engine","target_community":"util-text","edge_count":10,"top_kinds":["CALLS"]}])")
                  .dump())
        << "every pair, not cut by the limit";
    EXPECT_EQ(o["warnings"].size(), 1u);
}

TEST(ArchOverview, EmptyGraphAndTestCommunityPattern) {
    TempDir repo;
    write_graph_db(repo.path(), {});
    auto db = graph_engine::open(repo.path().string());
    ASSERT_TRUE(db) << db.error();
    auto o = graph_engine::architecture_overview(*db, 100, false);
    ASSERT_TRUE(o) << o.error();
    // An empty graph still yields all three fields as empty arrays, so a reader need not handle
    // missing or null ones.
    EXPECT_EQ(o->dump(), R"({"communities":[],"cross_community_edges":[],"warnings":[]})");

    // The near misses matter most: "latest" and "contest-api" contain "test" inside a word, and
    // "tests-unit" has a letter after it. The upper-case row shows that case is ignored.
    const std::vector<std::pair<std::string, bool>> names = {
        {"test-fixture", true}, {"api-test", true},  {"API-TEST", true},   {"tests-unit", false},
        {"spec-runner", true},  {"api-spec", true},  {"it:should", true},  {"describe:x", true},
        {"contest-api", false}, {"latest", false},   {"src/test/x", true}, {"core-engine", false},
    };
    // PartialMatch looks anywhere in the name, so the word boundaries have to come from the
    // pattern itself.
    for (const auto& [name, matches] : names)
        EXPECT_EQ(re2::RE2::PartialMatch(name, graph_engine::TEST_COMMUNITY_RE()), matches) << name;
}

}  // namespace
}  // namespace tessary

// `tessary graph_query` flows, affected_flows, communities and arch_overview on small graphs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common_json.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::fn_node;
using testing::GraphSpec;
using testing::run_tessary;
using testing::TempDir;
using testing::write_flow_graph;
using testing::write_graph_db;

// Runs `graph_query` on small graphs written straight into a temporary repository, with no build
// step, and checks four analytics operations through the process's streams and exit status. The
// helper of the same name is the tests' one route to the binary: it captures both streams and, for
// a successful run, checks the JSON layout before handing over the parsed value. Tests write their
// graph before the first query, except the last one, which relies on its absence. A failed run
// leaves `json` null, so an answer that should be empty is compared with an explicit empty array.
struct Answer {
    std::string out, err;
    int code;
    Json json;  // the JSON after the "[OK]" line, null otherwise
};

Answer graph_query(const fs::path& repo, const std::string& op, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"graph_query", op, "--repo", repo.string()};
    args.insert(args.end(), options.begin(), options.end());
    auto r = run_tessary(args);
    Answer a{r.out, r.err, r.exit_code, Json()};
    const std::string head = "[OK] graph_query " + op + "\n";
    // A nonzero status or another first line skips the parsing. The null that remains has size()
    // 0, so a size check alone would not tell it from an empty list.
    if (r.exit_code == 0 && r.out.starts_with(head)) {
        std::string body = r.out.substr(head.size());
        EXPECT_FALSE(body.ends_with("\n")) << "no line feed after the JSON text";
        // Parsing and printing again must give the same bytes, which catches differences in
        // spacing as well as indentation. Text that is not JSON makes parse throw, which fails the
        // test.
        EXPECT_EQ(common::to_json_indent1(Json::parse(body)), body) << "one-space indent";
        a.json = Json::parse(body);
    }
    return a;
}

TEST(GraphQueryFlowsE2E, LimitCutsTheListAndWarnsOnStandardError) {
    struct Case {
        int flows;
        std::vector<std::string> options;
        std::size_t printed;
        std::string warning;
    };
    // The first two rows fix the default limit at 50 and show that exactly 50 flows are not
    // reported as cut. A limit of 0 means an empty list with a warning, not an unlimited one.
    const std::vector<Case> cases = {
        {60, {}, 50, "[WARN] flows truncated to 50 of 60 — pass a larger --limit for full output\n"},
        {50, {}, 50, ""},
        {3, {"--limit", "2"}, 2, "[WARN] flows truncated to 2 of 3 — pass a larger --limit for full output\n"},
        {3, {"--limit", "0"}, 0, "[WARN] flows truncated to 0 of 3 — pass a larger --limit for full output\n"},
        {3, {"--limit", "3", "--detail-level", "standard"}, 3, ""},
    };
    for (const auto& c : cases) {
        TempDir repo;
        write_flow_graph(repo.path(), c.flows);
        auto a = graph_query(repo.path(), "flows", c.options);
        EXPECT_EQ(a.code, 0) << a.err;
        EXPECT_EQ(a.err, c.warning);
        // Needed for the row with limit 0, where a null value would also pass the size check
        // below.
        ASSERT_TRUE(a.json.is_array()) << a.out;
        EXPECT_EQ(a.json.size(), c.printed);
        if (c.printed > 0) {
            // Equal criticality keeps entry-point order.
            EXPECT_EQ(a.json[0]["name"], "start0");
            EXPECT_EQ(a.json[0]["files"], Json::array({(repo / "app/entry.py").string(), (repo / "app/work.py").string()}));
        }
    }

    TempDir repo;
    write_flow_graph(repo.path(), 1);
    // `standard` was accepted for flows in the table above; `minimal` is refused as a usage error.
    auto minimal = graph_query(repo.path(), "flows", {"--detail-level", "minimal"});
    EXPECT_EQ(minimal.code, 2);
    EXPECT_EQ(minimal.err, "[FAIL] --detail-level 僅作用於 communities/arch_overview\n");
}

TEST(GraphQueryFlowsE2E, AffectedFlowsTakeRelativeAndAbsolutePaths) {
    TempDir repo;
    write_flow_graph(repo.path(), 2);
    auto abs = graph_query(repo.path(), "affected_flows", {"--files", (repo / "app/work.py").string()});
    EXPECT_EQ(abs.code, 0) << abs.err;
    EXPECT_EQ(abs.err, "");
    ASSERT_EQ(abs.json.size(), 2u);
    // Both flows pass through app/work.py, so both are returned, in entry-point order.
    EXPECT_EQ(abs.json[1]["name"], "start1");
    // A repository-relative path names the same file as the stored absolute one.
    auto rel = graph_query(repo.path(), "affected_flows", {"--files", "app/work.py"});
    EXPECT_EQ(rel.code, 0) << rel.err;
    EXPECT_EQ(rel.json, abs.json);
    // A path below another directory is another file.
    auto other = graph_query(repo.path(), "affected_flows", {"--files", "lib/app/work.py"});
    // The path asked about ends in the stored relative path, so a match on the ending alone would
    // wrongly return both flows.
    EXPECT_EQ(other.json, Json::array());
    auto none = graph_query(repo.path(), "affected_flows");
    EXPECT_EQ(none.json, Json::array());
}

// Two dense groups of functions in two directories, joined by one call.
void write_community_graph(const fs::path& repo) {
    GraphSpec spec;
    for (const char* dir : {"api", "store"})
        for (int i = 0; i < 4; ++i)
            spec.nodes.push_back(fn_node(repo / fmt::format("src/{}/m.py", dir), fmt::format("{}_part{}", dir, i)));
    // Links every pair within a group once, from the lower to the higher index: 3 + 2 + 1 = 6
    // calls per group. Nodes 0 to 3 belong to api and 4 to 7 to store, hence g * 4.
    for (int g = 0; g < 2; ++g)
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j)
                spec.edges.emplace_back(spec.nodes[g * 4 + i].symbol, spec.nodes[g * 4 + j].symbol);
    // The one call between the groups, from api_part0 to store_part0, brings the total to 13
    // edges.
    spec.edges.emplace_back(spec.nodes[0].symbol, spec.nodes[4].symbol);
    write_graph_db(repo, spec);
}

TEST(GraphQueryCommunitiesE2E, DirectoryAndLeidenWithSeedAndDetailLevel) {
    TempDir repo;
    write_community_graph(repo.path());

    auto dir = graph_query(repo.path(), "communities");
    ASSERT_EQ(dir.code, 0) << dir.err;
    ASSERT_EQ(dir.json.size(), 2u);
    EXPECT_EQ(dir.json[0]["name"], "api-api");
    EXPECT_EQ(dir.json[0]["description"], "Directory-based community: api");
    // 6/7 to four places: six calls lie inside api, out of the seven that touch it.
    EXPECT_EQ(dir.json[0]["cohesion"], 0.8571);

    auto leiden = graph_query(repo.path(), "communities", {"--leiden", "--seed", "7"});
    ASSERT_EQ(leiden.code, 0) << leiden.err;
    EXPECT_EQ(leiden.err, "");
    ASSERT_EQ(leiden.json.size(), 2u);
    EXPECT_TRUE(std::string(leiden.json[0]["description"]).ends_with("seed 7)")) << leiden.out;
    // The groups are dense and joined by a single call, so the Leiden search should arrive at the
    // same members as the directories do.
    EXPECT_EQ(leiden.json[0]["members"], dir.json[0]["members"]);
    // The options are swapped as well, so their order must not affect the answer.
    auto again = graph_query(repo.path(), "communities", {"--seed", "7", "--leiden"});
    EXPECT_EQ(again.out, leiden.out) << "same seed, same bytes";
    auto default_seed = graph_query(repo.path(), "communities", {"--leiden"});
    EXPECT_TRUE(std::string(default_seed.json[0]["description"]).ends_with("seed 42)")) << default_seed.out;

    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--leiden"}}) {
        std::vector<std::string> options = {"--detail-level", "minimal"};
        options.insert(options.end(), extra.begin(), extra.end());
        auto minimal = graph_query(repo.path(), "communities", options);
        ASSERT_EQ(minimal.code, 0) << minimal.err;
        ASSERT_EQ(minimal.json.size(), 2u);
        std::vector<std::string> keys;
        // Collects the keys in iteration order, so the comparison fixes their order too and shows
        // that the member list is left out, with and without --leiden.
        for (const auto& [k, v] : minimal.json[0].items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "level", "size", "cohesion", "dominant_language",
                                                  "description"}));
    }
}

TEST(GraphQueryArchOverviewE2E, BothDetailLevels) {
    TempDir repo;
    write_community_graph(repo.path());
    auto standard = graph_query(repo.path(), "arch_overview");
    ASSERT_EQ(standard.code, 0) << standard.err;
    ASSERT_EQ(standard.json["cross_community_edges"].size(), 1u);
    // The standard form names the two communities by number; the minimal form below uses their
    // names and adds an edge count.
    EXPECT_EQ(standard.json["cross_community_edges"][0]["source_community"], 1);
    EXPECT_EQ(standard.json["cross_community_edges"][0]["target_community"], 2);
    EXPECT_EQ(standard.json["warnings"], Json::array());

    // Unlike --limit 0 for flows, --max-results 0 does not empty the list here: the one
    // cross-community entry is still expected.
    auto minimal = graph_query(repo.path(), "arch_overview", {"--detail-level", "minimal", "--max-results", "0"});
    ASSERT_EQ(minimal.code, 0) << minimal.err;
    EXPECT_EQ(minimal.json["cross_community_edges"].dump(),
              R"([{"source_community":"api-api","target_community":"store-store","edge_count":1,"top_kinds":["CALLS"]}])");
    EXPECT_FALSE(minimal.json["communities"][0].contains("members"));
}

TEST(GraphQueryAnalyticsE2E, MissingGraphIsOneFailLine) {
    TempDir repo;
    // affected_flows is run without --files, which gives an empty array when a graph exists, so
    // here the missing graph must be noticed first.
    for (const char* op : {"flows", "affected_flows", "communities", "arch_overview"}) {
        auto a = graph_query(repo.path(), op);
        EXPECT_EQ(a.code, 2) << op;
        EXPECT_EQ(a.out, "");
        EXPECT_TRUE(a.err.starts_with("[FAIL] graph.db 不在：")) << a.err;
    }
}

}  // namespace
}  // namespace tessary

// The derived flow tables: real-shaped graphs store every flow exactly as the full trace lists it,
// and a dense graph stores only its most critical flows, within a budget, with a note saying so.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"
#include "core/sqlite.h"
#include "graph/engine/graph_engine_communities.h"
#include "graph/engine/graph_engine_flows.h"
#include "graph/graph_db_build.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary::graph_db {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::fn_node;
using testing::GraphSpec;
using testing::TempDir;
using testing::write_graph_db;
using Rows = std::vector<std::vector<std::string>>;

Rows rows(const fs::path& db, const std::string& sql) {
    auto conn = common::connect_ro(db);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
    Rows out;
    if (!conn) return out;
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    while (st && *st->step()) {
        std::vector<std::string> row;
        for (int c = 0; c < st->columns(); ++c) row.push_back(st->is_null(c) ? "NULL" : st->text(c));
        out.push_back(std::move(row));
    }
    return out;
}

// Everything the derived step writes, in a fixed order.
struct Tables {
    Rows flows, memberships, communities, community_ids, note;
    bool operator==(const Tables&) const = default;
};

Tables tables(const fs::path& db) {
    return {rows(db, "SELECT id, name, entry_point_id, depth, node_count, file_count, criticality, path_json, "
                     "created_at, updated_at FROM flows ORDER BY id"),
            rows(db, "SELECT flow_id, node_id, position FROM flow_memberships ORDER BY flow_id, node_id"),
            rows(db, "SELECT * FROM communities ORDER BY id"),
            rows(db, "SELECT id, community_id FROM nodes ORDER BY id"),
            rows(db, "SELECT value FROM metadata WHERE key = 'flows_note'")};
}

// The tables as the derived step wrote them before it had a budget: the full trace and the
// communities as JSON lists, written row by row.
Tables unbounded_tables(const fs::path& db_file) {
    {
        auto db = common::Db::open_rw(db_file);
        EXPECT_TRUE(db.has_value());
        auto flows = graph_engine::trace_flows(*db, 15, false);
        auto communities = graph_engine::detect_communities(*db, 2);
        EXPECT_TRUE(flows && communities);
        EXPECT_TRUE(db->exec("BEGIN").has_value());
        EXPECT_TRUE(write_derived_rows(*db, *flows, *communities).has_value());
        EXPECT_TRUE(db->exec("COMMIT").has_value());
    }
    return tables(db_file);
}

// `n` functions, each calling three others chosen uniformly: a few hundred entry points that each
// reach nearly the whole graph.
GraphSpec dense_graph(const fs::path& repo, int n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    GraphSpec spec;
    for (int i = 0; i < n; ++i)
        spec.nodes.push_back(fn_node(repo / fmt::format("src/m{}.py", i / 100), fmt::format("f{}", i), i % 100 + 1));
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) spec.edges.emplace_back(spec.nodes[i].symbol, spec.nodes[rng() % n].symbol);
    return spec;
}

// Graphs of real shape fit the budget: the step stores exactly the flows, memberships and
// communities that writing the whole trace stores, and no note.
TEST(DerivedFlows, RealShapedGraphsStoreEveryFlowAsTheFullTrace) {
    struct Case {
        std::string name;
        GraphSpec (*spec)(const fs::path&);
    };
    const std::vector<Case> cases = {
        {"sparse", [](const fs::path& repo) { return testing::seeded_flow_graph(repo, 7); }},
        {"hubs", [](const fs::path& repo) { return testing::call_graph(repo, 1200, 40); }},
        {"dense below the budget", [](const fs::path& repo) { return dense_graph(repo, 1500); }},
    };
    for (const auto& c : cases) {
        TempDir repo;
        const fs::path db = write_graph_db(repo.path(), c.spec(repo.path()));
        const Tables expected = unbounded_tables(db);
        ASSERT_GT(expected.flows.size(), 20u) << c.name;
        auto derived = materialize_derived(db);
        ASSERT_TRUE(derived) << derived.error();
        EXPECT_EQ(derived->flows, expected.flows.size()) << c.name;
        EXPECT_EQ(derived->flows_note, "") << c.name;
        const Tables got = tables(db);
        EXPECT_EQ(got.flows, expected.flows) << c.name;
        EXPECT_EQ(got.memberships, expected.memberships) << c.name;
        EXPECT_EQ(got.communities, expected.communities) << c.name;
        EXPECT_EQ(got.community_ids, expected.community_ids) << c.name;
        EXPECT_TRUE(got.note.empty()) << c.name;
    }
}

// Past the budget the step stores the head of the full list, up to the first flow that does not
// fit, and says what it left out, in the graph's metadata and in its answer.
TEST(DerivedFlows, BudgetKeepsTheHeadOfTheFullListAndSaysWhatIsLeftOut) {
    TempDir repo;
    const fs::path db = write_graph_db(repo.path(), testing::seeded_flow_graph(repo.path(), 7));
    const Tables full = unbounded_tables(db);
    const std::size_t total = full.flows.size();
    std::vector<std::uint64_t> sizes;
    for (const auto& f : full.flows) sizes.push_back(std::stoull(f[4]));
    const std::uint64_t first_two = sizes[0] + sizes[1];

    struct Case {
        graph_engine::FlowBudget budget;
        std::uint64_t limit;
    };
    const std::vector<Case> cases = {
        {{.floor = 0, .per_node = 0}, 0},
        {{.floor = sizes[0], .per_node = 0}, sizes[0]},
        {{.floor = first_two + 1, .per_node = 0}, first_two + 1},
        {{.floor = 10, .per_node = 2}, 6000},
        {{.floor = 0, .per_node = 1000}, 3'000'000},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.budget.limit(3000), c.limit);
        std::size_t keep = 0;
        std::uint64_t used = 0;
        while (keep < total && used + sizes[keep] <= c.limit) used += sizes[keep++];
        auto derived = materialize_derived(db, c.budget);
        ASSERT_TRUE(derived) << derived.error();
        EXPECT_EQ(derived->flows, keep) << c.limit;
        const Tables got = tables(db);
        EXPECT_EQ(got.flows, Rows(full.flows.begin(), full.flows.begin() + static_cast<std::ptrdiff_t>(keep)))
            << c.limit;
        Rows members;
        for (const auto& m : full.memberships)
            if (std::stoull(m[0]) <= keep) members.push_back(m);
        EXPECT_EQ(got.memberships, members) << c.limit;
        EXPECT_EQ(got.communities, full.communities) << c.limit;
        if (keep == total) {
            EXPECT_EQ(derived->flows_note, "") << c.limit;
            EXPECT_TRUE(got.note.empty()) << c.limit;
            continue;
        }
        const std::string note = fmt::format(
            "flows: stored the {} most critical of {} flows; {} left out, past the budget of {} flow memberships for "
            "3000 nodes (graph_query flows and affected_flows still trace every flow)",
            keep, total, total - keep, c.limit);
        EXPECT_EQ(derived->flows_note, note);
        EXPECT_EQ(got.note, Rows{{note}});
    }
}

// Ten thousand functions that each call three others at random: every one of some five hundred
// entry points reaches nearly all of them, which stored whole is about five million memberships
// and hundreds of megabytes. The step stays within the budget, in time and on disk.
TEST(DerivedFlows, DenseGraphStaysWithinTheBudgetInTimeAndSize) {
    TempDir repo;
    const int n = 10000;
    const fs::path db = write_graph_db(repo.path(), dense_graph(repo.path(), n));
    const auto started = std::chrono::steady_clock::now();
    auto derived = materialize_derived(db);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(derived) << derived.error();
    const std::uint64_t limit = kFlowBudget.limit(n);
    const std::uint64_t memberships = std::stoull(rows(db, "SELECT COUNT(*) FROM flow_memberships")[0][0]);
    EXPECT_LE(memberships, limit);
    EXPECT_GT(memberships, limit - n) << "the flows stored fill the budget up to less than one flow";
    EXPECT_EQ(std::stoull(rows(db, "SELECT COUNT(*) FROM flows")[0][0]), derived->flows);
    EXPECT_LT(seconds, 60.0 * testing::slowdown());  // a hang guard; the budget itself is counted above
    EXPECT_LT(fs::file_size(db), 120u << 20);
    ASSERT_NE(derived->flows_note, "");
    EXPECT_NE(derived->flows_note.find(fmt::format("flows: stored the {} most critical of ", derived->flows)),
              std::string::npos)
        << derived->flows_note;
    EXPECT_EQ(rows(db, "SELECT value FROM metadata WHERE key = 'flows_note'"), Rows{{derived->flows_note}});
}

}  // namespace
}  // namespace tessary::graph_db

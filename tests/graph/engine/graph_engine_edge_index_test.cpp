// The edge table read from the read indexes: the same table the row reader gives, or no table
// (and the row reader's answer) whenever the indexes cannot stand in for the rows.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/common.h"

#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_scan.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

using testing::EdgeRow;
using testing::GraphSpec;
using testing::TempDir;

struct Flat {
    std::vector<std::string> symbols;
    std::vector<std::string> kinds;
    std::vector<std::tuple<std::string, std::string, std::string>> edges;  // kind, caller, callee
    bool operator==(const Flat&) const = default;
};

Flat flat(const graph_engine::EdgeTable& t) {
    Flat f;
    for (auto s : t.symbols) f.symbols.emplace_back(s);
    f.kinds = t.kinds;
    for (const auto& e : t.edges)
        f.edges.emplace_back(t.kinds[e.kind], std::string(t.symbols[e.caller]), std::string(t.symbols[e.callee]));
    for (std::size_t i = 0; i < t.symbols.size(); ++i) EXPECT_EQ(t.find_symbol(t.symbols[i]), i);
    EXPECT_FALSE(t.find_symbol("not a symbol of the graph"));
    return f;
}

common::Db open_spec(const TempDir& repo, const GraphSpec& spec) {
    testing::write_graph_db(repo.path(), spec);
    auto db = graph_engine::open(repo.path().string());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

// Symbols that only call, only are called, or both; duplicates and self-edges; kinds whose first
// appearance in the table differs from their order in the callee index; text that sorts
// differently by bytes than by letters, and non-ASCII text.
GraphSpec mixed_graph() {
    GraphSpec spec;
    spec.edges = {EdgeRow("zeta", "alpha", "REFERENCES"), EdgeRow("Beta", "alpha"), EdgeRow("alpha", "alpha"),
                  EdgeRow("beta", "Ωmega", "INHERITS"),   EdgeRow("Beta", "alpha"), EdgeRow("mid", "zz"),
                  EdgeRow("alpha", "Beta", "REFERENCES"), EdgeRow("zz", "a")};
    return spec;
}

TEST(EdgeIndexTable, MatchesTheRowReaderInTableOrder) {
    TempDir repo;
    auto db = open_spec(repo, mixed_graph());
    auto indexed = graph_engine::edge_table_from_indexes(db);
    ASSERT_TRUE(indexed) << "a graph with both read indexes is read from them";
    auto rows = graph_engine::load_edges(db);
    ASSERT_TRUE(rows) << rows.error();
    const Flat expected = flat(graph_engine::edge_table(*rows));
    EXPECT_EQ(flat(*indexed), expected);
    EXPECT_EQ(expected.symbols, (std::vector<std::string>{"Beta", "a", "alpha", "beta", "mid", "zeta", "zz", "Ωmega"}));
    EXPECT_EQ(expected.kinds, (std::vector<std::string>{"REFERENCES", "CALLS", "INHERITS"}));
    auto loaded = graph_engine::load_edge_table(db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(flat(*loaded), expected);
}

// Each case leaves the indexes unable to stand in for the rows as they are, or reads them in
// another order: the loader still answers what the row reader answers.
TEST(EdgeIndexTable, FallsBackWhereTheIndexesCannotServe) {
    struct Case {
        const char* what;
        std::vector<std::string> sql;
        bool read_indexes = true;
        bool falls_back = true;
    };
    const std::vector<Case> cases = {
        {"no read indexes", {}, false},
        {"row ids far apart", {"UPDATE edges SET id = id * 1000000000"}},
        {"an index under another collation",
         {"DROP INDEX idx_edges_caller", "CREATE INDEX idx_edges_caller ON edges(caller_symbol COLLATE NOCASE, kind)"},
         true,
         false},
        {"a partial index",
         {"DROP INDEX idx_edges_callee", "CREATE INDEX idx_edges_callee ON edges(callee_symbol, kind) WHERE kind = 'CALLS'"}},
    };
    for (const auto& c : cases) {
        TempDir repo;
        GraphSpec spec = mixed_graph();
        spec.sql = c.sql;
        spec.read_indexes = c.read_indexes;
        auto db = open_spec(repo, spec);
        if (c.falls_back) {
            EXPECT_FALSE(graph_engine::edge_table_from_indexes(db)) << c.what;
        }
        auto rows = graph_engine::load_edges(db);
        ASSERT_TRUE(rows) << c.what << ": " << rows.error();
        auto loaded = graph_engine::load_edge_table(db);
        ASSERT_TRUE(loaded) << c.what << ": " << loaded.error();
        EXPECT_EQ(flat(*loaded), flat(graph_engine::edge_table(*rows))) << c.what;
    }
}

// `spec` changed by `sql`: the row reader refuses it, and the loader with the same text.
void expect_refused_as_the_row_reader(GraphSpec spec, const std::string& sql, const std::string& what) {
    TempDir repo;
    spec.sql = {sql};
    auto db = open_spec(repo, spec);
    auto rows = graph_engine::load_edges(db);
    ASSERT_FALSE(rows) << what;
    auto loaded = graph_engine::load_edge_table(db);
    ASSERT_FALSE(loaded) << what;
    EXPECT_EQ(loaded.error(), rows.error()) << what;
}

// Whatever the row reader refuses, the loader refuses with the same text.
TEST(EdgeIndexTable, RefusesWhatTheRowReaderRefusesWithItsText) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"invalid UTF-8 caller", "UPDATE edges SET caller_symbol = CAST(X'62C3' AS TEXT) WHERE id = 3"},
        {"invalid UTF-8 kind", "UPDATE edges SET kind = CAST(X'FF' AS TEXT) WHERE id = 5"},
        {"blob callee", "UPDATE edges SET callee_symbol = X'6161' WHERE id = 2"},
        {"blob kind", "UPDATE edges SET kind = X'43414C4C53' WHERE id = 8"},
    };
    for (const auto& [what, sql] : cases) expect_refused_as_the_row_reader(mixed_graph(), sql, what);
}

// A graph large enough to be read in parts, each index split at a node symbol: symbols on both
// sides of the split, some only calling or only called, several kinds, non-ASCII text.
GraphSpec large_graph() {
    GraphSpec spec;
    auto sym = [](long long i) { return fmt::format("{}sym{:05}", i % 7 == 0 ? "Ω" : "", i); };
    for (int i = 0; i < 400; i += 2) spec.nodes.push_back(testing::fn_node("/r/a.py", sym(i)));
    for (auto& node : spec.nodes) node.symbol = node.name;
    const char* kinds[] = {"CALLS", "REFERENCES", "INHERITS"};
    for (long long e = 0; e < 24'000; ++e)
        spec.edges.emplace_back(sym((e * 7919) % 397), sym((e * 104729 + 13) % 401), kinds[e % 5 == 0 ? 1 : e % 11 == 0 ? 2 : 0]);
    return spec;
}

TEST(EdgeIndexTable, LargeGraphReadInPartsMatchesTheRowReader) {
    TempDir repo;
    auto db = open_spec(repo, large_graph());
    auto indexed = graph_engine::edge_table_from_indexes(db);
    ASSERT_TRUE(indexed);
    auto rows = graph_engine::load_edges(db);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(flat(*indexed), flat(graph_engine::edge_table(*rows)));
    ASSERT_EQ(indexed->rowids.size(), rows->size());
    for (std::size_t i = 0; i < indexed->rowids.size(); ++i) ASSERT_EQ(indexed->rowids[i], static_cast<std::int64_t>(i + 1));

    // A value the row reader refuses in either part, on either side, is refused with its text.
    for (const char* sql : {"UPDATE edges SET callee_symbol = X'6161' WHERE id = 23000",
                            "UPDATE edges SET caller_symbol = CAST(X'FF' AS TEXT) WHERE id = 7",
                            "UPDATE edges SET kind = X'43414C4C53' WHERE id = 12000"})
        expect_refused_as_the_row_reader(large_graph(), sql, sql);
}

// A second connection reads beside the first only while the path still names the file the first
// one opened: a graph published over it since is not mixed into the answer.
TEST(EdgeIndexTable, ConnectionsBesideReadTheSameFileOnly) {
    TempDir repo;
    auto db = open_spec(repo, large_graph());
    ASSERT_TRUE(common::connect_ro_beside(db));
    GraphSpec other = large_graph();
    other.edges.erase(other.edges.begin() + 21'000, other.edges.end());
    TempDir elsewhere;
    const auto replacement = testing::write_graph_db(elsewhere.path(), other);
    std::filesystem::rename(replacement, repo.path() / ".tessary" / "graph.db");
    EXPECT_FALSE(common::connect_ro_beside(db));
    auto loaded = graph_engine::load_edge_table(db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->edges.size(), 24'000u) << "the connection keeps reading the file it opened";
}

TEST(EdgeIndexTable, EmptyAndMissingTables) {
    TempDir repo;
    auto db = open_spec(repo, GraphSpec{});
    auto empty = graph_engine::load_edge_table(db);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->edges.empty());
    EXPECT_TRUE(empty->symbols.empty());
    EXPECT_FALSE(empty->find_symbol("x"));

    GraphSpec none;
    none.sql = {"DROP TABLE edges"};
    auto db2 = open_spec(repo, none);
    auto missing = graph_engine::load_edge_table(db2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "edges 查詢失敗：no such table: edges");
}

}  // namespace
}  // namespace tessary

// The graph builder on hand-made inputs whose graph is worked out by hand: a SCIP index of two
// Python files and one TypeScript file, and a harvested definitions-and-references database.

#include "graph/graph_db_build.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/common.h"
#include "graph/graph_db.h"
#include "index/cache.h"
#include "index/engine/engine.h"
#include "index/engine/engine_stamp.h"
#include "support/graph_build_fixture.h"
#include "support/scip_fixtures.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::graph_db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

using namespace testing::graph_build_fixture;

common::Db open(const fs::path& db) {
    auto c = common::connect_ro(db);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return std::move(*c);
}

std::vector<std::vector<std::string>> rows(const fs::path& db, const std::string& sql) {
    auto conn = open(db);
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    std::vector<std::vector<std::string>> out;
    while (st && *st->step()) {
        std::vector<std::string> row;
        for (int c = 0; c < st->columns(); ++c) row.push_back(st->is_null(c) ? "NULL" : st->text(c));
        out.push_back(std::move(row));
    }
    return out;
}

std::string short_name(const std::string& symbol) {
    static const std::map<std::string, std::string> names{{MAIN, "main"},     {RUN, "run"},       {DUP, "dup"},
                                                          {HELPER, "helper"}, {WIDGET, "Widget"}, {INIT, "init"},
                                                          {FMT, "fmt"},       {RENDER, "render"}};
    auto it = names.find(symbol);
    return it == names.end() ? symbol : it->second;
}

std::vector<std::string> names_of(const std::vector<std::vector<std::string>>& table) {
    std::vector<std::string> out;
    for (const auto& r : table) {
        std::string line;
        for (const auto& cell : r) line += (line.empty() ? "" : " ") + short_name(cell);
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name != "graph.db" && name != ".gitignore" && name != "scip") out.push_back(name);
    }
    return out;
}

TEST(GraphBuild, HandMadeIndexGivesTheHandDerivedGraph) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    write_repo(repo);
    testing::init_git_repo(repo);

    auto report = build_from_cache(repo.string());
    ASSERT_TRUE(report.has_value()) << report.error();
    const fs::path db = repo / ".tessary/graph.db";
    EXPECT_EQ(report->db, db);
    EXPECT_EQ(report->nodes, 8u);  // dup once: its first file in path order (the ignored row uses up id 7)
    EXPECT_EQ(report->edges, 8u);
    EXPECT_EQ(report->calls_edges, 6u);
    EXPECT_EQ(report->item_level_refs, 1u);      // VALUE = helper(3)
    EXPECT_EQ(report->self_ref_skipped, 0u);     // run() inside run is a call: recursion
    EXPECT_EQ(report->non_fn_defs_skipped, 2u);  // "local 1" and VALUE
    EXPECT_EQ(report->external_skipped, 1u);     // print
    EXPECT_EQ(report->fn_defs_total, 8u);        // every definition row but Widget's
    EXPECT_EQ(report->fn_defs_spanned, 8u);

    const std::string main_py = (repo / "app/main.py").string();
    // A function ends where its span ends (dup's, in its own file); a type keeps its one line.
    EXPECT_EQ(rows(db, "SELECT id, symbol, kind, name, file_path, line_start, line_end, language, is_test, provenance, "
                       "extra, qname = file_path || '::' || name FROM nodes ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"1", MAIN, "Function", "main", main_py, "3", "6", "Python", "0", "scip", R"({"producer":"graph_db"})", "1"},
                  {"2", RUN, "Function", "run", main_py, "8", "11", "Python", "0", "scip", R"({"producer":"graph_db"})", "1"},
                  {"3", DUP, "Function", "dup", main_py, "12", "13", "Python", "0", "scip", R"({"producer":"graph_db"})", "1"},
                  {"4", HELPER, "Function", "helper", (repo / "app/util.py").string(), "1", "2", "Python", "0", "scip",
                   R"({"producer":"graph_db"})", "1"},
                  {"5", WIDGET, "Type", "Widget", (repo / "app/util.py").string(), "4", "4", "Python", "0", "scip",
                   R"({"producer":"graph_db"})", "1"},
                  {"6", INIT, "Function", "__init__", (repo / "app/util.py").string(), "5", "6", "Python", "0", "scip",
                   R"({"producer":"graph_db"})", "1"},
                  {"8", FMT, "Function", "fmt", (repo / "web/app.ts").string(), "1", "3", "TypeScript", "0", "scip",
                   R"({"producer":"graph_db"})", "1"},
                  {"9", RENDER, "Function", "render", (repo / "web/app.ts").string(), "4", "6", "TypeScript", "0",
                   "scip", R"({"producer":"graph_db"})", "1"},
              }));
    // Callee groups in byte order; a repeated call on one line is one edge; a recursive call is an
    // edge; a constructor call is found through the method's class; in TypeScript the column tells
    // the call from the read.
    EXPECT_EQ(names_of(rows(db, "SELECT caller_symbol, callee_symbol, kind, line, provenance, confidence, "
                                "confidence_tier FROM edges ORDER BY id")),
              (std::vector<std::string>{
                  "run main CALLS 10 scip 1.0 EXTRACTED",
                  "run run CALLS 9 scip 1.0 EXTRACTED",
                  "main init CALLS 5 scip 1.0 EXTRACTED",
                  "main helper CALLS 4 scip 1.0 EXTRACTED",
                  "main helper REFERENCES 6 scip 1.0 EXTRACTED",
                  "init helper CALLS 6 scip 1.0 EXTRACTED",
                  "render fmt REFERENCES 5 scip 1.0 EXTRACTED",
                  "render fmt CALLS 5 scip 1.0 EXTRACTED",
              }));
    EXPECT_EQ(rows(db, "SELECT DISTINCT file_path FROM edges WHERE callee_symbol = '" + FMT + "'"),
              (std::vector<std::vector<std::string>>{{(repo / "web/app.ts").string()}}));
    EXPECT_EQ(rows(db, "SELECT COUNT(DISTINCT updated_at) FROM (SELECT updated_at FROM nodes UNION ALL SELECT "
                       "updated_at FROM edges)"),
              (std::vector<std::vector<std::string>>{{"1"}}));

    // Metadata: the producer, the HEAD it was built at, and when.
    auto meta = rows(db, "SELECT key, value FROM metadata ORDER BY key");
    ASSERT_EQ(meta.size(), 3u);
    EXPECT_EQ(meta[0], (std::vector<std::string>{"git_head_sha", testing::git(repo, {"rev-parse", "HEAD"}).substr(0, 40)}));
    EXPECT_EQ(meta[1][0], "last_updated");
    EXPECT_EQ(meta[2], (std::vector<std::string>{"producer", "scip"}));

    // Flows from the functions nothing calls; each flow's members are rows of its own.
    auto flows = rows(db, "SELECT id, name, path_json, depth, node_count FROM flows ORDER BY id");
    EXPECT_EQ(report->flows, flows.size());
    std::set<std::vector<std::string>> flow_set;
    for (const auto& f : flows) flow_set.insert({f[1], f[2], f[3], f[4]});
    EXPECT_TRUE(flow_set.contains({"run", "[2,1,6,4]", "2", "4"}));
    EXPECT_TRUE(flow_set.contains({"render", "[9,8]", "1", "2"}));
    EXPECT_EQ(rows(db, "SELECT m.node_id, m.position FROM flow_memberships m JOIN flows f ON f.id = m.flow_id WHERE "
                       "f.name = 'run' ORDER BY m.position"),
              (std::vector<std::vector<std::string>>{{"2", "0"}, {"1", "1"}, {"6", "2"}, {"4", "3"}}));

    // Communities by directory: app (six nodes) and web (two); every member carries its number.
    auto communities = rows(db, "SELECT id, size FROM communities ORDER BY id");
    EXPECT_EQ(report->communities, communities.size());
    EXPECT_EQ(communities.size(), 2u);
    for (const auto& c : communities)
        EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM nodes WHERE community_id = " + c[0])[0][0], c[1]);
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM nodes WHERE community_id IS NULL")[0][0], "0");

    // Full text finds every node by name; the read indexes are already there.
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM nodes_fts WHERE nodes_fts MATCH '\"helper\"'")[0][0], "1");
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")[0][0], "4");
    EXPECT_EQ(rows(db, "PRAGMA journal_mode")[0][0], "delete");
    const std::string published = testing::read_text(db);
    auto ensured = ensure_indexes(repo.string());
    ASSERT_TRUE(ensured.has_value()) << ensured.error();
    EXPECT_EQ(ensured->created, 0);
    EXPECT_EQ(ensured->skipped, 4);
    EXPECT_EQ(testing::read_text(db), published) << "a published graph is not written again";
    EXPECT_TRUE(leftovers(repo / ".tessary").empty());
}

// A chain of functions, each calling the next, written as a minifier writes them (one line) or
// one per line; the index says what the producer would.
struct Chain {
    std::string source;
    scip::Index index;
};

Chain function_chain(int count, bool one_line) {
    const std::string sep = one_line ? "" : "\n";
    const auto symbol = [](int i) { return TS + "`min.js`/f" + std::to_string(i) + "()."; };
    Chain chain;
    testing::DocSpec doc{"min.js", {}};
    std::int32_t line = 0, column = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::string callee = i + 1 < count ? "f" + std::to_string(i + 1) : std::string();
        const std::string head = "function " + name + "(){return ";
        const std::string text = head + (callee.empty() ? "0" : callee + "()") + "}";
        const auto at = [&](std::size_t offset) { return column + static_cast<std::int32_t>(offset); };
        const auto width = [](const std::string& s) { return static_cast<std::int32_t>(s.size()); };
        doc.occurrences.push_back({symbol(i), 0x1, {line, at(9), at(9) + width(name)},
                                   {line, column, line, at(text.size())}});
        if (!callee.empty()) doc.occurrences.push_back({symbol(i + 1), 0x8, {line, at(head.size()), at(head.size()) + width(callee)}, {}});
        chain.source += text + sep;
        if (one_line) column += width(text);
        else ++line;
    }
    chain.index = testing::make_index({doc});
    return chain;
}

// Functions sharing one line cost the attribution what they cost on lines of their own, and give
// the same graph; four times the functions cost about four times as much. A scan of every
// function of the file per reference grows with the square of the functions. The cost is the
// spans looked at, counted: a clock on a shared machine can make any run look quadratic.
TEST(GraphBuild, AttributionGrowsWithTheFunctionsWhateverTheirLines) {
    struct Layout {
        Layout(int f, bool o) : functions(f), one_line(o) {}
        int functions;
        bool one_line;
        TempDir tmp;
        std::uint64_t visits = 0;
        std::set<std::tuple<std::string, std::string, std::string>> edges;
    };
    Layout spread(4000, false), one_line(4000, true), quarter(1000, true);
    for (Layout* l : {&spread, &one_line, &quarter}) {
        Chain chain = function_chain(l->functions, l->one_line);
        write_text(l->tmp.path() / "min.js", chain.source);
        const fs::path slot = testing::default_slot(l->tmp.path());
        fs::create_directories(slot.parent_path());
        testing::write_index(slot, chain.index);
        BuildPhases phases;
        BuildOptions options;
        options.phases = &phases;
        auto report = build_from_cache_at(l->tmp.path().string(), slot, options);
        ASSERT_TRUE(report.has_value()) << report.error();
        EXPECT_EQ(report->calls_edges, l->functions - 1u);
        l->visits = phases.span_visits;
        // Every reference is placed by looking at one span at least: none went round the count.
        EXPECT_GE(l->visits, l->functions - 1u);
    }
    for (Layout* l : {&spread, &one_line}) {
        auto conn = open(l->tmp.path() / ".tessary/graph.db");
        auto st = conn.prepare(
            "SELECT a.name, b.name, e.kind FROM edges e JOIN nodes a ON a.symbol = e.caller_symbol "
            "JOIN nodes b ON b.symbol = e.callee_symbol");
        ASSERT_TRUE(st.has_value()) << st.error();
        while (*st->step()) l->edges.emplace(st->text(0), st->text(1), st->text(2));
    }
    EXPECT_EQ(one_line.edges.size(), one_line.functions - 1u);
    EXPECT_EQ(one_line.edges, spread.edges);
    const std::string visits = fmt::format("spans looked at: one line {}, spread {}, a quarter on one line {}",
                                           one_line.visits, spread.visits, quarter.visits);
    EXPECT_LE(one_line.visits, 2 * spread.visits) << visits;
    EXPECT_LE(one_line.visits, 5 * quarter.visits) << visits;
}

// One function defined again and again in one file (each definition its own span): the node
// ends where the span of its last definition ends, and four times the definitions cost about
// four times as much to give their lines, not sixteen (a scan of the symbol's spans for each
// definition). The steps of the sweep are counted, not timed.
TEST(GraphBuild, RedefinitionsCostWhatDefinitionsCost) {
    const std::string f = PY + "`app.re`/f().";
    struct Layout {
        explicit Layout(int d) : defs(d) {}
        int defs;
        TempDir tmp;
        std::uint64_t steps = 0;
    };
    Layout full(8000), quarter(2000);
    for (Layout* l : {&full, &quarter}) {
        testing::DocSpec doc{"app/re.py", {}};
        std::string source;
        for (int i = 0; i < l->defs; ++i) {
            // Three lines each, the first definition's span one line longer than the others'.
            doc.occurrences.push_back({f, 0x1, {3 * i, 4, 5}, {3 * i, 0, 3 * i + (i == 0 ? 2 : 1), 8}});
            source += "def f():\n    pass\n\n";
        }
        write_text(l->tmp.path() / "app/re.py", source);
        const fs::path slot = testing::default_slot(l->tmp.path());
        fs::create_directories(slot.parent_path());
        testing::write_index(slot, testing::make_index({doc}));
        BuildPhases phases;
        BuildOptions options;
        options.phases = &phases;
        auto report = build_from_cache_at(l->tmp.path().string(), slot, options);
        ASSERT_TRUE(report.has_value()) << report.error();
        EXPECT_EQ(report->nodes, 1u);
        l->steps = phases.last_line_steps;
        // Each definition is placed by the sweep: none went round the count.
        EXPECT_GE(l->steps, static_cast<std::uint64_t>(l->defs));
    }
    // One node over every body of the name: from the first definition to the end of the last.
    EXPECT_EQ(rows(full.tmp.path() / ".tessary/graph.db", "SELECT line_start, line_end FROM nodes"),
              (std::vector<std::vector<std::string>>{{"1", std::to_string(3 * (full.defs - 1) + 2)}}));
    EXPECT_LE(full.steps, 5 * quarter.steps)
        << full.defs << " definitions " << full.steps << " steps, " << quarter.defs << " " << quarter.steps << " steps";
}

TEST(GraphBuild, DerivedDatabaseFaceGivesTheSameGraph) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    const fs::path slot = write_repo(repo);
    auto from_index = build_from_cache(repo.string());
    ASSERT_TRUE(from_index.has_value()) << from_index.error();
    const auto edges_from_index = rows(repo / ".tessary/graph.db", "SELECT caller_symbol, callee_symbol, kind, line FROM edges");

    auto loaded = engine::load_index(slot);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(cache::build_db(*loaded, cache::sqlite_path(slot), engine::stamped_head(slot)).has_value());
    auto from_db = build_from_cache(repo.string());
    ASSERT_TRUE(from_db.has_value()) << from_db.error();
    EXPECT_EQ(from_db->nodes, from_index->nodes);
    EXPECT_EQ(from_db->edges, from_index->edges);
    EXPECT_EQ(from_db->calls_edges, from_index->calls_edges);
    EXPECT_EQ(rows(repo / ".tessary/graph.db", "SELECT caller_symbol, callee_symbol, kind, line FROM edges"),
              edges_from_index);
}

// A harvested database: the occurrences table the builder scans, and the producer row.
fs::path write_harvest(const fs::path& slot, const std::vector<std::tuple<std::string, std::string, int, int>>& occs) {
    const fs::path db_path = cache::sqlite_path(slot);
    auto db = common::Db::open_rw(db_path);
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(db->exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "INSERT INTO meta VALUES ('producer', 'lsp-pyloom 0.3');"
                         "CREATE TABLE occurrences (seq INTEGER PRIMARY KEY, symbol TEXT NOT NULL, rel_path TEXT NOT "
                         "NULL, line INTEGER NOT NULL, is_def INTEGER NOT NULL, col INTEGER NOT NULL);")
                    .has_value());
    auto st = db->prepare("INSERT INTO occurrences (symbol, rel_path, line, is_def, col) VALUES (?1, ?2, ?3, ?4, 0)");
    for (const auto& [symbol, path, line, is_def] : occs) {
        st->bind(1, std::string_view(symbol)).bind(2, std::string_view(path)).bind(3, line).bind(4, is_def);
        EXPECT_TRUE(st->run().has_value());
    }
    return db_path;
}

TEST(GraphBuild, HarvestedDatabaseAttributesByLineAndIsRefusedWhenOlderThanTheIndex) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    const std::string A = "lsp pyloom m/A().", B = "lsp pyloom m/B().", C = "lsp pyloom other/C().";
    // A real call of C on line 15: a harvested graph still types it REFERENCES.
    write_text(repo / "m.py", std::string(14, '\n') + "C()\n");
    const fs::path slot = testing::default_slot(repo);
    fs::create_directories(slot.parent_path());
    testing::write_bytes(slot, "");
    const fs::path harvest = write_harvest(slot, {{A, "m.py", 10, 1},
                                                  {B, "m.py", 12, 1},
                                                  {C, "other.py", 1, 1},
                                                  {C, "m.py", 15, 0},
                                                  {C, "m.py", 11, 0},
                                                  {C, "m.py", 12, 0},
                                                  {C, "m.py", 5, 0},
                                                  {A, "m.py", 11, 0},
                                                  {"lsp pyloom m/x.", "m.py", 3, 0}});
    testing::set_mtime(slot, 1700000000, 500);
    testing::set_mtime(harvest, 1700000000, 500);

    auto report = build_from_cache(repo.string());
    ASSERT_TRUE(report.has_value()) << report.error();
    const fs::path db = repo / ".tessary/graph.db";
    EXPECT_EQ(names_of(rows(db, "SELECT caller_symbol, callee_symbol, kind, line, provenance FROM edges ORDER BY id")),
              (std::vector<std::string>{"lsp pyloom m/B(). " + C + " REFERENCES 15 lsp-harvest",
                                        "lsp pyloom m/A(). " + C + " REFERENCES 11 lsp-harvest",
                                        "lsp pyloom m/B(). " + C + " REFERENCES 12 lsp-harvest"}));
    EXPECT_EQ(report->item_level_refs, 1u);
    EXPECT_EQ(report->self_ref_skipped, 1u);
    EXPECT_EQ(report->non_fn_defs_skipped, 1u);
    EXPECT_EQ(report->calls_edges, 0u);
    EXPECT_EQ(report->fn_defs_spanned, 0u);
    EXPECT_EQ(report->fn_defs_total, 3u);
    EXPECT_EQ(rows(db, "SELECT DISTINCT provenance FROM nodes"), (std::vector<std::vector<std::string>>{{"lsp-harvest"}}));
    // Without spans a node is its definition line.
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM nodes WHERE line_end IS NOT line_start"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    EXPECT_EQ(rows(db, "SELECT value FROM metadata WHERE key = 'producer'"),
              (std::vector<std::vector<std::string>>{{"lsp-harvest"}}));

    // One nanosecond older than the index: a leftover that must not stand for it.
    testing::set_mtime(harvest, 1700000000, 499);
    auto refused = build_from_cache(repo.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "lsp-harvest 快取已被較新的 index.scip 取代（" + harvest.string() + " 舊於 " +
                                   slot.string() +
                                   "）——殘留 sidecar 不可作為生產面：重跑 pyloom-index（自動失效殘留 sidecar）再 build");
}

TEST(GraphBuild, FailedBuildLeavesThePublishedGraphAndNoTemporary) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    write_repo(repo);
    ASSERT_TRUE(build_from_cache(repo.string()).has_value());
    const fs::path db = repo / ".tessary/graph.db";
    const std::string before = testing::read_text(db);
    // A leftover of the fixed temporary name that builders used to share.
    write_text(repo / ".tessary" / std::string(kLegacyTmpName), "half-written");

    fs::path seen_tmp;
    BuildOptions options;
    options.before_publish = [&](const fs::path& t) -> std::expected<void, std::string> {
                                          seen_tmp = t;
                                          // The temporary is complete: flows and communities are in.
                                          EXPECT_EQ(rows(t, "SELECT COUNT(*) > 0 FROM flows")[0][0], "1");
                                          EXPECT_EQ(rows(t, "SELECT COUNT(*) FROM nodes WHERE community_id IS NOT NULL")[0][0], "8");
                                          return std::unexpected(std::string("interrupted"));
                                      };
    auto failed = build_from_cache_at(repo.string(), testing::default_slot(repo), options);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "interrupted");
    EXPECT_EQ(seen_tmp.parent_path(), repo / ".tessary");
    EXPECT_NE(seen_tmp.filename(), fs::path(kLegacyTmpName));
    EXPECT_EQ(testing::read_text(db), before);
    EXPECT_TRUE(leftovers(repo / ".tessary").empty());
}

TEST(GraphBuild, MissingInputFailsBeforeAnythingIsWritten) {
    TempDir tmp;
    auto r = build_from_cache(tmp.path().string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cache 不在：" + (tmp.path() / ".tessary/scip/index.scip.db").string() + "，index 也不在：" +
                             (tmp.path() / ".tessary/scip/index.scip").string() +
                             "——先跑 `tessary build --repo <repo>`（一次產出 index 與 graph）");
    EXPECT_FALSE(fs::exists(tmp.path() / ".tessary"));
}

TEST(GraphBuild, DerivedRowsFollowTheReadingRules) {
    TempDir tmp;
    const fs::path path = tmp.path() / "g.db";
    auto db = common::Db::open_rw(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(create_schema(*db).has_value());
    ASSERT_TRUE(db->exec("INSERT INTO nodes (symbol, kind, name, qname, file_path, updated_at, provenance) VALUES "
                         "('s4', 'Function', 'a', 'q', '/f', 0, 'scip'), ('s9', 'Function', 'b', 'q', '/f', 0, 'scip')")
                    .has_value());
    const auto flows = common::Json::parse(R"([
        {"name": "f", "entry_point_id": 4, "depth": 2, "node_count": 3, "file_count": 1, "criticality": 1, "path": [4, 9, 4]},
        {"name": 7, "entry_point_id": 3.0, "depth": 18446744073709551615, "criticality": "high"}
    ])");
    const auto communities = common::Json::parse(R"([
        {"name": "c", "level": 0, "size": 2, "cohesion": 0.5, "dominant_language": null, "members": ["s9", "gone", 4]}
    ])");
    ASSERT_TRUE(write_derived_rows(*db, flows, communities).has_value());
    db->close();
    EXPECT_EQ(rows(path, "SELECT id, name, entry_point_id, depth, node_count, file_count, criticality, path_json FROM "
                         "flows ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "f", "4", "2", "3", "1", "1.0", "[4,9,4]"},
                                                     {"2", "", "0", "0", "0", "0", "0.0", "null"}}));
    EXPECT_EQ(rows(path, "SELECT flow_id, node_id, position FROM flow_memberships ORDER BY node_id"),
              (std::vector<std::vector<std::string>>{{"1", "4", "2"}, {"1", "9", "1"}}));
    EXPECT_EQ(rows(path, "SELECT id, name, size, cohesion, dominant_language, description, parent_id, created_at FROM "
                         "communities"),
              (std::vector<std::vector<std::string>>{{"1", "c", "2", "0.5", "", "", "NULL", "graph_db build"}}));
    EXPECT_EQ(rows(path, "SELECT symbol, community_id FROM nodes ORDER BY symbol"),
              (std::vector<std::vector<std::string>>{{"s4", "NULL"}, {"s9", "1"}}));
}

}  // namespace
}  // namespace tessary::graph_db

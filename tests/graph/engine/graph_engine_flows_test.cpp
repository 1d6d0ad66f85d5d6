// Entry points, the flow adjacency, execution flows with their criticality, and affected flows.

#include "graph/engine/graph_engine_flows.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common.h"
#include "graph/engine/graph_engine_ops.h"
#include "support/graph_fixture.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::EdgeRow;
using testing::fn_node;
using testing::GraphSpec;
using testing::NodeRow;
using testing::TempDir;
using testing::write_graph_db;

// Takes the repository directory, not the database file. The database lives in that directory's
// .tessary folder, so write_graph_db must already have run on the same directory.
common::Db open_graph(const fs::path& repo) {
    auto db = graph_engine::open(repo.string());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

// Keeps the order of the nodes, so comparing its result with a list checks the ranking or row
// order as well as the membership.
std::vector<std::string> names_of(const std::vector<graph_engine::GraphNodeLite>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

// The text a streamed answer writes, as the program prints it.
std::string written(const graph_engine::JsonStream& stream) {
    std::string text;
    // npos is the largest size_t, so the cap never cuts the text and long lists compare in full.
    common::CappedStringSink sink(text, std::string::npos);
    {
        // The writer lives in an inner block, so it is gone before the text is returned and
        // anything it still writes on destruction is part of the result.
        common::JsonWriter out(sink);
        stream(out);
    }
    return text;
}

// Wraps the list's own write in a stream and sends it through the overload above, so a FlowList
// and a JsonStream are compared as text produced the same way.
std::string written(const graph_engine::FlowList& list) {
    return written([&](common::JsonWriter& out) { list.write(out); });
}

// Each case is one candidate node and how it is reached; "driver" is an uncalled function that
// calls every case marked called, so it is an entry point itself.
struct EntryCase {
    std::string name;
    // Decides which incoming edge the loop below adds. Driver and Ghost make the node count as
    // called; None and FileNode do not, so those nodes can be entry points on structure alone.
    enum Caller { None, Driver, FileNode, Ghost } caller = None;
    // The default is a valid object without decorators, so a case gets a decorator only by
    // replacing the whole string.
    std::string extra = R"({"producer":"graph_db"})";
    std::string language = "Python";
    std::string dir = "src";
    std::int64_t is_test = 0;
    std::string kind = "Function";
    // Both expectations default to false: a case that sets neither must be missing from both
    // lists.
    bool entry_without_tests = false;
    bool entry_with_tests = false;
};

// An uncalled function is an entry point; a called one needs a recognised name, decorator or kind.
// Leaving tests out goes by the is_test flag and the tests directory, not by name or kind:
// test_parse and case_one stay in both lists, while in_tests_dir and flagged_test appear only with
// include_tests.
TEST(FlowEntryPoints, CallStructureDecoratorsNamesAndTests) {
    using C = EntryCase;
    // Several cases come in pairs that mark a boundary. Names are case sensitive (main counts,
    // Main does not), and so is the app.get decorator (App.Get does not count), though Router.Get
    // does. Numbers inside a decorator list are skipped instead of spoiling the rest, and a bare
    // string works like a list. hardware and SomeType are uncalled and still no entry points.
    const std::vector<EntryCase> cases = {
        {.name = "helper", .entry_without_tests = true, .entry_with_tests = true},
        {.name = "helper2", .caller = C::Driver},
        {.name = "main", .caller = C::Driver, .entry_without_tests = true, .entry_with_tests = true},
        {.name = "test_parse", .caller = C::Driver, .entry_without_tests = true, .entry_with_tests = true},
        {.name = "handle_event", .caller = C::Driver, .entry_without_tests = true, .entry_with_tests = true},
        {.name = "onCreateView", .caller = C::Driver, .entry_without_tests = true, .entry_with_tests = true},
        {.name = "Main", .caller = C::Driver},
        {.name = "view1", .caller = C::Driver, .extra = R"({"decorators":["app.get"]})",
         .entry_without_tests = true, .entry_with_tests = true},
        {.name = "view2", .caller = C::Driver, .extra = R"({"decorators":["x", 3, "Router.Get"]})",
         .entry_without_tests = true, .entry_with_tests = true},
        {.name = "view3", .caller = C::Driver, .extra = R"({"decorators":["App.Get"]})"},
        {.name = "view4", .caller = C::Driver, .extra = R"({"decorators":[1, 2]})"},
        {.name = "job", .caller = C::Driver, .extra = R"({"decorators":"celery.task"})",
         .entry_without_tests = true, .entry_with_tests = true},
        {.name = "boot", .caller = C::Driver, .language = "php", .entry_without_tests = true, .entry_with_tests = true},
        {.name = "register", .caller = C::Driver},
        {.name = "in_tests_dir", .dir = "pkg/tests", .entry_with_tests = true},
        {.name = "flagged_test", .is_test = 1, .entry_with_tests = true},
        {.name = "from_file", .caller = C::FileNode, .entry_without_tests = true, .entry_with_tests = true},
        {.name = "from_ghost", .caller = C::Ghost},
        {.name = "hardware", .extra = R"({"verilog_kind":"module"})"},
        {.name = "SomeType", .kind = "Type"},
        {.name = "case_one", .kind = "Test", .entry_without_tests = true, .entry_with_tests = true},
    };
    TempDir repo;
    GraphSpec spec;
    NodeRow driver = fn_node(repo / "src/driver.py", "driver");
    NodeRow file = fn_node(repo / "src/loader.py", "loader.py");
    // The kind is what matters here: a call from a File node leaves its callee uncalled, and the
    // File node itself is not expected in the result although nothing calls it.
    file.kind = "File";
    file.symbol = "file:loader";
    // These two rows come first, so case i sits at spec.nodes[i + 2]. The REFERENCES edge added
    // after the loop relies on this: spec.nodes[2] is helper, which must stay an entry point.
    spec.nodes = {driver, file};
    for (const auto& c : cases) {
        // The directory is part of the input: pkg/tests alone marks in_tests_dir as a test, since
        // its is_test stays 0.
        NodeRow n = fn_node(repo / (c.dir + "/m.py"), c.name);
        n.extra = c.extra;
        n.language = c.language;
        n.is_test = c.is_test;
        n.kind = c.kind;
        spec.nodes.push_back(n);
        if (c.caller == C::Driver) spec.edges.emplace_back(driver.symbol, n.symbol);
        if (c.caller == C::FileNode) spec.edges.emplace_back(file.symbol, n.symbol);
        // The caller has no row in nodes, yet the call still counts: from_ghost is expected in
        // neither list.
        if (c.caller == C::Ghost) spec.edges.emplace_back("py ghost caller().", n.symbol);
    }
    // Other edge kinds never make a node "called".
    spec.edges.emplace_back(driver.symbol, spec.nodes[2].symbol, "REFERENCES");
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo.path());

    for (bool include_tests : {false, true}) {
        // driver is the first row and nothing calls it, so it leads both lists. The cases follow
        // in row order, which the comparison below also checks.
        std::vector<std::string> expected = {"driver"};
        for (const auto& c : cases)
            if (include_tests ? c.entry_with_tests : c.entry_without_tests) expected.push_back(c.name);
        auto entries = graph_engine::detect_entry_points(db, include_tests);
        ASSERT_TRUE(entries) << entries.error();
        EXPECT_EQ(names_of(*entries), expected) << "include_tests=" << include_tests;
    }
}

// Read from the edge indexes, and row by row when a row of another kind is damaged (which
// concerns no flow): the same adjacency either way.
TEST(FlowAdjacency, KeepsDuplicateCallsAndTakesTestedSymbolsApart) {
    // Marks a call whose target symbol has no node, so the call is kept and can be counted as
    // external.
    constexpr auto kNone = graph_engine::FlowAdjacency::kNone;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "a damaged REFERENCES row" : "sound rows");
        TempDir repo;
        GraphSpec spec;
        auto a = fn_node(repo / "a.py", "a");
        auto b = fn_node(repo / "a.py", "b");
        auto f = fn_node(repo / "a.py", "a.py");
        f.kind = "File";
        f.symbol = "file:a";
        // `a` again under a symbol sorting first: positions follow rows, not symbols.
        auto z = fn_node(repo / "a.py", "z");
        z.symbol = "0 first by bytes";
        spec.nodes = {a, b, f, z};
        // Each edge feeds one expectation below: a repeated call, a call out of the graph, a
        // TESTED_BY row, a REFERENCES row that must add nothing, a call from a File node and a
        // self-call.
        spec.edges = {{a.symbol, b.symbol},         {a.symbol, b.symbol},       {b.symbol, "ext"},
                      {b.symbol, "test:t", "TESTED_BY"}, {a.symbol, b.symbol, "REFERENCES"},
                      {f.symbol, z.symbol},         {z.symbol, z.symbol}};
        // A one-byte blob replaces the text on the REFERENCES row alone. No CALLS or TESTED_BY row
        // is touched, so the expectations are the same in both rounds.
        if (damaged) spec.sql = {"UPDATE edges SET callee_symbol = X'00' WHERE kind = 'REFERENCES'"};
        write_graph_db(repo.path(), spec);
        auto db = open_graph(repo.path());
        auto adj = graph_engine::load_flow_adjacency(db);
        ASSERT_TRUE(adj) << adj.error();
        EXPECT_EQ(adj->nodes.size(), 4u) << "File nodes are part of the adjacency";
        // Two CALLS rows from a to b give position 1 twice. Dropping duplicates here would change
        // the share of external calls that criticality is built on.
        EXPECT_EQ(adj->callees[0], (std::vector<std::uint32_t>{1, 1}));
        // Only the call to ext is listed. The TESTED_BY target is not a callee and shows up in
        // tested_at instead.
        EXPECT_EQ(adj->callees[1], (std::vector<std::uint32_t>{kNone}));
        // The File node's call is kept in callees even though it does not mark z as called.
        EXPECT_EQ(adj->callees[2], (std::vector<std::uint32_t>{3}));
        EXPECT_EQ(adj->callees[3], (std::vector<std::uint32_t>{3}));
        // The flag belongs to the source of the TESTED_BY edge: b, at position 1, points to test:t
        // and so counts as tested.
        EXPECT_EQ(adj->tested_at, (std::vector<char>{0, 1, 0, 0}));
        // Called by a function only: not by a File node, not by itself.
        EXPECT_EQ(adj->called_at, (std::vector<char>{0, 1, 0, 0}));
        EXPECT_TRUE(adj->any_calls);
        // Counts the symbols that have a node: a, b, file:a and z. The targets ext and test:t are
        // not included.
        EXPECT_EQ(adj->distinct_symbols, 4u);
        ASSERT_NE(adj->node_by_symbol("file:a"), nullptr);
        EXPECT_EQ(adj->node_by_symbol("file:a")->kind, "File");
        EXPECT_EQ(adj->node_by_symbol("ext"), nullptr);
        // A bare prefix of an existing symbol must not match, so the lookup has to compare whole
        // symbols.
        EXPECT_EQ(adj->node_by_symbol("file:"), nullptr);
        // Ids start at 1 and positions at 0, so id 2 is the node at position 1.
        EXPECT_EQ(adj->node_by_id(2)->name, "b");
    }
}

// A symbol on two rows stands for its later row, whose calls it carries.
TEST(FlowAdjacency, RepeatedSymbolIsItsLaterRow) {
    TempDir repo;
    GraphSpec spec;
    auto a = fn_node(repo / "a.py", "a");
    auto again = fn_node(repo / "b.py", "again");
    auto c = fn_node(repo / "a.py", "c");
    // The order sets ids and positions: a is id 1, c is id 2 and again is id 3, the row that the
    // UPDATE below turns into a second a.
    spec.nodes = {a, c, again};
    spec.edges = {{a.symbol, c.symbol}};
    // Without the schema's keys, as an outside graph may be.
    std::string quoted = a.symbol;
    // Doubles each single quote so the symbol can stand inside an SQL literal. The step of 2
    // passes both the inserted quote and the original one; a smaller step would find the same
    // quote again and never end.
    for (std::size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 2) quoted.insert(at, 1, '\'');
    // CREATE TABLE AS SELECT copies the rows but not the primary key or unique constraints, which
    // is what lets the UPDATE give two rows the same symbol.
    spec.sql = {"CREATE TABLE nodes_copy AS SELECT * FROM nodes", "DROP TABLE nodes",
                "ALTER TABLE nodes_copy RENAME TO nodes", "UPDATE nodes SET symbol = '" + quoted + "' WHERE id = 3"};
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo.path());
    auto adj = graph_engine::load_flow_adjacency(db);
    ASSERT_TRUE(adj) << adj.error();
    EXPECT_EQ(adj->distinct_symbols, 2u);
    // Positions 0 and 2 now share the symbol, and the later one wins. The edge from a to c is
    // therefore expected under position 2, and position 0 has no calls.
    EXPECT_EQ(adj->symbol_position(a.symbol), std::optional<std::size_t>(2));
    EXPECT_TRUE(adj->callees[0].empty());
    EXPECT_EQ(adj->callees[2], (std::vector<std::uint32_t>{1}));
}

// Two flows whose every number is derived by hand, in a checkout whose folder name holds three
// of the security words.
struct CriticalityFixture {
    // The order of the members matters: repo is built from tmp and each row from repo, and C++
    // initialises members in the order they are declared.
    TempDir tmp;
    fs::path repo = tmp / "auth-token-sql";
    NodeRow main_fn = fn_node(repo / "app/f1.py", "main");
    NodeRow login = fn_node(repo / "app/f2.py", "login");
    NodeRow run = fn_node(repo / "lib/g.py", "run");
    NodeRow step = fn_node(repo / "lib/g.py", "step");
    NodeRow finish = fn_node(repo / "lib/g.py", "finish");

    // Writes the graph into repo, not into tmp itself, so the checkout folder with its security
    // words is part of every stored path.
    CriticalityFixture() {
        GraphSpec spec;
        spec.nodes = {main_fn, login, run, step, finish};
        spec.edges = {{main_fn.symbol, login.symbol}, {run.symbol, step.symbol},  {step.symbol, finish.symbol},
                      {step.symbol, "ext one"},        {step.symbol, "ext two"},  {finish.symbol, "ext three"},
                      {finish.symbol, "py tests test_finish().", "TESTED_BY"}};
        write_graph_db(repo, spec);
    }
};

TEST(FlowTrace, CriticalityOfHandDerivedFlowsIgnoresTheCheckoutFolderName) {
    CriticalityFixture fx;
    auto db = open_graph(fx.repo);
    // The shares behind the numbers: in main's flow one node of two is security relevant, 1/2 *
    // 0.25 = 0.125. In run's flow three of five outgoing calls leave the graph, and finish is
    // tested, so two nodes of three are not. The sums are 0.075 + 0.125 + 0.15 + 0.01 = 0.36 and
    // 0.12 + 0.1 + 0.02 = 0.24.
    auto flows = graph_engine::trace_flows(db, 15, false);
    ASSERT_TRUE(flows) << flows.error();
    // main -> login across two files: spread 0.075, security 0.125 (login only), untested 0.15,
    // depth 0.01. run -> step -> finish in one file: external 3/5*0.2 = 0.12, untested 2/3*0.15
    // = 0.1, depth 0.02.
    Json expected = Json::array();
    // Doubled braces are fmt's escape for literal ones, and {0} inserts the checkout path. main is
    // pushed first because flows are listed by falling criticality.
    expected.push_back(Json::parse(fmt::format(
        R"({{"name":"main","entry_point":"{0}/app/f1.py::main","entry_point_id":1,"path":[1,2],"depth":1,
            "node_count":2,"file_count":2,"files":["{0}/app/f1.py","{0}/app/f2.py"],"criticality":0.36}})",
        fx.repo.string())));
    expected.push_back(Json::parse(fmt::format(
        R"({{"name":"run","entry_point":"{0}/lib/g.py::run","entry_point_id":3,"path":[3,4,5],"depth":2,
            "node_count":3,"file_count":1,"files":["{0}/lib/g.py"],"criticality":0.24}})",
        fx.repo.string())));
    EXPECT_EQ(flows->dump(), expected.dump());

    // The same graph read from outside its checkout (no ".tessary" folder to tell the root)
    // still leaves the checkout's folder name out.
    fs::path copy = fx.tmp / "copy.db";
    fs::copy_file(fx.repo / ".tessary/graph.db", copy);
    // Opens the copied file directly, without going through graph_engine::open and its repository
    // directory.
    auto loose = common::connect_ro(copy);
    ASSERT_TRUE(loose) << loose.error();
    auto again = graph_engine::trace_flows(*loose, 15, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->dump(), expected.dump());
}

TEST(FlowTrace, SecurityWordsAreReadFromNameAndRepositoryPart) {
    // The root itself contains a security word, so the first case is false only if the root is cut
    // off before the words are looked up.
    const std::string root = "/srv/auth-service";
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"/srv/auth-service/app/f.py::main", "main", false},
        {"/srv/auth-service/app/session.py::main", "main", true},
        {"/srv/auth-service/app/f.py::main", "verifyUser", true},
        {"/srv/auth-service/app/f.py::main", "QUERY_all", true},
        {"other.module::main", "main", false},
        {"sql.module::main", "main", true},
    };
    for (const auto& [qname, name, expected] : cases) {
        // Both strings are lowered before the lookup, which is how QUERY_all matches. A qualified
        // name outside the root is kept whole, so sql.module::main still counts.
        bool hit = graph_engine::has_security_word(graph_engine::unicode_lower(name)) ||
                   graph_engine::has_security_word(
                       graph_engine::unicode_lower(graph_engine::repo_relative_qname(qname, root)));
        EXPECT_EQ(hit, expected) << qname << " / " << name;
    }
    // The root must end at a path separator: /srv/auth-servicex merely starts with the same
    // characters, so the name comes back unchanged.
    EXPECT_EQ(graph_engine::repo_relative_qname("/srv/auth-servicex/a.py::f", root), "/srv/auth-servicex/a.py::f");
}

TEST(FlowTrace, CyclesSharedCalleesDepthLimitAndOrder) {
    TempDir repo;
    GraphSpec spec;
    auto main_fn = fn_node(repo / "a.py", "main");
    auto a = fn_node(repo / "a.py", "a");
    auto top = fn_node(repo / "b.py", "top");
    auto l = fn_node(repo / "b.py", "l");
    auto r = fn_node(repo / "b.py", "r");
    auto bottom = fn_node(repo / "b.py", "bottom");
    spec.nodes = {main_fn, a, top, l, r, bottom};
    // main and a call each other, and main is still an entry point because of its name. top
    // reaches bottom through both l and r, which tests that a node with two callers is visited
    // once.
    spec.edges = {{main_fn.symbol, a.symbol}, {a.symbol, main_fn.symbol}, {top.symbol, l.symbol},
                  {top.symbol, r.symbol},     {l.symbol, bottom.symbol},  {r.symbol, bottom.symbol},
                  {top.symbol, "ext"}};
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo.path());

    auto flows = graph_engine::trace_flows(db, 15, false);
    ASSERT_TRUE(flows) << flows.error();
    ASSERT_EQ(flows->size(), 2u);
    // top: untested 0.15 + external 0.04 + depth 0.02 = 0.21; main: 0.15 + 0.01 = 0.16.
    EXPECT_EQ((*flows)[0]["name"], "top");
    // The path is in breadth-first order: l and r come before bottom. A depth-first walk would
    // give 3, 4, 6, 5.
    EXPECT_EQ((*flows)[0]["path"], Json::parse("[3,4,5,6]")) << "bottom is listed once";
    // The external part is one call out of the five made in this flow, 1/5 * 0.2 = 0.04.
    EXPECT_EQ((*flows)[0]["criticality"], 0.21);
    EXPECT_EQ((*flows)[1]["path"], Json::parse("[1,2]")) << "main is not added twice";
    EXPECT_EQ((*flows)[1]["criticality"], 0.16);

    auto shallow = graph_engine::trace_flows(db, 1, false);
    ASSERT_TRUE(shallow) << shallow.error();
    // With a depth of 1 the walk stops at l and r, so bottom (id 6) is missing.
    EXPECT_EQ((*shallow)[0]["path"], Json::parse("[3,4,5]"));
    // At depth 0 no callee is followed. Each entry point would stand alone, and such flows are
    // dropped.
    auto none = graph_engine::trace_flows(db, 0, false);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST(FlowTrace, NoEntryPointsOrNothingReachableGivesNoFlows) {
    TempDir repo;
    GraphSpec spec;
    auto a = fn_node(repo / "a.py", "a");
    auto b = fn_node(repo / "a.py", "b");
    spec.nodes = {a, b};
    spec.edges = {{a.symbol, b.symbol}, {b.symbol, a.symbol}, {a.symbol, "ext"}};
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo.path());
    auto flows = graph_engine::trace_flows(db, 15, false);
    ASSERT_TRUE(flows) << flows.error();
    EXPECT_TRUE(flows->empty()) << "a calls b calls a: no entry point";

    TempDir lone;
    GraphSpec one;
    one.nodes = {fn_node(lone / "a.py", "a")};
    // ext has no node, so it cannot extend a path. A call out of the graph is not enough to turn
    // an entry point into a flow of one node.
    one.edges = {{"py x a().", "ext"}};
    write_graph_db(lone.path(), one);
    auto db2 = open_graph(lone.path());
    auto single = graph_engine::trace_flows(db2, 15, false);
    ASSERT_TRUE(single) << single.error();
    EXPECT_TRUE(single->empty()) << "an entry point that reaches nothing has no flow";
}

TEST(FlowAffected, MatchesStoredPathsExactly) {
    CriticalityFixture fx;
    auto db = open_graph(fx.repo);
    const std::string f2 = (fx.repo / "app/f2.py").string();
    const std::string g = (fx.repo / "lib/g.py").string();
    // Files are compared as whole stored paths, so the relative app/f2.py matches nothing. The
    // answer keeps the order by criticality whatever the order of the files, and a file given
    // twice does not repeat its flow.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, {}},
        {{"app/f2.py"}, {}},
        {{f2}, {"main"}},
        {{g, f2}, {"main", "run"}},
        {{g, g}, {"run"}},
    };
    for (const auto& [files, names] : cases) {
        auto flows = graph_engine::affected_flows(db, files, 15, false);
        ASSERT_TRUE(flows) << flows.error();
        std::vector<std::string> got;
        for (const auto& f : *flows) got.push_back(f["name"]);
        EXPECT_EQ(got, names) << (files.empty() ? "" : files.front());
    }
}

TEST(FlowTrace, DatabaseFailuresNameTheQuery) {
    TempDir repo;
    GraphSpec no_edges;
    no_edges.nodes = {fn_node(repo / "a.py", "a")};
    // The nodes table stays intact, so the failure can come only from reading the edges.
    no_edges.sql = {"DROP TABLE edges"};
    write_graph_db(repo.path(), no_edges);
    auto db = open_graph(repo.path());
    auto flows = graph_engine::trace_flows(db, 15, false);
    ASSERT_FALSE(flows);
    // Only the start of the message is checked; the text after the colon is left open.
    EXPECT_TRUE(flows.error().starts_with("call targets 查詢失敗：")) << flows.error();

    TempDir bad;
    auto n = fn_node(bad / "a.py", "a");
    GraphSpec real_line;
    real_line.nodes = {n};
    // SQLite keeps 1.5 as a real value even in an integer column, because it has no exact integer
    // form. The query itself then succeeds and the failure comes while a row is read, hence the
    // different message below.
    real_line.sql = {"UPDATE nodes SET line_start = 1.5"};
    write_graph_db(bad.path(), real_line);
    auto db2 = open_graph(bad.path());
    auto flows2 = graph_engine::trace_flows(db2, 15, false);
    ASSERT_FALSE(flows2);
    EXPECT_TRUE(flows2.error().starts_with("candidates 讀取失敗：")) << flows2.error();
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Affected flows walk only the entry points within reach of a changed file: the answer must be
// the full trace filtered by the files of each path, at every depth bound.
TEST(FlowAffected, EqualsTheFullTraceFilteredByPathFiles) {
    TempDir repo;
    write_graph_db(repo.path(), testing::seeded_flow_graph(repo.path(), 7));
    auto db = open_graph(repo.path());
    const std::vector<std::vector<std::string>> file_sets = {
        {"pkg0/m0.py"},
        {"pkg3/m3.py", "pkg1/m9.py"},
        {"pkg4/m12.py", "pkg0/m5.py", "pkg2/m2.py", "pkg1/m1.py"},
        {"pkg0/m0.py", "nowhere.py"},
    };
    // Depth 0 gives an empty full trace, so the affected flows must be empty for every file set as
    // well.
    for (unsigned depth : {0u, 1u, 2u, 4u, 15u}) {
        auto full = graph_engine::trace_flows(db, depth, false);
        ASSERT_TRUE(full) << full.error();
        for (const auto& rel : file_sets) {
            std::vector<std::string> files;
            for (const auto& f : rel) files.push_back((repo / f).string());
            // Filled by walking the full trace in order, so the comparison also checks that
            // affected flows keep its ranking.
            Json expected = Json::array();
            for (const auto& flow : *full) {
                // One flag per flow: a flow that passes through several of the changed files is
                // still expected once.
                bool hit = false;
                for (const auto& f : flow["files"])
                    hit = hit || std::find(files.begin(), files.end(), f.get<std::string>()) != files.end();
                if (hit) expected.push_back(flow);
            }
            auto got = graph_engine::affected_flows(db, files, depth, false);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->dump(), expected.dump()) << "depth " << depth << ", " << rel.front();
            // Written flow by flow, the list prints as the tree of the same flows.
            auto list = graph_engine::affected_flow_list(db, files, depth, false);
            ASSERT_TRUE(list) << list.error();
            EXPECT_EQ(list->size(), expected.size());
            EXPECT_EQ(written(*list), common::to_json_indent1(expected)) << "depth " << depth << ", " << rel.front();
            // Makes sure the comparison is not between empty lists. Only the full depth is
            // checked, since smaller bounds may leave few flows or none.
            if (depth == 15) {
                EXPECT_GT(expected.size(), 20u) << rel.front();
            }
        }
    }
}

// Ranking batches run on several threads; the list and every criticality match one thread's.
TEST(FlowRanking, ThreadCountNeverChangesTheAnswer) {
    TempDir repo;
    write_graph_db(repo.path(), testing::seeded_flow_graph(repo.path(), 11));
    auto db = open_graph(repo.path());
    graph_engine::QueryArgs args;
    // Far above the number of flows, so the whole list is compared and not just its head.
    args.limit = 100000;
    std::string single;
    {
        testing::ScopedEnv one("TESSARY_THREADS", "1");
        auto r = graph_engine::op_flows(db, args);
        ASSERT_TRUE(r) << r.error();
        single = written(*r);
        ASSERT_GT(Json::parse(single).size(), 600u) << "more entry points than one batch";
    }
    for (const char* threads : {"2", "5"}) {
        // The variable is set before op_flows runs and holds for this round only; the database and
        // the arguments stay the same, so the thread count is the one thing that changes.
        testing::ScopedEnv many("TESSARY_THREADS", threads);
        auto r = graph_engine::op_flows(db, args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(written(*r), single) << threads << " threads";
    }
}

// The flows operation ranks every flow from counts gathered for many entry points at once; its
// answer must be the head of the full list that trace_flows walks one entry point at a time.
TEST(FlowRanking, OperationEqualsTheHeadOfTheFullTrace) {
    for (unsigned seed : {1u, 2u, 3u}) {
        TempDir repo;
        std::mt19937 rng(seed);
        GraphSpec spec;
        const int n = 3000;
        const std::vector<std::string> names = {"run", "load", "auth", "parse", "sql_exec", "emit", "walk"};
        for (int i = 0; i < n; ++i) {
            // 5 and 13 have no common factor, so the nodes spread over 65 files. The index in the
            // name keeps the functions apart, while names such as auth and sql_exec bring in
            // security words.
            auto node = fn_node(repo / fmt::format("pkg{}/m{}.py", i % 5, i % 13),
                                fmt::format("{}_{}", names[rng() % names.size()], i));
            spec.nodes.push_back(node);
        }
        // A chain deeper than the walk's depth limit, sparse random calls (cycles included),
        // calls to symbols without a node, and tested nodes.
        for (int i = 0; i + 1 < 40; ++i) spec.edges.emplace_back(spec.nodes[i].symbol, spec.nodes[i + 1].symbol);
        // Both ends are drawn from position 40 up, so the chain keeps its shape. 2400 calls cannot
        // reach all 2960 of these nodes: at least 560 stay uncalled and are candidates for entry
        // points.
        for (int k = 0; k < 2400; ++k)
            spec.edges.emplace_back(spec.nodes[40 + rng() % (n - 40)].symbol, spec.nodes[40 + rng() % (n - 40)].symbol);
        for (int k = 0; k < 150; ++k)
            spec.edges.emplace_back(spec.nodes[rng() % n].symbol, fmt::format("py ext lib{}().", k % 9));
        for (int k = 0; k < 60; ++k)
            spec.edges.emplace_back(spec.nodes[rng() % n].symbol, "py tests case().", "TESTED_BY");
        write_graph_db(repo.path(), spec);
        auto db = open_graph(repo.path());

        auto full = graph_engine::trace_flows(db, 15, false);
        ASSERT_TRUE(full) << full.error();
        ASSERT_GT(full->size(), 600u) << "more entry points than one batch";
        // 5000 is more than the 3000 nodes and so returns the whole list, 37 cuts it, and 0 must
        // give an empty list and not an unlimited one.
        for (std::uint64_t limit : {std::uint64_t{5000}, std::uint64_t{37}, std::uint64_t{0}}) {
            graph_engine::QueryArgs args;
            args.limit = limit;
            auto head = graph_engine::op_flows(db, args);
            ASSERT_TRUE(head) << head.error();
            Json expected = Json::array();
            for (std::size_t i = 0; i < full->size() && i < limit; ++i) expected.push_back((*full)[i]);
            EXPECT_EQ(written(*head), common::to_json_indent1(expected)) << "seed " << seed << " limit " << limit;
        }
    }
}

// Flows that reach most of a large graph are ranked from saturated counts (files, external
// calls, depth) without being walked; those whose reach holds a security-relevant or tested node,
// or whose counts stay low, are walked. Either way the ranking is the full trace's.
TEST(FlowRanking, SaturatedFlowsRankAsTheFullTrace) {
    // Sets how much can disturb the shortcut: no externals or counted nodes at all, externals
    // only, or both.
    struct Case {
        unsigned seed;
        int externals;  // nodes with a call to a symbol without a node
        int counted;    // nodes named for security or tested
    };
    for (const Case& c : {Case{21, 0, 0}, Case{22, 3, 0}, Case{23, 40, 2}, Case{24, 2, 1}}) {
        TempDir repo;
        std::mt19937 rng(c.seed);
        GraphSpec spec;
        const int n = 4000;
        for (int i = 0; i < n; ++i)
            spec.nodes.push_back(fn_node(repo / fmt::format("pkg{}/m{}.py", i % 3, i % 11), fmt::format("fn_{}", i)));
        // Only the name changes, after fn_node has built the symbol, so edges still find these
        // nodes. They take the last positions, which the skewed choice of callees below seldom
        // hits.
        for (int k = 0; k < c.counted; ++k) spec.nodes[n - 1 - k].name = fmt::format("auth_{}", k);
        // Callers uniform, callees skewed towards the low positions: a core most flows reach,
        // with chains hanging off it deeper than the walk.
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int k = 0; k < 4 * n; ++k) {
            // Cubing pulls the callees towards 0: a draw of 0.5 gives 4000 * 0.125 = 500, so about
            // half of all calls go to the first 500 nodes.
            const int callee = static_cast<int>(n * std::pow(u(rng), 3.0));
            spec.edges.emplace_back(spec.nodes[rng() % n].symbol, spec.nodes[callee].symbol);
        }
        // Links nodes 100 to 129 with 29 calls, about twice the larger depth bound of 15.
        for (int i = 0; i + 1 < 30; ++i) spec.edges.emplace_back(spec.nodes[100 + i].symbol, spec.nodes[101 + i].symbol);
        for (int k = 0; k < c.externals; ++k)
            spec.edges.emplace_back(spec.nodes[rng() % n].symbol, fmt::format("py ext lib{}().", k));
        // Of the four cases only seed 23 has more than one counted node, so it alone also gets a
        // tested node.
        if (c.counted > 1) spec.edges.emplace_back(spec.nodes[rng() % n].symbol, "py tests case().", "TESTED_BY");
        write_graph_db(repo.path(), spec);
        auto db = open_graph(repo.path());

        for (unsigned depth : {15u, 6u}) {
            auto full = graph_engine::trace_flows(db, depth, false);
            ASSERT_TRUE(full) << full.error();
            ASSERT_GT(full->size(), 100u) << c.seed;
            // Guards the purpose of the test: without enough flows of this size the ranking from
            // saturated counts might never be used and the comparisons would still pass.
            std::size_t large = 0;
            // Flows past the short walk's budget of 2048 nodes are settled by saturation or walked.
            for (const auto& flow : *full) large += flow["node_count"].get<std::size_t>() > 2100 ? 1 : 0;
            EXPECT_GE(large, 5u) << c.seed;
            const std::vector<std::string> files = {(repo / "pkg1/m4.py").string()};
            auto affected = graph_engine::affected_flows(db, files, depth, false);
            ASSERT_TRUE(affected) << affected.error();
            // The full trace's flows through the file, in its order; compared as values (keys in
            // order, as the text would have them) rather than as two printed copies of 20 MB.
            std::vector<std::size_t> expected;
            // Stores positions in the full trace instead of copies of the flows, which can hold
            // thousands of nodes each.
            for (std::size_t i = 0; i < full->size(); ++i) {
                const auto& fs = (*full)[i]["files"];
                if (std::find(fs.begin(), fs.end(), Json(files[0])) != fs.end()) expected.push_back(i);
            }
            ASSERT_EQ(affected->size(), expected.size()) << c.seed << " depth " << depth;
            // Counts the mismatches, so a failure prints one number and not two large flows.
            std::size_t differing = 0;
            for (std::size_t k = 0; k < expected.size(); ++k) differing += (*affected)[k] == (*full)[expected[k]] ? 0 : 1;
            EXPECT_EQ(differing, 0u) << c.seed << " depth " << depth;
            // QueryArgs is given no depth here, and the operation's answer corresponds to a trace
            // of depth 15, so the other bound has nothing to compare with.
            if (depth != 15) continue;
            graph_engine::QueryArgs args;
            args.limit = 100000;
            auto head = graph_engine::op_flows(db, args);
            ASSERT_TRUE(head) << head.error();
            EXPECT_EQ(written(*head), common::to_json_indent1(*full)) << c.seed;
        }
    }
}

// A graph that repeats node rows (an outside graph without the schema's keys) is walked flow
// by flow and held as values; written, its lists print as the trees of the same flows.
TEST(FlowRanking, RepeatedRowsPrintAsTheirTrees) {
    TempDir repo;
    GraphSpec spec = testing::seeded_flow_graph(repo.path(), 5);
    spec.read_indexes = false;
    // The copy has no keys, so the last statement can insert every fiftieth id a second time,
    // leaving two rows with the same id and symbol.
    spec.sql = {"CREATE TABLE nodes_copy AS SELECT * FROM nodes", "DROP TABLE nodes",
                "ALTER TABLE nodes_copy RENAME TO nodes", "INSERT INTO nodes SELECT * FROM nodes WHERE id % 50 = 0"};
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo.path());
    auto full = graph_engine::trace_flows(db, 15, false);
    ASSERT_TRUE(full) << full.error();
    ASSERT_GT(full->size(), 20u);
    // 7 cuts the list, since more than 20 flows are guaranteed above, and 100000 returns all of
    // it.
    for (std::uint64_t limit : {std::uint64_t{7}, std::uint64_t{100000}}) {
        graph_engine::QueryArgs args;
        args.limit = limit;
        auto head = graph_engine::op_flows(db, args);
        ASSERT_TRUE(head) << head.error();
        Json expected = Json::array();
        for (std::size_t i = 0; i < full->size() && i < limit; ++i) expected.push_back((*full)[i]);
        EXPECT_EQ(written(*head), common::to_json_indent1(expected)) << limit;
    }
    const std::vector<std::string> files = {(repo / "pkg0/m0.py").string(), (repo / "pkg2/m7.py").string()};
    auto values = graph_engine::affected_flows(db, files, 15, false);
    ASSERT_TRUE(values) << values.error();
    // Without this check two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(values->empty());
    auto list = graph_engine::affected_flow_list(db, files, 15, false);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), values->size());
    EXPECT_EQ(written(*list), common::to_json_indent1(*values));
}

}  // namespace
}  // namespace tessary

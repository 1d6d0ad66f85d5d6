// Directory and Leiden communities, their names, cohesion and de-duplication, and the drill-down.

#include "graph/engine/graph_engine_communities.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using graph_engine::GraphNodeLite;
using testing::EdgeRow;
using testing::fn_node;
using testing::GraphSpec;
using testing::NodeRow;
using testing::TempDir;
using testing::write_graph_db;

// Needs a graph already written for this repository. The connection moves to the caller, and a
// failure to open is recorded with its error text.
common::Db open_graph(const fs::path& repo) {
    auto db = graph_engine::open(repo.string());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

// Runs the directory method on a connection that is closed again on return. On an error it records
// a failure and returns an empty array, so a test that expects an empty array still fails when the
// detection did.
Json communities_of(const fs::path& repo, std::size_t min_size = 2) {
    auto db = open_graph(repo);
    auto list = graph_engine::detect_communities(db, min_size);
    EXPECT_TRUE(list) << list.error();
    return list ? *list : Json::array();
}

// Keeps the order of the communities, which the test on renamed duplicates depends on.
std::vector<std::string> names(const Json& communities) {
    std::vector<std::string> out;
    for (const auto& c : communities) out.push_back(c["name"]);
    return out;
}

// api: get_user, list_users; db: load_user, save_user, flush. Edges: two api->db calls, one
// internal api call, two internal db calls, one call from api to a symbol without a node.
struct ServiceFixture {
    // Members are initialised in the order they are declared: the directory has to exist before
    // repo is formed from it, and the nodes take their paths from repo. It is also destroyed last,
    // which keeps the graph on disk for the life of the fixture.
    TempDir tmp;
    fs::path repo = tmp / "svc";
    NodeRow get_user = fn_node(repo / "pkg/api/handlers.py", "get_user");
    NodeRow list_users = fn_node(repo / "pkg/api/handlers.py", "list_users");
    NodeRow load_user = fn_node(repo / "pkg/db/store.py", "load_user");
    NodeRow save_user = fn_node(repo / "pkg/db/store.py", "save_user");
    NodeRow flush = fn_node(repo / "pkg/db/store.py", "flush");

    ServiceFixture() {
        GraphSpec spec;
        // Must precede the copy into spec.nodes. It leaves the db group with two Python nodes and
        // one Rust node, so its dominant language is a real majority.
        flush.language = "Rust";
        spec.nodes = {get_user, list_users, load_user, save_user, flush};
        // get_user and list_users both call load_user, which makes two edges that leave api and
        // enter db. The last edge ends at a symbol that has no node and still counts as external
        // for api.
        spec.edges = {{get_user.symbol, load_user.symbol},  {list_users.symbol, load_user.symbol},
                      {list_users.symbol, get_user.symbol}, {load_user.symbol, flush.symbol},
                      {save_user.symbol, flush.symbol},     {get_user.symbol, "py ext requests.get()."}};
        write_graph_db(repo, spec);
    }
};

TEST(DirectoryCommunities, HandDerivedNamesCohesionAndObjects) {
    ServiceFixture fx;
    Json list = communities_of(fx.repo);
    // api: internal 1, external 2 (to db) + 1 (to the outside) -> 0.25; db: internal 2,
    // external 2 -> 0.5. Names: directory slug and the first keyword ("get" is a stop word).
    Json expected = Json::parse(fmt::format(
        R"([{{"name":"api-user","level":0,"size":2,"cohesion":0.25,"dominant_language":"Python",
              "description":"Directory-based community: api","members":["{0}","{1}"]}},
            {{"name":"db-user","level":0,"size":3,"cohesion":0.5,"dominant_language":"Python",
              "description":"Directory-based community: db","members":["{2}","{3}","{4}"]}}])",
        fx.get_user.symbol, fx.list_users.symbol, fx.load_user.symbol, fx.save_user.symbol, fx.flush.symbol));
    // Comparing the dumped text also fixes the order of the keys and the way numbers are written,
    // which a comparison of values might let pass.
    EXPECT_EQ(list.dump(), expected.dump());
}

// Groups are keyed by the folders below the directory common to the files. The description carries
// that key, so the test reads it from there.
TEST(DirectoryCommunities, GroupingKeysAndDepthChoice) {
    struct Case {
        std::string label;
        std::vector<std::string> files;  // one node per file, relative to the repository
        std::size_t min_size;
        std::vector<std::string> descriptions;
    };
    // Ten folders with two subfolders each, one file in each subfolder. One level deep this gives
    // ten groups of two; a level deeper there would be twenty single files and nothing of size
    // two.
    std::vector<std::string> ten_dirs;
    for (int d = 0; d < 10; ++d)
        for (int k = 0; k < 2; ++k) ten_dirs.push_back(fmt::format("src/d{}/sub{}/f.py", d, k));
    // In the case of growing depth, one level gives a with four files and b with one, so a single
    // group qualifies. Two levels give a/x and a/y with two files each and b/z with one, which is
    // dropped. In the stem case the key loses its last extension: x.tar.gz becomes x.tar, .env
    // becomes empty and Makefile stays. Groups come out in order of first appearance, not sorted.
    const std::vector<Case> cases = {
        {"small groups are dropped", {"src/api/a.py", "src/api/b.py", "src/db/c.py"}, 2, {"api"}},
        {"files of the common directory are keyed by stem",
         {"a.py", "a.py", ".env", ".env", "Makefile", "Makefile", "x.tar.gz", "x.tar.gz"},
         2,
         {"a", "", "Makefile", "x.tar"}},
        {"depth grows while fewer than ten groups qualify",
         {"src/a/x/f.py", "src/a/x/g.py", "src/a/y/f.py", "src/a/y/g.py", "src/b/z/f.py"},
         2,
         {"a/x", "a/y"}},
        {"ten qualifying groups keep depth one", ten_dirs, 2,
         {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"}},
        {"minimum size one keeps singletons", {"src/api/a.py", "src/db/c.py"}, 1, {"api", "db"}},
    };
    for (const auto& c : cases) {
        TempDir repo;
        GraphSpec spec;
        // The index in the function name keeps symbols apart when a case lists the same file
        // twice.
        for (std::size_t i = 0; i < c.files.size(); ++i)
            spec.nodes.push_back(fn_node(repo / c.files[i], fmt::format("fn{}", i)));
        write_graph_db(repo.path(), spec);
        Json list = communities_of(repo.path(), c.min_size);
        std::vector<std::string> got;
        for (const auto& x : list) {
            std::string d = x["description"];
            // Cuts off the fixed prefix. What remains is the bare group key, which may be empty.
            got.push_back(d.substr(std::string("Directory-based community: ").size()));
        }
        EXPECT_EQ(got, c.descriptions) << c.label;
    }
}

// A graph that yields no community is a normal result: the answer is an empty array and not an
// error.
TEST(DirectoryCommunities, EmptyGraphAndFileNodesOnly) {
    TempDir repo;
    auto f = fn_node(repo / "a.py", "a.py");
    f.kind = "File";
    GraphSpec spec;
    spec.nodes = {f};
    write_graph_db(repo.path(), spec);
    EXPECT_EQ(communities_of(repo.path()), Json::array());
}

TEST(CommunityNames, Slugs) {
    // A hyphen is put where a small letter meets a capital, so XMLReader stays one word. Other
    // characters, such as the é in café, act as separators, and hyphens at the ends are trimmed.
    // The limit is 30 characters: the long camel-case name is cut to
    // "parse-unified-diff-into-change" and then back to the last hyphen, while forty letters
    // without a hyphen are simply cut at 30.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"getUserName", "get-user-name"},
        {"XMLReader", "xmlreader"},
        {"__init__", "init"},
        {"parseUnifiedDiffIntoChangedFunctionRanges", "parse-unified-diff-into"},
        {std::string(40, 'a'), std::string(30, 'a')},
        {"café au lait", "caf-au-lait"},
        {"", ""},
        {"a-" + std::string(40, 'b'), "a"},
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(graph_engine::to_slug(text), slug) << text;
}

// Builds a node in memory, with no database behind it. The test mark is separate from the kind,
// because a node may count as a test through either of them.
GraphNodeLite member(std::string name, std::string kind, std::string file, bool is_test = false) {
    GraphNodeLite n;
    n.name = std::move(name);
    n.kind = std::move(kind);
    n.file_path = std::move(file);
    // Reads the fields of n and not the parameters, whose contents have already been moved away.
    n.symbol = n.file_path + "#" + n.name;
    n.is_test = is_test;
    return n;
}

// A name is made of a folder part and a class or keyword part. Either may be missing, and the
// cases at the end show what is left then, down to the fixed word "cluster".
TEST(CommunityNames, DirectoryClassAndKeywordRules) {
    struct Case {
        std::string label;
        std::vector<GraphNodeLite> members;
        std::string name;
    };
    // Puts each Panel in a file of its own, so its weight comes from the repeated class name and
    // not from a shared file.
    auto panel = [](int i) { return member("Panel", "Class", fmt::format("/r/ui/w{}.py", i)); };
    // Three Panels among five candidates are enough for the class name to win, and two are not.
    // With two, draw and panel both occur twice and the result is draw. In the case with mixed
    // tests, the two test members would bring in their own folder and words; they are left out
    // unless there is nothing else to name the group by.
    const std::vector<Case> cases = {
        {"no members", {}, "empty"},
        // The keywords alone would give "draw" (four times against three).
        {"one class on 3 of 5 candidates",
         {member("draw_box_draw", "Function", "/r/ui/a.py"), member("draw_draw", "Function", "/r/ui/a.py"), panel(1),
          panel(2), panel(3)},
         "ui-panel"},
        {"one class on 2 of 5 candidates falls back to keywords",
         {member("draw_box", "Function", "/r/ui/a.py"), member("draw_line", "Function", "/r/ui/a.py"),
          member("paint", "Function", "/r/ui/a.py"), panel(1), panel(2)},
         "ui-draw"},
        {"test members are not candidates",
         {member("parse_diff", "Function", "/r/core/p.py"), member("check_token", "Test", "/r/tests/t.py"),
          member("check_token2", "Function", "/r/tests/t.py", true)},
         "core-parse"},
        {"all test members are all candidates",
         {member("check_token", "Test", "/r/tests/t.py"), member("token_case", "Test", "/r/tests/t.py")},
         "tests-token"},
        {"no keyword", {member("get", "Function", "/r/api/a.py"), member("x", "Function", "/r/api/a.py")}, "api"},
        {"no directory", {member("parse_it", "Function", "/"), member("parse_x", "Function", "/")}, "parse"},
        {"one-piece path counts its stem", {member("get", "Function", "setup.py")}, "setup"},
        {"nothing usable", {member("get", "Function", "/"), member("run", "Function", "/")}, "cluster"},
    };
    for (const auto& c : cases) {
        std::vector<const GraphNodeLite*> ptrs;
        // The reference matters: the pointers must refer to the members held by cases, which
        // outlive the call, and not to a copy made for one pass of the loop.
        for (const auto& m : c.members) ptrs.push_back(&m);
        EXPECT_EQ(graph_engine::generate_community_name(ptrs), c.name) << c.label;
    }
}

TEST(CommunityNames, DuplicatesAreRenamedBySizeThenPosition) {
    TempDir repo;
    GraphSpec spec;
    // The paths differ above the api folder but end in the same one, so the four groups start out
    // with the same folder part in their names.
    auto add = [&](const std::string& dir, const std::vector<std::string>& fns) {
        for (const auto& f : fns) spec.nodes.push_back(fn_node(repo / ("svc/" + dir + "/api/m.py"), f));
    };
    add("a", {"parse_token", "parse_header"});
    add("b", {"parse_body", "parse_url", "parse_query"});
    // These function names yield no keyword, so for the second of the two groups there is nothing
    // to append but a number.
    add("d", {"get", "set"});
    add("e", {"run", "is"});
    write_graph_db(repo.path(), spec);
    // a and b are both api-parse: b is larger and keeps it; a skips "parse" (already a part of the
    // name) and takes its next keyword. d and e are both api, of equal size: the earlier keeps it.
    EXPECT_EQ(names(communities_of(repo.path())),
              (std::vector<std::string>{"api-parse-token", "api-parse", "api", "api-2"}));
}

// Cohesion is internal / (internal + external) for each set of members. An edge between two sets
// is external to both, and an edge that touches no set is ignored.
TEST(CommunityCohesion, CountsInternalAndExternalEdges) {
    auto e = [](std::string a, std::string b) { return graph_engine::GraphEdgeLite{"CALLS", a, b}; };
    // The symbol b is in the first set and in the last. The last one to claim it owns it, so b no
    // longer counts for {a}.
    std::vector<std::vector<std::string_view>> members = {{"a", "b"}, {"c", "d"}, {"q"}, {"b", "z"}};
    // A self edge counts as internal, and a repeated edge counts each time: c to d appears twice
    // and d to c once, which makes three. With the edge to zz that is 3 / 4 = 0.75.
    std::vector<graph_engine::GraphEdgeLite> edges = {
        e("a", "a"), e("c", "d"), e("d", "c"), e("c", "d"), e("c", "zz"),  // 3 internal, 1 external for {c,d}
        e("a", "z"),                                                       // b lives in the last set
        e("outside", "elsewhere"),
    };
    auto cohesion = graph_engine::compute_cohesion_batch(members, edges);
    // {a}: internal a->a, external a->z -> 0.5; {c,d}: 0.75; {q}: untouched -> 0.0; {b,z}: one
    // external edge -> 0.0.
    EXPECT_EQ(cohesion, (std::vector<double>{0.5, 0.75, 0.0, 0.0}));

    std::vector<std::vector<std::string_view>> two = {{"a"}, {"b", "c"}};
    auto third = graph_engine::compute_cohesion_batch(two, {e("a", "b"), e("b", "c"), e("c", "x")});
    // For {b, c} one edge is internal and two are external. 1 / 3 is rounded to four decimals, so
    // the exact comparison with 0.3333 holds.
    EXPECT_EQ(third[1], 0.3333);
}

// Two groups of four functions, each group calling itself densely, joined by one call.
GraphSpec two_cliques(const fs::path& repo) {
    // Nodes 0 to 3 are the alpha group and 4 to 7 the beta group, and the tests index them that
    // way. They share one file, so the directory method could not separate them, and a result of
    // two communities must come from the edges.
    GraphSpec spec;
    for (int g = 0; g < 2; ++g)
        for (int i = 0; i < 4; ++i)
            spec.nodes.push_back(fn_node(repo / "src/m.py", fmt::format("{}_fn{}", g == 0 ? "alpha" : "beta", i)));
    for (int g = 0; g < 2; ++g)
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j)
                spec.edges.emplace_back(spec.nodes[g * 4 + i].symbol, spec.nodes[g * 4 + j].symbol);
    spec.edges.emplace_back(spec.nodes[3].symbol, spec.nodes[4].symbol, "REFERENCES");
    return spec;
}

// The seed is part of the contract: the same graph and the same seed must give the same text each
// time, including the order of communities and members.
TEST(LeidenCommunities, FindsTheCliquesAndIsByteIdenticalPerSeed) {
    TempDir repo;
    auto spec = two_cliques(repo.path());
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo.path());
    auto first = graph_engine::detect_communities_leiden(db, 2, 42);
    ASSERT_TRUE(first) << first.error();
    // Checked with ASSERT, because the lines below index both communities.
    ASSERT_EQ(first->size(), 2u) << first->dump();
    EXPECT_EQ((*first)[0]["members"].size(), 4u);
    EXPECT_EQ((*first)[0]["members"][0], spec.nodes[0].symbol);
    EXPECT_EQ((*first)[1]["members"][0], spec.nodes[4].symbol);
    // 6 internal edges and the bridge: 6 / 7.
    EXPECT_EQ((*first)[0]["cohesion"], 0.8571);
    EXPECT_EQ((*first)[0]["name"], "src-alpha");
    EXPECT_EQ((*first)[1]["name"], "src-beta");
    const std::string description = (*first)[0]["description"];
    EXPECT_TRUE(description.starts_with("Leiden community (modularity 0.")) << description;
    // 8 nodes: 1 / log10(8).
    EXPECT_TRUE(description.ends_with(", resolution 1.1073, seed 42)")) << description;

    // Repeats the call on the same connection, so state left behind by an earlier run would show
    // up as a different dump.
    for (int run = 0; run < 3; ++run) {
        auto again = graph_engine::detect_communities_leiden(db, 2, 42);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->dump(), first->dump());
    }
    // Another seed may lead to another partition, so just the seed reported in the description is
    // checked.
    auto other = graph_engine::detect_communities_leiden(db, 2, 7);
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(std::string((*other)[0]["description"]).ends_with("seed 7)"));
}

// Compares answers given under concurrent use with one worked out beforehand on a single thread.
TEST(LeidenCommunities, ConcurrentCallsGiveTheSameAnswer) {
    TempDir repo;
    write_graph_db(repo.path(), two_cliques(repo.path()));
    auto db = open_graph(repo.path());
    auto expected = graph_engine::detect_communities_leiden(db, 2, 3);
    ASSERT_TRUE(expected) << expected.error();
    // The slots exist before the threads start and each thread writes to its own, so no lock is
    // needed and the vector does not move while in use.
    std::vector<std::string> answers(6);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < answers.size(); ++t)
        threads.emplace_back([&, t] {
            // Each thread opens its own connection. If that fails, its slot stays empty and cannot
            // equal the expected text.
            auto own = graph_engine::open(repo.path().string());
            if (!own) return;
            for (int k = 0; k < 5; ++k) {
                auto got = graph_engine::detect_communities_leiden(*own, 2, 3);
                // An error is stored as text in the same slot, so it surfaces in the comparison
                // after the join and the threads need no gtest checks of their own.
                answers[t] = got ? got->dump() : got.error();
            }
        });
    // Joining first makes the slots complete and visible to this thread before they are read.
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, expected->dump());
}

// Without an edge between two different known nodes there is nothing to cluster, and the directory
// answer is returned instead of an error or a list of single nodes.
TEST(LeidenCommunities, FallsBackToDirectoriesWhenNothingIsConnected) {
    struct Case {
        std::string label;
        std::function<void(GraphSpec&)> edges;
    };
    const std::vector<Case> cases = {
        {"no edges", [](GraphSpec&) {}},
        {"edges between symbols without nodes", [](GraphSpec& s) { s.edges.emplace_back("x", "y"); }},
        {"only self edges",
         [](GraphSpec& s) {
             // Self edges are tried as a call and as a reference, since neither kind links two
             // nodes.
             s.edges.emplace_back(s.nodes[0].symbol, s.nodes[0].symbol);
             s.edges.emplace_back(s.nodes[1].symbol, s.nodes[1].symbol, "REFERENCES");
         }},
    };
    for (const auto& c : cases) {
        TempDir repo;
        GraphSpec spec;
        for (const char* f : {"src/api/a.py", "src/api/b.py", "src/db/c.py", "src/db/d.py"})
            spec.nodes.push_back(fn_node(repo / f, fmt::format("fn_{}", spec.nodes.size())));
        // Must run after the nodes have been added: the last case takes symbols from nodes 0 and
        // 1.
        c.edges(spec);
        write_graph_db(repo.path(), spec);
        auto db = open_graph(repo.path());
        auto leiden = graph_engine::detect_communities_leiden(db, 2, 42);
        auto directory = graph_engine::detect_communities(db, 2);
        ASSERT_TRUE(leiden && directory) << c.label;
        // The text must be equal down to the descriptions, so the fallback presents itself as a
        // directory result and not as a Leiden one.
        EXPECT_EQ(leiden->dump(), directory->dump()) << c.label;
        // Guards against two empty lists comparing equal: api and db, with two files each, must
        // both be present.
        EXPECT_EQ(leiden->size(), 2u) << c.label;
    }
}

TEST(LeidenCommunities, LibraryFailuresAreReportedNotFatal) {
    // The node number -1 cannot be an endpoint, so this call fails while the graph is being built,
    // before any clustering.
    auto build = graph_engine::leiden_partition(2, {{0, -1, 1.0}}, 1.0, 42);
    ASSERT_FALSE(build);
    EXPECT_TRUE(build.error().starts_with("Leiden 圖建構失敗：")) << build.error();
    // The message has to go on after the prefix, so that the reason for the failure is not lost.
    EXPECT_GT(build.error().size(), std::string("Leiden 圖建構失敗：").size());

    // The graph is valid this time and the negative resolution is what is refused, which gives the
    // message of the run and not of the build.
    auto run = graph_engine::leiden_partition(2, {{0, 1, 1.0}}, -1.0, 42);
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().starts_with("Leiden 執行失敗：")) << run.error();

    // The library is still usable afterwards.
    auto ok = graph_engine::leiden_partition(4, {{0, 1, 1.0}, {2, 3, 1.0}}, 1.0, 42);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->membership.size(), 4u);
    // Labels are compared with each other and not with fixed numbers, since the numbering of
    // communities carries no meaning.
    EXPECT_EQ(ok->membership[0], ok->membership[1]);
    EXPECT_NE(ok->membership[1], ok->membership[2]);
    // Two separate pairs with one edge each: either pair holds half of the edges and half of the
    // degree sum, so modularity is 2 * (1/2 - (1/2)^2) = 0.5.
    EXPECT_NEAR(ok->modularity, 0.5, 1e-12);
}

// The resolution is 1 / log10(n): 100 nodes give 1 / 2, 10 nodes give 1, and 2 nodes give 1 /
// 0.30103, about 3.3219. A larger graph therefore gets a lower resolution, which favours larger
// communities.
TEST(LeidenCommunities, ResolutionFromNodeCount) {
    EXPECT_DOUBLE_EQ(graph_engine::leiden_resolution(100), 0.5);
    EXPECT_DOUBLE_EQ(graph_engine::leiden_resolution(10), 1.0);
    EXPECT_NEAR(graph_engine::leiden_resolution(2), 3.3219, 1e-4);
}

// Seven directories of two functions each; the first two are named api-gateway and rapid-parser.
TEST(CommunityDrillDown, MatchesOneNameCaseInsensitively) {
    // A query matches any part of a community name, without regard to case, and it has to single
    // out one community. No match and several matches are both errors, each with its own message.
    TempDir repo;
    GraphSpec spec;
    auto add = [&](const std::string& dir, const std::string& a, const std::string& b) {
        spec.nodes.push_back(fn_node(repo / ("src/" + dir + "/m.py"), a));
        spec.nodes.push_back(fn_node(repo / ("src/" + dir + "/m.py"), b));
    };
    add("api", "gateway_open", "gateway_close");
    add("rapid", "parser_load", "parser_run");
    for (int i = 0; i < 5; ++i) add(fmt::format("zone{}", i), "walk_it", "walk_on");
    // This single edge stays inside the api folder, so its cohesion is 1 / (1 + 0) = 1.0.
    spec.edges.emplace_back(spec.nodes[0].symbol, spec.nodes[1].symbol);
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo.path());

    auto hit = graph_engine::get_community(db, "Gateway", false);
    ASSERT_TRUE(hit) << hit.error();
    // The drill-down object has no "level" key, and without the flag it has no members either.
    EXPECT_EQ(hit->dump(),
              R"({"name":"api-gateway","size":2,"cohesion":1.0,"dominant_language":"Python","description":"Directory-based community: api"})");
    auto with_members = graph_engine::get_community(db, "GATEWAY", true);
    ASSERT_TRUE(with_members) << with_members.error();
    EXPECT_EQ((*with_members)["members"], Json::array({spec.nodes[0].symbol, spec.nodes[1].symbol}));

    // "API" also occurs inside "rapid", which is why it finds two names. The empty query is part
    // of every name: the message gives the full count of 7 but lists just the first five.
    const std::vector<std::pair<std::string, std::string>> misses = {
        {"API", "命中 2 個 community（api-gateway, rapid-parser）——請縮小名稱"},
        {"", "命中 7 個 community（api-gateway, rapid-parser, zone0-walk, zone1-walk, zone2-walk）——請縮小名稱"},
        {"nothing", "community 未命中：nothing"},
    };
    for (const auto& [query, message] : misses) {
        auto got = graph_engine::get_community(db, query, false);
        ASSERT_FALSE(got) << query;
        EXPECT_EQ(got.error(), message);
    }
}

}  // namespace
}  // namespace tessary

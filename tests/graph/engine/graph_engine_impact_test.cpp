// Impact radius over a small graph.db whose scores are known by hand.

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "graph/engine/graph_engine.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::EdgeRow;
using testing::GraphSpec;
using testing::NodeRow;
using testing::TempDir;

// The symbol is set apart from the name, so a test can make the two sort differently: symbol
// "z_c1" belongs to name "c1". Edges refer to nodes by symbol, and the expected lists below rely
// on the differing orders.
NodeRow node(const TempDir& repo, const std::string& symbol, const std::string& rel, const std::string& name) {
    NodeRow n = testing::fn_node(repo / rel, name);
    n.symbol = symbol;
    return n;
}

// s and s2 live in src/a.py (the changed file). From s: a call chain c1..c6, a caller p, a
// containment chain k1 -> k2, a reference to m that a longer path (q, then an INHERITS edge)
// reaches more weakly, an external symbol without a node that leads to g, and a verilog node v
// that is never listed but leads to w. xs lives in xsrc/a.py and must not be a seed.
GraphSpec sample(const TempDir& repo) {
    GraphSpec spec;
    // The position in this list matters, because v is picked out by its index below. A node
    // inserted ahead of it moves the verilog mark to another node.
    spec.nodes = {node(repo, "s", "src/a.py", "s"),     node(repo, "s2", "src/a.py", "s2"),
                  node(repo, "z_c1", "b.py", "c1"),     node(repo, "c2", "c.py", "c2"),
                  node(repo, "c3", "c.py", "c3"),       node(repo, "c4", "c.py", "c4"),
                  node(repo, "c5", "c.py", "c5"),       node(repo, "c6", "c.py", "c6"),
                  node(repo, "a_p", "p.py", "p"),       node(repo, "k1", "k.py", "k1"),
                  node(repo, "k2", "k.py", "k2"),       node(repo, "m", "m.py", "m"),
                  node(repo, "m_q", "a_q.py", "q"),     node(repo, "g", "g.py", "g"),
                  node(repo, "v", "v.py", "v"),         node(repo, "w", "w.py", "w"),
                  node(repo, "xs", "xsrc/a.py", "xs")};
    // Index 14, counted from 0, is v. The mark keeps v out of the impacted nodes while paths still
    // run through it, which is how w gets its score.
    spec.nodes[14].extra = R"({"verilog_kind": "module"})";
    // EdgeRow takes source, then target. The expected scores treat an edge given without a kind as
    // a call worth 0.6 per step, in either direction: a_p calls s and is reached from it just as
    // z_c1 is.
    spec.edges = {EdgeRow("s", "s2"),        EdgeRow("s", "z_c1"),        EdgeRow("z_c1", "c2"),
                  EdgeRow("c2", "c3"),       EdgeRow("c3", "c4"),         EdgeRow("c4", "c5"),
                  EdgeRow("c5", "c6"),       EdgeRow("a_p", "s"),         EdgeRow("s", "k1", "CONTAINS"),
                  EdgeRow("k1", "k2", "CONTAINS"), EdgeRow("s", "m", "REFERENCES"), EdgeRow("s", "m_q"),
                  EdgeRow("m_q", "m", "INHERITS"), EdgeRow("s", "ext"),  EdgeRow("ext", "g"),
                  EdgeRow("s", "v"),         EdgeRow("v", "w")};
    return spec;
}

// Writes the graph, opens it and keeps it for the length of one test. The members are destroyed in
// reverse order, so db goes before the directory it was opened in. The builder receives repo
// because node paths are absolute and depend on the temporary directory.
struct Fixture {
    TempDir repo;
    common::Db db;
    explicit Fixture(const std::function<GraphSpec(const TempDir&)>& make) {
        testing::write_graph_db(repo.path(), make(repo));
        auto opened = graph_engine::open(repo.path().string());
        // A constructor cannot use gtest's fatal ASSERT macros, which return from the function, so
        // this is an EXPECT.
        EXPECT_TRUE(opened) << opened.error();
        db = std::move(*opened);
    }
    // Turns the result into plain Json. A failure is recorded by the EXPECT and a null Json comes
    // back, since a function with a return value cannot use ASSERT either.
    Json run(std::vector<std::string> files, std::uint64_t depth = 10, std::uint64_t cap = 500) {
        auto r = graph_engine::impact_radius(db, files, depth, cap);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    }
};

// Gives the keys in the object's own iteration order, so comparing the vectors also checks the
// order in which the answer lists its fields.
std::vector<std::string> keys(const Json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, _] : obj.items()) out.push_back(k);
    return out;
}

std::vector<std::string> names(const Json& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n["name"].get<std::string>());
    return out;
}

TEST(ImpactRadius, ScoresDecayPerLayerAndKeepOnlyStrictImprovements) {
    Fixture f(sample);
    const Json r = f.run({"src/a.py"});
    EXPECT_EQ(keys(r), (std::vector<std::string>{"changed_nodes", "impacted_nodes", "impacted_files", "edges",
                                                 "truncated", "total_impacted", "impact_scores"}));
    EXPECT_EQ(names(r["changed_nodes"]), (std::vector<std::string>{"s", "s2"}));
    // Each call step multiplies by 0.6: z_c1 0.6, c2 0.36, c3 0.216, c4 0.1296, c5 0.07776,
    // rounded to 0.0778. c6 would come to about 0.0467 and is missing although the depth of 10
    // allows it, so weak scores are cut. m keeps 0.36 from the direct reference, and k1 gets 0.18
    // through containment.
    const Json want_scores = Json::parse(R"({"a_p": 0.6, "m_q": 0.6, "z_c1": 0.6, "c2": 0.36, "g": 0.36,
        "m": 0.36, "w": 0.36, "c3": 0.216, "k1": 0.18, "c4": 0.1296, "c5": 0.0778})");
    // The key order is compared separately: falling score, then symbol, so a_p, m_q and z_c1 share
    // 0.6 in that order.
    EXPECT_EQ(keys(r["impact_scores"]), keys(want_scores)) << r["impact_scores"].dump();
    EXPECT_EQ(r["impact_scores"], want_scores);
    // Eleven is the number of scored symbols. The seeds s and s2 are not counted, nor are ext,
    // which has no node, and v, which is not listed.
    EXPECT_EQ(r["total_impacted"], 11);
    EXPECT_EQ(r["truncated"], false);
    // Equal scores: by qualified name here, by symbol in impact_scores.
    EXPECT_EQ(names(r["impacted_nodes"]),
              (std::vector<std::string>{"q", "c1", "p", "c2", "g", "m", "w", "c3", "k1", "c4", "c5"}));
    // a_p is the first symbol at 0.6, so its file p.py leads, although q comes first in
    // impacted_nodes by qualified name.
    EXPECT_EQ(r["impacted_files"][0], (f.repo / "p.py").string()) << "files follow the kept (symbol) order";
    EXPECT_EQ(r["impacted_files"].size(), 8u) << "c.py appears once";
    // The edges among seeds and kept symbols, as stored; nothing touching ext, v, c6, k2 or xs.
    std::vector<std::string> pairs;
    for (const auto& e : r["edges"]) pairs.push_back(e["source"].get<std::string>() + ">" + e["target"].get<std::string>());
    std::sort(pairs.begin(), pairs.end());  // the database's row order is not part of the answer's meaning
    EXPECT_EQ(pairs, (std::vector<std::string>{"a_p>s", "c2>c3", "c3>c4", "c4>c5", "m_q>m", "s>k1", "s>m", "s>m_q", "s>s2", "s>z_c1", "z_c1>c2"}));
    EXPECT_EQ(keys(r["edges"][0]), (std::vector<std::string>{"id", "kind", "source", "target", "file_path", "line",
                                                             "confidence", "confidence_tier"}));
    // No edge in the sample sets these two fields, so the values are the defaults the fixture
    // writes.
    EXPECT_EQ(r["edges"][0]["confidence"], 1.0);
    EXPECT_EQ(r["edges"][0]["confidence_tier"], "EXTRACTED");
}

TEST(ImpactRadius, DepthCapSuffixMatchAndNotes) {
    Fixture f(sample);
    // Depth 0 leaves just the seeds. The one edge with both ends among them is s to s2, and it is
    // still listed.
    const Json zero = f.run({"src/a.py"}, 0);
    EXPECT_EQ(zero["total_impacted"], 0);
    EXPECT_TRUE(zero["impacted_nodes"].empty());
    ASSERT_EQ(zero["edges"].size(), 1u);
    EXPECT_EQ(zero["edges"][0]["target"], "s2");

    // One step from s also reaches ext and v, but neither gets a score entry. m and k1 come last
    // because their first step is already weaker, 0.36 and 0.18 against 0.6.
    const Json one = f.run({"src/a.py"}, 1);
    EXPECT_EQ(keys(one["impact_scores"]), (std::vector<std::string>{"a_p", "m_q", "z_c1", "m", "k1"}));

    // A cap of 0 empties the lists and the scores, yet total_impacted still gives the 11 found
    // before the cut. The truncated flag tells this apart from a query without impact.
    const Json capped = f.run({"src/a.py"}, 10, 0);
    EXPECT_EQ(capped["truncated"], true);
    EXPECT_EQ(capped["total_impacted"], 11);
    EXPECT_TRUE(capped["impacted_nodes"].empty());
    EXPECT_TRUE(capped["impacted_files"].empty());
    EXPECT_TRUE(capped["impact_scores"].empty());

    // "a.py" ends both src/a.py and xsrc/a.py after a "/"; "rc/a.py" and "./src/a.py" end neither.
    EXPECT_EQ(names(f.run({"a.py"})["changed_nodes"]), (std::vector<std::string>{"s", "s2", "xs"}));
    // The same file given once as an absolute path and once as a suffix must not list its nodes
    // twice.
    EXPECT_EQ(names(f.run({(f.repo / "src/a.py").string(), "src/a.py"})["changed_nodes"]),
              (std::vector<std::string>{"s", "s2"}));
    // The match needs a "/" right before the suffix. "rc/a.py" fails because the character before
    // it in the stored path is "s", and "./src/a.py" and "src/a.py/" fail because the given text
    // is not normalised first.
    for (const std::string miss : {"rc/a.py", "./src/a.py", "src/a.py/"}) {
        const Json r = f.run({miss});
        EXPECT_EQ(r["note"],
                  "changed_files matched no node file_path in this graph — verify repo_root/files (graph stores "
                  "absolute paths; '/'+suffix matching was tried)")
            << miss;
        EXPECT_TRUE(r["changed_nodes"].empty());
    }
    // No files at all gets a note of its own, so a caller can tell an empty question from a wrong
    // path. The note is added after the regular fields, hence the check on the last key.
    const Json empty = f.run({});
    EXPECT_EQ(empty["note"], "changed_files is empty — vacuous query (distinct from a path miss)");
    EXPECT_EQ(keys(empty).back(), "note");
}

// One entry takes edges that are already loaded, the other gets them itself. The whole answers
// must be equal, so a change to one path that misses the other shows up here.
TEST(ImpactRadius, RecordEntryAgreesWithTheLoadingEntry) {
    Fixture f(sample);
    auto edges = graph_engine::load_edges(f.db);
    ASSERT_TRUE(edges) << edges.error();
    auto with = graph_engine::impact_radius_with(f.db, *edges, {"src/a.py"}, 10, 500);
    ASSERT_TRUE(with) << with.error();
    EXPECT_EQ(*with, f.run({"src/a.py"}));
}

TEST(ImpactRadius, LoaderFailuresArePassedOn) {
    TempDir repo;
    GraphSpec spec;
    spec.nodes = {testing::fn_node(repo / "a.py", "a")};
    // SQLite types each value rather than the column, so a fraction can end up where the loader
    // expects an integer. The read of the nodes then fails, and impact_radius must hand on that
    // error instead of a partial answer.
    spec.sql = {"UPDATE nodes SET line_start = 1.5"};
    testing::write_graph_db(repo.path(), spec);
    auto db = graph_engine::open(repo.path().string());
    ASSERT_TRUE(db);
    auto r = graph_engine::impact_radius(*db, {"a.py"}, 2, 500);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("nodes 讀取失敗：")) << r.error();
}

// Every listed node and edge as the database holds it, whatever the texts hold: names to be
// sanitized, texts that repeat and change from one edge to the next, and empty columns.
TEST(ImpactRadius, ListsEveryRowAsStored) {
    // With the caller index the edges are read in one pass over the table, or row by row when
    // unrelated edges make the answer's a small share of it; without the index by a query.
    for (const auto& [indexed, padding] : {std::pair{true, 0}, std::pair{true, 80}, std::pair{false, 0}}) {
        TempDir repo;
        GraphSpec spec;
        // False leaves out the caller index, which changes both the way the edges are read and the
        // order they come back in.
        spec.read_indexes = indexed;
        // This symbol is 311 characters long. It is a seed, and it serves as the source of one
        // edge and the target of another.
        const std::string long_symbol = "py long " + std::string(300, 'x') + "().";
        // The returned reference points into spec.nodes and may dangle after the next add, because
        // push_back can move the elements. Each use below therefore changes the node in the same
        // statement.
        auto add = [&](const std::string& symbol, const std::string& rel, const std::string& name) -> NodeRow& {
            spec.nodes.push_back(node(repo, symbol, rel, name));
            return spec.nodes.back();
        };
        add("py s1().", "src/a.py", "na\x01me").parent_name = "Cl\x02s";
        spec.nodes.back().language.reset();
        add("py s\x03two().", "src/a.py", "s2");
        add(long_symbol, "src/a.py", "s3");
        // The two bytes are the UTF-8 form of ï. The hex escape ends there because "v" is not a
        // hex digit.
        add("py t1().", "b.py", "na\xc3\xafve");
        add("py t2().", "b.py", "t2").line_start.reset();
        add("py t3().", "c.py", "t3").qname = "/q/" + std::string(280, 'q');
        add("py t\t4().", "c.py", "t4").is_test = 1;
        const std::vector<std::string> files = {(repo / "a.txt").string(), (repo / "b.txt").string()};
        // The line is the edge's position counted from 1, so each edge starts with a different
        // one. The file argument picks one of two paths that belong to no node, which shows that
        // an edge's path is reported from the edge itself.
        auto edge = [&](const std::string& from, const std::string& to, const std::string& kind, int file,
                        double confidence, const std::string& tier) {
            EdgeRow e(from, to, kind);
            e.file_path = files[file];
            e.line = static_cast<std::int64_t>(spec.edges.size()) + 1;
            e.confidence = confidence;
            e.confidence_tier = tier;
            spec.edges.push_back(e);
        };
        edge("py s1().", "py t1().", "CALLS", 0, 1.0, "EXTRACTED");
        edge("py s1().", "py t2().", "REFERENCES", 1, 0.25, "INFERRED");
        // A confidence as small as 1e-7, like the 2.0 further down, shows that the number is
        // passed through without rounding or clamping.
        edge("py s1().", "py s\x03two().", "CALLS", 0, 1e-7, "EXTRACTED");
        edge("py s\x03two().", "py t3().", "CALLS", 0, 0.5, "EXTRACTED");
        edge(long_symbol, "py t\t4().", "CALLS", 1, 1.0, "AMBIGUOUS");
        edge("py t1().", "py t2().", "CALLS", 1, 1.0, "EXTRACTED");
        edge("py t3().", "py t1().", "REFERENCES", 0, 2.0, "EXTRACTED");
        edge("py t\t4().", long_symbol, "CALLS", 0, 1.0, "INFERRED");
        // The target has no node and so is never listed, which keeps this edge out of the answer
        // although its source is in it.
        edge("py t2().", "py none().", "CALLS", 0, 1.0, "EXTRACTED");
        // The padding edges touch no listed symbol. With 80 of them the answer needs 8 of 89 rows,
        // the small share that selects reading row by row.
        for (int i = 0; i < padding; ++i)
            edge("py pad" + std::to_string(i) + "().", "py pad().", "CALLS", i % 2, 1.0, "EXTRACTED");
        // Empties one column in each of three edges after the rows are written, so the answer has
        // to show null there.
        spec.sql = {"UPDATE edges SET confidence_tier = NULL WHERE id = 3",
                    "UPDATE edges SET confidence = NULL WHERE id = 6", "UPDATE edges SET line = NULL WHERE id = 7"};
        testing::write_graph_db(repo.path(), spec);
        auto db = graph_engine::open(repo.path().string());
        ASSERT_TRUE(db) << db.error();
        auto answer = graph_engine::impact_radius(*db, {"src/a.py"}, 3, 500);
        ASSERT_TRUE(answer) << answer.error();
        const Json& r = *answer;

        // The expected nodes come from the loader and node_dict, not from literals, so this checks
        // that the radius code lists a node just as the loader does.
        auto nodes = graph_engine::load_nodes(*db, false);
        ASSERT_TRUE(nodes) << nodes.error();
        Json changed = Json::array();
        std::vector<std::pair<double, Json>> impacted;
        std::vector<std::string> involved;
        for (const auto& n : *nodes) {
            if (n.file_path == (repo / "src/a.py").string()) {
                changed.push_back(graph_engine::node_dict(n));
                involved.push_back(n.symbol);
            } else if (r["impact_scores"].contains(n.symbol)) {
                // The lookup uses the symbol as stored. If a key were altered on its way into
                // impact_scores, its node would drop out here and the count of 4 below would fail.
                impacted.emplace_back(r["impact_scores"][n.symbol].get<double>(), graph_engine::node_dict(n));
                involved.push_back(n.symbol);
            }
        }
        EXPECT_EQ(r["changed_nodes"], changed) << "indexed " << indexed << ", padding " << padding;
        // Rebuilds the documented order: higher score first, then qualified name. The word
        // template is needed because the lambda's parameters are auto, which makes get a dependent
        // name.
        std::stable_sort(impacted.begin(), impacted.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return a.second["qualified_name"].template get<std::string>() <
                   b.second["qualified_name"].template get<std::string>();
        });
        Json want_impacted = Json::array();
        for (const auto& [score, dict] : impacted) want_impacted.push_back(dict);
        EXPECT_EQ(r["impacted_nodes"], want_impacted) << "indexed " << indexed << ", padding " << padding;
        // The scores used above come from the answer itself, so a node lost there would be missing
        // on both sides. The fixed count of t1 to t4 catches that.
        EXPECT_EQ(want_impacted.size(), 4u) << r.dump();

        // The edges among the listed symbols, ends sanitized, in the caller index's order.
        auto st = db->prepare(
            "SELECT id, kind, caller_symbol, callee_symbol, file_path, line, confidence, confidence_tier FROM edges "
            "ORDER BY caller_symbol, kind, id");
        ASSERT_TRUE(st) << st.error();
        Json want_edges = Json::array();
        // Compares symbols as stored. Both ends must pass before they are sanitized, since a
        // sanitized symbol may no longer equal the one in involved.
        auto listed = [&](const std::string& s) { return std::find(involved.begin(), involved.end(), s) != involved.end(); };
        while (*st->step()) {
            if (!listed(st->text(2)) || !listed(st->text(3))) continue;
            Json e = Json::object();
            e["id"] = st->int64(0);
            e["kind"] = st->text(1);
            e["source"] = graph_engine::sanitize_name(st->text(2));
            e["target"] = graph_engine::sanitize_name(st->text(3));
            e["file_path"] = st->text(4);
            // NULL has to be asked for first, because SQLite converts a NULL to 0 when it is read
            // as a number and the difference would be lost.
            e["line"] = st->is_null(5) ? Json(nullptr) : Json(st->int64(5));
            e["confidence"] = st->is_null(6) ? Json(nullptr) : Json(st->real(6));
            e["confidence_tier"] = st->is_null(7) ? Json(nullptr) : Json(st->text(7));
            want_edges.push_back(std::move(e));
        }
        // Nine edges are written by hand and the one to the symbol without a node drops out. The
        // padding must not change the number.
        EXPECT_EQ(want_edges.size(), 8u);
        Json got_edges = r["edges"];
        if (!indexed) {
            // Without the caller index the database returns the rows in an order of its own.
            auto by_id = [](const Json& a, const Json& b) { return a["id"].get<std::int64_t>() < b["id"].get<std::int64_t>(); };
            std::sort(got_edges.begin(), got_edges.end(), by_id);
            std::sort(want_edges.begin(), want_edges.end(), by_id);
        }
        EXPECT_EQ(got_edges, want_edges) << "indexed " << indexed << ", padding " << padding;
        EXPECT_EQ(common::to_json_indent1(r["edges"]).find('\x03'), std::string::npos);
    }
}

}  // namespace
}  // namespace tessary

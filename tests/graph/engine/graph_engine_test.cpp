// Loading graph.db rows, the shared helpers, graph access, node dictionaries and rounding.

#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_extra.h"
#include "graph/engine/graph_engine_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/common_json.h"
#include "core/output_sink.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using graph_engine::GraphNodeLite;
using testing::fn_node;
using testing::GraphSpec;
using testing::TempDir;
using testing::write_graph_db;

// The graph must already be written by write_graph_db. Opening goes through graph_engine::open, so
// its file and version checks run before a test reads a row. The connection is moved out of the
// result, and the caller owns it.
common::Db open_graph(const TempDir& repo) {
    auto db = graph_engine::open(repo.path().string());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

// Tables without rows are a successful load with an empty list, which callers can tell apart from
// an error.
TEST(GraphLoad, EmptyTablesGiveEmptyLists) {
    TempDir repo;
    write_graph_db(repo.path(), {});
    auto db = open_graph(repo);
    auto nodes = graph_engine::load_nodes(db, false);
    ASSERT_TRUE(nodes) << nodes.error();
    EXPECT_TRUE(nodes->empty());
    auto edges = graph_engine::load_edges(db);
    ASSERT_TRUE(edges) << edges.error();
    EXPECT_TRUE(edges->empty());
}

TEST(GraphLoad, NodesKeepTableOrderAndEveryField) {
    TempDir repo;
    GraphSpec spec;
    auto a = fn_node(repo / "a.py", "alpha", 3);
    a.parent_name = "Cls";
    a.community_id = 7;
    a.is_test = 2;
    // The spaces around the object are deliberate: the expectation below compares parsed JSON, not
    // the stored text.
    a.extra = R"( {"decorators": ["x"]} )";
    auto f = fn_node(repo / "a.py", "a.py");
    f.symbol = "file-node";
    f.kind = "File";
    f.line_start = std::nullopt;
    f.language = std::nullopt;
    auto lower = fn_node(repo / "b.py", "b");
    lower.kind = "file";
    lower.extra = "not json";
    spec.nodes = {a, f, lower};
    // The first two edges are identical, and "ext" belongs to no node. The load must return all
    // three, neither merging duplicates nor checking endpoints against the nodes table.
    spec.edges = {{a.symbol, lower.symbol, "CALLS"}, {a.symbol, lower.symbol, "CALLS"}, {"ext", a.symbol, "REFERENCES"}};
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo);

    auto all = graph_engine::load_nodes(db, false);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 3u);
    const GraphNodeLite& n = (*all)[0];
    EXPECT_EQ(n.id, 1);
    EXPECT_EQ(n.kind, "Function");
    EXPECT_EQ(n.name, "alpha");
    EXPECT_EQ(n.qname, (repo / "a.py").string() + "::alpha");
    EXPECT_EQ(n.symbol, a.symbol);
    EXPECT_EQ(n.line_start, 3);
    EXPECT_EQ(n.line_end, 3);
    EXPECT_EQ(n.language, "Python");
    EXPECT_EQ(n.parent_name, "Cls");
    EXPECT_TRUE(n.is_test) << "any non-zero integer is a test";
    EXPECT_EQ(n.community_id, 7);
    EXPECT_EQ(n.extra, Json::parse(R"({"decorators": ["x"]})"));
    EXPECT_EQ((*all)[1].line_start, std::nullopt);
    EXPECT_EQ((*all)[1].language, std::nullopt);
    EXPECT_TRUE((*all)[2].extra.is_null()) << "text that is not JSON reads as null";

    // With true, rows of kind File are dropped. Of the three nodes, "a.py" goes, so index 1 is now
    // the node with the lower-case kind.
    auto no_files = graph_engine::load_nodes(db, true);
    ASSERT_TRUE(no_files);
    ASSERT_EQ(no_files->size(), 2u);
    EXPECT_EQ((*no_files)[1].kind, "file") << "only the exact kind File is left out";

    auto edges = graph_engine::load_edges(db);
    ASSERT_TRUE(edges);
    ASSERT_EQ(edges->size(), 3u) << "duplicates are kept";
    EXPECT_EQ((*edges)[2].kind, "REFERENCES");
    EXPECT_EQ((*edges)[2].caller_symbol, "ext");
    EXPECT_EQ((*edges)[2].callee_symbol, a.symbol);
}

// An integer written into a column the schema declares TEXT is stored by SQLite as text, and read
// as that text; in a column declared without a type (a graph another tool wrote) it stays an
// integer, and the load fails as for any other storage class.
TEST(GraphLoad, AnIntegerIsTextOnlyWhereTheColumnStoresItAsText) {
    {
        TempDir repo;
        GraphSpec spec;
        spec.nodes = {fn_node(repo / "a.py", "a"), fn_node(repo / "a.py", "b")};
        spec.sql = {"UPDATE nodes SET name = 5 WHERE id = 2"};
        write_graph_db(repo.path(), spec);
        auto db = open_graph(repo);
        auto nodes = graph_engine::load_nodes(db, false);
        ASSERT_TRUE(nodes) << nodes.error();
        EXPECT_EQ((*nodes)[1].name, "5");
    }
    TempDir repo;
    GraphSpec spec;
    spec.nodes = {fn_node(repo / "a.py", "a"), fn_node(repo / "a.py", "b")};
    // The columns other than id have no declared type, hence no affinity, and the 5 stays an
    // integer. The UPDATE has to come after the copy: run on the old TEXT column it would store
    // '5', and the copy would carry that text over. id stays INTEGER PRIMARY KEY so that "WHERE id
    // = 2" still finds the second node.
    spec.sql = {"CREATE TABLE untyped (id INTEGER PRIMARY KEY, symbol, kind, name, qname, file_path, line_start, line_end, "
                "language, parent_name, is_test, extra, updated_at, community_id, provenance)",
                "INSERT INTO untyped SELECT id, symbol, kind, name, qname, file_path, line_start, line_end, language, "
                "parent_name, is_test, extra, updated_at, community_id, provenance FROM nodes",
                "DROP TABLE nodes", "ALTER TABLE untyped RENAME TO nodes", "UPDATE nodes SET name = 5 WHERE id = 2"};
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo);
    auto nodes = graph_engine::load_nodes(db, false);
    ASSERT_FALSE(nodes);
    // The 2 is not the column's place in the table, where name has index 3 counted from zero.
    EXPECT_EQ(nodes.error(), "nodes 讀取失敗：column 2 (name): expected TEXT, found INTEGER");
}

// Each case damages row 2 and leaves row 1 good. The load must return an error, not the good rows
// alone, and the error must name the damaged column.
TEST(GraphLoad, StorageClassMismatchFailsTheWholeLoad) {
    struct Case {
        const char* sql;
        const char* column;
    };
    // SQLite's column affinity does not hide these values: a blob stays a blob in a TEXT column,
    // 1.5 stays REAL in an INTEGER one because converting would lose the fraction, and 'yes' and
    // 'seven' stay text because they are not numbers. The qname case has the right storage class
    // but is not valid UTF-8, since the byte FF never occurs there, and it fails as well.
    for (const Case& c : std::initializer_list<Case>{
             {"UPDATE nodes SET kind = X'46756E6374696F6E' WHERE id = 2", "kind"},
             {"UPDATE nodes SET line_start = 1.5 WHERE id = 2", "line_start"},
             {"UPDATE nodes SET is_test = 'yes' WHERE id = 2", "is_test"},
             {"UPDATE nodes SET name = X'414243' WHERE id = 2", "name"},
             {"UPDATE nodes SET qname = CAST(X'FF41' AS TEXT) WHERE id = 2", "qname"},
             {"UPDATE nodes SET community_id = 'seven' WHERE id = 2", "community_id"},
         }) {
        TempDir repo;
        GraphSpec spec;
        spec.nodes = {fn_node(repo / "a.py", "a"), fn_node(repo / "a.py", "b")};
        spec.sql = {c.sql};
        write_graph_db(repo.path(), spec);
        auto db = open_graph(repo);
        auto nodes = graph_engine::load_nodes(db, false);
        ASSERT_FALSE(nodes) << c.sql;
        // This prefix marks a failure while reading rows. A statement that cannot be prepared has
        // a different one, checked in MissingTablesFailAtPreparation.
        EXPECT_TRUE(nodes.error().starts_with("nodes 讀取失敗：")) << nodes.error();
        EXPECT_NE(nodes.error().find(c.column), std::string::npos) << nodes.error();
    }
    // A node's `extra` is its decoration only: one that is no text reads as null.
    for (const char* sql : {"UPDATE nodes SET extra = NULL WHERE id = 2", "UPDATE nodes SET extra = X'7B7D' WHERE id = 2"}) {
        TempDir repo;
        GraphSpec spec;
        spec.nodes = {fn_node(repo / "a.py", "a"), fn_node(repo / "a.py", "b")};
        // The second value is a blob, so it reads as null because of its storage class, whatever
        // its bytes would spell as text.
        spec.sql = {sql};
        write_graph_db(repo.path(), spec);
        auto db = open_graph(repo);
        auto nodes = graph_engine::load_nodes(db, false);
        ASSERT_TRUE(nodes) << sql << ": " << nodes.error();
        ASSERT_EQ(nodes->size(), 2u);
        EXPECT_TRUE((*nodes)[1].extra.is_null()) << sql;
    }

    TempDir repo;
    GraphSpec spec;
    spec.edges = {{"a", "b"}};
    spec.sql = {"UPDATE edges SET callee_symbol = X'35'"};
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo);
    auto edges = graph_engine::load_edges(db);
    ASSERT_FALSE(edges);
    EXPECT_TRUE(edges.error().starts_with("edges 讀取失敗：")) << edges.error();
    // A load that stops in the middle of the rows must leave the connection usable for the next
    // statement.
    ASSERT_TRUE(db.exec("SELECT 1"));
}

TEST(GraphLoad, MissingTablesFailAtPreparation) {
    TempDir repo;
    GraphSpec spec;
    spec.sql = {"DROP TABLE edges", "DROP TABLE nodes_fts", "DROP TABLE nodes"};
    // The SQL above drops nodes_fts and nodes, so there is no full-text table left to rebuild.
    spec.rebuild_fts = false;
    write_graph_db(repo.path(), spec);
    // Opening succeeds although both tables are gone; the loss only shows when a load prepares its
    // query.
    auto db = open_graph(repo);
    auto edges = graph_engine::load_edges(db);
    ASSERT_FALSE(edges);
    EXPECT_EQ(edges.error(), "edges 查詢失敗：no such table: edges");
    auto nodes = graph_engine::load_nodes(db, true);
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error(), "nodes 查詢失敗：no such table: nodes");
}

TEST(GraphHelpers, SanitizeName) {
    // The literals are split because a hex escape takes every hex digit after it: "\x07b" would be
    // a single escape. Bytes 07, 0D and 1B are removed, while tab, newline and 7F stay.
    EXPECT_EQ(graph_engine::sanitize_name("a\x07" "b\tc\nd\re\x1b" "f\x7f"), "ab\tc\nde" "f\x7f");
    // The explicit length of 3 keeps the NUL inside the string; without it the text would end
    // after "x".
    EXPECT_EQ(graph_engine::sanitize_name(std::string("x\0y", 3)), "xy");
    std::string long_name;
    for (int i = 0; i < 300; ++i) long_name += "\xC3\xA9";  // é, two bytes each
    // 300 characters of two bytes make 600 bytes. The cut keeps 256 characters, which is 512
    // bytes, and never splits an é.
    const std::string cut = graph_engine::sanitize_name(long_name);
    EXPECT_EQ(cut.size(), 512u) << "256 characters, not bytes";
    EXPECT_EQ(graph_engine::sanitize_name(std::string(300, 'a')), std::string(256, 'a'));
    EXPECT_EQ(graph_engine::sanitize_name(std::string(256, 'a')), std::string(256, 'a'));
    EXPECT_EQ(graph_engine::sanitize_name(std::string(257, 'a')), std::string(256, 'a'));
    // A control byte after a broken sequence is a character of its own; the broken bytes stay.
    EXPECT_EQ(graph_engine::sanitize_name("\xC3\x01z\xE2\x82"), "\xC3z\xE2\x82");
    EXPECT_FALSE(graph_engine::name_is_clean("\xC3\x01z"));
    EXPECT_FALSE(graph_engine::name_is_clean(long_name)) << "more bytes than the cut could keep";
    // Every character here is one that sanitize_name keeps, so the name passes unchanged. The two
    // names refused above are ones it would alter.
    EXPECT_TRUE(graph_engine::name_is_clean("tab\tand\nline \xC3\xA9\x7f"));
}

TEST(GraphHelpers, SplitName) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V words;
    };
    // Underscore, hyphen, dot and white space, including U+3000 and U+2003, separate words, and
    // runs of them give no empty word. A word also breaks where an ASCII lower-case letter meets a
    // capital: "parseJSONData" breaks between e and J, but not between N and D, as both are
    // capitals. "éA" stays whole because é is not ASCII.
    for (const Case& c : std::initializer_list<Case>{
             {"foo__bar-baz.qux quux", {"foo", "bar", "baz", "qux", "quux"}},
             {"parseJSONData", {"parse", "JSONData"}},
             {"readXMLFile", {"read", "XMLFile"}},
             {"", {}},
             {"__init__", {"init"}},
             {"a\u3000b\u2003c", {"a", "b", "c"}},
             {"éA", {"éA"}},
         })
        EXPECT_EQ(graph_engine::split_name(c.text), c.words) << c.text;
}

TEST(GraphHelpers, ImpactWeightIsExactAndCaseSensitive) {
    // Unknown kinds weigh 0.5. Lower-case "calls" falls to that default instead of 1.0, so a kind
    // written in another case silently changes the weight.
    for (const auto& [kind, w] : std::initializer_list<std::pair<const char*, double>>{
             {"CALLS", 1.0}, {"INHERITS", 0.9}, {"OVERRIDES", 0.9}, {"IMPLEMENTS", 0.9}, {"TESTED_BY", 0.7},
             {"REFERENCES", 0.6}, {"DEPENDS_ON", 0.6}, {"CONTAINS", 0.3}, {"IMPORTS_FROM", 0.5},
             {"calls", 0.5}, {"", 0.5}})
        EXPECT_EQ(graph_engine::impact_weight(kind), w) << kind;
}

TEST(GraphHelpers, OrderedCounterAndKeywords) {
    graph_engine::OrderedCounter c;
    // The counts are b 2, a 2 and c 1. Equal counts keep the order of first appearance, so b
    // precedes a, and the result does not depend on sorting or hashing.
    for (const char* k : {"b", "a", "b", "c", "a"}) c.bump(k);
    EXPECT_EQ(c.most_common(2), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(c.most_common(10), (std::vector<std::string>{"b", "a", "c"}));
    graph_engine::OrderedCounter d;
    d.bump("x");
    d.bump("y");
    EXPECT_EQ(d.most_common(1), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(graph_engine::OrderedCounter{}.most_common(3).empty());

    auto node = [](std::string name, std::string kind) {
        GraphNodeLite n;
        n.name = std::move(name);
        n.kind = std::move(kind);
        return n;
    };
    // "user" comes from at least three names and leads. "name" and "äpfel" come from two each, and
    // "name" was met first. "ÄPFEL" and "Äpfel" only add up if lower-casing also covers letters
    // outside ASCII. The words get, set, test, x and account must not appear.
    std::vector<GraphNodeLite> members{node("getUserName", "Function"), node("setUserName", "Function"),
                                       node("test_user", "Function"), node("userAccount", "File"),
                                       node("x_ÄPFEL", "Type"), node("Äpfel", "Class")};
    EXPECT_EQ(graph_engine::extract_keywords(members), (std::vector<std::string>{"user", "name", "äpfel"}));
    EXPECT_TRUE(graph_engine::extract_keywords(std::vector<GraphNodeLite>{node("get_x", "Function")}).empty());
}

TEST(GraphRound, MatchesDecimalRoundingOfTheExactValue) {
    struct Case {
        double value;
        unsigned digits;
        double want;
    };
    // Exact ties go to the even digit: 2.5 gives 2, 3.5 gives 4, 0.125 gives 0.12 and 0.375 gives
    // 0.38. 2.675 is no tie, because the nearest double lies slightly below it, so it gives 2.67.
    // Scaling by 100 and rounding would give 2.68, as the product lands on 267.5.
    for (const Case& c : std::initializer_list<Case>{
             {2.5, 0, 2.0}, {3.5, 0, 4.0}, {0.5, 0, 0.0}, {1.5, 0, 2.0}, {-2.5, 0, -2.0},
             {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.675, 2, 2.67}, {0.00001, 4, 0.0},
             {0.1 + 0.2, 4, 0.3}, {0.07776, 4, 0.0778}, {0.216, 4, 0.216}, {1e300, 3, 1e300},
             {0.123456789, 6, 0.123457}})
        EXPECT_EQ(graph_engine::py_round(c.value, c.digits), c.want) << c.value << " to " << c.digits;
    const double neg_zero = graph_engine::py_round(-0.00001, 4);
    EXPECT_EQ(neg_zero, 0.0);
    // -0.0 compares equal to 0.0, so only the sign bit shows that the sign survived. It matters
    // because the JSON output prints it.
    EXPECT_TRUE(std::signbit(neg_zero));
    EXPECT_EQ(common::to_json_indent1(Json(neg_zero)), "-0.0");
    // NaN is unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(graph_engine::py_round(NAN, 2)));
    EXPECT_EQ(graph_engine::py_round(INFINITY, 2), INFINITY);
    // More digits than a double can hold must return the value unchanged, without overflowing a
    // power of ten.
    EXPECT_EQ(graph_engine::py_round(0.1, 65535), 0.1);
}

TEST(GraphNodeDict, KeysOrderNullsAndSanitizedNames) {
    GraphNodeLite n;
    n.id = 9;
    n.kind = "Class";
    // The length of 7 counts the embedded NUL. NUL, carriage return and escape are removed and the
    // tab stays, which leaves "name", a tab and "x".
    n.name = std::string("na\0m\re\x1b", 7) + "\tx";
    n.qname = "/abs/a.py::na";
    n.file_path = "/abs/a.py";
    n.parent_name = "";
    // symbol, community_id and extra are set so that the exact text below proves they are left out
    // of the dictionary.
    n.symbol = "never shown";
    n.community_id = 3;
    n.extra = Json::object();
    const Json d = graph_engine::node_dict(n);
    // Comparing the serialized text fixes the order of the keys too, which a comparison of JSON
    // objects might not. Unset optional fields appear as null instead of being dropped.
    EXPECT_EQ(common::to_json_indent1(d),
              "{\n \"id\": 9,\n \"kind\": \"Class\",\n \"name\": \"name\\tx\",\n \"qualified_name\": "
              "\"/abs/a.py::na\",\n \"file_path\": \"/abs/a.py\",\n \"line_start\": null,\n \"line_end\": null,\n "
              "\"language\": null,\n \"parent_name\": \"\",\n \"is_test\": false\n}");
    // An unset parent becomes null, whereas the empty string above stayed an empty string.
    n.parent_name.reset();
    n.line_start = 4;
    EXPECT_TRUE(graph_engine::node_dict(n)["parent_name"].is_null());
    EXPECT_EQ(graph_engine::node_dict(n)["line_start"], 4);
}

TEST(GraphScan, ExtraKeyTestParsesWhenTheTextCouldSpellTheKey) {
    struct Case {
        const char* extra;
        bool has;
    };
    // The second text spells the underscore as an escape, so a plain search for the key would miss
    // it. The next three contain the key's text as a value, as an array element and as bare
    // non-JSON text; only a key of the outer object counts.
    for (const Case& c : std::initializer_list<Case>{{R"({"verilog_kind": "module"})", true},
                                                     {R"({"verilog\u005fkind": 1})", true},
                                                     {R"({"a": "verilog_kind"})", false},
                                                     {R"(["verilog_kind"])", false},
                                                     {"verilog_kind", false},
                                                     {R"({"producer":"graph_db"})", false}})
        EXPECT_EQ(graph_engine::extra_has_key(c.extra, "verilog_kind"), c.has) << c.extra;
}

TEST(GraphScan, InternedSymbolsKeepFirstAppearanceIds) {
    graph_engine::EdgeTable t;
    std::vector<std::string> texts;
    // 3001 is prime and does not divide 7919, so the 3,000 remainders are all different. They come
    // in scrambled order, so an id that followed sorted order instead of first appearance would
    // fail below.
    for (int i = 0; i < 3000; ++i) texts.push_back("sym " + std::to_string(i * 7919 % 3001));
    for (const auto& s : texts) t.intern_symbol(s);
    // The second pass must find every symbol and add none, so the size stays at 3,000.
    for (const auto& s : texts) t.intern_symbol(s);
    ASSERT_EQ(t.symbols.size(), 3000u);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(t.symbols[i], texts[i]);
        EXPECT_EQ(t.find_symbol(texts[i]), i);
    }
    // Remainders modulo 3001 end at 3000, so this text was never interned.
    EXPECT_FALSE(t.find_symbol("sym 3001"));
    EXPECT_FALSE(graph_engine::EdgeTable{}.find_symbol("x"));
    // Kinds are numbered apart from symbols: the first one gets 0 although 3,000 symbols are
    // already in the table.
    EXPECT_EQ(t.intern_kind("CALLS"), 0u);
    EXPECT_EQ(t.intern_kind("REFERENCES"), 1u);
    EXPECT_EQ(t.intern_kind("CALLS"), 0u);
}

TEST(GraphOpen, RefusesMissingEmptyForeignAndCorruptGraphs) {
    TempDir repo;
    const fs::path db = repo / ".tessary/graph.db";
    auto missing = graph_engine::open(repo.path().string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "graph.db 不在：" + db.string() + "——先跑 `tessary build --repo <repo>`");

    // The repository text is used as given.
    auto relative = graph_engine::open("some/rel");
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().starts_with("graph.db 不在：some/rel/.tessary/graph.db——")) << relative.error();

    // bytes_or_sql is run as SQL on a new database when sql is true, and otherwise written as the
    // raw content of the file.
    struct Case {
        const char* what;
        std::string bytes_or_sql;
        bool sql;
        const char* fragment;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"empty file", "", false, "是空的"},
             {"garbage", std::string(4096, 'Z'), false, "無法讀取"},
             {"truncated header", "SQLite format 3", false, ""},
             {"other version", "PRAGMA user_version = 7; CREATE TABLE nodes (x)", true, "schema 版本 7"},
             {"no version", "CREATE TABLE nodes (x)", true, "是空的或不是本系統建的圖"},
         }) {
        // The file of the previous case must go first, or the SQL cases would run on its garbage
        // instead of a new database. Removing a file that is not there is no error, which covers
        // the first round.
        fs::remove(db);
        fs::create_directories(db.parent_path());
        if (c.sql)
            ASSERT_TRUE(common::Db::open_rw(db)->exec(c.bytes_or_sql));
        else
            testing::write_text(db, c.bytes_or_sql);
        auto r = graph_engine::open(repo.path().string());
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().find(c.fragment), std::string::npos) << c.what << ": " << r.error();
        EXPECT_NE(r.error().find(db.string()), std::string::npos) << c.what << ": " << r.error();
    }

    // A graph with the right schema but no rows opens, unlike the files above: empty tables are
    // valid.
    write_graph_db(repo.path(), {});
    EXPECT_TRUE(graph_engine::open(repo.path().string()));
}


// A name stands for every stored path that ends with it; the same name given again and again
// is matched once, so the stored files grow with the distinct names and their matches.
TEST(GraphFiles, RepeatedNamesAreMatchedOnce) {
    TempDir repo;
    GraphSpec spec;
    for (int i = 0; i < 30; ++i) spec.nodes.push_back(fn_node(repo.path() / ("d" + std::to_string(i)) / "index.js", "f"));
    spec.nodes.push_back(fn_node(repo.path() / "index.js", "top"));
    write_graph_db(repo.path(), spec);
    auto db = open_graph(repo);
    const std::string top = (repo.path() / "index.js").string();
    // A thousand copies must still give one stored entry, the top-level file, because a name that
    // is itself a path of the repository does not go on to match as an ending.
    std::vector<std::string> names(1000, "index.js");
    names.push_back("d7/index.js");  // a path of the repository, already matched through the name
    names.push_back(top);
    names.push_back("nowhere.js");
    names.push_back("nowhere.js");
    auto matched = graph_engine::match_files(db, repo.path().string(), names);
    ASSERT_TRUE(matched) << matched.error();
    // A path of the repository names its file alone, however many files end with it.
    // A miss keeps its joined form.
    EXPECT_EQ(matched->stored, (std::vector<std::string>{top, (repo.path() / "d7/index.js").string(),
                                                         (repo.path() / "nowhere.js").string()}));
    // The missing name was given twice and is reported once, in the form the caller used, while
    // stored holds its joined path.
    EXPECT_EQ(matched->not_in_repository, std::vector<std::string>{"nowhere.js"});
    EXPECT_TRUE(matched->without_nodes.empty());

    // Without the file at the top, the name is matched as an ending: every file once, in path order.
    spec.nodes.pop_back();
    write_graph_db(repo.path(), spec);
    auto db2 = open_graph(repo);
    // Cuts the list back to the 1,000 copies of "index.js". The path added next is already matched
    // by that ending, so it must not appear twice.
    names.resize(1000);
    names.push_back("d7/index.js");
    auto suffix = graph_engine::match_files(db2, repo.path().string(), names);
    ASSERT_TRUE(suffix) << suffix.error();
    std::vector<std::string> want;
    for (int i = 0; i < 30; ++i) want.push_back((repo.path() / ("d" + std::to_string(i)) / "index.js").string());
    // Path order is not number order: "d10" sorts before "d2", so the expected list has to be
    // sorted as well.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(suffix->stored, want);
}

// The measured child: one analysis over $FILES_REPO with "index.js" named $FILES_COPIES times.
void files_child() {
    // Both variables are set by peak_kb in the parent process; this body runs only in the child it
    // starts.
    const std::string repo = std::getenv("FILES_REPO");
    const int copies = std::atoi(std::getenv("FILES_COPIES"));
    std::string names = "index.js";
    for (int i = 1; i < copies; ++i) names += ",index.js";
    for (const std::string op : {"detect_changes", "impact_radius", "review_context"}) {
        ToolOutput out = graph_engine::run({"graph_query", op, "--repo", repo, "--files", names});
        ASSERT_EQ(out.code, 0) << op << ": " << out.err;
        std::string text = out.out;
        // The answer can come partly as a string and partly as a stream, so the sink continues on
        // the same text, with 1 MiB as its cap.
        common::CappedStringSink sink(text, std::size_t{1} << 20);
        if (out.out_stream) out.out_stream(sink);
        if (op == "detect_changes") {
            // The count is that of the names as given, 5,000 for the repeated run, although
            // matching works on distinct names. The line breaks are searched for in escaped form
            // because the text is JSON.
            EXPECT_NE(text.find("Analyzed " + std::to_string(copies) + " changed file(s):\\n  - 500 changed"),
                      std::string::npos)
                << text.substr(0, 2000);
        } else if (op == "review_context") {
            EXPECT_NE(text.find("Review context for " + std::to_string(copies) + " changed file(s)"), std::string::npos);
        }
    }
}

// 5,000 copies of a name that ends 2,000 stored paths cost what the name given once costs.
TEST(GraphFiles, RepeatedNamesCostWhatOneNameCosts) {
    // The same test is parent and child. In the child process this variable is set, so it does the
    // measured work and returns before building a graph or starting another child.
    if (std::getenv(testing::kMeasuredChild)) return files_child();
    TempDir repo;
    GraphSpec spec;
    for (int i = 0; i < 2000; ++i)
        spec.nodes.push_back(fn_node(repo.path() / "pkg" / ("m" + std::to_string(i)) / "index.js", "f" + std::to_string(i)));
    // Links the functions into one chain of 1,999 edges, so the analyses have relations to follow
    // from the matched files.
    for (int i = 1; i < 2000; ++i) spec.edges.emplace_back(spec.nodes[i - 1].symbol, spec.nodes[i].symbol);
    write_graph_db(repo.path(), spec);
    const auto peak_kb = [&](int copies) {
        // The text must equal this test's suite and name; if the test is renamed, it has to change
        // too, or the child would run something else.
        return testing::rerun_peak_kb("GraphFiles.RepeatedNamesCostWhatOneNameCosts",
                                      {{"FILES_REPO", repo.path().string()}, {"FILES_COPIES", std::to_string(copies)}});
    };
    const auto once = peak_kb(1);
    const auto repeated = peak_kb(5000);
    // Either measurement can come back empty, so both are checked before they are dereferenced.
    ASSERT_TRUE(once && repeated);
    // Allows half as much again for noise: a single name peaking at 40,000 kB permits 60,000 kB
    // for the 5,000 copies.
    EXPECT_LE(*repeated, *once + *once / 2) << "5000 copies " << *repeated << " kB, one " << *once << " kB";
}

}  // namespace
}  // namespace tessary

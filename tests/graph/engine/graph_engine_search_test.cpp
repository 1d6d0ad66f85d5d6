// Search: full-text phrases, the LIKE fallback and the values that must stay data.

#include <gtest/gtest.h>

#include "graph/engine/graph_engine.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

using common::Json;
using graph_engine::SearchMode;
using testing::GraphSpec;
using testing::NodeRow;
using testing::TempDir;

// The names in answer order, plus the mode that tells which search step produced them. The same
// names could come from either step, so tests compare both.
struct Found {
    std::vector<std::string> names;
    SearchMode mode;
};

class Search : public ::testing::Test {
protected:
    // Runs before each test, so every test gets a fresh database. A failed ASSERT here makes gtest
    // skip the test body, which would otherwise use an unopened db_.
    void SetUp() override {
        GraphSpec spec;
        // The LIKE cases expect matches in this order, and "%" with limit 3 returns the first
        // three. The index used below for Loader depends on it too.
        for (const char* name : {"parser", "parse_args", "load config", "Apfel", "Äpfel", "say\"hi", "Loader",
                                 "x_y", "xzy"}) {
            NodeRow n = testing::fn_node(repo_ / "src/mod.py", name);
            spec.nodes.push_back(n);
        }
        // Gives Loader a qualified name with "config" in it, so a query can match one word in the
        // name and another in the qualified name.
        spec.nodes[6].qname = "/pkg/config/Loader";
        testing::write_graph_db(repo_.path(), spec);
        auto db = graph_engine::open(repo_.path().string());
        ASSERT_TRUE(db) << db.error();
        db_ = std::move(*db);
    }

    Found search(const std::string& query, std::uint64_t limit = 20) {
        auto r = graph_engine::search_nodes(db_, query, limit);
        EXPECT_TRUE(r) << r.error();
        // On a failure the result is no names and mode Empty. That equals the answer to a blank
        // query, but the EXPECT above has already failed the test.
        Found f{{}, r ? r->mode : SearchMode::Empty};
        if (r)
            for (const auto& n : r->nodes) f.names.push_back(n["name"].get<std::string>());
        return f;
    }

    TempDir repo_;
    common::Db db_;
};

TEST_F(Search, ModesAndMatches) {
    using V = std::vector<std::string>;
    struct Case {
        const char* query;
        std::uint64_t limit;
        V names;
        SearchMode mode;
    };
    // The type is spelled out so that the nested braces can be read as Case values. The blank
    // query includes U+3000, the ideographic space, which has to be trimmed as well. "parser" with
    // limit 0 reports Like because the full-text step returns no rows and the fallback then runs.
    for (const Case& c : std::initializer_list<Case>{
             {"", 20, {}, SearchMode::Empty},
             {" \t\u3000 ", 20, {}, SearchMode::Empty},
             {"parser", 20, {"parser"}, SearchMode::Fts5},                 // the LIKE match would add nothing new
             {"pars", 20, {"parser", "parse_args"}, SearchMode::Like},     // inside longer tokens
             {"parse args", 20, {"parse_args"}, SearchMode::Fts5},         // both words, as phrases
             {"oad ONFIG", 20, {"load config", "Loader"}, SearchMode::Like},  // each word: name or qualified name
             {"say\"hi", 20, {"say\"hi"}, SearchMode::Fts5},               // a quote is a literal quote
             {"mod.py:x", 20, {}, SearchMode::Like},                       // FTS syntax characters stay data
             {"ÄPFEL", 20, {"Apfel", "Äpfel"}, SearchMode::Fts5},          // the tokenizer folds diacritics
             {"%", 3, {"parser", "parse_args", "load config"}, SearchMode::Like},
             {"_zy", 20, {"xzy"}, SearchMode::Like},                       // "_" keeps its pattern meaning
             {"parser", 0, {}, SearchMode::Like},
             {"') OR 1=1 --", 20, {}, SearchMode::Like},
         }) {
        const Found f = search(c.query, c.limit);
        EXPECT_EQ(f.names, c.names) << c.query;
        EXPECT_EQ(f.mode, c.mode) << c.query;
    }
}

TEST_F(Search, HugeLimitIsClampedNotAnError) {
    // UINT64_MAX does not fit SQLite's signed 64-bit integers, so the limit has to be reduced
    // before it is bound. "pars" tests this in the LIKE step and "parser" in the full-text step.
    const Found f = search("pars", UINT64_MAX);
    EXPECT_EQ(f.names, (std::vector<std::string>{"parser", "parse_args"}));
    EXPECT_EQ(search("parser", UINT64_MAX).mode, SearchMode::Fts5);
}

TEST_F(Search, SemanticSearchWrapsTheAnswer) {
    auto r = graph_engine::semantic_search(db_, "parser", 20);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> keys;
    for (const auto& [k, _] : r->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "note", "results"}));
    EXPECT_EQ((*r)["method"], "fts5");
    EXPECT_EQ((*r)["note"], "embeddings face not adopted (empty table) — keyword fallback, the live QGX behavior");
    // By default the qualified name is the absolute file path, "::" and the function name.
    EXPECT_EQ((*r)["results"][0]["qualified_name"], (repo_ / "src/mod.py").string() + "::parser");
}

TEST(SearchFallback, MissingFullTextTableFallsBackAndBrokenNodesFail) {
    TempDir repo;
    GraphSpec spec;
    spec.nodes = {testing::fn_node(repo / "a.py", "alpha"), testing::fn_node(repo / "a.py", "beta"),
                  testing::fn_node(repo / "a.py", "Apfel"), testing::fn_node(repo / "a.py", "Äpfel")};
    spec.sql = {"DROP TABLE nodes_fts"};
    // The rebuild is switched off because the table it would fill has just been dropped.
    spec.rebuild_fts = false;
    testing::write_graph_db(repo.path(), spec);
    auto db = graph_engine::open(repo.path().string());
    ASSERT_TRUE(db);
    auto found = graph_engine::search_nodes(*db, "alpha", 20);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->mode, SearchMode::Like);
    EXPECT_EQ(found->nodes.size(), 1u);
    // The words are lower-cased fully, the stored names by SQLite's ASCII-only LOWER.
    auto ascii = graph_engine::search_nodes(*db, "APFEL", 20);
    ASSERT_TRUE(ascii);
    ASSERT_EQ(ascii->nodes.size(), 1u);
    EXPECT_EQ(ascii->nodes[0]["name"], "Apfel");
    // The query becomes "äpfel", while SQLite leaves the stored capital Ä as it is, so they do not
    // match. The full-text index finds the same word, as the table of cases above shows.
    EXPECT_TRUE(graph_engine::search_nodes(*db, "ÄPFEL", 20)->nodes.empty());

    // Reuses the spec with the full-text table back in place and spoils a single row. The error
    // that reaches the caller is the one from the LIKE step, so an unreadable row ends the search
    // with an error and is not skipped.
    spec.sql = {"UPDATE nodes SET line_start = 1.5 WHERE name = 'beta'"};
    spec.rebuild_fts = true;
    testing::write_graph_db(repo.path(), spec);
    auto db2 = graph_engine::open(repo.path().string());
    auto broken = graph_engine::search_nodes(*db2, "beta", 20);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("LIKE 讀取失敗：")) << broken.error();
}

}  // namespace
}  // namespace tessary

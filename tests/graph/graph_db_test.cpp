// graph.db schema, read indexes and the consumer helpers, on real SQLite files.

#include "graph/graph_db.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/common.h"
#include "support/graph_fixture.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::fn_node;
using testing::GraphSpec;
using testing::NodeRow;
using testing::TempDir;
using testing::write_graph_db;

std::int64_t count(const fs::path& db, const std::string& sql) {
    auto c = common::connect_ro(db);
    EXPECT_TRUE(c) << c.error();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    // value_or(false) folds a failed step and an empty result into the same test failure.
    EXPECT_TRUE(st->step().value_or(false));
    return st->int64(0);
}

TEST(GraphDbSchema, FreshFileHasTablesFtsVersionAndEveryNodeIsFoundByName) {
    TempDir repo;
    GraphSpec spec;
    spec.nodes = {fn_node(repo / "a.py", "parse_args"), fn_node(repo / "b.py", "Client"),
                  fn_node(repo / "b.py", "run_all", 7)};
    const fs::path db = write_graph_db(repo.path(), spec);
    EXPECT_EQ(count(db, "PRAGMA user_version"), graph_db::kUserVersion);
    // SQLite lists a full-text table in sqlite_master with type 'table', next to shadow tables
    // that carry suffixed names. Matching exact names keeps the shadows out, so the seven names
    // give exactly 7.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                        "('metadata','nodes','edges','communities','flows','flow_memberships','nodes_fts')"),
              7);
    for (const char* name : {"parse_args", "Client", "run_all"}) {
        auto c = common::connect_ro(db);
        auto st = c->prepare("SELECT COUNT(*) FROM nodes_fts WHERE nodes_fts MATCH ?1");
        ASSERT_TRUE(st) << st.error();
        // The double quotes make the name one full-text phrase, so the tokenizer rather than the
        // query grammar decides how parse_args is split. A count of 1 also shows that no node was
        // indexed twice.
        st->bind(1, std::string("\"") + name + "\"");
        ASSERT_TRUE(st->step().value_or(false));
        EXPECT_EQ(st->int64(0), 1) << name;
    }
    // Defaults of the derived tables are the builder's fixed texts.
    auto rw = common::Db::open_rw(db);
    ASSERT_TRUE(rw);
    // The insert leaves out created_at, updated_at and criticality, so the select below reads the
    // schema's defaults for them.
    ASSERT_TRUE(rw->exec("INSERT INTO flows (name, entry_point_id, depth, node_count, file_count, path_json) "
                         "VALUES ('f', 1, 1, 1, 1, '[]')"));
    auto st = rw->prepare("SELECT created_at, updated_at, criticality FROM flows");
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->text(0), "graph_db build");
    EXPECT_EQ(st->text(1), "graph_db build");
    EXPECT_EQ(st->real(2), 0.0);
}

TEST(GraphDbSchema, ReadIndexTextIsFourStatementsEachOnItsOwnLine) {
    std::vector<std::string> lines;
    std::string_view rest = graph_db::kReadIndexSql;
    // The text begins with a newline and its first statement is matched to the letter. The same
    // statement is quoted in the error that the failure test for ensure_indexes expects, so
    // rewording it means changing both tests.
    ASSERT_TRUE(rest.starts_with("\nCREATE INDEX IF NOT EXISTS idx_edges_caller ON edges(caller_symbol, kind);\n"));
    std::size_t statements = 0;
    // Each comparison adds 0 or 1, so this counts semicolons. One inside an SQL comment or literal
    // would be counted as a statement too.
    for (char c : rest) statements += c == ';';
    EXPECT_EQ(statements, 4u);
}

// Covers three states of the file: all indexes present, one present, and a repeat run. In each of
// them created and skipped add up to the four statements.
TEST(GraphDbEnsureIndexes, CountsCreatedAndSkippedAndLeavesRowsAlone) {
    TempDir repo;
    GraphSpec spec;
    spec.nodes = {fn_node(repo / "a.py", "f")};
    const fs::path db = write_graph_db(repo.path(), spec);

    auto full = graph_db::ensure_indexes(repo.path().string());
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->path, db);
    EXPECT_EQ(full->created, 0);
    // The fixture writes the read indexes unless the spec turns them off, so every statement finds
    // its index in place.
    EXPECT_EQ(full->skipped, 4);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM nodes"), 1);

    // An older file with only the caller index.
    spec.read_indexes = false;
    // IF NOT EXISTS goes by the index name, so this one index makes the first statement a skip and
    // leaves three to create.
    spec.sql = {"CREATE INDEX idx_edges_caller ON edges(caller_symbol, kind)"};
    // Writing to the same path replaces the earlier graph. Had its four indexes survived, the call
    // below would report 0 created instead of 3.
    write_graph_db(repo.path(), spec);
    auto partial = graph_db::ensure_indexes(repo.path().string());
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ(partial->created, 3);
    EXPECT_EQ(partial->skipped, 1);
    auto again = graph_db::ensure_indexes(repo.path().string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->created, 0);
    EXPECT_EQ(again->skipped, 4);
}

TEST(GraphDbEnsureIndexes, FailuresNameTheFileOrTheStatement) {
    TempDir repo;
    const fs::path db = repo / ".tessary/graph.db";
    auto missing = graph_db::ensure_indexes(repo.path().string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "新庫不在：" + db.string() + "——先 `graph_db build --repo` 再 ensure_indexes");
    // SQLite's default open mode creates a missing file, so this checks that a failed call leaves
    // no empty database behind.
    EXPECT_FALSE(fs::exists(db));

    // A database without the edges table stops at the first statement.
    fs::create_directories(db.parent_path());
    // The file now exists and opens, which gets past the missing-file error and lets the first
    // CREATE INDEX be the step that fails.
    ASSERT_TRUE(common::Db::open_rw(db)->exec("CREATE TABLE nodes (name TEXT)"));
    auto broken = graph_db::ensure_indexes(repo.path().string());
    ASSERT_FALSE(broken);
    // The message quotes the failing statement without its semicolon, followed by SQLite's own
    // error text.
    EXPECT_EQ(broken.error(),
              "索引建立失敗（CREATE INDEX IF NOT EXISTS idx_edges_caller ON edges(caller_symbol, kind)）："
              "no such table: main.edges");
}

TEST(GraphDbPaths, DbPathResolvesTheRepositoryText) {
    TempDir dir;
    fs::create_directories(dir / "repo");
    // Both paths are computed while the working directory is the temporary one, and the lambda's
    // end restores it before any check runs. Since "repo" exists there, it becomes an absolute
    // path. "nowhere/./x/../y" does not exist, so it is only tidied as text: "." drops out, "x/.."
    // cancels, and the result stays relative.
    const auto [rel, lexical] = [&] {
        const testing::ScopedCwd cwd(dir.path());
        return std::pair(graph_db::db_path("repo"), graph_db::db_path("nowhere/./x/../y"));
    }();
    EXPECT_EQ(rel, dir / "repo/.tessary/graph.db");
    EXPECT_EQ(lexical, "nowhere/y/.tessary/graph.db");

    const double before = graph_db::now_ts();
    // The bound is far above what a clock counting seconds from boot would show, so it tells
    // wall-clock time from uptime.
    EXPECT_GT(before, 1.6e9);
    EXPECT_GE(graph_db::now_ts(), before);
}

TEST(GraphDbConsumer, MissingGraphGivesTheWarningLineAndPresentGraphItsPath) {
    TempDir repo;
    const fs::path db = repo / ".tessary/graph.db";
    auto missing = graph_db::consumer_db(repo.path().string());
    EXPECT_FALSE(missing.path);
    EXPECT_EQ(missing.warnings, (std::vector<std::string>{"[WARN] .tessary/graph.db 不存在（" + db.string() +
                                                          "）——先 `tessary build --repo <repo>`\n"}))
        << "without an index the one command that makes everything";
    // An index (or the definitions database made from one) is there: the graph build makes the graph.
    for (const char* input : {".tessary/scip/index.scip", ".tessary/scip/index.scip.db"}) {
        // The content is not a real index, so the choice of advice rests on the file being there
        // and not on what it holds.
        testing::write_text(repo / input, "x");
        EXPECT_EQ(graph_db::consumer_db(repo.path().string()).warnings,
                  (std::vector<std::string>{"[WARN] .tessary/graph.db 不存在（" + db.string() +
                                            "）——先 `tessary graph_db build --repo <repo>`\n"}))
            << input;
        // Removing the input lets each of the two files prove on its own that it changes the
        // advice.
        fs::remove(repo / input);
    }
    // An empty spec writes a graph without nodes, which still counts as present.
    write_graph_db(repo.path(), {});
    auto present = graph_db::consumer_db(repo.path().string());
    EXPECT_EQ(present.path, db);
    EXPECT_TRUE(present.warnings.empty());
}

// Builds on fn_node and overrides the fields the language queries depend on. Every node shares the
// path "x", which has no extension, so an expected language can only come from the stored column.
// A nullopt language stands for a node with none recorded.
NodeRow lang_node(const TempDir& repo, const std::string& sym, const std::string& name,
                  std::optional<std::string> lang, const std::string& kind = "Function") {
    NodeRow n = fn_node(repo / "x", name);
    // Explicit symbols keep nodes apart when they share both name and path, as the four "connect"
    // nodes do in the symbol_languages test.
    n.symbol = sym;
    n.language = std::move(lang);
    n.kind = kind;
    return n;
}

TEST(GraphDbLanguages, FlagsOtherNamesAndUnsupportedOrder) {
    TempDir repo;
    GraphSpec spec;
    spec.nodes = {lang_node(repo, "s1", "a", "Python"), lang_node(repo, "s2", "b", "TypeScript"),
                  lang_node(repo, "s3", "c", "Go"), lang_node(repo, "s4", "d", std::nullopt),
                  lang_node(repo, "s5", "e", "rust"), lang_node(repo, "s6", "f", "JavaScript", "File")};
    const fs::path db = write_graph_db(repo.path(), spec);
    auto langs = graph_db::graph_languages(db);
    ASSERT_TRUE(langs) << langs.error();
    EXPECT_TRUE(langs->python);
    EXPECT_TRUE(langs->typescript);
    // Matching is case-sensitive: "rust" does not set the flag and is listed below under its
    // stored spelling.
    EXPECT_FALSE(langs->rust);
    EXPECT_FALSE(langs->javascript) << "File nodes do not count";
    // The flagged TypeScript comes first, in lower case, then the other names in byte order: "<"
    // sorts before "G", and "G" before "r". The nodes were inserted with Go ahead of the null one,
    // so this is not insertion order. Python is left out as supported.
    EXPECT_EQ(langs->unsupported_names(), (std::vector<std::string>{"typescript", "<null>", "Go", "rust"}));

    spec.nodes = {lang_node(repo, "s1", "a", "Python"), lang_node(repo, "s2", "b", "Rust")};
    write_graph_db(repo.path(), spec);
    auto clean = graph_db::graph_languages(db);
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->unsupported_names().empty());

    auto missing = graph_db::graph_languages(repo / "nope.db");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().find("graph language"), std::string::npos) << "connect_ro's text passes unchanged";

    // The file still opens but the query fails, so this error carries the query prefix, unlike the
    // missing file above.
    ASSERT_TRUE(common::Db::open_rw(db)->exec("DROP TABLE nodes_fts; DROP TABLE nodes"));
    auto no_table = graph_db::graph_languages(db);
    ASSERT_FALSE(no_table);
    EXPECT_EQ(no_table.error(), "graph language 查詢失敗：no such table: nodes");
}

TEST(GraphDbLanguages, SymbolLanguagesOfOneName) {
    TempDir repo;
    GraphSpec spec;
    spec.nodes = {lang_node(repo, "s1", "connect", "Python"), lang_node(repo, "s2", "connect", "Rust"),
                  lang_node(repo, "s3", "connect", std::nullopt), lang_node(repo, "s4", "connect", "Go", "File"),
                  lang_node(repo, "s5", "other", "TypeScript")};
    write_graph_db(repo.path(), spec);
    auto langs = graph_db::symbol_languages(repo.path().string(), "connect");
    ASSERT_TRUE(langs) << langs.error();
    // The null language, the File node and the node with another name all drop out, leaving two of
    // the five.
    EXPECT_EQ(*langs, (std::set<std::string>{"Python", "Rust"}));
    // The quote and the OR must be matched as plain text. Pasted into the SQL, the condition would
    // hold for other rows and the set would not be empty.
    auto none = graph_db::symbol_languages(repo.path().string(), "' OR 1=1 --");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The cases change one condition at a time: no stored head, a stored head without git, an unusable
// stored head, a different head, and an equal one. Only the third and fourth warn.
TEST(GraphDbStaleHead, WarnsOnlyWhenBothHeadsAreKnownAndDiffer) {
    TempDir repo;
    testing::write_text(repo / "a.py", "x = 1\n");
    GraphSpec spec;
    const fs::path db = write_graph_db(repo.path(), spec);
    EXPECT_FALSE(graph_db::stale_head_warn(db, repo.path().string())) << "no git_head_sha row, no git";

    spec.metadata = {{"git_head_sha", "0123abc"}};
    write_graph_db(repo.path(), spec);
    EXPECT_FALSE(graph_db::stale_head_warn(db, repo.path().string())) << "not a git repository";

    testing::init_git_repo(repo.path());
    // git ends its output with a newline, which has to go before the hash is compared or stored.
    const std::string head = std::string(common::trim(testing::git(repo.path(), {"rev-parse", "HEAD"})));
    // A value that names no commit is an unknown commit, never printed; the empty one is no
    // exception.
    for (const std::string recorded : {"0123abc", "", " ", "HEAD"}) {
        SCOPED_TRACE("stored \"" + recorded + "\"");
        spec.metadata = {{"git_head_sha", recorded}};
        write_graph_db(repo.path(), spec);
        auto warn = graph_db::stale_head_warn(db, repo.path().string());
        ASSERT_TRUE(warn);
        // The "?" replaces the stored text. Even "HEAD", which git itself could resolve, counts as
        // unknown. A stored but empty value therefore warns, while a missing row stays silent.
        EXPECT_EQ(*warn, "[WARN] graph.db 建於 ?，repo HEAD 已前移至 " + head +
                             "——查詢結果可能過期，重跑 `tessary build --repo <repo>`");
    }

    // Forty hex digits have the shape of a full commit id, so the value is printed as it is,
    // although the new repository holds no such commit.
    const std::string other(40, 'e');
    spec.metadata = {{"git_head_sha", other}};
    write_graph_db(repo.path(), spec);
    auto warn = graph_db::stale_head_warn(db, repo.path().string());
    ASSERT_TRUE(warn);
    EXPECT_EQ(*warn, "[WARN] graph.db 建於 " + other + "，repo HEAD 已前移至 " + head +
                         "——查詢結果可能過期，重跑 `tessary build --repo <repo>`");

    spec.metadata = {{"git_head_sha", head}};
    write_graph_db(repo.path(), spec);
    EXPECT_FALSE(graph_db::stale_head_warn(db, repo.path().string()));
}

TEST(GraphDbSymbols, InferLanguageAndClassSegment) {
    struct Lang {
        const char* symbol;
        const char* path;
        const char* want;
    };
    // A known file extension outranks the symbol: the scip-python symbol with lib.rs gives Rust.
    // Without one the symbol's prefix decides, as with "lsp x" and README, and a symbol with no
    // known prefix, such as "abc", falls back to Rust.
    for (const Lang& c : std::initializer_list<Lang>{
             {"scip-python python x 1 a/b#", "setup.cfg", "Python"},
             {"scip-python python x 1 a/b#", "lib.rs", "Rust"},
             {"lsp x", "README", "Python"},
             {"pyrefly x", "Makefile", "Python"},
             {"abc", "noext", "Rust"},
             {"scip-typescript npm p 1 a/", "src/a.ts", "TypeScript"},
             {"x", "web/app.js", "JavaScript"},
             {"x", "pkg/mod.py", "Python"},
         })
        EXPECT_EQ(graph_db::infer_language(c.symbol, c.path), c.want) << c.symbol << " " << c.path;

    struct Seg {
        const char* symbol;
        std::optional<std::string_view> want;
    };
    // The expected segment runs from the last "/" to the last "#", counting only those outside
    // backticks. "mod/Outer#Inner#" thus gives "Outer#Inner", and "mod/#" gives nullopt rather
    // than an empty name. A doubled backtick does not end the quoted name, so the "#" in `x``#`
    // stays part of it and the class is "C".
    for (const Seg& c : std::initializer_list<Seg>{
             {"rust-analyzer cargo p 1 mod/Client#connect().", "Client"},
             {"rust-analyzer cargo p 1 mod/Client#", "Client"},
             {"scip-python python p 1 mod/Outer#Inner#", "Outer#Inner"},
             {"Bare#m().", "Bare"},
             {"no hash here", std::nullopt},
             {"mod/#", std::nullopt},
             // A "#" or "/" inside an escaped name belongs to the name.
             {"scip-typescript npm . . src/`a.ts`/Flags#`#run`().", "Flags"},
             {"scip-typescript npm . . src/`a#b.ts`/Flags#`<get>x/y`().", "Flags"},
             {"s npm p v a/`x``#`/C#m().", "C"},
             {"s npm p v a/`#only`().", std::nullopt},
         })
        EXPECT_EQ(graph_db::class_segment(c.symbol), c.want) << c.symbol;
}

}  // namespace
}  // namespace tessary

// The bounds every connection carries and the guard on databases a repository may commit: the
// statement budget, a cancelled call stopping its statement, schema-borne SQL refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/sqlite.h"
#include "index/engine/engine.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::common {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using tessary::testing::scaled;

constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

Db open_fresh(const TempDir& dir, const std::string& schema) {
    auto db = Db::open_rw(dir / "t.db");
    EXPECT_TRUE(db) << db.error();
    EXPECT_TRUE(db->exec(schema)) << schema;
    return std::move(*db);
}

// The budget counts the work a statement did, in virtual-machine steps, whatever the time it took.
TEST(SqliteGuard, RepositoryStatementsStopAtTheirBudget) {
    TempDir dir;
    Db db = open_fresh(dir, "CREATE TABLE t (x);");
    // A budget of its own, so the test does not run out the default one.
    constexpr std::uint64_t kBudget = 10'000'000;
    ASSERT_TRUE(db.guard_repository_reads("t.db", kBudget));
    auto st = db.prepare(kEndless);
    ASSERT_TRUE(st) << st.error();
    auto row = st->step();
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error(), "查詢超過 1000 萬步的語句工作量上限而中止——資料庫內容異常（或遭改造）；刪除該檔後重建");
    // Stopped where its steps (with the few of reading the schema) passed the budget, within the
    // handler's interval.
    const auto steps = static_cast<std::uint64_t>(sqlite3_stmt_status(st->raw(), SQLITE_STMTSTATUS_VM_STEP, 0));
    EXPECT_GT(steps, kBudget - 10'000);
    EXPECT_LE(steps, kBudget + 2'000);
    // The budget is the connection's, spent: the next statement stops at once.
    auto next = db.exec("SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                        "LIMIT 10000000) SELECT x FROM c)");
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().find("語句工作量上限"), std::string::npos) << next.error();
}

// A statement that waits (here on a function that sleeps, as on a busy machine's scheduler) but
// does little is never stopped, however long it takes; its steps count, across statements.
TEST(SqliteGuard, ALongButLightStatementIsNotStopped) {
    TempDir dir;
    Db db = open_fresh(dir, "CREATE TABLE t (x);");
    ASSERT_TRUE(db.guard_repository_reads("t.db", 1'000'000));
    ASSERT_EQ(sqlite3_create_function(
                  db.raw(), "nap", 1, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* context, int, sqlite3_value** argv) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(sqlite3_value_int(argv[0])));
                      sqlite3_result_int(context, 1);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    // Each row waits 100 ms: a second and a half in all, for a few hundred steps.
    auto st = db.prepare(
        "SELECT sum(nap(100)) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 15) "
        "SELECT x FROM c)");
    ASSERT_TRUE(st) << st.error();
    auto row = st->step();
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(*row);
    EXPECT_EQ(st->int64(0), 15);
    st->reset();
    // Light statements add up: what passes the connection's budget in all stops.
    const std::string batch =
        "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 50000) SELECT x FROM c)";
    int ran = 0;
    while (ran < 100 && db.exec(batch)) ++ran;
    EXPECT_GT(ran, 0);
    EXPECT_LT(ran, 100) << "a million steps were spent without the budget stopping a statement";
}

TEST(SqliteGuard, ACancelledCallStopsItsRunningStatement) {
    TempDir dir;
    Db db = open_fresh(dir, "CREATE TABLE t (x);");  // our own database: no budget at all
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancelled = true;
    });
    const auto started = std::chrono::steady_clock::now();
    std::expected<bool, std::string> row;
    {
        ScopedCancel scope(&cancelled);
        auto st = db.prepare(kEndless);
        ASSERT_TRUE(st);
        row = st->step();
    }
    canceller.join();
    ASSERT_FALSE(row);
    EXPECT_NE(row.error().find("查詢已取消"), std::string::npos) << row.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(3s));
    // Outside the scope the flag no longer applies.
    EXPECT_TRUE(db.exec("SELECT 1"));
}

TEST(SqliteGuard, SchemaBorneSqlIsRefused) {
    struct Case {
        const char* schema;
        const char* found;
    };
    for (const Case& c : std::vector<Case>{
             {"CREATE TABLE real_nodes (x); CREATE VIEW nodes AS SELECT x FROM real_nodes;", "view「nodes」"},
             {"CREATE TABLE nodes (x, g AS (upper(x)));", "generated column「nodes.g」"},
             {"CREATE TABLE nodes (x, g AS (upper(x)) STORED);", "generated column「nodes.g」"},
         }) {
        SCOPED_TRACE(c.schema);
        TempDir dir;
        Db db = open_fresh(dir, c.schema);
        auto guarded = db.guard_repository_reads("t.db");
        ASSERT_FALSE(guarded);
        EXPECT_EQ(guarded.error(), std::string("t.db 內含 ") + c.found +
                                       "——拒絕讀取：view 與 generated column 會在讀取時執行資料庫自帶的 SQL；刪除該檔後重建");
    }
    TempDir dir;
    Db plain = open_fresh(dir, "CREATE TABLE nodes (x); CREATE VIRTUAL TABLE f USING fts5(x);");
    EXPECT_TRUE(plain.guard_repository_reads("t.db"));
}

// Triggers run only on writes, and no connection of the system runs them: a schema that keeps
// its own (a full-text table's sync trigger) is read, and writing a copy of it sets none off.
TEST(SqliteGuard, TriggersAreReadPastAndNeverRun) {
    TempDir dir;
    {
        // Written with SQLite alone, as whoever prepared the repository would: its trigger runs.
        sqlite3* made = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "t.db").c_str(), &made), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(made,
                               "CREATE TABLE nodes (id INTEGER PRIMARY KEY, name TEXT); CREATE TABLE log (x);"
                               "CREATE VIRTUAL TABLE nodes_fts USING fts5(name, content='nodes', content_rowid='id');"
                               "CREATE TRIGGER nodes_ai AFTER INSERT ON nodes BEGIN "
                               "INSERT INTO nodes_fts (rowid, name) VALUES (new.id, new.name); INSERT INTO log VALUES (1); END;"
                               "INSERT INTO nodes (name) VALUES ('written_here');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(made);
    }
    auto count = [](Db& db, const char* sql) {
        auto st = db.prepare(sql);
        EXPECT_TRUE(st) << st.error();
        auto row = st->step();
        EXPECT_TRUE(row && *row);
        return st->int64(0);
    };
    Db guarded = std::move(*Db::open_rw(dir / "t.db"));
    ASSERT_TRUE(guarded.guard_repository_reads("t.db"));
    EXPECT_EQ(count(guarded, "SELECT count(*) FROM nodes_fts WHERE nodes_fts MATCH 'written_here'"), 1);
    ASSERT_TRUE(guarded.exec("INSERT INTO nodes (name) VALUES ('second')"));
    EXPECT_EQ(count(guarded, "SELECT count(*) FROM log"), 1);
    EXPECT_EQ(count(guarded, "SELECT count(*) FROM nodes_fts WHERE nodes_fts MATCH 'second'"), 0);
}

TEST(SqliteGuard, ValuesAreBounded) {
    TempDir dir;
    Db db = open_fresh(dir, "CREATE TABLE t (x);");
    EXPECT_TRUE(db.exec(fmt::format("SELECT length(zeroblob({}))", kMaxValueBytes)));
    auto big = db.exec(fmt::format("SELECT randomblob({})", kMaxValueBytes + 1));
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().find("too big"), std::string::npos) << big.error();
}

TEST(IndexBounds, RealIndexesPassAndPaddedOnesDoNot) {
    auto real = testing::make_index({{"a.py", {testing::def_occ("scip-python python p 1 `a`/f().", 0, 4)}}});
    std::string bytes;
    ASSERT_TRUE(real.SerializeToString(&bytes));
    EXPECT_TRUE(engine::check_index_bounds(bytes));

    // Empty occurrences, empty relationships and unknown fields each cost the decoder an entry.
    for (const std::string& unit : {std::string("\x12\x00", 2), std::string("\x1a\x02\x22\x00", 4), std::string("\x78\x01", 2)}) {
        std::string doc = "\x0a\x04" "a.py";
        for (int i = 0; i < 200000; ++i) doc += unit;
        std::string index = "\x12";
        for (std::uint64_t n = doc.size();; n >>= 7) {
            if (n < 0x80) {
                index += static_cast<char>(n);
                break;
            }
            index += static_cast<char>((n & 0x7f) | 0x80);
        }
        index += doc;
        auto r = engine::check_index_bounds(index);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("索引條目過密"), std::string::npos) << r.error();
    }
}

}  // namespace
}  // namespace tessary::common

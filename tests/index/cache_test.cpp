#include "index/cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/common.h"
#include "index/fndefs.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::def_occ;
using testing::make_index;
using testing::ref_occ;
using testing::write_text;

const std::string kPy = "scip-python python demo 0.1.0 ";
const std::string kRs = "rust-analyzer cargo demo 0.1.0 ";

// Python methods and a class, a Rust type, a local, a nested function and a one-element range.
scip::Index sample_index() {
    testing::OccSpec short_range{kPy + "`m`/Client#close().", 0, {7}, {}};
    return make_index({
        {"m.py",
         {def_occ(kPy + "`m`/Client#", 0, 20), def_occ(kPy + "`m`/Client#send().", 1, 5),
          def_occ(kPy + "`m`/Client#send().inner().", 2, 3), def_occ(kPy + "`m`/Client#close().", 6, 8),
          ref_occ(kPy + "`m`/Client#send().", 7), short_range, ref_occ("local 3", 4)}},
        {"vars.py", {ref_occ("local 1", 0), def_occ("local 2", 1)}},
        {"lib.rs", {def_occ(kRs + "net/Client#", 0, 9), def_occ(kRs + "net/impl#[Client]send().", 2, 4)}},
        {"app.py", {ref_occ(kPy + "`m`/Client#send().", 3), ref_occ(kPy + "`m`/Client#", 1)}},
    });
}

struct Fixture {
    TempDir dir;
    fs::path index = testing::write_index(dir / "index.scip", sample_index());
    fs::path db = sqlite_path(index);
    engine::LoadedIndex loaded = *engine::load_index(index);
};

void set_mtime_ns(const fs::path& p, std::int64_t ns) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

void exec_rw(const fs::path& db, const std::string& sql) {
    auto conn = common::Db::open_rw(db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(sql)) << sql;
}

TEST(CacheDb, PathsAndBuildCounts) {
    Fixture f;
    EXPECT_EQ(f.db, f.dir / "index.scip.db");
    EXPECT_EQ(fndefs::fndefs_path(f.index), f.dir / "index.scip.fndefs.db");

    auto counts = build_db(f.loaded, f.db, "");
    ASSERT_TRUE(counts) << counts.error();
    // Client#, send(), inner(), close() of Python and the Rust send(); the Rust type, locals never.
    EXPECT_EQ(counts->symbols, 5);
    EXPECT_EQ(counts->occurrences, 9);
    EXPECT_EQ(counts->filtered_docs, 1);  // vars.py holds only locals

    auto conn = open_ro(f.db);
    ASSERT_TRUE(conn);
    auto rows = query_text_pairs(*conn);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::string>>{
                         {"head", ""}, {"schema", "6"}, {"tool", "tessary.scip_refs"}}));
    // A one-element range is stored with line -1 and column 0.
    auto short_rows = query_strings(*conn, "SELECT line || ',' || col FROM occurrences WHERE symbol = ? ORDER BY seq",
                                    kPy + "`m`/Client#close().");
    ASSERT_TRUE(short_rows);
    EXPECT_EQ(*short_rows, (std::vector<std::string>{"7,4", "-1,0"}));
    auto mode = query_strings(*conn, "PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->front(), "delete");

    // Nothing but the database itself is left in the directory.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(f.dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"index.scip", "index.scip.db"}));
}

TEST(CacheDb, SqliteAnswersEqualTheIndexScans) {
    Fixture f;
    ASSERT_TRUE(build_db(f.loaded, f.db, ""));
    auto conn = open_ro(f.db);
    ASSERT_TRUE(conn);
    for (std::string q : {"send", "Client", "Client.send", "close", "inner", "send.inner", "a b.send", "Client.", "Client.se nd", "m.Client#send", "nothing"}) {
        const auto query = engine::Query::parse(q);
        auto defs = sqlite_defs(*conn, query);
        ASSERT_TRUE(defs) << defs.error();
        EXPECT_EQ(*defs, engine::find_defs(f.loaded, query)) << q;
        engine::SymbolSet symbols;
        for (const auto& [s, _] : *defs) symbols.insert(s);
        auto refs = sqlite_refs(*conn, symbols);
        ASSERT_TRUE(refs);
        EXPECT_EQ(*refs, engine::find_refs(f.loaded, symbols)) << q;
        auto rows = sqlite_refs_rows(*conn, symbols);
        ASSERT_TRUE(rows);
        EXPECT_EQ(*rows, engine::refs_rows(f.loaded, symbols)) << q;
    }
    auto none = sqlite_refs_rows(*conn, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// What scip-typescript writes for a class with a constructor, a `new` site, a variable whose
// initializer is an arrow function (its range is the initializer's) and a plain constant.
TEST(CacheDb, ConstructorsAndFunctionValuedVariablesOnBothFaces) {
    TempDir dir;
    const std::string ts = "scip-typescript npm . . src/`obs.ts`/";
    const std::string cls = ts + "Obs#", ctor = ts + "Obs#`<constructor>`().", twice = ts + "twice.",
                      limit = ts + "limit.", make = ts + "make().";
    const auto index = make_index({
        // A file that uses the variables comes first: the gate must know them before their definition.
        {"src/use.ts", {ref_occ(cls, 0), ref_occ(twice, 0), ref_occ(ctor, 3), ref_occ(twice, 4), ref_occ(limit, 4)}},
        {"src/obs.ts",
         {def_occ(cls, 4, 9), def_occ(ctor, 6, 8), testing::OccSpec{twice, 0x1, {11, 13, 18}, {11, 21, 61}},
          testing::OccSpec{limit, 0x1, {13, 13, 18}, {}}, def_occ(make, 15, 17), ref_occ(cls, 15), ref_occ(ctor, 16),
          ref_occ(twice, 16)}},
    });
    const fs::path path = testing::write_index(dir / "index.scip", index);
    const auto loaded = *engine::load_index(path);
    const fs::path db = sqlite_path(path);
    auto counts = build_db(loaded, db, "");
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->symbols, 4);  // the class, its constructor, the function-valued variable, make; not the constant
    auto conn = open_ro(db);
    ASSERT_TRUE(conn);
    auto methods = query_strings(*conn, "SELECT method FROM symbol_tails ORDER BY method");
    ASSERT_TRUE(methods);
    EXPECT_EQ(*methods, (std::vector<std::string>{"Obs", "constructor", "make", "twice"}));

    EXPECT_EQ(engine::find_defs(loaded, engine::Query::parse("twice")), (engine::DefsMap{{twice, {"src/obs.ts:12"}}}));
    // The constant answers for its name from the index; the database keeps callable symbols only,
    // so it has none and the command asks the index (the end-to-end tests see both faces agree).
    EXPECT_EQ(engine::find_defs(loaded, engine::Query::parse("limit")), (engine::DefsMap{{limit, {"src/obs.ts:14"}}}));
    EXPECT_TRUE(sqlite_defs(*conn, engine::Query::parse("limit"))->empty());
    EXPECT_EQ(engine::find_refs(loaded, {cls}).at(cls),
              (std::vector<std::string>{"src/use.ts:1", "src/use.ts:4", "src/obs.ts:16", "src/obs.ts:17"}));
    for (std::string q : {"twice", "Obs", "constructor", "Obs.constructor", "make", "Obs."}) {
        const auto query = engine::Query::parse(q);
        auto defs = sqlite_defs(*conn, query);
        ASSERT_TRUE(defs) << defs.error();
        EXPECT_EQ(*defs, engine::find_defs(loaded, query)) << q;
        engine::SymbolSet symbols;
        for (const auto& [symbol, _] : *defs) symbols.insert(symbol);
        auto refs = sqlite_refs(*conn, symbols);
        ASSERT_TRUE(refs);
        EXPECT_EQ(*refs, engine::find_refs(loaded, symbols)) << q;
        auto rows = sqlite_refs_rows(*conn, symbols);
        ASSERT_TRUE(rows);
        EXPECT_EQ(*rows, engine::refs_rows(loaded, symbols)) << q;
    }
    // A class asked for with its constructor: every site once in the rows.
    auto both = sqlite_refs_rows(*conn, {cls, ctor});
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, engine::refs_rows(loaded, {cls, ctor}));
    EXPECT_EQ(both->size(), 4u);
}

TEST(CacheDb, AuditTargetsAgreeOnBothFaces) {
    Fixture f;
    ASSERT_TRUE(build_db(f.loaded, f.db, ""));
    const Targets targets{{"send", {"m.py", "lib.rs"}}, {"close", {"other.py"}}};
    const AuditMap expected{{kPy + "`m`/Client#send().", {"m.py", "send"}}, {kRs + "net/impl#[Client]send().", {"lib.rs", "send"}}};
    EXPECT_EQ(audit_targets(f.loaded, targets), expected);
    Face sqlite{Face::Sqlite{*open_ro(f.db)}};
    auto got = sqlite.audit_targets(targets);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected);
    EXPECT_TRUE(sqlite.audit_targets({})->empty());
}

TEST(CacheDb, StaleReasons) {
    Fixture f;
    ASSERT_TRUE(build_db(f.loaded, f.db, ""));
    auto index_ns = *common::file_mtime_ns(f.index);

    set_mtime_ns(f.db, index_ns);
    EXPECT_EQ(stale_reason(f.index, f.db), std::nullopt);  // equal times count as fresh
    set_mtime_ns(f.db, index_ns - 1);
    EXPECT_EQ(stale_reason(f.index, f.db), "db 比索引檔舊");
    set_mtime_ns(f.db, index_ns + 1000);

    exec_rw(f.db, "DELETE FROM meta WHERE key = 'schema'");
    set_mtime_ns(f.db, index_ns + 1000);
    EXPECT_EQ(stale_reason(f.index, f.db), "schema 版本不符（無 ≠ 6）");
    exec_rw(f.db, "INSERT INTO meta VALUES ('schema', '3')");
    set_mtime_ns(f.db, index_ns + 1000);
    EXPECT_EQ(stale_reason(f.index, f.db), "schema 版本不符（3 ≠ 6）");
    // The schema of the binaries before function spans began at the definition's line.
    exec_rw(f.db, "UPDATE meta SET value = '4' WHERE key = 'schema'");
    set_mtime_ns(f.db, index_ns + 1000);
    EXPECT_EQ(stale_reason(f.index, f.db), "schema 版本不符（4 ≠ 6）");
    // The schema of the binaries that cut names at "$", "+" and "-".
    exec_rw(f.db, "UPDATE meta SET value = '5' WHERE key = 'schema'");
    set_mtime_ns(f.db, index_ns + 1000);
    EXPECT_EQ(stale_reason(f.index, f.db), "schema 版本不符（5 ≠ 6）");
    exec_rw(f.db, "UPDATE meta SET value = '6' WHERE key = 'schema'; UPDATE meta SET value = 'abc' WHERE key = 'head'");
    set_mtime_ns(f.db, index_ns + 1000);
    EXPECT_EQ(stale_reason(f.index, f.db), "sidecar head 變動（索引重生後重 stamp？）");

    write_text(f.db, "not a database at all, just text that is long enough to have a header");
    set_mtime_ns(f.db, index_ns + 1000);
    auto reason = stale_reason(f.index, f.db);
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("db 損壞：")) << *reason;

    fs::remove(f.db);
    reason = stale_reason(f.index, f.db);
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("stat 失敗：")) << *reason;
}

TEST(CacheFace, AbsentFreshStaleAndUnbuildable) {
    Fixture f;
    auto opened = open_face(f.index);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->face.is_sqlite());
    EXPECT_TRUE(opened->warnings.empty());
    EXPECT_FALSE(fs::exists(f.db));  // a reader never creates the database

    ASSERT_TRUE(build_db(f.loaded, f.db, ""));
    opened = open_face(f.index);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->face.is_sqlite());
    EXPECT_TRUE(opened->warnings.empty());

    write_text(f.db, "garbage that is newer than the index");
    opened = open_face(f.index);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->face.is_sqlite());
    ASSERT_EQ(opened->warnings.size(), 2u);
    EXPECT_TRUE(opened->warnings[0].starts_with("[WARN] 衍生 db 過期（db 損壞："));
    EXPECT_EQ(opened->warnings[1], "[OK] 衍生 db 重建完成\n");

    // A directory in the database's place can be neither read nor replaced.
    fs::remove(f.db);
    fs::create_directory(f.db);
    opened = open_face(f.index);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->face.is_sqlite());
    ASSERT_EQ(opened->warnings.size(), 2u);
    EXPECT_TRUE(opened->warnings[0].starts_with("[WARN] 衍生 db 過期（")) << opened->warnings[0];
    EXPECT_TRUE(opened->warnings[1].starts_with("[WARN] 衍生 db 重建失敗——本次查詢改走 protobuf 全量解析："));
    // The failed rebuild leaves no temporary behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.dir.path())) ++entries;
    EXPECT_EQ(entries, 2);
}

// Rebuilds race each other and readers open the database meanwhile: every reader sees a complete
// database, never a half-written one.
TEST(CacheFace, ConcurrentRebuildsPublishWholeFiles) {
    Fixture f;
    ASSERT_TRUE(build_db(f.loaded, f.db, ""));
    const auto query = engine::Query::parse("send");
    const auto expected = engine::find_defs(f.loaded, query);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (!build_db(f.loaded, f.db, "")) ++bad;
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto conn = open_ro(f.db);
                auto defs = conn ? sqlite_defs(*conn, query) : std::unexpected(conn.error());
                if (!defs || *defs != expected) ++bad;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// A builder that died mid-write leaves its temporary; the next build removes it, but never the
// temporary of a builder that still runs.
TEST(CacheDb, LeftoverTemporariesOfDeadBuildersAreRemoved) {
    Fixture f;
    const fs::path dead = f.dir / ".index.scip.db.999999999-0.tmp";
    const fs::path live = f.dir / fmt::format(".index.scip.db.{}-77.tmp", static_cast<long>(::getppid()));
    write_text(dead, "half");
    write_text(live, "in progress");
    ASSERT_TRUE(build_db(f.loaded, f.db, ""));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
}

// Another writer under the same process id (a server in another process namespace, or on another
// host sharing the folder) has half made its database under the names this process would take:
// a rebuild never writes into those files nor publishes one, and both databases still come out
// whole.
TEST(CacheDb, HalfMadeFilesOfAnotherWriterUnderTheSameProcessIdAreLeftAlone) {
    Fixture f;
    const fs::path spans = fndefs::fndefs_path(f.index);
    std::map<fs::path, std::string> squatted;
    for (const fs::path& target : {f.db, spans}) {
        const fs::path half = f.dir / "half.db";
        exec_rw(half, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
        const std::string bytes = testing::read_text(half);
        fs::remove(half);
        for (int n = 0; n < 256; ++n) {
            const fs::path name = f.dir / fmt::format(".{}.{}-{}.tmp", target.filename().string(),
                                                      static_cast<long>(::getpid()), n);
            write_text(name, bytes);
            squatted.emplace(name, bytes);
        }
    }
    auto counts = build_db(f.loaded, f.db, "");
    ASSERT_TRUE(counts) << counts.error();
    auto built = fndefs::build_sidecar(f.loaded, spans, "");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(stale_reason(f.index, f.db), std::nullopt);
    auto conn = open_ro(f.db);
    ASSERT_TRUE(conn);
    auto rows = query_strings(*conn, "SELECT symbol FROM occurrences");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(static_cast<std::int64_t>(rows->size()), counts->occurrences);
    auto loaded_spans = fndefs::load_spans(spans);
    ASSERT_TRUE(loaded_spans) << loaded_spans.error();
    EXPECT_EQ(*loaded_spans, engine::fn_spans(f.loaded).by_file);
    for (const auto& [name, bytes] : squatted) EXPECT_EQ(testing::read_text(name), bytes) << name;
}

TEST(CacheText, TruncateErrCountsCharacters) {
    const std::string ascii160(160, 'x');
    EXPECT_EQ(truncate_err(ascii160), ascii160);
    EXPECT_EQ(truncate_err(ascii160 + "y"), ascii160 + "…");
    std::string cjk;
    for (int i = 0; i < 161; ++i) cjk += "字";
    EXPECT_EQ(truncate_err(cjk), cjk.substr(0, 160 * 3) + "…");
}

// ---- Function-span database ---------------------------------------------------------------------

TEST(FnDefs, SpansRoundTripAndSource) {
    Fixture f;
    const fs::path db = fndefs::fndefs_path(f.index);
    const auto computed = engine::fn_spans(f.loaded);

    auto direct = fndefs::spans_source(f.index, nullptr);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->by_file, computed.by_file);
    EXPECT_FALSE(fs::exists(db));

    auto built = fndefs::build_sidecar(f.loaded, db, "");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->spans, 4);
    auto loaded = fndefs::load_spans(db);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, computed.by_file);  // seq values included, from 0

    auto fresh = fndefs::spans_source(f.index, nullptr);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->warnings.empty());
    EXPECT_EQ(fresh->by_file, computed.by_file);
}

TEST(FnDefs, StaleAndDamagedSidecarsAreRebuilt) {
    Fixture f;
    const fs::path db = fndefs::fndefs_path(f.index);
    ASSERT_TRUE(fndefs::build_sidecar(f.loaded, db, ""));
    // A sidecar of an older schema: spans that began at a decorator (1), spans without columns (2).
    exec_rw(db, "UPDATE meta SET value = '2' WHERE key = 'schema'");
    EXPECT_EQ(fndefs::stale_sidecar_reason(f.index, db), "sidecar schema 版本不符（2 ≠ 3）");
    exec_rw(db, "UPDATE meta SET value = '1' WHERE key = 'schema'");
    EXPECT_EQ(fndefs::stale_sidecar_reason(f.index, db), "sidecar schema 版本不符（1 ≠ 3）");
    auto r = fndefs::spans_source(f.index, &f.loaded);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->warnings, (std::vector<std::string>{"[WARN] fn_defs sidecar 過期（sidecar schema 版本不符（1 ≠ 3））——自動重建\n",
                                                     "[OK] fn_defs sidecar 重建完成（4 spans）\n"}));

    exec_rw(db, "DROP TABLE fn_defs");
    EXPECT_EQ(fndefs::stale_sidecar_reason(f.index, db), std::nullopt);
    r = fndefs::spans_source(f.index, nullptr);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->warnings.empty());
    EXPECT_EQ(r->warnings.front(), "[WARN] fn_defs sidecar 過期（sidecar 損壞（開啟或讀取失敗））——自動重建\n");
    EXPECT_EQ(r->by_file, engine::fn_spans(f.loaded).by_file);

    // Another stamped head than the index's own.
    ASSERT_TRUE(fndefs::build_sidecar(f.loaded, db, "abc"));
    EXPECT_EQ(fndefs::stale_sidecar_reason(f.index, db), "sidecar head 變動（索引重生後重 stamp？）");

    write_text(db, "not sqlite, but newer than the index");
    auto reason = fndefs::stale_sidecar_reason(f.index, db);
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("sidecar 損壞：")) << *reason;
}

TEST(FnDefs, IndexWithoutFunctions) {
    TempDir dir;
    auto index = testing::write_index(dir / "index.scip", make_index({{"a.py", {ref_occ("local 1", 0)}}}));
    auto loaded = engine::load_index(index);
    ASSERT_TRUE(loaded);
    auto built = fndefs::build_sidecar(*loaded, fndefs::fndefs_path(index), "");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->spans, 0);
    auto spans = fndefs::load_spans(fndefs::fndefs_path(index));
    ASSERT_TRUE(spans);
    EXPECT_TRUE(spans->empty());
}

}  // namespace
}  // namespace tessary::cache

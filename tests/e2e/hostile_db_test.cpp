// Databases and indexes a repository commits under ".tessary/", run through the real binaries
// with a time limit of 10 s and a data-memory limit of 1 GB per run: a view or a generated column
// standing where a table is read (and triggers, which are read past), a stray write-ahead log or journal beside graph.db, an index padded with
// empty occurrences, one node whose `extra` nests past the reader's bound. A sentinel folder
// outside the repository stays byte for byte what it was.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/graph_build_fixture.h"
#include "support/hash_flood.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A hang guard, scaled when each run starts.
constexpr auto kTimeLimit = 10s;
constexpr const char* kDataLimit = "--data=1073741824";

// Runs `program` under the limits; a run that passes either is a failure of the case.
common::ProcessResult run_limited(const std::string& program, const std::vector<std::string>& args,
                                  std::string stdin_data = {}, const char* data_limit = kDataLimit,
                                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    common::ProcessOptions o;
    const auto limit = scaled(kTimeLimit);
    o.timeout = limit;
    o.stdin_data = std::move(stdin_data);
    o.env_set = {{"TESSARY_AUTOHEAL", "off"}};
    o.env_set.insert(o.env_set.end(), env.begin(), env.end());
    auto [exe, argv] = under_limit(data_limit, program);
    argv.insert(argv.end(), args.begin(), args.end());
    const auto started = std::chrono::steady_clock::now();
    auto r = common::run_process(exe, argv, o);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_FALSE(r->timed_out) << "past " << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s: " << r->err;
    EXPECT_FALSE(r->signaled) << "killed or crashed: " << r->err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit + scaled(1s));
    return *r;
}

common::ProcessResult tessary(const std::vector<std::string>& args) {
    return run_limited(tessary_bin().string(), args);
}

// Runs SQL on a database with SQLite alone, as whoever prepared the repository would.
void sql(const fs::path& db, const std::string& text) {
    sqlite3* d = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &d), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(d, text.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << text;
    sqlite3_free(err);
    sqlite3_close(d);
}

const char* const kPlantNode =
    "INSERT INTO nodes (symbol, kind, name, qname, file_path, line_start, line_end, language, is_test, extra, "
    "updated_at, provenance) VALUES ('planted#', 'Function', 'planted_node', 'planted_node', '/etc/passwd', 1, 1, "
    "'Python', 0, '{}', 0, 'planted');"
    "INSERT INTO nodes_fts (rowid, name) VALUES (last_insert_rowid(), 'planted_node');";

// A write-ahead log holding every page of a copy of `db` with a planted node: what a repository
// would commit beside graph.db.
std::string planted_wal(const fs::path& db, const fs::path& scratch) {
    const fs::path copy = scratch / "craft.db";
    fs::copy_file(db, copy);
    sqlite3* d = nullptr;
    EXPECT_EQ(sqlite3_open(copy.c_str(), &d), SQLITE_OK);
    const std::string text = std::string("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;") + kPlantNode + "VACUUM;";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(d, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    // Read while the writer still holds it: closing would fold the log back into the file.
    std::string wal = read_text(fs::path(copy.native() + "-wal"));
    sqlite3_close(d);
    return wal;
}

class HostileDb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = std::make_unique<TempDir>();
        const fs::path repo = base_->path() / "repo";
        graph_build_fixture::write_repo(repo);
        init_git_repo(repo);
        auto built = run_tessary({"graph_db", "build", "--repo", repo.string()});
        ASSERT_EQ(built.exit_code, 0) << built.err;
    }
    static void TearDownTestSuite() { base_.reset(); }

    void SetUp() override {
        repo_ = tmp_ / "repo";
        outside_ = tmp_ / "outside";
        fs::copy(base_->path() / "repo", repo_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        write_text(outside_ / "victim.json", "{\"keep\": true}\n");
        sentinel_ = inventory(outside_);
    }
    void TearDown() override { EXPECT_EQ(inventory(outside_), sentinel_); }

    fs::path graph() const { return repo_ / ".tessary/graph.db"; }
    std::vector<std::string> on_repo(std::vector<std::string> args) const {
        args.insert(args.end(), {"--repo", repo_.string()});
        return args;
    }

    static inline std::unique_ptr<TempDir> base_;
    TempDir tmp_;
    fs::path repo_, outside_;
    std::map<std::string, std::string> sentinel_;
};

// The readers' tables replaced by views (an endless recursive query; a gigabyte blob per row) or
// given a generated column.
struct Planted {
    const char* name;
    const char* sql;
    const char* kind;
};
const std::vector<Planted> kSchemaCases = {
    {"endless view",
     "ALTER TABLE nodes RENAME TO real_nodes;"
     "CREATE VIEW nodes AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
     "SELECT n.* FROM real_nodes AS n, c;",
     "view「nodes」"},
    {"blob view",
     "ALTER TABLE nodes RENAME TO real_nodes;"
     "CREATE VIEW nodes AS SELECT id, symbol, kind, name, qname, file_path, line_start, line_end, language, "
     "parent_name, is_test, extra || randomblob(900000000) AS extra, updated_at, community_id, provenance "
     "FROM real_nodes;",
     "view「nodes」"},
    {"generated column", "ALTER TABLE nodes ADD COLUMN g TEXT GENERATED ALWAYS AS (extra || zeroblob(900000000)) VIRTUAL;",
     "generated column「nodes.g」"},
};

TEST_F(HostileDb, ViewsAndGeneratedColumnsInGraphDbAreRefusedOnTheCommandLine) {
    for (const auto& c : kSchemaCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repo_);
        fs::copy(base_->path() / "repo", repo_, fs::copy_options::recursive);
        sql(graph(), c.sql);
        for (const auto& args : std::vector<std::vector<std::string>>{
                 on_repo({"graph_query", "search", "--query", "helper"}),
                 on_repo({"graph_query", "hub"}),
                 on_repo({"graph_db", "ensure_indexes"}),
             }) {
            SCOPED_TRACE(args[1]);
            const auto r = tessary(args);
            EXPECT_NE(r.exit_code, 0) << r.out;
            EXPECT_NE(r.err.find(std::string("graph.db 內含 ") + c.kind +
                                 "——拒絕讀取：view 與 generated column 會在讀取時執行資料庫自帶的 SQL；刪除該檔後重建"),
                      std::string::npos)
                << r.err;
        }
    }
}

// Triggers run only on writes: a graph whose full-text table is kept by sync triggers (and one
// with a trigger that would empty it) is read, and the commands that write it set none off.
TEST_F(HostileDb, TriggersInGraphDbAreReadPast) {
    sql(graph(),
        "CREATE TRIGGER nodes_ai AFTER INSERT ON nodes BEGIN INSERT INTO nodes_fts (rowid, name) VALUES (new.id, new.name); END;"
        "CREATE TRIGGER nodes_ad AFTER DELETE ON nodes BEGIN INSERT INTO nodes_fts (nodes_fts, rowid, name) "
        "VALUES ('delete', old.id, old.name); END;"
        "CREATE TRIGGER wipe AFTER UPDATE ON metadata BEGIN DELETE FROM nodes; END;"
        "CREATE TRIGGER wipe_on_index AFTER INSERT ON metadata BEGIN DELETE FROM nodes; END;");
    for (const auto& args : std::vector<std::vector<std::string>>{
             on_repo({"graph_query", "search", "--query", "helper"}),
             on_repo({"graph_db", "ensure_indexes"}),
             on_repo({"graph_query", "hub"}),
             on_repo({"graph_query", "search", "--query", "helper"}),
         }) {
        SCOPED_TRACE(args[1]);
        const auto r = tessary(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("拒絕讀取"), std::string::npos) << r.err;
        if (args[1] == "search") {
            EXPECT_NE(r.out.find("helper"), std::string::npos) << r.out;
        }
    }
}

// Sixteen calls on a graph whose nodes are an endless view, then one on a healthy repository:
// every call is answered, the healthy one with its result, well within the limits.
TEST_F(HostileDb, ViewsDoNotHoldTheServersWorkers) {
    TempDir healthy;
    fs::copy(base_->path() / "repo", healthy.path() / "repo", fs::copy_options::recursive);
    sql(graph(), kSchemaCases[0].sql);
    using nlohmann::ordered_json;
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    auto call = [](int id, const fs::path& repo) {
        return ordered_json{{"jsonrpc", "2.0"},
                            {"id", id},
                            {"method", "tools/call"},
                            {"params",
                             {{"name", "semantic_search"}, {"arguments", {{"repo_root", repo.string()}, {"query", "helper"}}}}}}
                   .dump() +
               "\n";
    };
    for (int id = 1; id <= 16; ++id) input += call(id, repo_);
    input += call(100, healthy.path() / "repo");
    const auto r = run_limited(TESSARY_MCP_BIN, {"--stdio"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<int, ordered_json> answers;
    for (std::size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        auto msg = ordered_json::parse(r.out.substr(pos, nl - pos), nullptr, false);
        if (msg.is_object() && msg.contains("id") && msg["id"].is_number_integer()) answers[msg["id"].get<int>()] = msg;
    }
    for (int id = 1; id <= 16; ++id) {
        ASSERT_TRUE(answers.contains(id)) << id << "\n" << r.out;
        EXPECT_NE(answers[id].dump().find("拒絕讀取"), std::string::npos) << answers[id].dump();
    }
    ASSERT_TRUE(answers.contains(100)) << r.out;
    const std::string healthy_text = answers[100].dump();
    EXPECT_EQ(answers[100]["result"]["isError"], false) << healthy_text;
    EXPECT_NE(healthy_text.find("helper"), std::string::npos) << healthy_text;
}

// A log committed beside graph.db is never replayed into the graph a build publishes, nor into
// the file an in-place writer opens; a journal there is refused rather than rolled back.
TEST_F(HostileDb, CompanionFilesBesideGraphDbAreNotReplayed) {
    const std::string wal = planted_wal(graph(), tmp_.path());
    ASSERT_GT(wal.size(), 32u);
    const fs::path wal_path = repo_ / ".tessary/graph.db-wal";
    const fs::path journal = repo_ / ".tessary/graph.db-journal";
    auto planted_shown = [&] {
        const auto r = tessary(on_repo({"graph_query", "search", "--query", "planted_node"}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out.find("/etc/passwd") != std::string::npos;
    };

    // Build, then the in-place index step, as `build` runs them.
    write_text(wal_path, wal);
    write_text(repo_ / ".tessary/graph.db-shm", std::string(32768, '\0'));
    write_text(journal, "not ours");
    auto built = tessary(on_repo({"graph_db", "build"}));
    ASSERT_EQ(built.exit_code, 0) << built.err;
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(graph().native() + suffix)))) << suffix;
    write_text(wal_path, wal);
    auto ensured = tessary(on_repo({"graph_db", "ensure_indexes"}));
    EXPECT_EQ(ensured.exit_code, 0) << ensured.err;
    EXPECT_FALSE(fs::exists(wal_path));
    EXPECT_FALSE(planted_shown());

    // A journal may be the way back from an interrupted write of ours: neither used nor dropped.
    write_text(journal, "a journal");
    auto refused = tessary(on_repo({"graph_db", "ensure_indexes"}));
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("graph.db-journal 在旁"), std::string::npos) << refused.err;
    EXPECT_EQ(read_text(journal), "a journal");
}

// 16 MB of empty occurrences (a few kilobytes once compressed in git), run under a data limit of
// 256 MB: decoded, its 8 M occurrences take over a gigabyte, so only a refusal before decoding
// answers within it.
TEST_F(HostileDb, AnIndexOfPaddedOccurrencesIsRefusedBeforeDecoding) {
    const std::string path = "app/util.py";
    std::string doc = "\x0a" + std::string(1, static_cast<char>(path.size())) + path;
    const std::size_t empty_occurrences = 8u << 20;
    doc.reserve(doc.size() + 2 * empty_occurrences);
    for (std::size_t i = 0; i < empty_occurrences; ++i) doc += std::string_view("\x12\x00", 2);
    std::string index = "\x12";
    for (std::uint64_t n = doc.size(); ; n >>= 7) {
        if (n < 0x80) {
            index += static_cast<char>(n);
            break;
        }
        index += static_cast<char>((n & 0x7f) | 0x80);
    }
    index += doc;
    const fs::path slot = default_slot(repo_);
    write_text(slot, index);
    for (const auto& args : std::vector<std::vector<std::string>>{on_repo({"scip_refs", "helper"}),
                                                                   on_repo({"graph_db", "build"})}) {
        SCOPED_TRACE(args[0]);
        const auto r = run_limited(tessary_bin().string(), args, {}, "--data=268435456");
        EXPECT_NE(r.exit_code, 0) << r.out;
        EXPECT_NE(r.err.find("索引條目過密"), std::string::npos) << r.err;
    }
}

// `line` is on standard error exactly once.
void expect_said_once(const std::string& err, const std::string& line) {
    const auto first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    if (first != std::string::npos) {
        EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
    }
}

// One node whose `extra` nests past the reader's bound reads as null, said once per command.
TEST_F(HostileDb, ADeepExtraIsNullAndSaidOnce) {
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    sql(graph(), "UPDATE nodes SET extra = '" + deep + "' WHERE kind = 'Function';");
    const std::string warning = "[WARN] graph.db 有節點的 extra 巢狀超過 512 層——讀作 null\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             on_repo({"graph_query", "hub"}), on_repo({"graph_query", "flows"}),
             on_repo({"graph_query", "impact_radius", "--files", "app/util.py"}),
             on_repo({"graph_query", "search", "--query", "helper"})}) {
        SCOPED_TRACE(args[1]);
        const auto r = tessary(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("[OK] graph_query " + args[1])) << r.out;
        if (args[1] != "search") expect_said_once(r.err, warning);
    }
}

// One node whose `extra` is no text (a BLOB) reads as null, said once by the answers that read it;
// the others are analysed. A search reads no `extra`.
TEST_F(HostileDb, AnExtraThatIsNoTextIsNullAndTheRestIsAnalysed) {
    sql(graph(), "UPDATE nodes SET extra = CAST('{}' AS BLOB) WHERE name = 'helper';");
    const std::string warning = "[WARN] graph.db 有節點的 extra 不是 UTF-8 文字（column 12 (extra): expected TEXT, found "
                                "BLOB）——讀作 null\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             on_repo({"graph_query", "detect_changes", "--files", "app/util.py"}),
             on_repo({"graph_query", "impact_radius", "--files", "app/util.py"}),
             on_repo({"graph_query", "search", "--query", "helper"})}) {
        SCOPED_TRACE(args[1]);
        const auto r = tessary(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("[OK] graph_query " + args[1])) << r.out;
        EXPECT_NE(r.out.find("\"helper\""), std::string::npos) << r.out;
        if (args[1] == "search") EXPECT_EQ(r.err.find("不是 UTF-8 文字"), std::string::npos) << r.err;
        else expect_said_once(r.err, warning);
    }
}

// A committed graph whose Python functions claim 1,000,000 bodies each (6,000,000 in all; one
// value may hold at most 32 MiB), against a working tree whose diff has 100,001 hunks, none of
// them on a body: the review answers within the time limit, and no node is changed. One more
// hunk, on a body, selects every node that claims it.
TEST_F(HostileDb, ManyBodiesAgainstManyHunksAnswerInTime) {
    constexpr int kLines = 200'002;
    std::string text;
    for (int i = 0; i < kLines; ++i) text += "x = 0\n";
    write_text(repo_ / "app/big.py", text);
    commit_all(repo_, "big");
    // Every odd line changes: one hunk each.
    std::string edited;
    for (int i = 1; i <= kLines; ++i) edited += i % 2 == 1 ? "x = 1\n" : "x = 0\n";
    write_text(repo_ / "app/big.py", edited);
    const std::string big = (fs::canonical(repo_) / "app/big.py").string();
    // Bodies on even lines 2 .. 2,000,000, within each node's span.
    sql(graph(), "UPDATE nodes SET file_path = '" + big + "', line_start = 2, line_end = 2000000, extra = ("
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
                 "SELECT json_object('producer', 'graph_db', 'bodies', json(json_group_array(json_array(2 * x, 2 * x)))) "
                 "FROM c) WHERE kind = 'Function' AND language = 'Python';");
    const auto review = [&] {
        return tessary(on_repo({"graph_query", "detect_changes", "--base", "HEAD"}));
    };
    auto r = review();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"changed_functions\": []"), std::string::npos) << r.out.substr(0, 2000);
    // One more hunk, on a body.
    edited.replace(edited.find("x = 0\n"), 6, "x = 2\n");
    write_text(repo_ / "app/big.py", edited);
    r = review();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Five nodes: the fixture defines one symbol in two files.
    EXPECT_NE(r.out.find("5 changed function(s)/class(es)"), std::string::npos) << r.out.substr(0, 2000);
}

// A graph whose 100 functions of one file each carry 40,000 bodies (640 KB of text a node), under
// a data limit of 192 MiB, well below what their parsed lists would take: a review of another
// file answers as on the plain graph and the flows answer, neither reading a body; the forged
// file, reviewed whole, answers with its 100 functions, and reviewed by a diff, with the nodes
// whose bodies a hunk touches, the bodies read as they stream past.
TEST_F(HostileDb, ForgedBodiesCostOnlyWhatTheAnswerReads) {
    constexpr const char* kSmallData = "--data=201326592";
    const auto limited = [&](std::vector<std::string> args) {
        return run_limited(tessary_bin().string(), on_repo(std::move(args)), {}, kSmallData);
    };
    std::string text;
    for (int i = 1; i <= 40; ++i) text += "x = " + std::to_string(i) + "\n";
    write_text(repo_ / "app/forged.py", text);
    commit_all(repo_, "forged");
    const auto plain = limited({"graph_query", "detect_changes", "--files", "app/util.py"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;

    const std::string forged = (fs::canonical(repo_) / "app/forged.py").string();
    // Bodies on the even lines 12 .. 80,010, within each node's span.
    sql(graph(), "INSERT INTO nodes (symbol, kind, name, qname, file_path, line_start, line_end, language, is_test, "
                 "extra, updated_at, provenance) "
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100), "
                 "b(x) AS (SELECT 6 UNION ALL SELECT x + 1 FROM b WHERE x < 40005), "
                 "t(v) AS (SELECT json_object('producer', 'graph_db', 'bodies', "
                 "json(json_group_array(json_array(2 * x, 2 * x)))) FROM b) "
                 "SELECT 'py forged ' || i || '().', 'Function', 'forged_' || i, '" + forged + "::forged_' || i, '" +
                     forged + "', 1, 200000, 'Python', 0, (SELECT v FROM t), 0, 'scip' FROM n;");

    const auto other = limited({"graph_query", "detect_changes", "--files", "app/util.py"});
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(other.out, plain.out);
    const auto flows = limited({"graph_query", "flows"});
    EXPECT_EQ(flows.exit_code, 0) << flows.err;
    EXPECT_TRUE(flows.out.starts_with("[OK] graph_query flows\n")) << flows.out.substr(0, 300) << flows.err;

    const auto whole = limited({"graph_query", "detect_changes", "--files", "app/forged.py"});
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_NE(whole.out.find("  - 100 changed function(s)/class(es)\\n"), std::string::npos) << whole.out.substr(0, 300);

    // Line 3 is no body; line 12 is every node's first.
    for (const auto& [line, changed] : std::vector<std::pair<int, const char*>>{{3, "0"}, {12, "100"}}) {
        SCOPED_TRACE(line);
        std::string edited = text;
        const std::string from = "x = " + std::to_string(line) + "\n";
        edited.replace(edited.find(from), from.size(), "x = -" + std::to_string(line) + "\n");
        write_text(repo_ / "app/forged.py", edited);
        const auto diffed = limited({"graph_query", "detect_changes", "--base", "HEAD"});
        EXPECT_EQ(diffed.exit_code, 0) << diffed.err;
        EXPECT_NE(diffed.out.find(std::string("  - ") + changed + " changed function(s)/class(es)\\n"), std::string::npos)
            << diffed.out.substr(0, 300);
    }
}

// The `extra` of helper, the function both commands answer with, an object of 16,384 keys of 224
// bytes with one std::hash value: search and impact_radius answer with the key comparisons random
// keys of the same size cost. One node carries them, in the repository's own graph (a copy
// elsewhere would name other files): a table degraded to a list already compares keys²/2 times
// there, and every further node would only add the same reading to both sides.
TEST_F(HostileDb, CollidingKeysInExtraCostWhatRandomKeysCost) {
    const auto colliding = std_hash_multicollision(14);
    if (colliding.empty()) GTEST_SKIP() << "not libstdc++";
    ASSERT_EQ(std_hash_values(colliding), 1u);
    const auto random = random_keys_like(colliding);
    const auto set_extra = [&](const std::vector<std::string>& keys) {
        const std::string object = json_object_of(keys);
        std::string literal;
        literal.reserve(object.size() + 64);
        for (const char c : object) {
            literal += c;
            if (c == '\'') literal += c;
        }
        sql(graph(), "UPDATE nodes SET extra = '" + literal + "' WHERE kind = 'Function' AND name = 'helper';");
    };
    for (const auto& op : std::vector<std::vector<std::string>>{{"graph_query", "search", "--query", "helper"},
                                                               {"graph_query", "impact_radius", "--files", "app/util.py"}}) {
        SCOPED_TRACE(op[1]);
        const ComparisonCount count;
        const auto query = [&](const std::vector<std::string>& keys) {
            set_extra(keys);
            auto args = op;
            args.insert(args.end(), {"--repo", repo_.string()});
            const auto r = run_limited(tessary_bin().string(), args, {}, kDataLimit,
                                       ComparisonCount::available() ? count.env() : std::vector<std::pair<std::string, std::string>>{});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(r.out.starts_with("[OK] graph_query " + op[1])) << r.out.substr(0, 300);
            // The node that carries the keys is in the answer: they were read.
            EXPECT_NE(r.out.find("helper"), std::string::npos) << r.out.substr(0, 300);
            return r.out;
        };
        std::string answers[2];
        const std::uint64_t flood = count.of([&] { answers[0] = query(colliding); });
        const std::uint64_t plain = count.of([&] { answers[1] = query(random); });
        EXPECT_EQ(answers[0].size(), answers[1].size());
        if (!ComparisonCount::available()) continue;
        EXPECT_GT(plain, 0u) << "nothing counted: the counter is not loaded";
        EXPECT_TRUE(comparisons_alike(flood, plain, colliding.size())) << flood << " comparisons against " << plain;
        RecordProperty(op[1] + "_colliding_comparisons", std::to_string(flood));
        RecordProperty(op[1] + "_random_comparisons", std::to_string(plain));
    }
}

}  // namespace
}  // namespace tessary::testing

// Graph commands where memory is short and where graph.db is damaged, through the real binaries:
// under an address-space limit they answer as without it; when an allocation fails, or a file
// breaks what the readers assume, a command ends with one [FAIL] line and status 1 (the server
// answers that one request with an error) instead of an abort.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "core/heap_pages.h"
#include "core/process.h"
#include "mcp/tool_layer.h"
#include "support/graph_fixture.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using mcp_server::ordered_json;

common::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::string>> env = {}, std::string stdin_data = {}) {
    common::ProcessOptions o;
    o.timeout = scaled(std::chrono::seconds(60));
    o.env_set = std::move(env);
    o.env_set.emplace_back("TESSARY_AUTOHEAL", "off");
    o.stdin_data = std::move(stdin_data);
    auto r = common::run_process(program, args, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_FALSE(r->signaled) << "ended by signal " << r->term_signal << ": " << r->err;
    EXPECT_FALSE(r->timed_out) << r->err;
    return *r;
}

std::vector<std::string> gq(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"graph_query"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--repo", repo.string()});
    return argv;
}

// Seven functions over three files, calls between them and one test.
GraphSpec seven_nodes(const fs::path& repo) {
    GraphSpec spec;
    const char* const names[] = {"run", "parse_config", "load", "save", "render", "helper", "test_run"};
    const char* const files[] = {"src/a.py", "src/a.py", "src/b.py", "src/b.py", "lib/c.py", "lib/c.py", "tests/t.py"};
    for (int i = 0; i < 7; ++i) spec.nodes.push_back(fn_node(repo / files[i], names[i], i + 1));
    spec.nodes[6].is_test = 1;
    const int calls[][2] = {{0, 1}, {0, 2}, {1, 2}, {2, 3}, {3, 5}, {4, 5}, {6, 0}, {1, 5}};
    for (const auto& [a, b] : calls) spec.edges.emplace_back(spec.nodes[a].symbol, spec.nodes[b].symbol);
    return spec;
}

const std::vector<std::vector<std::string>> kQueries = {
    {"search", "--query", "load"}, {"hub"}, {"impact_radius", "--files", "src/a.py"}};

TEST(GraphLimits, AnswersUnderAnAddressSpaceLimitAsWithout) {
    if (!common::kHeapPagesApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
    TempDir repo;
    write_graph_db(repo.path(), seven_nodes(repo.path()));
    for (const auto& query : kQueries) {
        const auto free_run = run(tessary_bin().string(), gq(repo.path(), query));
        std::vector<std::string> limited{"--as=204800000", "--", tessary_bin().string()};
        for (auto& a : gq(repo.path(), query)) limited.push_back(a);
        const auto capped = run("prlimit", limited);
        EXPECT_EQ(free_run.exit_code, 0) << free_run.err;
        EXPECT_EQ(capped.exit_code, 0) << query[0] << ": " << capped.err;
        EXPECT_EQ(capped.out, free_run.out) << query[0];
        EXPECT_EQ(capped.err, free_run.err) << query[0];
        EXPECT_NE(free_run.out.find("/src/b.py::load"), std::string::npos) << query[0] << ": " << free_run.out;
    }
}

// A node whose name and language are larger than any allocation the preloaded library lets
// through: a listed node's name is printed cut to 256 characters, its language whole.
TEST(GraphLimits, AnAllocationThatFailsEndsTheCommandWithOneLine) {
    TempDir repo;
    GraphSpec spec = seven_nodes(repo.path());
    spec.nodes[5].name = std::string(4 << 20, 'h');
    spec.nodes[5].language = std::string(4 << 20, 'p');
    write_graph_db(repo.path(), spec);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"LD_PRELOAD", std::string(TESSARY_FAKES_DIR) + "/fail_new.so"},
        {"TESSARY_FAIL_NEW_ABOVE", std::to_string(1 << 20)},
        // The sanitizer's runtime would insist on being loaded first.
        {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    for (const auto& query : kQueries) {
        if (query[0] == "search") continue;  // matches "load", never reads the large name
        const auto r = run(tessary_bin().string(), gq(repo.path(), query), env);
        EXPECT_EQ(r.exit_code, 1) << query[0] << ": " << r.err;
        EXPECT_EQ(r.err, "[FAIL] 命令中止：記憶體不足（配置失敗）\n") << query[0];
        EXPECT_EQ(r.out, "") << query[0];
    }

    // The server answers that request with an error and the next one as usual.
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    const ordered_json hub_args = {{"repo_root", repo.path().string()}};
    const ordered_json search_args = {{"repo_root", repo.path().string()}, {"query", "load"}};
    for (const auto& [id, tool, arguments] : {std::tuple{1, "hub_nodes", hub_args}, std::tuple{2, "semantic_search", search_args}})
        input += ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}}
                     .dump() +
                 "\n";
    const auto r = run(TESSARY_MCP_BIN, {"--stdio"}, env, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<int, ordered_json> answers;
    for (std::size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        auto msg = ordered_json::parse(r.out.substr(pos, nl - pos), nullptr, false);
        if (msg.is_object() && msg.contains("id") && msg["id"].is_number_integer()) answers[msg["id"].get<int>()] = msg;
    }
    ASSERT_TRUE(answers.contains(1) && answers.contains(2)) << r.out;
    const std::string failed = answers[1].dump();
    EXPECT_NE(failed.find("記憶體不足"), std::string::npos) << failed;
    EXPECT_TRUE(answers[1].contains("error") || answers[1]["result"]["isError"] == true) << failed;
    EXPECT_EQ(answers[2]["result"]["isError"], false) << answers[2].dump();
    EXPECT_NE(answers[2].dump().find("src/b.py"), std::string::npos) << answers[2].dump();
}

const std::string kOutOfMemoryLine = "[FAIL] 命令中止：記憶體不足（配置失敗）\n";

// Runs `program args` under each address-space limit of `limits` (megabytes). Every run answers
// exactly as `free_run` did, or ends with the one line for memory and status 1, having printed
// no more than the start of the answer; none ends by a signal. Returns how many ran out.
int runs_out_cleanly(const std::string& program, const std::vector<std::string>& args,
                     const common::ProcessResult& free_run, const std::vector<int>& limits,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    int ran_out = 0;
    for (const int mb : limits) {
        std::vector<std::string> limited{fmt::format("--as={}", std::int64_t{mb} * 1000000), "--", program};
        limited.insert(limited.end(), args.begin(), args.end());
        const auto r = run("prlimit", limited, env);
        if (r.exit_code == 0) {
            EXPECT_EQ(r.out, free_run.out) << mb << " MB";
            EXPECT_EQ(r.err, free_run.err) << mb << " MB";
        } else {
            ++ran_out;
            EXPECT_EQ(r.exit_code, 1) << mb << " MB: " << r.err;
            EXPECT_EQ(r.err, kOutOfMemoryLine) << mb << " MB";
            EXPECT_TRUE(free_run.out.starts_with(r.out)) << mb << " MB: " << r.out.substr(0, 200);
        }
    }
    return ran_out;
}

// The answer of impact_radius over a whole graph of 10,000 functions runs to 11 MB. Under a
// limit the answer either comes whole or the command ends with the one line: an allocation that
// fails while the answer is laid out, or while what was laid out is taken apart, does not abort.
TEST(GraphLimits, LargeAnswerUnderShrinkingLimitsAnswersOrEndsWithOneLine) {
    if (!kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    TempDir repo;
    write_graph_db(repo.path(), call_graph(repo.path(), 10000, 400));
    const auto args = gq(repo.path(), {"impact_radius", "--files", call_graph_files(400)});
    const auto free_run = run(tessary_bin().string(), args);
    ASSERT_EQ(free_run.exit_code, 0) << free_run.err;
    ASSERT_GT(free_run.out.size(), 10u << 20);
    const int ran_out =
        runs_out_cleanly(tessary_bin().string(), args, free_run, {80, 100, 120, 140, 170, 200, 240, 280});
    EXPECT_GT(ran_out, 0) << "no limit was small enough to matter";
}

// The Leiden search opens the graph library and its chain (some 70 MB of mappings) on first use.
// Under a limit that leaves no room for them the command ends with the one line for memory, as for
// any allocation that fails, not with the loader's words and the status of a broken installation.
TEST(GraphLimits, LeidenWithoutRoomForItsLibrariesEndsWithTheMemoryLine) {
    if (!kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    TempDir repo;
    write_graph_db(repo.path(), seven_nodes(repo.path()));
    const auto args = gq(repo.path(), {"communities", "--leiden"});
    const auto free_run = run(tessary_bin().string(), args);
    ASSERT_EQ(free_run.exit_code, 0) << free_run.err;
    std::vector<int> limits;
    for (int mb = 24; mb <= 120; mb += 12) limits.push_back(mb);
    const int ran_out = runs_out_cleanly(tessary_bin().string(), args, free_run, limits);
    EXPECT_GT(ran_out, 0) << "no limit was small enough to matter";
    EXPECT_LT(ran_out, static_cast<int>(limits.size())) << "no limit was large enough to answer";
}

// The call-site pass parses a 330 KB Python file of nested calls, whose syntax tree takes tens of
// megabytes: under a limit the parse fails, not the process, and the build ends with the one line.
// A call-site parse that does not fit costs its file's CALLS, not the build: under each limit the
// build answers as it does without one, or leaves the file's references REFERENCES and says so in
// one line, or (memory gone elsewhere) ends with the one line for memory; never a signal.
TEST(GraphLimits, ParseThatRunsOutOfMemoryCostsItsFileNotTheBuild) {
    if (!kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    TempDir repo;
    std::string source = "def f(x):\n    return x\n";
    for (int i = 0; i < 30000; ++i) source += "f(f(f(1)))\n";
    write_text(repo.path() / "m.py", source);
    const std::string f = "scip-python python demo 0 m/f().";
    write_index(repo.path() / ".tessary/scip/index.scip", make_index({{"m.py", {def_occ(f, 0, 1), ref_occ(f, 2)}}}));
    const std::vector<std::string> args{"graph_db", "build", "--repo", repo.path().string()};
    const auto free_run = run(tessary_bin().string(), args);
    ASSERT_EQ(free_run.exit_code, 0) << free_run.err;
    ASSERT_EQ(free_run.err, "");
    const std::string starved = "[WARN] call site 偵測 1 個檔案剖析時記憶體不足，其 refs 全標 REFERENCES（例：m.py）\n";
    int left_out = 0;
    for (const int mb : {60, 70, 80, 100, 120}) {
        const auto r = run("prlimit", {fmt::format("--as={}", std::int64_t{mb} * 1000000), "--", tessary_bin().string(),
                                       "graph_db", "build", "--repo", repo.path().string()});
        if (r.exit_code == 0 && r.err == starved) {
            ++left_out;
            continue;
        }
        if (r.exit_code == 0) {
            EXPECT_EQ(r.err, free_run.err) << mb << " MB";
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << mb << " MB: " << r.err;
        EXPECT_EQ(r.err, kOutOfMemoryLine) << mb << " MB";
    }
    EXPECT_GT(left_out, 0) << "no limit left the file's parse short of memory";
}

// Puts `rowid` in the row id of the `cell`-th row of a table that fits in one leaf page: the
// bytes a damaged or crafted file would hold, with the b-tree's order broken.
void set_leaf_rowid(const fs::path& db, const std::string& table, int cell, std::uint8_t rowid) {
    ASSERT_LT(rowid, 0x80);
    sqlite3* d = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &d), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(d, "SELECT rootpage FROM sqlite_schema WHERE name = ?1", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const long root = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(d);

    std::string bytes = read_text(db);
    ASSERT_GE(bytes.size(), 100u);
    auto be16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) << 8 |
               static_cast<unsigned char>(bytes[at + 1]);
    };
    std::size_t page_size = be16(16);
    if (page_size == 1) page_size = 65536;
    const std::size_t page = static_cast<std::size_t>(root - 1) * page_size;
    const std::size_t header = page + (root == 1 ? 100 : 0);
    ASSERT_LT(header + 8, bytes.size());
    ASSERT_EQ(static_cast<unsigned char>(bytes[header]), 0x0d) << table << " spans more than one page";
    ASSERT_LT(static_cast<std::size_t>(cell), be16(header + 3));
    std::size_t at = page + be16(header + 8 + 2 * static_cast<std::size_t>(cell));
    while (static_cast<unsigned char>(bytes[at]) & 0x80) ++at;  // the payload size
    ++at;
    ASSERT_EQ(static_cast<unsigned char>(bytes[at]) & 0x80, 0) << "a one-byte row id";
    bytes[at] = static_cast<char>(rowid);
    write_text(db, bytes);
}

TEST(GraphLimits, NodeRowsOutOfOrderFailEveryQueryWithOneLine) {
    TempDir repo;
    const fs::path db = write_graph_db(repo.path(), seven_nodes(repo.path()));
    // The second node ("parse_config", id 2) now claims id 9: a scan meets it, a lookup by id
    // misses it.
    set_leaf_rowid(db, "nodes", 1, 9);
    const std::vector<std::vector<std::string>> queries = {
        {"hub"},
        {"bridge"},
        {"impact_radius", "--files", "src/a.py"},
        {"search", "--query", "parse_config"},
        {"communities"},
        {"arch_overview"},
        {"flows"},
        {"affected_flows", "--files", "src/a.py"},
        {"review_context", "--files", "src/a.py"},
        {"minimal_context", "--task", "parse"},
        {"symbols", "--query", "parse"}};
    for (const auto& query : queries) {
        const auto r = run(tessary_bin().string(), gq(repo.path(), query));
        const bool one_fail_line = r.err.starts_with("[FAIL] ") && r.err.find('\n') == r.err.size() - 1;
        EXPECT_TRUE(r.exit_code == 0 || (one_fail_line && r.exit_code != 0)) << query[0] << ": " << r.err;
        if (query[0] == "hub" || query[0] == "impact_radius") {
            EXPECT_EQ(r.exit_code, 2) << query[0];
            EXPECT_NE(r.err.find("graph.db 損壞"), std::string::npos) << query[0] << ": " << r.err;
        }
    }
}

}  // namespace
}  // namespace tessary::testing

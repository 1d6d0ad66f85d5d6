// tessary-mcp under address-space limits on a graph large enough to run out: every request is
// answered, with its result or with the error for memory, and the process never dies by a signal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/exception_text.h"
#include "core/process.h"
#include "support/graph_fixture.h"
#include "support/mcp_http.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int kFunctions = 45000;
constexpr int kFiles = 400;

struct Call {
    std::string tool;
    ordered_json arguments;
};

// The calls a session makes, the heaviest answers of the graph among them: the whole graph's
// impact, the context of a change to every file, one file's symbols, flows, hubs and a search.
std::vector<Call> session_calls(const std::string& repo, std::size_t count) {
    ordered_json files = ordered_json::array();
    for (int j = 0; j < kFiles; ++j) files.push_back("src/m" + std::to_string(j) + ".py");
    const std::vector<Call> mix{
        {"get_minimal_context", {{"repo_root", repo}, {"task", "review"}, {"files", files}}},
        {"document_symbols", {{"repo_root", repo}, {"file", "src/m7.py"}}},
        {"impact_radius", {{"repo_root", repo}, {"files", files}}},
        {"semantic_search", {{"repo_root", repo}, {"query", "f17"}}},
        {"detect_changes", {{"repo_root", repo}, {"files", files}}},
        {"list_flows", {{"repo_root", repo}, {"limit", 1000}}},
        {"get_review_context", {{"repo_root", repo}, {"files", files}}},
        {"hub_nodes", {{"repo_root", repo}, {"limit", 50}}},
        {"affected_flows", {{"repo_root", repo}, {"files", files}}},
    };
    std::vector<Call> calls;
    for (std::size_t i = 0; i < count; ++i) calls.push_back(mix[i % mix.size()]);
    return calls;
}

// How the requests of one run ended.
struct Tally {
    int answered = 0;
    int ran_out = 0;
    std::vector<std::string> wrong;  // anything else, with the request's tool

    std::string text() const { return fmt::format("{} answered, {} out of memory, {} other", answered, ran_out, wrong.size()); }
};

// The JSON-RPC error that says memory ran out for the request.
bool is_memory_error(const ordered_json& answer) {
    return answer.is_object() && answer.contains("error") && answer["error"]["code"] == -32603 &&
           answer["error"]["message"].get<std::string>().find(kOutOfMemoryText) != std::string::npos;
}

void count_answer(const ordered_json& answer, const std::string& tool, Tally& tally) {
    if (!answer.is_object()) {
        tally.wrong.push_back(tool + ": no answer");
    } else if (answer.contains("result") && answer["result"].contains("content")) {
        ++tally.answered;
    } else if (is_memory_error(answer)) {
        ++tally.ran_out;
    } else {
        tally.wrong.push_back(tool + ": " + answer.dump().substr(0, 300));
    }
}

// The graph, and the index it would have been built from: every function's definition in its file.
struct LargeGraph {
    testing::TempDir dir;
    std::string repo = dir.path().string();
    LargeGraph() {
        const testing::GraphSpec spec = testing::call_graph(dir.path(), kFunctions, kFiles);
        testing::write_graph_db(dir.path(), spec);
        std::vector<testing::DocSpec> docs(kFiles);
        for (int j = 0; j < kFiles; ++j) docs[static_cast<std::size_t>(j)].path = "src/m" + std::to_string(j) + ".py";
        for (int i = 0; i < kFunctions; ++i)
            docs[static_cast<std::size_t>(i % kFiles)].occurrences.push_back(
                testing::def_occ(spec.nodes[static_cast<std::size_t>(i)].symbol, i / kFiles));
        testing::write_index(dir.path() / ".tessary/scip/index.scip", testing::make_index(docs));
    }
};

// Made once for the tests of a process, removed as it ends.
const LargeGraph& large_graph() {
    static const LargeGraph graph;
    return graph;
}

// Runs `work(i)` for every index, a few at a time.
void run_spread(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) work(i);
        });
    for (auto& t : threads) t.join();
}

// The HTTP server under an address-space limit of `mb` megabytes, listening on `port` (the
// system's choice); none, with `why` set, when it did not start listening.
std::unique_ptr<testing::HttpServer> start_limited_server(int mb, std::uint16_t& port, std::string& why) {
    auto started = std::make_unique<testing::HttpServer>(
        "0", std::vector<std::string>{"prlimit", "--as=" + std::to_string(mb * 1000000), "--"},
        std::vector<std::string>{"TESSARY_AUTOHEAL=off"});
    port = started->port();
    if (port == 0) {
        why = "not listening: " + started->stderr_text();
        started.reset();
    }
    return started;
}

// A session on the HTTP server under a limit of `mb` megabytes; no server, with `why` set, when
// it did not start listening.
struct LimitedSession {
    std::unique_ptr<testing::HttpServer> server;
    std::uint16_t port = 0;
    std::string sid;
    std::string why;
};

LimitedSession limited_session(int mb) {
    LimitedSession session;
    session.server = start_limited_server(mb, session.port, session.why);
    if (session.server) session.sid = testing::start_session(session.port);
    return session;
}

// A tools/call of `bytes` bytes, most of them a list of file names given where the tool takes a
// number, so that it is refused: the text is what costs memory, to read and to decode.
std::string oversized_call(const std::string& repo, int id, std::size_t bytes) {
    std::string text = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"hub_nodes",)"
                                   R"("arguments":{{"repo_root":{},"limit":[)",
                                   id, ordered_json(repo).dump());
    const std::string item = R"("src/m1.py",)";
    text.reserve(bytes + 64);
    while (text.size() + item.size() + 16 < bytes) text += item;
    text += R"("src/m1.py"]}}})";
    return text;
}

// How a stdio session under a limit ended: "exit N" or "signal N", its answers by integer id, and
// its standard error.
struct StdioRun {
    bool ran = false;
    std::string end;
    std::map<int, ordered_json> by_id;
    std::string err;
};

StdioRun run_stdio(int mb, const std::string& input, std::chrono::seconds timeout) {
    const auto [program, args] = testing::under_limit("--as=" + std::to_string(mb * 1000000), testing::kMcp);
    std::vector<std::string> words = args;
    words.push_back("--stdio");
    common::ProcessOptions o;
    o.stdin_data = input;
    o.env_set.emplace_back("TESSARY_AUTOHEAL", "off");
    o.timeout = testing::scaled(timeout);
    auto r = common::run_process(program, words, o);
    StdioRun run;
    if (!r) {
        run.end = "not run: " + r.error();
        return run;
    }
    run.ran = true;
    run.end = r->signaled ? fmt::format("signal {}", r->term_signal) : fmt::format("exit {}", r->exit_code);
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
        const ordered_json message = ordered_json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("id") && message["id"].is_number_integer())
            run.by_id[message["id"].get<int>()] = message;
    }
    run.err = std::move(r->err);
    return run;
}

// One stdio session a limit, from 150 MB to 1 GB, each sending 15 calls at once.
TEST(McpServerMemory, StdioSessionsUnderManyLimitsAnswerEveryRequest) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    const LargeGraph& graph = large_graph();
    const std::vector<Call> calls = session_calls(graph.repo, 15);
    std::string input = testing::kInit + "\n";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const ordered_json message = {{"jsonrpc", "2.0"},
                                      {"id", i + 1},
                                      {"method", "tools/call"},
                                      {"params", {{"name", calls[i].tool}, {"arguments", calls[i].arguments}}}};
        input += message.dump() + "\n";
    }
    std::vector<int> limits;
    for (int mb = 150; mb <= 1000; mb += 30) limits.push_back(mb);
    std::vector<Tally> tallies(limits.size());
    std::vector<std::string> ends(limits.size());

    run_spread(limits.size(), [&](std::size_t k) {
        StdioRun run = run_stdio(limits[k], input, std::chrono::seconds(120));
        ends[k] = run.end;
        if (!run.ran) return;
        std::map<int, ordered_json>& by_id = run.by_id;
        if (!by_id.contains(0) || !by_id[0].contains("result")) tallies[k].wrong.push_back("initialize unanswered");
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto found = by_id.find(static_cast<int>(i + 1));
            count_answer(found == by_id.end() ? ordered_json() : found->second, calls[i].tool, tallies[k]);
        }
        if (!tallies[k].wrong.empty()) ends[k] += "\n" + run.err.substr(0, 2000);
    });

    int ran_out = 0;
    int answered = 0;
    for (std::size_t k = 0; k < limits.size(); ++k) {
        SCOPED_TRACE(fmt::format("{} MB", limits[k]));
        std::cout << fmt::format("[ stdio  ] --as {} MB: {}; {}\n", limits[k], tallies[k].text(), ends[k].substr(0, ends[k].find('\n')));
        EXPECT_TRUE(ends[k].starts_with("exit 0")) << ends[k];
        EXPECT_EQ(tallies[k].wrong, std::vector<std::string>{}) << ends[k];
        ran_out += tallies[k].ran_out > 0;
        answered += tallies[k].answered;
    }
    EXPECT_GT(ran_out, 0) << "no limit was small enough to matter";
    EXPECT_GT(answered, 0) << "no limit was large enough to answer anything";
}

// The HTTP server under several limits, four sessions each making nine calls side by side.
TEST(McpServerMemory, HttpSessionsUnderManyLimitsAnswerEveryRequest) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    const LargeGraph& graph = large_graph();
    const std::vector<Call> calls = session_calls(graph.repo, 9);
    // Closer together where memory is shortest: there the transports themselves run out too.
    const std::vector<int> limits{150, 165, 180, 195, 210, 250, 300, 400, 600};
    std::vector<Tally> tallies(limits.size());
    std::vector<std::string> ends(limits.size());

    run_spread(limits.size(), [&](std::size_t k) {
        std::uint16_t port = 0;
        std::unique_ptr<testing::HttpServer> started = start_limited_server(limits[k], port, ends[k]);
        if (!started) {
            tallies[k].wrong.push_back("server");
            return;
        }
        testing::HttpServer& server = *started;
        std::mutex mutex;
        std::vector<std::thread> sessions;
        for (int s = 0; s < 4; ++s)
            sessions.emplace_back([&, s] {
                const std::string sid = testing::start_session(port);
                for (std::size_t i = 0; i < calls.size(); ++i) {
                    // Each session starts its round at a different call.
                    const Call& call = calls[(i + 2 * static_cast<std::size_t>(s)) % calls.size()];
                    const ordered_json message = {
                        {"jsonrpc", "2.0"},
                        {"id", i + 1},
                        {"method", "tools/call"},
                        {"params", {{"name", call.tool}, {"arguments", call.arguments}}}};
                    const testing::HttpReply reply = testing::http(
                        port, "POST", "/mcp", testing::kJson + "Mcp-Session-Id: " + sid + "\r\n", message.dump());
                    std::lock_guard lock(mutex);
                    // A request that ran out before it could be read as one is answered in plain text:
                    // 500 when its handling failed, 503 when its body found no room to be read into.
                    if ((reply.status == 500 || reply.status == 503) &&
                        reply.body.find(kOutOfMemoryText) != std::string::npos) {
                        ++tallies[k].ran_out;
                        continue;
                    }
                    const ordered_json answer = ordered_json::parse(reply.body, nullptr, false);
                    if (!answer.is_object()) {
                        tallies[k].wrong.push_back(fmt::format("{}: status {}: {}", call.tool, reply.status,
                                                               reply.body.substr(0, 300)));
                        continue;
                    }
                    count_answer(answer, call.tool, tallies[k]);
                }
            });
        for (auto& t : sessions) t.join();
        const auto ended = server.wait_exit(0ms);
        ends[k] = ended ? fmt::format("ended ({})", *ended) : "serving";
        if (!tallies[k].wrong.empty() || ended) ends[k] += "\n" + server.stderr_text().substr(0, 2000);
    });

    int ran_out = 0;
    for (std::size_t k = 0; k < limits.size(); ++k) {
        SCOPED_TRACE(fmt::format("{} MB", limits[k]));
        std::cout << fmt::format("[ http   ] --as {} MB, 4 sessions x 9 calls: {}; {}\n", limits[k], tallies[k].text(),
                                 ends[k].substr(0, ends[k].find('\n')));
        EXPECT_EQ(ends[k].substr(0, ends[k].find('\n')), "serving") << ends[k];
        EXPECT_EQ(tallies[k].wrong, std::vector<std::string>{}) << ends[k];
        EXPECT_EQ(tallies[k].answered + tallies[k].ran_out, 36);
        ran_out += tallies[k].ran_out > 0;
    }
    EXPECT_GT(ran_out, 0) << "no limit was small enough to matter";
}

// Three messages of 8 MB each to a stdio session where memory is shortest, several times: each is
// answered (with the error for memory when it does not fit), the calls after them too, and the
// session ends when its input does.
TEST(McpServerMemory, OversizedStdioMessagesUnderTightLimitsFailAlone) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    const LargeGraph& graph = large_graph();
    std::string input = testing::kInit + "\n";
    for (int id = 1; id <= 3; ++id) input += oversized_call(graph.repo, id, 8'000'000) + "\n";
    input += ordered_json{{"jsonrpc", "2.0"},
                          {"id", 4},
                          {"method", "tools/call"},
                          {"params", {{"name", "hub_nodes"}, {"arguments", {{"repo_root", graph.repo}, {"limit", 5}}}}}}
                 .dump() +
             "\n";
    input += R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\n";
    const std::vector<int> limits{100, 100, 100, 150, 150, 150};
    std::vector<std::string> ends(limits.size());
    std::vector<std::string> wrong(limits.size());
    std::vector<int> ran_out(limits.size(), 0);
    run_spread(limits.size(), [&](std::size_t k) {
        StdioRun run = run_stdio(limits[k], input, std::chrono::seconds(60));
        ends[k] = run.end;
        if (!run.ran) return;
        const std::map<int, ordered_json>& by_id = run.by_id;
        for (int id = 0; id <= 5; ++id) {
            const auto found = by_id.find(id);
            if (found == by_id.end()) {
                wrong[k] += fmt::format(" {} unanswered;", id);
                continue;
            }
            const ordered_json& answer = found->second;
            const bool memory = is_memory_error(answer);
            ran_out[k] += memory;
            // The oversized calls name an argument the tool does not take: refused, or out of memory.
            if (id >= 1 && id <= 3 && !answer.contains("error")) wrong[k] += fmt::format(" {} not refused;", id);
            if ((id == 0 || id == 5) && !answer.contains("result")) wrong[k] += fmt::format(" {}: {};", id, answer.dump());
            if (id == 4 && !answer.contains("result") && !memory) wrong[k] += fmt::format(" 4: {};", answer.dump());
        }
        if (!wrong[k].empty() || !ends[k].starts_with("exit")) ends[k] += "\n" + run.err.substr(0, 2000);
    });
    for (std::size_t k = 0; k < limits.size(); ++k) {
        SCOPED_TRACE(fmt::format("{} MB, pass {}", limits[k], k));
        std::cout << fmt::format("[ stdio  ] --as {} MB, 3 x 8 MB + 2: {} out of memory;{} {}\n", limits[k], ran_out[k],
                                 wrong[k], ends[k].substr(0, ends[k].find('\n')));
        EXPECT_EQ(ends[k], "exit 0");
        EXPECT_EQ(wrong[k], "");
    }
    EXPECT_GT(ran_out[0], 0) << "the smallest limit was not small enough to matter";
}

// How one HTTP request ended: "answer" (a JSON-RPC answer for its id), "memory" (the error for
// memory, as JSON-RPC or as a refusal of the request before it was read), "busy" (a 503 that
// asks for a retry), or what else came.
std::string http_outcome(const testing::HttpReply& reply, int id) {
    if (reply.status == 0) return "no answer";
    if (reply.status == 200) {
        const ordered_json answer = ordered_json::parse(reply.body, nullptr, false);
        if (!answer.is_object() || answer["id"] != id) return "200 " + reply.body.substr(0, 200);
        return is_memory_error(answer) ? "memory" : "answer";
    }
    if ((reply.status == 500 || reply.status == 503) && reply.body.find(kOutOfMemoryText) != std::string::npos)
        return "memory";
    if (reply.status == 503 && reply.headers.contains("retry-after")) return "busy";
    return fmt::format("{} {}", reply.status, reply.body.substr(0, 200));
}

// Forty requests of 8 MB each at once to the HTTP server where memory is short: each is answered
// or refused, the server goes on serving, and a call after them is answered.
TEST(McpServerMemory, OversizedHttpBodiesUnderTightLimitsFailAlone) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    const LargeGraph& graph = large_graph();
    std::vector<std::string> bodies;
    for (int id = 1; id <= 40; ++id) bodies.push_back(oversized_call(graph.repo, id, 8'000'000));
    for (int mb : {150, 200, 250}) {
        SCOPED_TRACE(fmt::format("{} MB", mb));
        const LimitedSession session = limited_session(mb);
        ASSERT_TRUE(session.server) << session.why;
        std::map<std::string, int> outcomes;
        std::mutex mutex;
        std::vector<std::thread> clients;
        for (int id = 1; id <= 40; ++id)
            clients.emplace_back([&, id] {
                const testing::HttpReply reply =
                    testing::http(session.port, "POST", "/mcp", testing::kJson + "Mcp-Session-Id: " + session.sid + "\r\n",
                                  bodies[static_cast<std::size_t>(id - 1)]);
                const std::string outcome = http_outcome(reply, id);
                std::lock_guard lock(mutex);
                ++outcomes[outcome];
            });
        for (auto& t : clients) t.join();
        const ordered_json after =
            testing::call_tool(session.port, session.sid, 41, "hub_nodes", {{"repo_root", graph.repo}, {"limit", 5}});
        const auto ended = session.server->wait_exit(0ms);
        std::string summary;
        for (const auto& [outcome, n] : outcomes) summary += fmt::format(" {} x {};", n, outcome.substr(0, 120));
        std::cout << fmt::format("[ http   ] --as {} MB, 40 x 8 MB at once:{} then {}\n", mb, summary,
                                 ended ? fmt::format("ended ({})", *ended) : "serving");
        EXPECT_FALSE(ended) << session.server->stderr_text();
        for (const auto& [outcome, n] : outcomes)
            EXPECT_TRUE(outcome == "answer" || outcome == "memory" || outcome == "busy") << outcome;
        EXPECT_TRUE(after.is_object() && (after.contains("result") || after.contains("error"))) << after.dump();
    }
}

// The address space a process holds (VmSize), in megabytes; 0 when it cannot be read.
long held_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::strtol(line.c_str() + 7, nullptr, 10) / 1000;
    return 0;
}

// After a burst of heavy calls a call that was answered before is answered again: the threads
// the burst started do not keep the room it needs.
TEST(McpServerMemory, AfterABurstACallThatFittedFitsAgain) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    const LargeGraph& graph = large_graph();
    const std::vector<Call> heavy = session_calls(graph.repo, 64);
    const ordered_json light = {{"repo_root", graph.repo}, {"symbol", "f17"}};
    for (int mb : {300, 400}) {
        SCOPED_TRACE(fmt::format("{} MB", mb));
        const LimitedSession session = limited_session(mb);
        ASSERT_TRUE(session.server) << session.why;
        const ordered_json before = testing::call_tool(session.port, session.sid, 1, "callers", light);
        ASSERT_TRUE(before.contains("result")) << before.dump().substr(0, 500);
        const long held_before = held_mb(session.server->pid());
        std::vector<std::thread> burst;
        for (std::size_t i = 0; i < heavy.size(); ++i)
            burst.emplace_back([&, i] { testing::call_tool(session.port, session.sid, static_cast<int>(i + 2), heavy[i].tool, heavy[i].arguments); });
        for (auto& t : burst) t.join();
        const long held_after = held_mb(session.server->pid());
        int answered = 0;
        std::string failures;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const ordered_json again = testing::call_tool(session.port, session.sid, 100 + attempt, "callers", light);
            if (again.contains("result")) ++answered;
            else failures += again.dump().substr(0, 300) + "\n";
        }
        std::cout << fmt::format("[ http   ] --as {} MB: callers answered before 64 heavy calls, {} of 3 after; "
                                 "the server held {} MB before them, {} MB after\n",
                                 mb, answered, held_before, held_after);
        EXPECT_EQ(answered, 3) << failures;
        EXPECT_FALSE(session.server->wait_exit(0ms)) << session.server->stderr_text();
    }
}

// Where the limit leaves room for little more than the server itself, it listens, and a call that
// does not fit fails with the error for memory, never with "busy", whose retry could not help.
TEST(McpServerMemory, HttpServerUnderTheSmallestLimitsFailsCallsWithTheMemoryText) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    const LargeGraph& graph = large_graph();
    for (int mb : {80, 90, 100}) {
        SCOPED_TRACE(fmt::format("{} MB", mb));
        const LimitedSession session = limited_session(mb);
        ASSERT_TRUE(session.server) << session.why;
        for (int id = 1; id <= 3; ++id) {
            const ordered_json answer = testing::call_tool(session.port, session.sid, id, "hub_nodes", {{"repo_root", graph.repo}, {"limit", 5}});
            EXPECT_TRUE(answer.contains("result") || is_memory_error(answer)) << answer.dump().substr(0, 500);
        }
        EXPECT_FALSE(session.server->wait_exit(0ms)) << session.server->stderr_text();
    }
}

// A request whose head or body is larger than any allocation the preloaded allocator lets through
// (the buffer that holds a head grows past it) is answered 503 with the text for memory instead of
// being dropped with its connection, and the server answers the next requests as usual.
TEST(McpServerMemory, ARequestThatDoesNotFitIsAnsweredAndTheServerGoesOn) {
    testing::HttpServer server("0", {},
                               {"LD_PRELOAD=" + std::string(TESSARY_FAKES_DIR) + "/fail_new.so",
                                "TESSARY_FAIL_NEW_ABOVE=4096",
                                // The sanitizer's runtime would insist on being loaded first.
                                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    const std::uint16_t port = server.port();
    const std::string sid = testing::start_session(port);
    ASSERT_FALSE(sid.empty()) << server.stderr_text();
    const std::string headers = testing::kJson + "Mcp-Session-Id: " + sid + "\r\n";
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        std::string part;
        std::string extra_headers;
        std::string body;
    };
    const std::vector<Case> cases{
        // Within the head limit of 8 KiB.
        {"head", "X-Padding: " + std::string(6000, 'p') + "\r\n", ping},
        {"body", "", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(6000, 'p') + "\"}}"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.part);
            const testing::HttpReply refused = testing::http(port, "POST", "/mcp", headers + c.extra_headers, c.body);
            EXPECT_EQ(refused.status, 503) << refused.body;
            EXPECT_EQ(refused.body, "Service Unavailable: 記憶體不足（配置失敗）: the request " + c.part +
                                        " does not fit in the memory left; retry later");
            EXPECT_EQ(refused.headers.count("retry-after"), 1u);
            const testing::HttpReply next = testing::http(port, "POST", "/mcp", headers, ping);
            EXPECT_EQ(next.status, 200) << next.body;
            EXPECT_NE(next.body.find(R"("result":{})"), std::string::npos) << next.body;
        }
    }
    EXPECT_FALSE(server.wait_exit(0ms)) << server.stderr_text();
}

}  // namespace
}  // namespace tessary

// The server's own parts where memory runs out: a request's id read off text too large to
// decode, a message refused for the room the limit leaves, a tool call whose allocations start
// failing at any point (with nothing set aside for the failure), workers that cannot be started
// and workers a burst started. The cases that need a limit or a failing allocator run in a
// process of their own: this binary started again.

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/exception_text.h"
#include "core/heap_pages.h"
#include "mcp/session.h"
#include "mcp/tool_exec.h"
#include "mcp/worker_pool.h"
#include "support/graph_fixture.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::mcp_server {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildMode = "TESSARY_MCP_MEMORY_CHILD";
constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Limits the process's address space to what it holds now and `more` bytes.
void limit_address_space_to_now_and(std::size_t more) {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(10);
    std::fclose(statm);
    rlimit as{};
    getrlimit(RLIMIT_AS, &as);
    const rlimit tight{pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + more, as.rlim_max};
    if (setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(11);
}

bool is_memory_error(const ordered_json& reply) {
    return reply.is_object() && reply.contains("error") && reply["error"]["code"] == kInternalError &&
           reply["error"]["message"].get<std::string>().find(kOutOfMemoryText) != std::string::npos;
}

TEST(McpMemory, RequestIdIsReadOffTheTextWithoutDecodingIt) {
    struct Case {
        std::string text;
        ordered_json id;
    };
    const std::vector<Case> cases{
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})", 7},
        {R"( { "id" : "a\"b" , "params":{"x":[1,2,{"id":9}]}})", "a\"b"},
        {R"({"method":"tools/call","params":{"id":3,"s":"}]{\""},"id":12})", 12},
        // Cut off after the id: what was held of a line that outgrew memory.
        {R"({"jsonrpc":"2.0","id":"x1","params":{"arguments":{"files":["a","b)", "x1"},
        {R"({"jsonrpc":"2.0","params":{"arguments":{"files":["a","b)", nullptr},
        {R"({"id":1.5})", nullptr},
        {R"({"id":null})", nullptr},
        {R"([{"id":1}])", nullptr},
        {R"(not json)", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(request_id_in(c.text), c.id) << c.text;
}

// The calls whose answers memory may run out for: the tools that answer from the index or the
// graph, on a file of thousands of definitions and a graph of hundreds of functions. Not yet here:
// audit (its file walk still ends the process at a few points) and get_review_context (one point
// near the end of its answer); build, snapshot, delta_tour and project need git or producers.
std::vector<std::pair<std::string, ordered_json>> tool_calls(const std::string& repo) {
    const ordered_json files = ordered_json::array({"src/m0.py", "src/m1.py", "src/m2.py"});
    const std::string hub = "f0";
    return {
        {"document_symbols", {{"repo_root", repo}, {"file", "src/big.py"}}},
        {"refs", {{"repo_root", repo}, {"symbol", hub}}},
        {"callers", {{"repo_root", repo}, {"symbol", hub}}},
        {"closure", {{"repo_root", repo}, {"symbol", hub}, {"depth", 3}}},
        {"impact_radius", {{"repo_root", repo}, {"files", files}}},
        {"detect_changes", {{"repo_root", repo}, {"files", files}}},
        {"hub_nodes", {{"repo_root", repo}, {"limit", 50}}},
        {"bridge_nodes", {{"repo_root", repo}, {"limit", 50}}},
        {"list_communities", {{"repo_root", repo}, {"detail_level", "standard"}}},
        {"architecture_overview", {{"repo_root", repo}, {"detail_level", "standard"}}},
        {"list_flows", {{"repo_root", repo}, {"limit", 200}}},
        {"affected_flows", {{"repo_root", repo}, {"files", files}}},
        {"get_minimal_context", {{"repo_root", repo}, {"task", "review"}, {"files", files}}},
        {"semantic_search", {{"repo_root", repo}, {"query", "f1"}, {"limit", 200}}},
        {"get_community", {{"repo_root", repo}, {"community_name", "src-f0"}, {"include_members", true}}},
    };
}

// A tool's answer that memory runs out for, at any allocation of the call: the call ends with its
// answer, the error for memory, or no answer, and the process goes on. Nothing is set aside and no
// handler gives room: every allocation from the chosen one on fails, teardowns included. Each
// point runs in a process of its own, so that one abort does not hide the others; the exit code
// is the number of points that aborted (capped), or a code above 200 for a setup that failed.
void child_tool_calls_fail_anywhere(const std::string& tool) {
    using From = void (*)(std::size_t);
    using Stop = std::size_t (*)();
    auto from = reinterpret_cast<From>(dlsym(RTLD_DEFAULT, "tessary_fail_new_from"));
    auto stop = reinterpret_cast<Stop>(dlsym(RTLD_DEFAULT, "tessary_fail_new_stop"));
    if (from == nullptr || stop == nullptr) std::_Exit(203);
    testing::TempDir dir;
    const std::filesystem::path root = std::filesystem::canonical(dir.path());
    // One file with many definitions: its outline is a tree of thousands of entries; another
    // that refers to the first of them many times.
    testing::DocSpec doc{"src/big.py", {}};
    for (int i = 0; i < 3000; ++i)
        doc.occurrences.push_back(testing::def_occ(fmt::format("scip-python python pkg 1.0 big/f{}().", i), i));
    testing::DocSpec user{"src/user.py", {}};
    for (int i = 0; i < 300; ++i)
        user.occurrences.push_back(testing::ref_occ(fmt::format("scip-python python pkg 1.0 big/f{}().", i % 7), i));
    testing::write_index(root / ".tessary/scip/index.scip", testing::make_index({doc, user}));
    testing::write_graph_db(root, testing::call_graph(root, 400, 12));

    std::string call;
    for (auto& [name, arguments] : tool_calls(root.string()))
        if (name == tool)
            call = ordered_json{{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "tools/call"},
                                {"params", {{"name", name}, {"arguments", arguments}}}}
                       .dump();
    if (call.empty()) std::_Exit(204);

    McpSession session(std::make_shared<TessaryToolLayer>());
    if (session.handle(*decode_message(kInit).message).reply->contains("error")) std::_Exit(205);
    auto run = [&](std::size_t first) -> std::optional<ordered_json> {
        auto outcome = session.handle(*decode_message(call).message);
        if (!outcome.call) std::_Exit(206);
        from(first);
        auto reply = session.run_call(*outcome.call);
        const std::size_t counted = stop();
        if (first == SIZE_MAX && (!reply || !reply->contains("result") || (*reply)["result"]["isError"] != false)) {
            std::fprintf(stderr, "%s: %s\n", tool.c_str(), reply ? reply->dump().substr(0, 600).c_str() : "no reply");
            std::_Exit(207);
        }
        if (first == SIZE_MAX) return ordered_json(counted);
        return reply ? std::optional<ordered_json>(static_cast<const ordered_json&>(*reply)) : std::nullopt;
    };
    // The first call builds what is derived once; the second counts what a call allocates.
    run(SIZE_MAX);
    const std::size_t total = run(SIZE_MAX)->get<std::size_t>();
    if (total < 100) std::_Exit(208);
    const std::size_t steps = std::min<std::size_t>(total, 300);
    int aborted = 0;
    std::size_t first_aborted = SIZE_MAX;
    for (std::size_t k = 0; k <= steps; ++k) {
        const std::size_t point = total * k / steps;
        const pid_t pid = fork();
        if (pid < 0) std::_Exit(209);
        if (pid == 0) {
            const auto reply = run(point);
            if (reply && !reply->contains("result") && !is_memory_error(*reply)) {
                std::fprintf(stderr, "%s at %zu: %s\n", tool.c_str(), point, reply->dump().substr(0, 300).c_str());
                std::_Exit(8);
            }
            std::_Exit(0);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) std::_Exit(210);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        ++aborted;
        first_aborted = std::min(first_aborted, point);
    }
    std::fprintf(stderr, "%s: %zu allocations, %zu points, %d failed (first at %zu)\n", tool.c_str(), total,
                 steps + 1, aborted, first_aborted == SIZE_MAX ? 0 : first_aborted);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::_Exit(std::min(aborted, 200));
}

// A message too long for the room the limit leaves is answered with the error for memory, for its
// id, without being decoded; a short one is still decoded.
void child_message_refused_for_room() {
    const std::string big = ordered_json{{"jsonrpc", "2.0"},
                                         {"id", "big"},
                                         {"method", "tools/call"},
                                         {"params", {{"name", "x"}, {"arguments", {{"files", std::vector<int>(3'000'000, 1)}}}}}}
                                .dump();
    // 24 MiB beyond what the process holds: room for the text three times, not for its tree.
    limit_address_space_to_now_and(24u << 20);
    Decoded refused = decode_message(big);
    if (refused.message || !refused.reply || !is_memory_error(*refused.reply) || (*refused.reply)["id"] != "big")
        std::_Exit(5);
    Decoded small = decode_message(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    if (!small.message) std::_Exit(6);
    std::_Exit(0);
}

// Without room for a worker's stack no worker starts: the call is refused with the error for
// memory, not as busy, whose retry could not help.
void child_no_worker() {
    auto* pool = new WorkerPool(4, 16, true);
    McpSession session(std::make_shared<TessaryToolLayer>());
    session.handle(*decode_message(kInit).message);
    auto outcome = session.handle(
        *decode_message(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"hub_nodes"}})").message);
    if (!outcome.call) std::_Exit(3);
    limit_address_space_to_now_and(common::default_thread_stack() / 2);
    const Admission admission = pool->submit([] {});
    if (admission != Admission::no_worker) std::_Exit(6);
    const ordered_json refused = session.refuse_call(*outcome.call, admission == Admission::no_worker);
    if (!is_memory_error(refused) || refused["id"] != "w") std::_Exit(7);
    std::_Exit(0);
}

int run_child(const std::string& mode, bool preload_failing_allocator) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
        setenv(kChildMode, mode.c_str(), 1);
        if (preload_failing_allocator) setenv("LD_PRELOAD", TESSARY_FAKES_DIR "/fail_new.so", 1);
        const std::string filter =
            "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
            "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        execl("/proc/self/exe", "tessary_tests", filter.c_str(), static_cast<char*>(nullptr));
        _exit(2);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST(McpMemory, ToolCallEndsWhereverItsAllocationsStartFailing) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the failing allocator is not loaded beside a sanitizer's";
    const std::string prefix = "fail anywhere:";
    if (const char* mode = std::getenv(kChildMode)) {
        if (std::string(mode).starts_with(prefix)) child_tool_calls_fail_anywhere(std::string(mode).substr(prefix.size()));
        std::_Exit(202);
    }
    // The points that aborted (SIGABRT: a teardown that needed memory inside a destructor).
    for (const auto& [tool, arguments] : tool_calls("/"))
        EXPECT_EQ(run_child(prefix + tool, true), 0) << tool;
}

TEST(McpMemory, UnderATightLimitMessagesAndCallsFailWithTheMemoryError) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    if (const char* mode = std::getenv(kChildMode)) {
        if (std::string(mode) == "room") child_message_refused_for_room();
        if (std::string(mode) == "no worker") child_no_worker();
        std::_Exit(2);
    }
    for (const std::string mode : {"room", "no worker"}) EXPECT_EQ(run_child(mode, false), 0) << mode;
}

// Under an address-space limit the workers a burst started end once it is over, and their stacks
// go back: all but one, which takes the next call.
TEST(WorkerPool, WorkersBeyondTheFirstEndWhenABurstIsOver) {
    auto* pool = new WorkerPool(4, 64, true);  // leaked: its last worker outlives the test
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int begun = 0;
    int done = 0;
    auto task = [&] {
        std::unique_lock lock(m);
        ++begun;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        ++done;
        cv.notify_all();
    };
    // Four at once, each on a worker of its own.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(pool->submit(task), Admission::queued);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, testing::scaled(10s), [&] { return begun == 4; }));
    }
    EXPECT_EQ(pool->running(), 4u);
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(10s);
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, testing::scaled(10s), [&] { return done == 4; }));
    }
    while (pool->running() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool->running(), 1u);
    ASSERT_EQ(pool->submit(task), Admission::queued);
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, testing::scaled(10s), [&] { return done == 5; }));
}

}  // namespace
}  // namespace tessary::mcp_server

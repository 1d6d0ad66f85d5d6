// The server's own parts where memory runs out: a request's id read off text too large to
// decode, a message refused for the room the limit leaves, workers that cannot be started and
// workers a burst started. The cases that need a limit run in a process of their own: this binary
// started again. (Tool calls whose allocations fail at any point: alloc_sweep_test.cpp.)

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
#include "support/deadline.h"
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

int run_child(const std::string& mode) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const testing::SelfRerun rerun(std::string(info->test_suite_name()) + "." + info->name(), {{kChildMode, mode}});
    const auto ended = rerun.fork_and_wait([] {
        const rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
    });
    if (!ended) {
        ADD_FAILURE() << ended.error();
        return -1;
    }
    if (WIFSIGNALED(ended->status)) return 1000 + WTERMSIG(ended->status);
    if (WEXITSTATUS(ended->status) != 0) ADD_FAILURE() << mode << ": " << ended->out;
    return WEXITSTATUS(ended->status);
}

TEST(McpMemory, UnderATightLimitMessagesAndCallsFailWithTheMemoryError) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    if (const char* mode = std::getenv(kChildMode)) {
        if (std::string(mode) == "room") child_message_refused_for_room();
        if (std::string(mode) == "no worker") child_no_worker();
        std::_Exit(2);
    }
    for (const std::string mode : {"room", "no worker"}) EXPECT_EQ(run_child(mode), 0) << mode;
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
    const testing::Deadline deadline(10s);
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, testing::scaled(10s), [&] { return done == 4; }));
    }
    while (pool->running() > 1 && !deadline.passed()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool->running(), 1u);
    ASSERT_EQ(pool->submit(task), Admission::queued);
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, testing::scaled(10s), [&] { return done == 5; }));
}

}  // namespace
}  // namespace tessary::mcp_server

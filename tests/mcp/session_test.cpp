// The protocol session and the stdio transport, in process, with a tool layer of the test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "mcp/mcp_server.h"
#include "mcp/session.h"
#include "mcp/session_store.h"
#include "mcp/worker_pool.h"

namespace tessary::mcp_server {
namespace {

using namespace std::chrono_literals;

// "echo" answers its arguments; "wait" blocks until released (or cancelled); "throw" throws.
class TestTools final : public ToolLayer {
public:
    // Only "echo" is listed; "wait" and "throw" can still be called by name, because the list and
    // call_tool are independent of each other.
    ordered_json list_tools() const override {
        return ordered_json::array({{{"name", "echo"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}}});
    }
    // Failure leaves here in two ways: an unknown name returns an RpcError, "throw" raises an
    // exception. The session has to turn both into error replies, kInvalidParams for the first and
    // kInternalError for the second.
    ToolAnswer call_tool(std::string_view name, const ordered_json& arguments, const CancelToken& cancel) const override {
        if (name == "throw") throw std::runtime_error("tool blew up");
        if (name == "wait") {
            // The count goes up under the lock before the call blocks, so a test that returns from
            // await_waiting knows the call is inside the tool.
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            // Cancellation only sets a flag, so the wait looks at it now and then.
            while (!released_ && !cancel.cancelled()) changed_.wait_for(lock, 10ms);
            // A cancelled wait returns the same text as a released one. Dropping the answer of a
            // cancelled call is therefore the session's work, which is what CancelledCallIsDropped
            // checks.
            return ordered_json{{"content", ordered_json::array({{{"type", "text"}, {"text", "waited"}}})}};
        }
        if (name != "echo") return std::unexpected(RpcError{kInvalidParams, "tool not found"});
        // The arguments come back as dumped JSON text, so a test can see exactly what the session
        // handed over.
        return ordered_json{{"content", ordered_json::array({{{"type", "text"}, {"text", arguments.dump()}}})}};
    }
    // waiting_ is never lowered, so n counts the "wait" calls entered since the object was made,
    // not those blocked now. There is no timeout: a call that never arrives hangs the test.
    void await_waiting(int n) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= n; });
    }
    // The release is lasting: later "wait" calls on the same object return without blocking.
    void release() const {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    // The members are mutable because the ToolLayer methods are const, while calls on other
    // threads still have to change this state. The mutex guards waiting_ and released_.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int waiting_ = 0;
    mutable bool released_ = false;
};

const char* kInit = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Takes one message the whole way on the calling thread: decode, handle, then run the call if
// there is one. The strings "none" and "dropped" stand for a message without an answer and for a
// call whose answer was discarded, so tests can compare them like any reply.
ordered_json answer_of(McpSession& session, const std::string& text) {
    Decoded d = decode_message(text);
    // A reply at this stage means the text did not decode into a message, so the session is never
    // asked.
    if (d.reply) return *d.reply;
    auto outcome = session.handle(*d.message);
    if (outcome.call) {
        auto reply = session.run_call(*outcome.call);
        return reply ? static_cast<const ordered_json&>(*reply) : ordered_json("dropped");
    }
    return outcome.reply ? *outcome.reply : ordered_json("none");
}

// One session serves the whole test and the order matters: the checks before initialize come
// first, and the table below relies on a session that has already been initialized.
TEST(McpSession, AnswersEachKindOfMessage) {
    auto tools = std::make_shared<TestTools>();
    McpSession session(tools);
    // Before initialize only ping is served.
    EXPECT_EQ(answer_of(session, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["error"]["code"], kInvalidRequest);
    EXPECT_EQ(answer_of(session, R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["result"], ordered_json::object());
    ordered_json init = answer_of(session, kInit);
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(init["result"]["capabilities"], ordered_json::parse(R"({"tools":{}})"));
    EXPECT_TRUE(init["result"]["serverInfo"]["name"].is_string());
    // Two separate steps are tracked: initialize_answered turns true with the successful reply,
    // initialized is checked once the client's notification has arrived.
    EXPECT_TRUE(session.initialize_answered());
    EXPECT_EQ(answer_of(session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "none");
    EXPECT_TRUE(session.initialized());

    struct Case {
        std::string message;
        ordered_json id;   // the id the answer must carry
        int code;          // 0: a result
    };
    // An id that can be read is echoed even when the rest of the message is wrong, as with the
    // missing "jsonrpc". A fraction, null, an object or a 30-digit number is no usable id, so the
    // answer carries null. The ends of the 64-bit ranges, -2^63 and 2^64-1, must come back
    // exactly; the first is written as -9223372036854775807 - 1 because C++ has no negative
    // literals.
    const std::vector<Case> cases = {
        {"{", nullptr, kParseError},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"} trailing)", nullptr, kParseError},
        {"[]", nullptr, kInvalidRequest},
        {"42", nullptr, kInvalidRequest},
        {R"({"id":1,"method":"ping"})", 1, kInvalidRequest},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 1, kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", 1, kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr, kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", nullptr, kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", nullptr, kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})", -9223372036854775807LL - 1, 0},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", 18446744073709551615ULL, 0},
        {R"({"jsonrpc":"2.0","id":2})", 2, kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", 3, kMethodNotFound},
        {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[1]})", 4, kInvalidParams},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{}})", 5, kInvalidParams},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":1}})", 6, kInvalidParams},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", 7, kInvalidParams},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})", 8, kInvalidParams},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"throw"}})", 9, kInternalError},
        {kInit, 0, kInvalidRequest},  // a second initialize
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})", 10, 0},
        {R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"echo"}})", "s", 0},
    };
    // The error cases run in sequence on the same session, so each also shows that the refusals
    // before it did not stop the session from answering.
    for (const auto& c : cases) {
        ordered_json reply = answer_of(session, c.message);
        EXPECT_EQ(reply["jsonrpc"], "2.0") << c.message;
        // A nullptr in the table compares as JSON null.
        EXPECT_EQ(reply["id"], c.id) << c.message;
        if (c.code == 0) EXPECT_TRUE(reply.contains("result")) << c.message << " → " << reply.dump();
        else EXPECT_EQ(reply["error"]["code"], c.code) << c.message << " → " << reply.dump();
    }
    // A call without arguments is handed an empty object; the echo tool shows what it got.
    EXPECT_EQ(answer_of(session, R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo"}})")
                  ["result"]["content"][0]["text"], "{}");
    // Notifications and client responses get no answer, whatever they hold.
    for (const char* quiet : {R"({"jsonrpc":"2.0","method":"notifications/unknown"})",
                              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
                              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":3})",
                              R"({"jsonrpc":"2.0","id":5,"result":{}})"})
        EXPECT_EQ(answer_of(session, quiet), "none") << quiet;
}

// A revision that is not offered does not fail the handshake: the server answers with 2025-11-25,
// whether the client asked for something older or newer.
TEST(McpSession, NegotiatesAmongRevisionsWithSessions) {
    for (auto [asked, given] : std::vector<std::pair<std::string, std::string>>{
             // 2025-03-26 lets a client send batches, which this server does not take: not offered.
             {"2025-03-26", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
             {"2024-11-05", "2025-11-25"}, {"2099-01-01", "2025-11-25"}}) {
        // Each round needs a fresh session, since a second initialize on the same one is refused.
        McpSession session(std::make_shared<TestTools>());
        ordered_json reply = answer_of(session, ordered_json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                                             {"params", {{"protocolVersion", asked}}}}
                                                    .dump());
        EXPECT_EQ(reply["result"]["protocolVersion"], given) << asked;
    }
    // Without a protocolVersion there is nothing to negotiate. The refusal must leave the session
    // as not yet begun.
    McpSession session(std::make_shared<TestTools>());
    EXPECT_EQ(answer_of(session, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})")["error"]["code"],
              kInvalidParams);
    EXPECT_FALSE(session.initialize_answered());
}

// Wraps the inner text in depth arrays: nested(2) gives "[[1]]".
std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The two boundary cases fix the limit at 512 levels: the message object, its params and 510
// arrays make 512 and pass, while 511 arrays make 513 and fail.
TEST(McpSession, NestingPastTheLimitIsAParseErrorAndTheSessionGoesOn) {
    auto tools = std::make_shared<TestTools>();
    McpSession session(tools);
    answer_of(session, kInit);
    struct Case {
        std::string message;
        int code;
    };
    // Depth is tried in the id as well as in the arguments, because the limit has to hold wherever
    // the nesting sits. The plain ping at the end shows that the session still answers.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":)" + nested(100000) + R"(,"method":"ping"})", kParseError},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" + nested(100000) +
             "}}}",
         kParseError},
        // The message object and its params count: 2 + 511 arrays is one level too many.
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":)" + nested(511) + "}}", kParseError},
        {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"a":)" + nested(510) + "}}", 0},
        {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", 0},
    };
    for (const auto& c : cases) {
        ordered_json reply = answer_of(session, c.message);
        // Only the start of the message is printed, as the deep ones hold 200,000 brackets.
        if (c.code == 0) EXPECT_TRUE(reply.contains("result")) << c.message.substr(0, 60);
        else EXPECT_EQ(reply["error"]["code"], c.code) << c.message.substr(0, 60);
    }
}

// A transport that finds no place for a call must hand it back through refuse_call, which both
// builds the reply and ends the call.
TEST(McpSession, RefusedCallAnswersBusyAndLeavesNothingInFlight) {
    McpSession session(std::make_shared<TestTools>());
    answer_of(session, kInit);
    auto outcome = session.handle(*decode_message(R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"echo"}})").message);
    ASSERT_TRUE(outcome.call);
    // handle counts the call as soon as it hands it out, before anything runs. Each outcome.call
    // must therefore be ended, by run_call or by refuse_call, or the count stays up.
    EXPECT_EQ(session.calls_in_flight(), 1u);
    // With the second argument left out the refusal is the busy error; passing true selects the
    // error for memory instead.
    ordered_json busy = session.refuse_call(*outcome.call);
    EXPECT_EQ(busy["id"], "b");
    EXPECT_EQ(busy["error"]["code"], kServerBusy);
    EXPECT_NE(busy["error"]["message"].get<std::string>().find("busy"), std::string::npos);
    EXPECT_EQ(session.calls_in_flight(), 0u);
    session.wait_idle();  // returns at once
}

TEST(WorkerPool, RunsOnAFixedNumberOfThreadsAndRefusesPastTheQueue) {
    // The three results fit twice the argument, held between 4 and 64: 1 would give 2 and is
    // raised to 4, 8 gives 16, and 1000 would give 2000 and is cut to 64.
    EXPECT_EQ(pool_size_for(1), 4u);
    EXPECT_EQ(pool_size_for(8), 16u);
    EXPECT_EQ(pool_size_for(1000), 64u);

    // Leaked on purpose: its worker threads are detached and outlive the test.
    auto* pool = new WorkerPool(2, 3);
    // The tasks hold references to these locals, so the test has to wait for the accepted tasks
    // before it returns.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int done = 0;
    std::set<std::thread::id> threads;
    // Each task notes its thread, then holds its worker until open is set. Waiting on cv releases
    // the mutex, so a second task can get in while the first is blocked.
    auto task = [&] {
        std::unique_lock lock(m);
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        ++done;
        cv.notify_all();
    };
    // Two run (and block), three wait in the queue, the sixth is refused.
    EXPECT_EQ(pool->submit(task), Admission::queued);
    EXPECT_EQ(pool->submit(task), Admission::queued);
    {
        // Both workers must have taken their tasks before the queue is filled. A task still
        // waiting to be picked up could use one of the three places, and a later submit would be
        // refused too early.
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [&] { return threads.size() == 2; });
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool->submit(task), Admission::queued) << i;
    EXPECT_EQ(pool->submit(task), Admission::busy);
    {
        // open is set under the mutex, so a task cannot miss the change between testing the flag
        // and going to sleep.
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    std::unique_lock lock(m);
    // Five is the two that were running and the three that were queued; the refused task never
    // runs.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 5; }));
    EXPECT_EQ(threads.size(), 2u);
}

// A worker that has just finished watches the queue before it sleeps: a task that comes while it
// watches, as it gives up, or long after, is run every time, and by one of the pool's threads.
TEST(WorkerPool, TasksArrivingAroundTheWatchAreAllRun) {
    // The pool is left allocated, as its workers may still be waiting for tasks when the test
    // ends.
    auto* pool = new WorkerPool(2, 8);
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    std::set<std::thread::id> threads;
    // The task does not block, so the worker soon goes back to the queue and the next gap is
    // measured from a pool with nothing to do.
    auto task = [&] {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
        ++done;
        cv.notify_all();
    };
    int expected = 0;
    // The gaps run from none to 5 ms, with three close together from 240 to 260 us. Each gap gets
    // 20 rounds, and rounds 0, 5, 10 and 15 submit twice, so it adds 24 tasks and the ten gaps
    // make 240.
    for (auto gap : {0us, 10us, 100us, 240us, 250us, 260us, 400us, 2000us, 0us, 5000us}) {
        for (int round = 0; round < 20; ++round) {
            std::this_thread::sleep_for(gap);
            // Every round ends with all its tasks done, so at most two are outstanding and the
            // queue of eight has no reason to refuse.
            ASSERT_EQ(pool->submit(task), Admission::queued);
            ++expected;
            // One after another, and sometimes two at once.
            if (round % 5 == 0) {
                ASSERT_EQ(pool->submit(task), Admission::queued);
                ++expected;
            }
            // Waiting here in every round ties a lost task to the gap and round that lost it,
            // instead of showing it only in a total at the end.
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == expected; }))
                << "gap " << gap.count() << " us, round " << round << ": " << done << " of " << expected;
        }
    }
    // This is an upper bound, because one worker may happen to take every task.
    EXPECT_LE(threads.size(), 2u);
}

TEST(McpSession, CancelledCallIsDropped) {
    auto tools = std::make_shared<TestTools>();
    McpSession session(tools);
    answer_of(session, kInit);
    auto outcome = session.handle(*decode_message(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"wait"}})").message);
    ASSERT_TRUE(outcome.call);
    // run_call blocks inside the tool, so it needs a thread of its own while this one sends the
    // cancellation. It refers to outcome, which must live until the result has been taken.
    auto result = std::async(std::launch::async, [&] { return session.run_call(*outcome.call); });
    // Without this wait the cancellation could arrive before the tool was entered, and the test
    // would not cover a call that is already running.
    tools->await_waiting(1);
    EXPECT_EQ(session.calls_in_flight(), 1u);
    // The requestId must equal the id of the call, here "c1"; that is how the session finds the
    // call to cancel.
    session.handle(*decode_message(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1"}})").message);
    // The tool did return its "waited" text, so an empty result shows that the session threw the
    // answer away.
    EXPECT_FALSE(result.get().has_value());
    EXPECT_EQ(session.calls_in_flight(), 0u);
}

// Pipes in both directions around serve_stdio running on its own thread.
struct StdioRig {
    // In each pair index 0 is the read end and index 1 the write end: the server reads
    // to_server[0] and writes from_server[1], the test uses the other two.
    int to_server[2];
    int from_server[2];
    // The future comes from std::async, so destroying it waits for the server thread. A test has
    // to call close_input before the rig goes, or the server would still be waiting for input.
    std::future<int> status;
    // Bytes already read from the pipe but not yet returned as a line.
    std::string pending;

    explicit StdioRig(std::shared_ptr<const ToolLayer> tools) {
        EXPECT_EQ(::pipe(to_server), 0);
        EXPECT_EQ(::pipe(from_server), 0);
        status = std::async(std::launch::async, [this, tools] {
            // The write end is closed only after serve_stdio has returned, so next() first gets
            // everything the server wrote and then sees the end instead of blocking.
            int s = serve_stdio(tools, to_server[0], from_server[1]);
            ::close(from_server[1]);
            return s;
        });
    }
    // Only the two read ends are closed here. close_input closes the test's write end and the
    // server thread closes its own, so each descriptor has one place that closes it.
    ~StdioRig() {
        ::close(to_server[0]);
        ::close(from_server[0]);
    }
    // The caller supplies the newline. The write blocks while the pipe is full, which matters for
    // long lines.
    void send(const std::string& line) { ASSERT_EQ(::write(to_server[1], line.data(), line.size()), (ssize_t)line.size()); }
    void close_input() { ::close(to_server[1]); }
    // The next line the server wrote, or "" at its end.
    std::string next() {
        // One read may bring several lines or only part of one, so the buffer is searched before
        // every read and the rest is kept for the next call.
        for (;;) {
            auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            char buf[4096];
            ssize_t n = ::read(from_server[0], buf, sizeof buf);
            // A read error counts as the end too, and text left without a newline is not returned.
            if (n <= 0) return "";
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
};

TEST(StdioTransport, PingAnswersWhileACallRunsAndEndOfInputDrainsCalls) {
    auto tools = std::make_shared<TestTools>();
    StdioRig rig(tools);
    rig.send(std::string(kInit) + "\n");
    EXPECT_EQ(ordered_json::parse(rig.next())["id"], 0);
    rig.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    rig.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})" "\n");
    tools->await_waiting(1);
    // One write carries a ping ended by CRLF, an empty line and a line of blanks. The reads that
    // follow see only the replies for ids 2 and 1, so the blank lines drew no answer.
    rig.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\r\n\n   \n");
    EXPECT_EQ(ordered_json::parse(rig.next())["id"], 2);
    // Input ends with the call still running: its answer still arrives, then the status is 0.
    rig.close_input();
    // The server must still be running after 200 ms, because the blocked call has yet to be
    // answered.
    EXPECT_EQ(rig.status.wait_for(200ms), std::future_status::timeout);
    tools->release();
    ordered_json last = ordered_json::parse(rig.next());
    EXPECT_EQ(last["id"], 1);
    EXPECT_EQ(last["result"]["content"][0]["text"], "waited");
    // Nothing follows the last answer: the server has closed its end.
    EXPECT_EQ(rig.next(), "");
    EXPECT_EQ(rig.status.get(), 0);
}

TEST(StdioTransport, OverlongLineIsRefusedAndServingGoesOn) {
    StdioRig rig(std::make_shared<TestTools>());
    rig.send(std::string(kInit) + "\n");
    rig.next();
    std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
    // The padding alone is as long as the cap, so the text around it puts the line over.
    huge += std::string(kMessageCap, 'x');
    huge += "\"}}\n";
    // Writing on a second thread lets this one read replies while the long line is still going in;
    // on one thread both sides could end up waiting on a full pipe.
    std::thread writer([&] { rig.send(huge); rig.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"); });
    ordered_json refused = ordered_json::parse(rig.next());
    EXPECT_EQ(refused["error"]["code"], kInvalidRequest);
    // The line does contain id 1, but a line refused for its length is answered with a null id.
    EXPECT_EQ(refused["id"], nullptr);
    EXPECT_EQ(ordered_json::parse(rig.next())["id"], 2);
    // The thread must be joined before its object is destroyed, or the program terminates.
    writer.join();
    rig.close_input();
    EXPECT_EQ(rig.status.get(), 0);
}

TEST(StdioTransport, PingBeforeInitializeIsAnswered) {
    StdioRig rig(std::make_shared<TestTools>());
    rig.send(R"({"jsonrpc":"2.0","id":"early","method":"ping"})" "\n");
    ordered_json pong = ordered_json::parse(rig.next());
    EXPECT_EQ(pong["id"], "early");
    EXPECT_EQ(pong["result"], ordered_json::object());
    rig.send(std::string(kInit) + "\n");
    EXPECT_EQ(ordered_json::parse(rig.next())["result"]["protocolVersion"], "2025-06-18");
    rig.close_input();
    EXPECT_EQ(rig.status.get(), 0);
}

TEST(StdioTransport, SessionThatNeverBeganFails) {
    // Four ways to end without a successful initialize: no input at all, only a ping, text that is
    // not JSON, and an initialize without its protocolVersion. Answering a ping does not count as
    // a session.
    for (std::string input : {std::string(), std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"),
                              std::string("not json\n"),
                              std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n")}) {
        StdioRig rig(std::make_shared<TestTools>());
        rig.send(input);
        rig.close_input();
        EXPECT_EQ(rig.status.get(), 2) << input;
    }
}

TEST(SessionStore, ExpiresIdleSessionsAndEvictsTheLeastRecentlyUsed) {
    // The store reads its time through a function, so the test moves an hour by changing this
    // shared value instead of waiting.
    auto clock = std::make_shared<SessionStore::Clock::time_point>(SessionStore::Clock::now());
    SessionStore store(2, std::chrono::seconds(3600), [clock] { return *clock; });
    auto tools = std::make_shared<TestTools>();
    const std::string a = store.add(std::make_shared<McpSession>(tools));
    *clock += 10s;
    const std::string b = store.add(std::make_shared<McpSession>(tools));
    *clock += 10s;
    ASSERT_TRUE(store.find(a));  // a is now the more recently used
    *clock += 10s;
    // The store holds two, so a third session pushes one out. By now a was last used at 20 s and b
    // at 10 s, so b goes although a is older.
    const std::string c = store.add(std::make_shared<McpSession>(tools));
    EXPECT_FALSE(store.find(b));
    EXPECT_TRUE(store.find(a));
    EXPECT_TRUE(store.find(c));
    EXPECT_EQ(store.size(), 2u);

    *clock += 3599s;
    // The time is now 3629 s, and finding c counts as use. One second later a, last found at 30 s,
    // has been idle for 3600 s and expires, while c has been idle for one.
    EXPECT_TRUE(store.find(c));
    *clock += 1s;
    EXPECT_FALSE(store.contains(b));
    store.expire();
    EXPECT_FALSE(store.contains(a));  // idle for an hour
    EXPECT_TRUE(store.contains(c));
    // The result tells whether there was a session to remove, so the second call gives false.
    EXPECT_TRUE(store.remove(c));
    EXPECT_FALSE(store.remove(c));
}

// 32 hex digits of 4 bits each make the 128 bits. A thousand distinct ids rule out a constant or a
// short cycle, not every weak source.
TEST(SessionStore, IdsAre128RandomBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = random_session_id();
        ASSERT_EQ(id.size(), 32u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tessary::mcp_server

// tessary-mcp end to end: the real program, its command line and both transports.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/tool_output.h"
#include "mcp/worker_pool.h"
#include "support/graph_fixture.h"
#include "support/mcp_http.h"
#include "support/deadline.h"
#include "support/test_util.h"

// Runs the real tessary-mcp program as a child process and checks what a client sees of it: exit
// codes, exact output text, JSON-RPC replies and HTTP statuses. Most stdio tests hand their whole
// input to run_mcp and split the collected output into lines, while HTTP tests start an
// HttpServer, open a session with start_session and send its id with later requests. The
// raw-socket helpers serve tests that must hold a connection open or send a request in pieces. Two
// message tables are shared by both transports, which holds them to the same error codes. Later
// tests add load, descriptor limits and address-space limits, and read /proc for the child's
// threads and mapped libraries.
extern char** environ;

namespace tessary {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using tessary::testing::scaled;
using testing::call_tool;
using testing::http;
using testing::HttpReply;
using testing::HttpServer;
using testing::kInit;
using testing::kJson;
using testing::kMcp;
using testing::parse_reply;
using testing::start_session;

// Runs the program to its end with the given input and a scaled 60 s limit. When the run itself
// fails, the EXPECT records that and a default ProcessResult comes back, so callers can read its
// fields without checking first.
common::ProcessResult run_mcp(const std::vector<std::string>& args, std::string stdin_data = {}) {
    common::ProcessOptions o;
    o.stdin_data = std::move(stdin_data);
    o.timeout = scaled(std::chrono::seconds(60));
    auto r = common::run_process(kMcp, args, o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : common::ProcessResult{};
}


TEST(McpServerProgram, CommandLine) {
    // The expected version text is computed by version_face(), but the help text is spelled out
    // here and has to be edited together with the program's.
    const std::string version = version_face() + "\n";
    const std::string help =
        "tessary-mcp — MCP server: --stdio (harness-owned) | no args: streamable-http 127.0.0.1:8200/mcp "
        "(launchd-owned)\n";
    auto unknown = [](const std::string& a) {
        return "[FAIL] unknown argument: " + a + " (supported: --stdio; no args = HTTP resident mode)\n";
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    // Arguments are judged from left to right and the first one that settles the run wins: "--help
    // --bogus" prints the help with code 0, while "--bogus -h" fails with code 2. --stdio does not
    // settle it, so a later -V still prints the version. Options match whole and by case, with no
    // abbreviations or joined letters. In the last case the byte 0xFF is not valid UTF-8, and the
    // message must show it as U+FFFD, the bytes EF BF BD.
    const std::vector<Case> cases = {
        {{"-V"}, 0, version, ""},
        {{"--version"}, 0, version, ""},
        {{"--stdio", "-V"}, 0, version, ""},
        {{"-h"}, 0, help, ""},
        {{"--help", "--bogus"}, 0, help, ""},
        {{"--bogus", "-h"}, 2, "", unknown("--bogus")},
        {{"--STDIO"}, 2, "", unknown("--STDIO")},
        {{"--stdio=1"}, 2, "", unknown("--stdio=1")},
        {{"-hV"}, 2, "", unknown("-hV")},
        {{"--hel"}, 2, "", unknown("--hel")},
        {{""}, 2, "", unknown("")},
        {{"--stdio", "\xff"}, 2, "", unknown("\xEF\xBF\xBD")},
    };
    for (const auto& c : cases) {
        auto r = run_mcp(c.args);
        EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    }
}

TEST(McpServerProgram, StdioSessionEnds) {
    // Closing input before initialize is a failed session; after one, a normal end.
    auto before = run_mcp({"--stdio"}, "");
    // A session that ends before initialize exits with 2, the same code as a bad argument, so the
    // message prefix on stderr is what tells the two apart.
    EXPECT_EQ(before.exit_code, 2);
    EXPECT_TRUE(before.err.starts_with("[FAIL] stdio serve 失敗：")) << before.err;
    EXPECT_EQ(before.out, "");

    // A ping may come first: it is answered; the input still ends before initialize.
    auto first_ping = run_mcp({"--stdio"}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    EXPECT_EQ(first_ping.exit_code, 2);
    EXPECT_EQ(first_ping.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
    // The adjacent literals are joined before the first +, so this input is the ping line followed
    // by the initialize line.
    auto ping_then_init = run_mcp({"--stdio"}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + kInit + "\n");
    EXPECT_EQ(ping_then_init.exit_code, 0) << ping_then_init.err;
    // The output holds two answers here and is no single JSON document, so the initialize answer,
    // id 0, is searched for as text.
    EXPECT_NE(ping_then_init.out.find(R"("id":0,"result":{"protocolVersion")"), std::string::npos) << ping_then_init.out;

    // Repeating --stdio is allowed and changes nothing.
    auto twice = run_mcp({"--stdio", "--stdio"}, kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    EXPECT_EQ(twice.exit_code, 0) << twice.err;
    // Parsing the whole output as one JSON value also proves that the notification got no answer:
    // a second line would make parse throw.
    EXPECT_EQ(ordered_json::parse(twice.out)["result"]["capabilities"], ordered_json::parse(R"({"tools":{}})"));
}

// Malformed messages of every kind, and what each must get: an error code, or no answer at all.
struct Malformed {
    // One message, sent as a single line over stdio and as a request body over HTTP, so it must
    // not contain a line break.
    std::string text;
    // Empty when the message must get no answer, as for notifications and stray responses.
    std::optional<int> code;
};
// Repeats a base list in order until there are 1000 messages. The base has 34 entries, so 29 full
// rounds give 986 and the last round stops after 14. Five entries per full round expect no answer
// and the final 14 hold none of them, which leaves 1000 - 145 = 855 expected errors.
std::vector<Malformed> malformed_messages() {
    // The codes follow how far a message gets: -32700 when the text cannot be read as JSON, -32600
    // when it reads but is no valid request, -32601 for an unknown method, -32602 for bad
    // parameters. Both tests open their session before sending the table, so the initialize entry
    // reaches a session that is already initialized.
    std::vector<Malformed> base = {
        {"{", -32700},
        {"not json at all", -32700},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700},  // truncated
        {R"({"jsonrpc":"2.0","id":1,"meth)", -32700},
        {"\xff\xfe{}", -32700},
        {"[1,2,3]", -32600},
        {"[]", -32600},
        {"\"text\"", -32600},
        {"null", -32600},
        {"123", -32600},
        {"{}", -32600},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600},
        {R"({"jsonrpc":2,"id":1,"method":"ping"})", -32600},
        {R"({"jsonrpc":"2.0","id":1,"method":null})", -32600},
        {R"({"jsonrpc":"2.0","id":1,"method":["ping"]})", -32600},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", -32600},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600},
        {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", -32700},  // out of double range: unreadable
        {R"({"jsonrpc":"2.0","id":99999999999999999999999999999999,"method":"ping"})", -32600},
        {R"({"jsonrpc":"2.0","id":0.5,"method":"ping"})", -32600},
        {R"({"jsonrpc":"2.0","id":7})", -32600},
        {R"({"jsonrpc":"2.0","id":8,"method":"no/such/method"})", -32601},
        {R"({"jsonrpc":"2.0","id":"x","method":"resources/read","params":{}})", -32601},
        {R"({"jsonrpc":"2.0","id":9,"method":"ping","params":"p"})", -32602},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":5})", -32602},
        {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":42}})", -32602},
        {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"arguments":{}}})", -32602},
        {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"refs","arguments":"x"}})", -32602},
        {R"({"jsonrpc":"2.0","id":14,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", -32600},
        {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"nothing"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":15,"result":{}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":16,"error":{"code":1,"message":"m"}})", std::nullopt},
    };
    std::vector<Malformed> all;
    // The index wraps with the modulo while the size of the result ends the loop, so the total
    // stays 1000 when entries are added to the base.
    for (std::size_t i = 0; all.size() < 1000; ++i) all.push_back(base[i % base.size()]);
    return all;
}

// Sends all messages in one run and compares the error codes as a sequence, so a missing, extra or
// reordered error answer shows up as a mismatch.
TEST(McpServerProgram, ThousandMalformedMessagesOverStdio) {
    const auto messages = malformed_messages();
    std::string input = kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    std::vector<int> expected;
    for (const auto& m : messages) {
        input += m.text + "\n";
        // Messages without a code add nothing here, so an error sent in answer to one of them
        // would shift the sequence and fail the comparison.
        if (m.code) expected.push_back(*m.code);
    }
    // A valid request after the bad ones shows that the session outlived them, and its string id
    // tells its answer from the others.
    input += R"({"jsonrpc":"2.0","id":"last","method":"ping"})" "\n";
    auto r = run_mcp({"--stdio"}, input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<int> got;
    std::string last;
    // Each answer is one line and the initialize answer comes first. If there were no newline at
    // all, npos + 1 would wrap to 0 and the loop would start at the beginning.
    std::size_t pos = r.out.find('\n') + 1;  // past the initialize answer
    while (pos < r.out.size()) {
        auto nl = r.out.find('\n', pos);
        ordered_json reply = ordered_json::parse(r.out.substr(pos, nl - pos));
        EXPECT_EQ(reply["jsonrpc"], "2.0");
        // Sorts answers into errors, kept in order, and successes, of which the last id is kept.
        // dump() leaves the quotes on a string id, which is why the final check compares with
        // "\"last\"".
        if (reply.contains("error")) got.push_back(reply["error"]["code"].get<int>());
        else last = reply["id"].dump();
        pos = nl + 1;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(last, "\"last\"");
}

// Sends the same table one request at a time, so each answer is checked against its own message
// instead of against a sequence.
TEST(McpServerProgram, ThousandMalformedMessagesOverHttp) {
    HttpServer server("0");
    const std::uint16_t port = server.port();
    // The whole of stderr is compared, so any further line printed by this point would fail the
    // test.
    ASSERT_EQ(server.stderr_text(), "[OK] tessary MCP listening on 127.0.0.1:" + std::to_string(port) + "/mcp\n");
    const std::string sid = start_session(port);
    const std::string headers = kJson + "Mcp-Session-Id: " + sid + "\r\n";
    for (const auto& m : malformed_messages()) {
        HttpReply r = http(port, "POST", "/mcp", headers, m.text);
        // A message that needs no answer is acknowledged with 202, and its body is not looked at.
        if (!m.code) {
            EXPECT_EQ(r.status, 202) << m.text;
            continue;
        }
        const bool undecodable = *m.code == -32700 || (*m.code == -32600 && !ordered_json::accept(m.text)) ||
                                 r.status == 400;
        EXPECT_TRUE(r.status == (undecodable ? 400 : 200)) << m.text << " → " << r.status;
        // Parsing with exceptions off gives a discarded value for a bad body, so the ASSERT can
        // report the message and the body before reply is indexed.
        ordered_json reply = ordered_json::parse(r.body, nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << m.text << " → " << r.body;
        EXPECT_EQ(reply["error"]["code"], *m.code) << m.text;
    }
    // The session must still answer after the whole table has gone through it.
    HttpReply ping = http(port, "POST", "/mcp", headers, R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ordered_json::parse(ping.body)["id"], "last");
}

// Checks the HTTP layer in front of the messages: path, Host, Origin, content type, session id,
// protocol version and body size. The steps share one server and one session, so the DELETE that
// ends the session has to come after everything that uses its id.
TEST(McpServerProgram, HttpGuardsAndSessions) {
    HttpServer server("+0");
    const std::uint16_t port = server.port();
    ASSERT_EQ(server.stderr_text(), "[OK] tessary MCP listening on 127.0.0.1:" + std::to_string(port) + "/mcp\n");
    const std::string sid = start_session(port);
    ASSERT_EQ(sid.size(), 32u);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string with_sid = kJson + "Mcp-Session-Id: " + sid + "\r\n";
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string headers;
        std::string body;
        int status;
        // When this is empty, the case checks the status alone.
        std::string text;  // the plain-text body, when it is one
    };
    // Host and Origin are matched on the host part as a whole: localhost with any port and [::1]:9
    // pass, while localhost.evil.example does not, although it begins with an allowed name. The
    // media type is compared without regard to case and its parameters are ignored, so
    // "Application/JSON; charset=utf-8" passes. A missing session id gives 400 and an unknown one
    // 404. No case may end the shared session, since later ones need it; the DELETE here sends no
    // id.
    const std::vector<Case> cases = {
        {"other path", "POST", "/other", with_sid, ping, 404, "Not Found"},
        {"query kept apart", "POST", "/mcp?x=1", with_sid, ping, 200, ""},
        {"foreign host", "POST", "/mcp", with_sid + "Host: evil.example\r\n", ping, 403, "Forbidden: Host header is not allowed"},
        {"host with port", "POST", "/mcp", with_sid + "Host: localhost:" + std::to_string(port) + "\r\n", ping, 200, ""},
        {"v6 host", "POST", "/mcp", with_sid + "Host: [::1]:9\r\n", ping, 200, ""},
        {"host lookalike", "POST", "/mcp", with_sid + "Host: localhost.evil.example\r\n", ping, 403, "Forbidden: Host header is not allowed"},
        {"null origin", "POST", "/mcp", with_sid + "Origin: null\r\n", ping, 403, "Forbidden: Origin header is not allowed"},
        {"foreign origin", "POST", "/mcp", with_sid + "Origin: http://evil.example\r\n", ping, 403, "Forbidden: Origin header is not allowed"},
        {"file origin", "POST", "/mcp", with_sid + "Origin: file://\r\n", ping, 403, "Forbidden: Origin header is not allowed"},
        {"loopback origin", "POST", "/mcp", with_sid + "Origin: http://127.0.0.1:3000\r\n", ping, 200, ""},
        {"https v6 origin", "POST", "/mcp", with_sid + "Origin: https://[::1]\r\n", ping, 200, ""},
        {"text body", "POST", "/mcp", "Content-Type: text/plain\r\nMcp-Session-Id: " + sid + "\r\n", ping, 415,
         "Unsupported Media Type: Content-Type must be application/json"},
        {"no content type", "POST", "/mcp", "Mcp-Session-Id: " + sid + "\r\n", ping, 415,
         "Unsupported Media Type: Content-Type must be application/json"},
        {"json with charset", "POST", "/mcp", "Content-Type: Application/JSON; charset=utf-8\r\nMcp-Session-Id: " + sid + "\r\n", ping, 200, ""},
        {"no session", "POST", "/mcp", kJson, ping, 400, "Bad Request: Session ID is required"},
        {"unknown session", "POST", "/mcp", kJson + "Mcp-Session-Id: 00000000000000000000000000000000\r\n", ping, 404,
         "Not Found: Session not found"},
        {"options", "OPTIONS", "/mcp", "Origin: http://localhost\r\n", "", 405, "Method Not Allowed"},
        {"delete without session", "DELETE", "/mcp", "", "", 400, "Bad Request: Session ID is required"},
        {"get without session", "GET", "/mcp", "Accept: text/event-stream\r\n", "", 400, "Bad Request: Session ID is required"},
        {"unknown protocol version", "POST", "/mcp", with_sid + "MCP-Protocol-Version: 1999-01-01\r\n", ping, 400,
         "Bad Request: Unsupported protocol version: 1999-01-01 (supported versions: 2025-11-25, 2025-06-18)"},
        // Not offered at initialize, still a revision a client may name (and the one assumed without the header).
        {"older protocol version", "POST", "/mcp", with_sid + "MCP-Protocol-Version: 2025-03-26\r\n", ping, 200, ""},
        {"known protocol version", "POST", "/mcp", with_sid + "MCP-Protocol-Version: 2025-06-18\r\n", ping, 200, ""},
        {"stream with unknown protocol version", "GET", "/mcp",
         "Accept: text/event-stream\r\nMCP-Protocol-Version: 1999-01-01\r\nMcp-Session-Id: " + sid + "\r\n", "", 400,
         "Bad Request: Unsupported protocol version: 1999-01-01 (supported versions: 2025-11-25, 2025-06-18)"},
        {"two hosts", "POST", "/mcp", with_sid + "Host: 127.0.0.1\r\nHost: evil.example\r\n", ping, 400,
         "Bad Request: more than one Host header"},
        {"two equal hosts", "POST", "/mcp", with_sid + "Host: localhost\r\nHost: localhost\r\n", ping, 400,
         "Bad Request: more than one Host header"},
    };
    for (const auto& c : cases) {
        HttpReply r = http(port, c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
        if (!c.text.empty()) { EXPECT_EQ(r.body, c.text) << c.name; }
        // No answer may carry a cross-origin permission header, refusals included; without one, a
        // browser keeps the answer from scripts of another origin. The prefix test relies on the
        // reply's header names being in lower case, as the lookups further down do.
        for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("access-control-")) << c.name;
    }

    // A body past the cap is refused before it is read whole; the server keeps serving.
    HttpReply big = http(port, "POST", "/mcp", with_sid, std::string(8 * 1024 * 1024 + 1, ' '));
    // The body is 8 × 1024 × 1024 + 1 = 8,388,609 bytes, a single byte over the cap of 8 MiB.
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(http(port, "POST", "/mcp", with_sid, ping).status, 200);

    // A tool call answers with a JSON body when the client takes one, else with a whole event
    // stream that names its reconnection delay; both are one body of a known length.
    const std::string tool_call =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"refs","arguments":{"symbol":"x","repo_root":"/nonexistent"}}})";
    // The repository path does not exist, so the tool itself fails. That failure travels inside
    // the JSON-RPC answer, and the HTTP status stays 200.
    HttpReply call = http(port, "POST", "/mcp", with_sid, tool_call);
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.headers["content-type"], "application/json");
    EXPECT_EQ(ordered_json::parse(call.body)["error"]["code"], -32603) << call.body;
    // The same call with an Accept header that names just the event stream, so the error must come
    // back as one event.
    HttpReply stream = http(port, "POST", "/mcp",
                            "Content-Type: application/json\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + sid + "\r\n",
                            tool_call);
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.headers["content-type"], "text/event-stream");
    // The length must match the body exactly, which rules out a stream that is left open.
    EXPECT_EQ(stream.headers["content-length"], std::to_string(stream.body.size()));
    EXPECT_TRUE(stream.body.starts_with("retry: 3000\n\nevent: message\ndata: {")) << stream.body;
    EXPECT_TRUE(stream.body.ends_with("}\n\n")) << stream.body;
    EXPECT_NE(stream.body.find("\"code\":-32603"), std::string::npos) << stream.body;

    // DELETE ends the session; its id is unknown afterwards.
    EXPECT_EQ(http(port, "DELETE", "/mcp", "Mcp-Session-Id: " + sid + "\r\n").status, 200);
    // The same headers that worked above now name a session that is gone, so the status is 404, as
    // for an id that was never issued.
    EXPECT_EQ(http(port, "POST", "/mcp", with_sid, ping).status, 404);
    EXPECT_EQ(http(port, "DELETE", "/mcp", "Mcp-Session-Id: " + sid + "\r\n").status, 404);

    // A second server on the same port fails to bind and the first goes on.
    HttpServer second(std::to_string(port));
    // The second process must end by itself with code 2 instead of waiting for the port to come
    // free.
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(2));
    EXPECT_TRUE(second.stderr_text().starts_with("[FAIL] bind 127.0.0.1:" + std::to_string(port) + " 失敗："))
        << second.stderr_text();
    // Opening a new session shows that the first server still serves; the earlier id cannot be
    // used for this because it was deleted above.
    EXPECT_NE(start_session(port), "");
}

// Port 0 lets the system choose, and the listening line names its choice: the one way a client
// learns where to reach the service.
TEST(McpServerProgram, PortZeroListensWhereTheSystemSays) {
    HttpServer server("0");
    const std::uint16_t port = server.port();
    // Everything below needs a real port, so a server that did not start stops the test here and
    // shows its stderr.
    ASSERT_NE(port, 0) << server.stderr_text();
    EXPECT_EQ(server.stderr_text(), "[OK] tessary MCP listening on 127.0.0.1:" + std::to_string(port) + "/mcp\n");
    EXPECT_EQ(start_session(port).size(), 32u);
}


// ---- Pressure: hostile sizes, floods, descriptors ----------------------------------------------

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the whole text, looping because send may accept just a part of it. MSG_NOSIGNAL turns a
// closed peer into a false result; without it SIGPIPE would end the test process.
bool send_text(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Builds a complete request in one string. The Content-Length line is appended straight after
// `headers`, so each header passed in must bring its own "\r\n".
std::string post_text(const std::string& headers, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// One answer read from an open connection within `limit`: the head alone for an interim (1xx)
// answer or when `head_only`, else the head and its Content-Length body.
std::optional<HttpReply> read_reply(int fd, std::chrono::milliseconds limit, bool head_only = false) {
    // The buffer lives for one call, and bytes that follow the returned answer are dropped with
    // it. A caller that expects two answers on a connection must read the first before it causes
    // the second.
    const testing::Deadline deadline(limit);
    std::string raw;
    while (!deadline.passed()) {
        // The blank line ends the head, and the 4 added below keeps it in the parsed text. With
        // head_end at 100 and a Content-Length of 20, the answer is complete at 124 bytes.
        auto head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            HttpReply head = parse_reply(raw.substr(0, head_end + 4));
            // Interim answers have no body, and the head of an open stream may never be followed
            // by an end, so neither waits for more data.
            if (head_only || head.status < 200) return head;
            auto length = head.headers.find("content-length");
            if (length != head.headers.end() && raw.size() >= head_end + 4 + std::stoul(length->second))
                return parse_reply(raw.substr(0, head_end + 4 + std::stoul(length->second)));
        }
        // The short wait lets the deadline be checked again about every 20 ms. A poll that fails
        // is treated like one that timed out.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // On a close or an error, whatever has arrived is parsed as the answer. This is also how
        // an answer without Content-Length ends. A connection that closes with nothing sent gives
        // no value.
        if (n <= 0) return raw.empty() ? std::nullopt : std::optional<HttpReply>(parse_reply(raw));
        raw.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Reads the thread count from the status file in /proc. Searching for the newline as well ties the
// match to the start of a line, and the offset 9 is that newline plus the eight characters of
// "Threads:". Returns -1 when the line is not there.
int threads_of(pid_t pid) {
    std::string status = testing::read_text("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

// Arrays inside one another, valid as JSON: depth 3 gives "[[[]]]", two bytes per level.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Messages nested too deep to be read, each with the error it must get; `ping` follows them.
std::vector<std::pair<std::string, int>> deep_messages() {
    // The limit on nesting must lie between the last two entries. The third has 600 arrays inside
    // two objects, 602 levels, and must be unreadable; the last has 400 inside three objects, 403
    // levels, and must reach the tool. A change of the limit past either figure needs new depths
    // here.
    return {
        {R"({"jsonrpc":"2.0","id":)" + nested(100000) + R"(,"method":"ping"})", -32700},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"refs","arguments":{"symbol":)" +
             nested(100000) + R"(,"repo_root":"/nonexistent"}}})",
         -32700},
        {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{"a":)" + nested(600) + "}}", -32700},
        // Shallow enough to be read: the tool's own decoding refuses the argument.
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"refs","arguments":{"symbol":)" +
             nested(400) + R"(,"repo_root":"/nonexistent"}}})",
         -32602},
    };
}

// Runs the deep messages over both transports and ends each run with a ping that has to be
// answered.
TEST(McpServerProgram, DeepMessagesGetAnErrorAndTheSessionGoesOn) {
    const std::string ping = R"({"jsonrpc":"2.0","id":"after","method":"ping"})";
    std::string input = kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    std::vector<int> expected;
    for (const auto& [text, code] : deep_messages()) {
        input += text + "\n";
        expected.push_back(code);
    }
    input += ping + "\n";
    auto r = run_mcp({"--stdio"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Unbounded recursion on deep input would overflow the stack and end the process by a signal,
    // so this is checked apart from the exit code.
    EXPECT_FALSE(r.signaled);
    std::vector<int> got;
    std::string last;
    std::size_t pos = r.out.find('\n') + 1;
    while (pos < r.out.size()) {
        auto nl = r.out.find('\n', pos);
        ordered_json reply = ordered_json::parse(r.out.substr(pos, nl - pos));
        if (reply.contains("error")) got.push_back(reply["error"]["code"].get<int>());
        else last = reply["id"].get<std::string>();
        pos = nl + 1;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(last, "after");

    HttpServer server("0");
    const std::uint16_t port = server.port();
    const std::string headers = kJson + "Mcp-Session-Id: " + start_session(port) + "\r\n";
    for (const auto& [text, code] : deep_messages()) {
        HttpReply reply = http(port, "POST", "/mcp", headers, text);
        // Over HTTP, text that cannot be read gives status 400, while a request that was read and
        // then refused gives 200 with the error in its body. The failure message is cut to 60
        // characters because some of these texts are about 200 kB long.
        EXPECT_EQ(reply.status, code == -32700 ? 400 : 200) << text.substr(0, 60);
        EXPECT_NE(reply.body.find("\"code\":" + std::to_string(code)), std::string::npos) << reply.body;
    }
    HttpReply after = http(port, "POST", "/mcp", headers, ping);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(ordered_json::parse(after.body)["id"], "after");
}

// Floods one stdio session with 3000 tool calls. The child is spawned by hand because its pid is
// needed for counting threads while it runs, which run_mcp would not allow.
TEST(McpServerProgram, PipelinedCallsStayWithinThePoolAndAreAllAnswered) {
    // The close-on-exec flag matters here: the copies made on descriptors 0 and 1 lose it and stay
    // open, while the originals close in the child. If the child kept the write end of its own
    // input, it would never see that input end.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Nothing in this test reads the child's stderr, so it goes to /dev/null; an undrained pipe
    // could fill up and block the child.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(kMcp.c_str()), const_cast<char*>("--stdio"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, kMcp.c_str(), &fa, nullptr, argv.data(), environ), 0);
    // The parent next closes its copies of the child's ends. With out[1] still open here, the read
    // loop below would see no end of output after the child exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);

    constexpr int kCalls = 3000;
    // Writing needs its own thread: if this test wrote everything before reading, both pipes could
    // fill up and each side would wait for the other. Closing the descriptor at the end tells the
    // child that the input is over.
    std::thread writer([fd = in[1]] {
        std::string text = kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
        for (int i = 1; i <= kCalls; ++i)
            text += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                    R"(,"method":"tools/call","params":{"name":"refs","arguments":{"symbol":"x","repo_root":"/nonexistent/tessary-flood"}}})" "\n";
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    std::atomic<bool> stop{false};
    std::atomic<int> most_threads{0};
    // Samples the thread count about once a millisecond and keeps the highest. This thread alone
    // writes most_threads, so the separate load and store lose nothing, and a -1 from threads_of
    // cannot lower the value.
    std::thread sampler([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            most_threads = std::max(most_threads.load(), threads_of(pid));
            std::this_thread::sleep_for(1ms);
        }
    });

    // Answers may come in any order, so ids are collected in a set; a final size of kCalls means
    // that many different ids were answered.
    std::set<long> answered;
    std::map<int, int> codes;
    std::string pending;
    const testing::Deadline deadline(300s);
    while (!deadline.passed()) {
        pollfd p{out[0], POLLIN, 0};
        // The 100 ms wait brings the loop back to its deadline even when the child falls silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // A read can end in the middle of a line, so complete lines are taken off the front and
        // the rest waits for the next read.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            ordered_json reply = ordered_json::parse(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            // Id 0 belongs to the initialize answer; the calls are numbered from 1.
            if (reply["id"] == 0) continue;
            answered.insert(reply["id"].get<long>());
            // Every call must fail here, because the repository path does not exist. A successful
            // answer has no error code, and get<int> on the missing value would throw.
            ++codes[reply["error"]["code"].get<int>()];
        }
    }
    // The sampler is joined before waitpid: until the child has been waited for, its pid cannot
    // pass to another process, so the samples belong to this child.
    stop = true;
    sampler.join();
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
    // The tool's own failure, or the pool's refusal: nothing else.
    for (const auto& [code, count] : codes) EXPECT_TRUE(code == -32603 || code == -32000) << code << " ×" << count;
    // At least one call must have reached the tool; if the pool had refused them all, the test
    // would say little about its workers.
    EXPECT_GT(codes[-32603], 0);
    // The reading thread and the pool's workers.
    const int bound = static_cast<int>(mcp_server::pool_size_for(std::thread::hardware_concurrency())) + 1;
    // Without at least one successful sample, the upper bound below would hold with nothing
    // measured.
    EXPECT_GT(most_threads.load(), 0);
    EXPECT_LE(most_threads.load(), bound);
}

// A stand-in for the Python producer that writes the descriptors it was started with to a log,
// then, when told to, waits for a go-ahead file before failing.
struct StandInProducer {
    // Declared first because members are initialized in order and the three paths below are built
    // from it.
    testing::TempDir dir;
    std::string repo = (dir.path() / "repo").string();
    std::string log = (dir.path() / "fds.log").string();
    // The script polls for this file, so creating it is what lets a waiting producer finish.
    std::string go = (dir.path() / "go").string();

    // Installs the script and a small git repository for it to be run on. The script lists its
    // descriptors before it opens the log, so the log's own descriptor is not among them, and it
    // writes the log before it waits, so a line there means the producer is running. The wait
    // lasts at most 1200 × 0.05 s = 60 s. The script then exits with 1, so a build that uses it
    // fails.
    StandInProducer() {
        testing::write_text(dir.path() / "bin/pyloom-index", R"(#!/usr/bin/python3
import os, sys, time
fds = []
for fd in range(4096):
    try:
        os.fstat(fd)
        fds.append(str(fd))
    except OSError:
        pass
with open(os.environ["TESSARY_TEST_FD_LOG"], "a") as f:
    f.write(" ".join(fds) + "\n")
go = os.environ.get("TESSARY_TEST_GO")
if go:
    for _ in range(1200):
        if os.path.exists(go):
            break
        time.sleep(0.05)
sys.exit(1)
)");
        // The file is run as a program and needs the execute permission.
        std::filesystem::permissions(dir.path() / "bin/pyloom-index", std::filesystem::perms::owner_all);
        testing::write_text(std::filesystem::path(repo) / "app.py", "def run():\n    return 1\n");
        testing::init_git_repo(repo);
    }
    // Puts the script's directory first in PATH, ahead of any installed program of the same name.
    // The log path is passed each time, the go-ahead path just when the producer has to wait.
    std::vector<std::string> env(bool wait_for_go) const {
        const char* path = std::getenv("PATH");
        std::vector<std::string> e = {"PATH=" + (dir.path() / "bin").string() + ":" + (path ? path : ""),
                                      "HOME=" + dir.path().string(), "TESSARY_TEST_FD_LOG=" + log};
        if (wait_for_go) e.push_back("TESSARY_TEST_GO=" + go);
        return e;
    }
    // dump() without an indent writes a single line, so the result serves both as a stdio message
    // and as an HTTP body.
    std::string build_call(int id) const {
        return ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                            {"params", {{"name", "build"}, {"arguments", {{"repo_root", repo}, {"producer", "python"}}}}}}
            .dump();
    }
    // Returns the complete lines logged so far, one per start of the producer, or none when the
    // file does not exist yet. A last line without its newline is left out, so the log can be
    // polled while the script is writing it.
    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(log)) return lines;
        std::string text = testing::read_text(log);
        for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
            lines.push_back(text.substr(pos, nl - pos));
        return lines;
    }
};

// Starts the producer through each transport and checks that it inherited descriptors 0, 1 and 2
// and nothing more. Over HTTP the server holds its listening socket and the client's connection at
// that moment, and either would appear in the log if it leaked.
TEST(McpServerProgram, ChildrenSeeOnlyTheStandardStreams) {
    StandInProducer producer;
    common::ProcessOptions o;
    o.timeout = scaled(std::chrono::seconds(120));
    // Splits at the first '=', since a value may contain more of them.
    for (const auto& e : producer.env(false)) o.env_set.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    o.stdin_data = kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                   producer.build_call(2) + "\n";
    auto r = common::run_process(kMcp, {"--stdio"}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    // The producer fails by design, so it is enough that the call was answered; the log carries
    // the real check.
    EXPECT_NE(r->out.find(R"("id":2)"), std::string::npos) << r->out;
    auto stdio_lines = producer.logged();
    ASSERT_FALSE(stdio_lines.empty()) << "the stand-in never ran: " << r->out;
    for (const auto& line : stdio_lines) EXPECT_EQ(line, "0 1 2") << "over stdio";

    // Removing the log keeps the stdio lines out of the second half; otherwise the check that the
    // producer ran over HTTP could pass on old lines.
    std::filesystem::remove(producer.log);
    HttpServer server("0", {}, producer.env(false));
    const std::uint16_t port = server.port();
    const std::string headers = kJson + "Mcp-Session-Id: " + start_session(port) + "\r\n";
    HttpReply call = http(port, "POST", "/mcp", headers, producer.build_call(3));
    EXPECT_EQ(call.status, 200);
    auto http_lines = producer.logged();
    ASSERT_FALSE(http_lines.empty());
    for (const auto& line : http_lines) EXPECT_EQ(line, "0 1 2") << "over HTTP";
}

// Cancels a call while its producer is held waiting. The client asked for a plain JSON body, so
// the request must still be completed with an answer, here the cancellation error.
TEST(McpServerProgram, CancelledCallWithAJsonAnswerStillGetsOne) {
    StandInProducer producer;
    HttpServer server("0", {}, producer.env(true));
    const std::uint16_t port = server.port();
    const std::string sid = start_session(port);
    // The call goes out on a raw socket so that this thread is free to send the cancellation on
    // another connection before reading the answer.
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, post_text("Content-Type: application/json\r\nAccept: application/json\r\nMcp-Session-Id: " +
                                            sid + "\r\n",
                                        producer.build_call(7))));
    // The call runs once the producer has started; then it is cancelled and let go.
    ASSERT_TRUE(testing::wait_until([&] { return !producer.logged().empty(); }, 60s));
    HttpReply cancel = http(port, "POST", "/mcp", kJson + "Mcp-Session-Id: " + sid + "\r\n",
                            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
    EXPECT_EQ(cancel.status, 202);
    // The go-ahead must come after the cancellation is accepted. Given earlier, the producer could
    // fail first and the call would end with its own error instead.
    testing::write_text(producer.go, "");
    auto reply = read_reply(fd, 120s);
    ::close(fd);
    ASSERT_TRUE(reply);
    // The cancellation shows in the JSON-RPC error, not in the HTTP status.
    EXPECT_EQ(reply->status, 200);
    ordered_json body = ordered_json::parse(reply->body);
    EXPECT_EQ(body["id"], 7);
    EXPECT_EQ(body["error"]["code"], -32800);
}

TEST(McpServerProgram, HttpHeadLimitsAndContinue) {
    HttpServer server("0");
    const std::uint16_t port = server.port();
    const std::string sid = start_session(port);
    const std::string headers = kJson + "Mcp-Session-Id: " + sid + "\r\n";
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

    // A head past 8 KiB is answered 431, not dropped.
    HttpReply big_head = http(port, "POST", "/mcp", headers + "X-Pad: " + std::string(9000, 'x') + "\r\n", ping);
    // The padding alone is 9000 bytes, against a limit of 8192.
    EXPECT_EQ(big_head.status, 431);

    // A client that waits for leave before sending its body gets it without delay.
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // The head is written by hand because its body must be held back until the server has sent the
    // interim answer.
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Expect: 100-continue\r\nContent-Length: " +
                             std::to_string(ping.size()) + "\r\n\r\n";
    ASSERT_TRUE(send_text(fd, head));
    auto interim = read_reply(fd, 10s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    // The body follows only once the 100 has been read, so the final answer cannot arrive in the
    // same read and be lost with read_reply's buffer.
    ASSERT_TRUE(send_text(fd, ping));
    auto final_reply = read_reply(fd, 10s);
    ::close(fd);
    ASSERT_TRUE(final_reply);
    EXPECT_EQ(final_reply->status, 200);
    EXPECT_EQ(ordered_json::parse(final_reply->body)["result"], ordered_json::object());

    // A body announced past the cap is refused from its length alone, and the answer arrives.
    fd = connect_to(port);
    // Just 65,536 of the 9,000,000 announced bytes are sent, so a server that waited for the rest
    // would not answer in time. The announced length is above the cap of 8,388,608.
    ASSERT_TRUE(send_text(fd, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: 9000000\r\n\r\n" +
                                  std::string(65536, ' ')));
    auto too_large = read_reply(fd, 10s);
    ::close(fd);
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->status, 413);
}

TEST(McpServerProgram, IdleConnectionsAtTheDescriptorLimitLeaveRoomForAClient) {
    // prlimit sets the descriptor limit and then starts the server under it. The 300 idle
    // connections below are more than 256 descriptors can hold at once.
    HttpServer server("0", {"prlimit", "--nofile=256", "--"});
    const std::uint16_t port = server.port();
    ASSERT_EQ(server.stderr_text(), "[OK] tessary MCP listening on 127.0.0.1:" + std::to_string(port) + "/mcp\n");
    std::vector<int> idle;
    // A connect can succeed before the server accepts, since the kernel completes the handshake
    // for a listening socket; success here does not mean that the server holds the connection.
    for (int i = 0; i < 300; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // Initialize needs no session id, so this client depends on nothing that was set up before the
    // idle connections.
    ASSERT_TRUE(send_text(fd, post_text("Content-Type: application/json\r\nAccept: application/json\r\n", kInit)));
    auto reply = read_reply(fd, 1s);
    ::close(fd);
    // The idle sockets are closed before the ASSERT, which would otherwise return and leave them
    // open for later tests.
    for (int i : idle) ::close(i);
    ASSERT_TRUE(reply) << "no answer within " << scaled(1s).count() << " s";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(ordered_json::parse(reply->body)["result"]["capabilities"], ordered_json::parse(R"({"tools":{}})"));
    // With no time to wait, an empty result means that the server is still running.
    EXPECT_FALSE(server.wait_exit(0ms));
}

// Six sessions on a server under an address-space limit; one asks for the impact of every file
// of a graph of 10,000 functions, the largest answer a graph of that size gives. That request is
// answered, or fails alone with the error for memory; the server lives on and the five other
// sessions get their answers.
TEST(McpServerProgram, MemoryThatRunsOutFailsOneRequestAndEverySessionGoesOn) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    testing::TempDir dir;
    const std::string repo = dir.path().string();
    // The graph spreads 10,000 functions over 400 files, and the file names built below must match
    // the ones this fixture uses.
    testing::write_graph_db(dir.path(), testing::call_graph(dir.path(), 10000, 400));
    ordered_json files = ordered_json::array();
    for (int j = 0; j < 400; ++j) files.push_back("src/m" + std::to_string(j) + ".py");
    // The big request names all 400 files; the small one, sent by the other sessions, looks for a
    // single function.
    const ordered_json big = {{"repo_root", repo}, {"files", files}};
    const ordered_json small = {{"repo_root", repo}, {"query", "f17"}};

    int ran_out = 0;
    // Each limit, in millions of bytes, gets a fresh server. The test does not say which limits
    // must fail, as that depends on how much memory the program needs; the check after the loop
    // asks for at least one.
    for (const int mb : {100, 120, 150, 200, 250, 300}) {
        SCOPED_TRACE(std::to_string(mb) + " MB");
        HttpServer server("0", {"prlimit", "--as=" + std::to_string(mb * 1000000), "--"},
                          {"TESSARY_AUTOHEAL=off"});
        const std::uint16_t port = server.port();
        ASSERT_NE(server.stderr_text().find("listening"), std::string::npos) << server.stderr_text();
        std::vector<std::string> sessions;
        // All six sessions are opened before the big request, so the other five have to live
        // through it.
        for (int i = 0; i < 6; ++i) sessions.push_back(start_session(port));
        const ordered_json answer = call_tool(port, sessions[0], 1, "impact_radius", big);
        ASSERT_TRUE(answer.is_object()) << "the request went unanswered";
        // Both outcomes are accepted. An error must be the one for memory, with its exact text, so
        // a failure for another reason does not pass as one.
        if (answer.contains("error")) {
            ++ran_out;
            EXPECT_EQ(answer["error"]["code"], -32603);
            EXPECT_EQ(answer["error"]["message"], "lib panic：記憶體不足（配置失敗）——已隔離為單請求錯誤");
        } else {
            const std::string text = answer["result"]["content"][0]["text"].get<std::string>();
            EXPECT_TRUE(text.starts_with("[OK] graph_query impact_radius\n{")) << text.substr(0, 200);
        }
        // Starts at 1 because session 0 made the big request. These calls come after its answer
        // and show that its memory was given back or its failure contained.
        for (std::size_t i = 1; i < sessions.size(); ++i) {
            const ordered_json other = call_tool(port, sessions[i], 2, "semantic_search", small);
            ASSERT_TRUE(other.is_object()) << "session " << i << " went unanswered";
            ASSERT_TRUE(other.contains("result")) << other.dump();
            // The closing quote ends the name, so f170 or f1700 would not count as a match for
            // f17.
            EXPECT_NE(other["result"]["content"][0]["text"].get<std::string>().find("::f17\""), std::string::npos)
                << other.dump();
        }
        EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
    }
    EXPECT_GT(ran_out, 0) << "no limit was small enough to matter";
}

TEST(McpServerProgram, BusyConnectionsPastTheCapGet503) {
    // 64 descriptors leave room for 48 connections.
    HttpServer server("0", {"prlimit", "--nofile=64", "--"});
    const std::uint16_t port = server.port();
    const std::string sid = start_session(port);
    std::vector<int> streams;
    // Each event stream stays open after its head, so it keeps its connection busy; 48 of them
    // fill the server. Reading each head before the next connect makes sure that the stream is
    // really being served.
    for (int i = 0; i < 48; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " +
                                      sid + "\r\n\r\n"));
        // Only the head is read, because an open stream has no end to wait for.
        auto head = read_reply(fd, 10s, true);
        ASSERT_TRUE(head);
        ASSERT_EQ(head->status, 200);
        streams.push_back(fd);
    }
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string headers = kJson + "Mcp-Session-Id: " + sid + "\r\n";
    // This is the 49th connection. It must get a proper refusal, with a hint of when to try again,
    // instead of being dropped or left waiting.
    HttpReply refused = http(port, "POST", "/mcp", headers, ping);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.headers["retry-after"], "1");
    for (int fd : streams) ::close(fd);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The names of the optional libraries the process has mapped.
std::set<std::string> optional_libraries_mapped(pid_t pid) {
    std::set<std::string> found;
    // The maps file lists the path of each file mapped into the process. The names are matched as
    // substrings, so a version suffix after ".so" does not matter.
    const std::string maps = testing::read_text("/proc/" + std::to_string(pid) + "/maps");
    for (const char* name : {"libcrypto.so", "libicuuc.so", "libpcre2-8.so", "libigraph.so"})
        if (maps.find(name) != std::string::npos) found.insert(name);
    return found;
}

// Compares the server's mapped libraries before and after a build, which shows that they are
// loaded on demand and not at start.
TEST(McpServerProgram, OptionalLibrariesOpenOnTheirFirstUse) {
    testing::TempDir dir;
    const std::filesystem::path repo = dir.path() / "repo";
    testing::write_text(repo / "app.py", "def run():\n    return helper()\n\n\ndef helper():\n    return 1\n");
    testing::init_git_repo(repo);
    const char* path = std::getenv("PATH");
    HttpServer server("0", {},
                      {"PATH=" + std::string(TESSARY_PLATFORM_DIR) + ":" +
                           (testing::source_dir() / "node_modules/.bin").string() + ":" + (path ? path : ""),
                       "HOME=" + dir.path().string()});
    const std::uint16_t port = server.port();
    const std::string headers = kJson + "Mcp-Session-Id: " + start_session(port) + "\r\n";
    // Answering initialize needed none of them.
    EXPECT_EQ(optional_libraries_mapped(server.pid()), std::set<std::string>{});

    // A build digests every source file: the crypto library is opened then, and works.
    const std::string call =
        ordered_json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                     {"params", {{"name", "build"}, {"arguments", {{"repo_root", repo.string()}, {"producer", "python"}}}}}}
            .dump();
    HttpReply built = http(port, "POST", "/mcp", headers, call);
    ASSERT_EQ(built.status, 200) << built.body;
    ordered_json answer = ordered_json::parse(built.body);
    ASSERT_TRUE(answer.contains("result")) << built.body;
    // A tool can report failure inside a normal result through isError; when the field is absent,
    // the call counts as a success.
    EXPECT_FALSE(answer["result"].value("isError", false)) << built.body;
    EXPECT_TRUE(std::filesystem::exists(repo / ".tessary/graph.db"));
    // Checks just the library a build needs; the other three are not looked at after the build.
    EXPECT_TRUE(optional_libraries_mapped(server.pid()).contains("libcrypto.so")) << built.body;
}

}  // namespace
}  // namespace tessary

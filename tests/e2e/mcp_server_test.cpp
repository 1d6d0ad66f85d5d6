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

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/tool_output.h"

extern char** environ;

namespace tessary {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kMcp = TESSARY_MCP_BIN;
const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

common::ProcessResult run_mcp(const std::vector<std::string>& args, std::string stdin_data = {}) {
    common::ProcessOptions o;
    o.stdin_data = std::move(stdin_data);
    o.timeout = std::chrono::milliseconds(60000);
    auto r = common::run_process(kMcp, args, o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : common::ProcessResult{};
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The HTTP mode as a child process, stopped when the object goes away.
class HttpServer {
public:
    explicit HttpServer(const std::string& port_text) {
        int err_pipe[2];
        EXPECT_EQ(::pipe(err_pipe), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("TESSARY_MCP_PORT=")) env_text.emplace_back(*e);
        env_text.push_back("TESSARY_MCP_PORT=" + port_text);
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(kMcp.c_str()), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, kMcp.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(err_pipe[1]);
        err_fd_ = err_pipe[0];
        // Until the listening line or the child's end.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (stderr_text_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{err_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(err_fd_, buf, sizeof buf);
            if (n <= 0) break;
            stderr_text_.append(buf, static_cast<std::size_t>(n));
        }
    }
    ~HttpServer() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(err_fd_);
    }
    const std::string& stderr_text() const { return stderr_text_; }
    // The exit status once the child has ended by itself within the time given.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    bool exited_ = false;
    std::string stderr_text_;
};

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// One request on its own connection; `raw_headers` lines end in "\r\n".
HttpReply http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& raw_headers,
               const std::string& body = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n" + raw_headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (std::size_t done = 0; done < req.size();) {
        ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before reading everything
        done += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    HttpReply reply;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < head_end) {
        auto eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        pos = eol + 2;
    }
    reply.body = raw.substr(head_end + 4);
    if (reply.headers["transfer-encoding"] == "chunked") {
        std::string decoded;
        std::size_t p = 0;
        while (p < reply.body.size()) {
            auto eol = reply.body.find("\r\n", p);
            std::size_t size = std::stoul(reply.body.substr(p, eol - p), nullptr, 16);
            if (size == 0) break;
            decoded += reply.body.substr(eol + 2, size);
            p = eol + 2 + size + 2;
        }
        reply.body = decoded;
    }
    return reply;
}

const std::string kJson = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";

std::string start_session(std::uint16_t port) {
    HttpReply r = http(port, "POST", "/mcp", kJson + "Host: 127.0.0.1\r\n", kInit);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.headers["mcp-session-id"];
}

TEST(McpServerProgram, CommandLine) {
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
    EXPECT_EQ(before.exit_code, 2);
    EXPECT_TRUE(before.err.starts_with("[FAIL] stdio serve 失敗：")) << before.err;
    EXPECT_EQ(before.out, "");

    auto first_ping = run_mcp({"--stdio"}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    EXPECT_EQ(first_ping.exit_code, 2);

    auto twice = run_mcp({"--stdio", "--stdio"}, kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    EXPECT_EQ(twice.exit_code, 0) << twice.err;
    EXPECT_EQ(ordered_json::parse(twice.out)["result"]["capabilities"], ordered_json::parse(R"({"tools":{}})"));
}

// Malformed messages of every kind, and what each must get: an error code, or no answer at all.
struct Malformed {
    std::string text;
    std::optional<int> code;
};
std::vector<Malformed> malformed_messages() {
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
    for (std::size_t i = 0; all.size() < 1000; ++i) all.push_back(base[i % base.size()]);
    return all;
}

TEST(McpServerProgram, ThousandMalformedMessagesOverStdio) {
    const auto messages = malformed_messages();
    std::string input = kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    std::vector<int> expected;
    for (const auto& m : messages) {
        input += m.text + "\n";
        if (m.code) expected.push_back(*m.code);
    }
    input += R"({"jsonrpc":"2.0","id":"last","method":"ping"})" "\n";
    auto r = run_mcp({"--stdio"}, input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<int> got;
    std::string last;
    std::size_t pos = r.out.find('\n') + 1;  // past the initialize answer
    while (pos < r.out.size()) {
        auto nl = r.out.find('\n', pos);
        ordered_json reply = ordered_json::parse(r.out.substr(pos, nl - pos));
        EXPECT_EQ(reply["jsonrpc"], "2.0");
        if (reply.contains("error")) got.push_back(reply["error"]["code"].get<int>());
        else last = reply["id"].dump();
        pos = nl + 1;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(last, "\"last\"");
}

TEST(McpServerProgram, ThousandMalformedMessagesOverHttp) {
    const std::uint16_t port = free_port();
    HttpServer server(std::to_string(port));
    ASSERT_EQ(server.stderr_text(), "[OK] tessary MCP listening on 127.0.0.1:" + std::to_string(port) + "/mcp\n");
    const std::string sid = start_session(port);
    const std::string headers = kJson + "Mcp-Session-Id: " + sid + "\r\n";
    for (const auto& m : malformed_messages()) {
        HttpReply r = http(port, "POST", "/mcp", headers, m.text);
        if (!m.code) {
            EXPECT_EQ(r.status, 202) << m.text;
            continue;
        }
        const bool undecodable = *m.code == -32700 || (*m.code == -32600 && !ordered_json::accept(m.text)) ||
                                 r.status == 400;
        EXPECT_TRUE(r.status == (undecodable ? 400 : 200)) << m.text << " → " << r.status;
        ordered_json reply = ordered_json::parse(r.body, nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << m.text << " → " << r.body;
        EXPECT_EQ(reply["error"]["code"], *m.code) << m.text;
    }
    HttpReply ping = http(port, "POST", "/mcp", headers, R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ordered_json::parse(ping.body)["id"], "last");
}

TEST(McpServerProgram, HttpGuardsAndSessions) {
    const std::uint16_t port = free_port();
    HttpServer server("+" + std::to_string(port));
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
        std::string text;  // the plain-text body, when it is one
    };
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
    };
    for (const auto& c : cases) {
        HttpReply r = http(port, c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
        if (!c.text.empty()) { EXPECT_EQ(r.body, c.text) << c.name; }
        for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("access-control-")) << c.name;
    }

    // A body past the cap is refused before it is read whole; the server keeps serving.
    HttpReply big = http(port, "POST", "/mcp", with_sid, std::string(8 * 1024 * 1024 + 1, ' '));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(http(port, "POST", "/mcp", with_sid, ping).status, 200);

    // A tool call answers on an event stream that names its reconnection delay.
    HttpReply call = http(port, "POST", "/mcp", with_sid,
                          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"refs","arguments":{"symbol":"x","repo_root":"/nonexistent"}}})");
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.headers["content-type"], "text/event-stream");
    EXPECT_TRUE(call.body.starts_with("retry: 3000\n\nevent: message\ndata: {")) << call.body;
    EXPECT_NE(call.body.find("\"code\":-32603"), std::string::npos) << call.body;

    // DELETE ends the session; its id is unknown afterwards.
    EXPECT_EQ(http(port, "DELETE", "/mcp", "Mcp-Session-Id: " + sid + "\r\n").status, 200);
    EXPECT_EQ(http(port, "POST", "/mcp", with_sid, ping).status, 404);
    EXPECT_EQ(http(port, "DELETE", "/mcp", "Mcp-Session-Id: " + sid + "\r\n").status, 404);

    // A second server on the same port fails to bind and the first goes on.
    HttpServer second(std::to_string(port));
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(2));
    EXPECT_TRUE(second.stderr_text().starts_with("[FAIL] bind 127.0.0.1:" + std::to_string(port) + " 失敗："))
        << second.stderr_text();
    EXPECT_NE(start_session(port), "");
}

TEST(McpServerProgram, PortZeroListensWhereTheSystemSays) {
    HttpServer server("0");
    EXPECT_EQ(server.stderr_text(), "[OK] tessary MCP listening on 127.0.0.1:0/mcp\n");
}

}  // namespace
}  // namespace tessary

/*
 * Starts the MCP server as a child process and talks to it over loopback sockets, one connection
 * per request. The HttpServer constructor waits for the child's first line on standard error, from
 * which listening_port reads the port that http needs. http writes the request by hand, reads
 * until the connection ends and leaves the decoding to parse_reply. start_session comes before
 * call_tool, which sends back the session identifier it returned. The constructor and
 * read_stderr_until gather the child's output in one growing string.
 */
#include "support/mcp_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/deadline.h"
#include "support/test_util.h"

extern char** environ;

namespace tessary::testing {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// Ends in a line break of its own, so callers append further header lines directly.
const std::string kJson = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";

// The port counts only when "/mcp" and the line end follow it, so a line that has arrived in part
// gives 0, not the first digits of a longer number.
std::uint16_t listening_port(const std::string& text) {
    static const std::string kLine = "[OK] tessary MCP listening on 127.0.0.1:";
    const auto at = text.find(kLine);
    if (at == std::string::npos) return 0;
    unsigned long value = 0;
    std::size_t i = at + kLine.size();
    const std::size_t first = i;
    // Stops taking digits once the value passes 65535, so a long run cannot overflow: 70000 leaves
    // the loop after its fifth digit and is refused below.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value <= 65535; ++i)
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (i == first || value > 65535 || text.compare(i, 5, "/mcp\n") != 0) return 0;
    return static_cast<std::uint16_t>(value);
}

HttpReply http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& raw_headers,
               const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // Status 0 tells the caller that no connection was made.
        return {};
    }
    // An HTTP/1.1 request names its host; a case that gives its own Host lines keeps them.
    const bool own_host = raw_headers.starts_with("Host:") || raw_headers.find("\nHost:") != std::string::npos;
    // "Connection: close" asks the server to end the connection after its answer, which is how the
    // receive loop below knows the reply is complete.
    std::string req = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n" +
                      (own_host ? "" : "Host: 127.0.0.1\r\n") + raw_headers;
    // A POST without a body still states a length of 0.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (std::size_t done = 0; done < req.size();) {
        // send may take only part of the request, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before reading everything
        done += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return parse_reply(raw);
}

HttpReply parse_reply(const std::string& raw) {
    HttpReply reply;
    auto head_end = raw.find("\r\n\r\n");
    // The status code is the three characters from offset 9 of "HTTP/1.1 200", so 12 is the least
    // length that holds it.
    if (head_end == std::string::npos || raw.size() < 12) return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    // The last header line ends at head_end itself, so pos then moves past it and the loop stops;
    // a head with only a status line skips the loop.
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
    // The lookup adds an empty "transfer-encoding" entry to the map when the reply had none.
    if (reply.headers["transfer-encoding"] == "chunked") {
        std::string decoded;
        std::size_t p = 0;
        while (p < reply.body.size()) {
            auto eol = reply.body.find("\r\n", p);
            std::size_t size = std::stoul(reply.body.substr(p, eol - p), nullptr, 16);
            if (size == 0) break;
            decoded += reply.body.substr(eol + 2, size);
            // Steps over the size line, the data and the line break after it: for
            // "5\r\nhello\r\n0\r\n\r\n" p goes from 0 to 1 + 2 + 5 + 2 = 10, where the size 0 ends
            // the loop.
            p = eol + 2 + size + 2;
        }
        reply.body = decoded;
    }
    return reply;
}

HttpServer::HttpServer(const std::string& port_text, const std::vector<std::string>& wrapper,
                    const std::vector<std::string>& extra_env) {
    int err_pipe[2];
    EXPECT_EQ(::pipe(err_pipe), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
    std::vector<std::string> overrides{"TESSARY_MCP_PORT=" + port_text};
    overrides.insert(overrides.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> env_text = environment_with(overrides);
    const std::vector<char*> envp = spawn_pointers(env_text);
    std::vector<std::string> words = wrapper;
    words.push_back(kMcp);
    const std::vector<char*> argv = spawn_pointers(words);
    // Looks the first word up in PATH, so a wrapper can be given by its bare name.
    EXPECT_EQ(::posix_spawnp(&pid_, words[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    // Until the listening line or the child's end.
    const Deadline deadline(20s);
    while (stderr_text_.find('\n') == std::string::npos && !deadline.passed()) {
        pollfd p{err_fd_, POLLIN, 0};
        // Short waits bring the loop back to the deadline even while the child stays silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(err_fd_, buf, sizeof buf);
        // End of file comes once the child has ended, because the parent closed its own copy of
        // the write end after the spawn.
        if (n <= 0) break;
        stderr_text_.append(buf, static_cast<std::size_t>(n));
    }
}

// A child already reaped by wait_exit is left alone, since the system may have given its pid to
// another process.
HttpServer::~HttpServer() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_fd_);
}

// Searches everything gathered since the start, so a text that has already shown returns at once
// without reading.
const std::string& HttpServer::read_stderr_until(const std::string& text, std::chrono::milliseconds limit) {
    const Deadline deadline(limit);
    while (stderr_text_.find(text) == std::string::npos && !deadline.passed()) {
        pollfd p{err_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n <= 0) break;
        stderr_text_.append(buf, static_cast<std::size_t>(n));
    }
    return stderr_text_;
}

// Success reaps the child, so its status is given once; a later call finds nothing to wait for and
// returns nullopt at its limit.
std::optional<int> HttpServer::wait_exit(std::chrono::milliseconds limit) {
    const Deadline deadline(limit);
    // Looks at least once, so that a limit of zero asks whether it has ended already.
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (deadline.passed()) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// A reply without the session header gives an empty identifier.
std::string start_session(std::uint16_t port) {
    HttpReply r = http(port, "POST", "/mcp", kJson + "Host: 127.0.0.1\r\n", kInit);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.headers["mcp-session-id"];
}

ordered_json call_tool(std::uint16_t port, const std::string& sid, int id, const std::string& tool,
                       const ordered_json& arguments) {
    const ordered_json call = {{"jsonrpc", "2.0"},
                               {"id", id},
                               {"method", "tools/call"},
                               {"params", {{"name", tool}, {"arguments", arguments}}}};
    const HttpReply r = http(port, "POST", "/mcp", kJson + "Mcp-Session-Id: " + sid + "\r\n", call.dump());
    // The false turns parse exceptions off, so an empty body from a failed connection becomes a
    // discarded value.
    return ordered_json::parse(r.body, nullptr, false);
}

}  // namespace tessary::testing

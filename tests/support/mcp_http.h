#pragma once
// The MCP server program driven over HTTP as a client drives it: the program as a child process,
// requests on their own connections, sessions and tool calls.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessary::testing {

// The server program under test.
inline const std::string kMcp = TESSARY_MCP_BIN;
// The client's first message of a session.
extern const std::string kInit;
// The headers of a JSON-RPC POST.
extern const std::string kJson;

// The port a listening line ("[OK] tessary MCP listening on 127.0.0.1:{}/mcp") names; 0 when
// `text` holds none. A port picked free by the test and bound later by the server could be taken
// meanwhile by anything else on the machine: the servers under test are started on port 0, and
// the system's choice is read back from this line.
std::uint16_t listening_port(const std::string& text);

// The HTTP mode as a child process, stopped when the object goes away.
class HttpServer {
public:
    // `port_text` is TESSARY_MCP_PORT ("0": the system chooses); `wrapper` runs before the
    // program (prlimit and its options); `extra_env` holds "NAME=value".
    explicit HttpServer(const std::string& port_text = "0", const std::vector<std::string>& wrapper = {},
                        const std::vector<std::string>& extra_env = {});
    // The port it listens on, as its listening line says; 0 when it did not start listening.
    std::uint16_t port() const { return listening_port(stderr_text_); }
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    const std::string& stderr_text() const { return stderr_text_; }
    // Reads what the program wrote on standard error since, until `text` shows or `limit` has
    // passed; everything read so far.
    const std::string& read_stderr_until(const std::string& text, std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }
    // The exit status once the child has ended by itself within the time given; -1 for an end by
    // a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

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

HttpReply parse_reply(const std::string& raw);

// One request on its own connection; `raw_headers` lines end in "\r\n".
HttpReply http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& raw_headers,
               const std::string& body = {});

// A new session's identifier.
std::string start_session(std::uint16_t port);

// One tool call of the session; its JSON-RPC answer, or a discarded value when none came.
nlohmann::ordered_json call_tool(std::uint16_t port, const std::string& sid, int id, const std::string& tool,
                                 const nlohmann::ordered_json& arguments);

}  // namespace tessary::testing

#pragma once
// The two ways `tessary-mcp` serves: one client on standard input and output, or a resident
// streamable-HTTP service on the loopback address.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool_layer.h"

namespace tessary::mcp_server {

inline constexpr std::uint16_t kDefaultPort = 8200;
// The largest message either transport takes: a stdio line or an HTTP request body.
inline constexpr std::size_t kMessageCap = 8 * 1024 * 1024;

// TESSARY_MCP_PORT: an unsigned 16-bit decimal, one leading "+" allowed; anything else, or no
// value, gives the default.
std::uint16_t parse_port(std::optional<std::string_view> text);

// Serves one session on `in_fd`/`out_fd`. Returns the process status: 0 when the client ended a
// session that had begun; 2 after writing "[FAIL] stdio serve 失敗：..." to standard error
// when the initialisation exchange did not happen.
int serve_stdio(std::shared_ptr<const ToolLayer> tools, int in_fd, int out_fd);

// Open connections at most, whatever the descriptor limit allows.
inline constexpr std::size_t kMaxConnections = 4096;

struct HttpLimits {
    std::size_t max_sessions = 1024;
    std::chrono::seconds idle_expiry{3600};
    // 0: the descriptor limit less a reserve (a quarter, at most 64), capped at kMaxConnections.
    std::size_t max_connections = 0;
};

// Binds 127.0.0.1:port and serves "/mcp" until killed. Returns the process status (2 after a
// "[FAIL]" line on a bind or serving failure).
int serve(std::function<std::shared_ptr<const ToolLayer>()> make_tools, std::uint16_t port,
          const HttpLimits& limits = {});

}  // namespace tessary::mcp_server

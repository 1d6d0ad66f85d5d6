// The HTTP mode's rules that need no server: port text, Host and Origin guards, media types.

#include <gtest/gtest.h>

#include "mcp/http_guard.h"
#include "mcp/mcp_server.h"

namespace tessary::mcp_server {
namespace {

// Each pair holds a port text and the number parse_port must give for it. 8200 answers both an
// unset port and any refused text: "65536" is one past the range and falls back, while "0" and
// "65535" are taken as they are.
TEST(ServerRules, PortText) {
    const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
        {std::nullopt, 8200}, {"8300", 8300}, {"+8300", 8300}, {"08300", 8300}, {"65535", 65535}, {"0", 0},
        {"65536", 8200}, {"-1", 8200}, {" 8300", 8200}, {"8300 ", 8200}, {"", 8200}, {"+", 8200}, {"++1", 8200},
        {"abc", 8200}, {"83a0", 8200}, {"99999999999999999999", 8200}, {"0000000000000000008300", 8300},
    };
    // The table owns its strings, so each is turned into a view for the call; an unset entry has
    // to stay nullopt and not become empty text.
    for (const auto& [text, port] : cases)
        EXPECT_EQ(parse_port(text ? std::optional<std::string_view>(*text) : std::nullopt), port) << text.value_or("unset");
}

// Both guards match the whole host and not its beginning, so "localhost.evil.example" and
// "127.0.0.1.nip.io" fail although they start with an allowed name.
TEST(ServerRules, HostAndOriginGuards) {
    for (auto host : {"localhost", "LOCALHOST", "127.0.0.1", "localhost:8200", "127.0.0.1:1", "[::1]", "[::1]:8200", "::1"})
        EXPECT_TRUE(host_allowed(host)) << host;
    for (auto host : {"evil.example", "localhost.evil.example", "127.0.0.2", "localhost:", "localhost:x", "[::2]",
                      "[::1", "0.0.0.0", "", "127.0.0.1.nip.io"})
        EXPECT_FALSE(host_allowed(host)) << host;
    for (auto origin : {"http://localhost", "https://localhost:3000", "http://127.0.0.1:8200", "https://[::1]",
                        "HTTP://LOCALHOST"})
        EXPECT_TRUE(origin_allowed(origin)) << origin;
    // An origin needs http or https and nothing after the host and port. A bare "::1" passes as a
    // Host but not here, where IPv6 needs its brackets.
    for (auto origin : {"null", "", "file://", "http://evil.example", "http://localhost.evil.example", "ws://localhost",
                        "http://::1", "http://localhost/path", "http://", "chrome-extension://abc"})
        EXPECT_FALSE(origin_allowed(origin)) << origin;
}

TEST(ServerRules, MediaTypes) {
    EXPECT_TRUE(is_json_content_type("application/json"));
    EXPECT_TRUE(is_json_content_type("Application/Json ; charset=utf-8"));
    // A longer subtype that shares the prefix is another type.
    EXPECT_FALSE(is_json_content_type("application/json-seq"));
    EXPECT_FALSE(is_json_content_type("text/plain"));
    EXPECT_FALSE(is_json_content_type(""));
    EXPECT_TRUE(accepts("application/json, text/event-stream", "text/event-stream"));
    // Wildcards match, and the q parameter does not get in the way.
    EXPECT_TRUE(accepts("text/*;q=0.5", "text/event-stream"));
    EXPECT_TRUE(accepts("*/*", "application/json"));
    EXPECT_FALSE(accepts("application/json", "text/event-stream"));
    EXPECT_FALSE(accepts("", "application/json"));
}

// Only the chunked coding alone frames a body the same way for every reader.
TEST(ServerRules, TransferCodings) {
    // Case and the blanks around the word do not count.
    for (auto te : {"chunked", "Chunked", " CHUNKED\t"}) EXPECT_TRUE(is_chunked_coding(te)) << te;
    for (auto te : {"xchunked", "chunked, gzip", "gzip, chunked", "chunked;q=1", "identity", "", "chunked chunked"})
        EXPECT_FALSE(is_chunked_coding(te)) << te;
}

}  // namespace
}  // namespace tessary::mcp_server

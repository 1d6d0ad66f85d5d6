// The HTTP mode's rules that need no server: port text, Host and Origin guards, media types, and
// the arguments of the symbol tools.

#include <gtest/gtest.h>

#include "mcp/http_guard.h"
#include "mcp/mcp_server.h"
#include "mcp/symbol_tools.h"

namespace tessary::mcp_server {
namespace {

TEST(ServerRules, PortText) {
    const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
        {std::nullopt, 8200}, {"8300", 8300}, {"+8300", 8300}, {"08300", 8300}, {"65535", 65535}, {"0", 0},
        {"65536", 8200}, {"-1", 8200}, {" 8300", 8200}, {"8300 ", 8200}, {"", 8200}, {"+", 8200}, {"++1", 8200},
        {"abc", 8200}, {"83a0", 8200}, {"99999999999999999999", 8200}, {"0000000000000000008300", 8300},
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(parse_port(text ? std::optional<std::string_view>(*text) : std::nullopt), port) << text.value_or("unset");
}

TEST(ServerRules, HostAndOriginGuards) {
    for (auto host : {"localhost", "LOCALHOST", "127.0.0.1", "localhost:8200", "127.0.0.1:1", "[::1]", "[::1]:8200", "::1"})
        EXPECT_TRUE(host_allowed(host)) << host;
    for (auto host : {"evil.example", "localhost.evil.example", "127.0.0.2", "localhost:", "localhost:x", "[::2]",
                      "[::1", "0.0.0.0", "", "127.0.0.1.nip.io"})
        EXPECT_FALSE(host_allowed(host)) << host;
    for (auto origin : {"http://localhost", "https://localhost:3000", "http://127.0.0.1:8200", "https://[::1]",
                        "HTTP://LOCALHOST"})
        EXPECT_TRUE(origin_allowed(origin)) << origin;
    for (auto origin : {"null", "", "file://", "http://evil.example", "http://localhost.evil.example", "ws://localhost",
                        "http://::1", "http://localhost/path", "http://", "chrome-extension://abc"})
        EXPECT_FALSE(origin_allowed(origin)) << origin;
}

TEST(ServerRules, MediaTypes) {
    EXPECT_TRUE(is_json_content_type("application/json"));
    EXPECT_TRUE(is_json_content_type("Application/Json ; charset=utf-8"));
    EXPECT_FALSE(is_json_content_type("application/json-seq"));
    EXPECT_FALSE(is_json_content_type("text/plain"));
    EXPECT_FALSE(is_json_content_type(""));
    EXPECT_TRUE(accepts("application/json, text/event-stream", "text/event-stream"));
    EXPECT_TRUE(accepts("text/*;q=0.5", "text/event-stream"));
    EXPECT_TRUE(accepts("*/*", "application/json"));
    EXPECT_FALSE(accepts("application/json", "text/event-stream"));
    EXPECT_FALSE(accepts("", "application/json"));
}

TEST(ServerRules, RefsArguments) {
    struct Case {
        std::string arguments;
        std::string error;  // empty: decodes
    };
    const std::vector<Case> decode = {
        {"{}", "missing field `symbol`"},
        {R"({"symbol":"a"})", "missing field `repo_root`"},
        {R"({"repo_root":"/r"})", "missing field `symbol`"},
        {R"({"symbol":1,"repo_root":"/r"})", "invalid type: integer `1`, expected a string"},
        {R"({"symbol":null})", "invalid type: null, expected a string"},
        {R"({"repo_root":2.5,"symbol":true})", "invalid type: floating point `2.5`, expected a string"},
        {R"({"symbol":["a"],"repo_root":"/r"})", "invalid type: sequence, expected a string"},
        {R"({"symbol":{},"repo_root":"/r"})", "invalid type: map, expected a string"},
        {R"({"symbol":"a","repo_root":-3})", "invalid type: integer `-3`, expected a string"},
        {R"({"Symbol":"a","repo_root":"/r"})", "missing field `symbol`"},
        {R"({"symbol":"","repo_root":"/r","extra":[1]})", ""},
    };
    for (const auto& c : decode) {
        auto r = decode_refs_params(ordered_json::parse(c.arguments));
        if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.arguments;
        else {
            ASSERT_FALSE(r.has_value()) << c.arguments;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // A later duplicate key wins, as the JSON reader keeps it.
    auto dup = decode_refs_params(ordered_json::parse(R"({"symbol":"a","repo_root":"/x","repo_root":"/y"})"));
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->repo_root, "/y");
    EXPECT_EQ(describe_json_value(ordered_json::parse(R"("a\"b\\c\n")")), R"(string "a\"b\\c\n")");

    auto refs = refs_arguments({"--stamp-meta", "/repo"}, false);
    ASSERT_TRUE(refs);
    EXPECT_EQ(*refs, (std::vector<std::string>{"scip_refs", "--repo=/repo", "--", "--stamp-meta"}));
    auto callers = refs_arguments({"Foo", "/-odd"}, true);
    ASSERT_TRUE(callers);
    EXPECT_EQ(*callers, (std::vector<std::string>{"scip_refs", "--callers", "--repo=/-odd", "--", "Foo"}));
    for (auto root : {"", "repo", "./repo", "-x"}) {
        auto refused = refs_arguments({"Foo", root}, false);
        ASSERT_FALSE(refused) << root;
        EXPECT_EQ(refused.error().code, kInvalidParams);
    }
}

}  // namespace
}  // namespace tessary::mcp_server

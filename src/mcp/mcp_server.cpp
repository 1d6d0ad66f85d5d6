/*
 * Turns the port setting into a number digit by digit, falling back to the default at the first
 * fault.
 */
#include "mcp/mcp_server.h"

namespace tessary::mcp_server {

std::uint16_t parse_port(std::optional<std::string_view> text) {
    if (!text) return kDefaultPort;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kDefaultPort;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefaultPort;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked at every digit, so the next step reaches at most 655359 and cannot wrap, however
        // long the text.
        if (value > 65535) return kDefaultPort;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace tessary::mcp_server

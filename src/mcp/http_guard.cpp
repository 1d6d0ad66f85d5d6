/*
 * Decides from header text alone whether a request may be served and which media types it names.
 * The Host and Origin checks trim their value and share one parser for the authority, which
 * differs between them only in whether a bare IPv6 address passes. The functions keep no state and
 * work on views into the caller's text, so that text must outlive each call.
 */
#include "mcp/http_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tessary::mcp_server {

namespace {

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True for empty input, so the caller checks that a digit is present.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "name[:port]" or "[v6][:port]" → whether the name is a loopback name of this service.
bool loopback_authority(std::string_view authority, bool bare_v6_ok) {
    std::string_view host;
    std::string_view rest;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:80" the bracket closes at index 4, giving host "::1" and rest ":80".
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
        if (!iequals(host, "::1")) return false;
    } else {
        auto colon = authority.find(':');
        // Two colons mean an IPv6 address without brackets, where a port could not be told apart
        // from the address.
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
            return bare_v6_ok && iequals(authority, "::1");
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
        if (!iequals(host, "localhost") && host != "127.0.0.1") return false;
    }
    if (rest.empty()) return true;
    // A colon with nothing after it is refused, as in "localhost:".
    return rest.size() > 1 && rest.front() == ':' && all_digits(rest.substr(1));
}

std::string_view media_type(std::string_view value) {
    return trim_blank(value.substr(0, value.find(';')));
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The cast is needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool host_allowed(std::string_view host) {
    host = trim_blank(host);
    return loopback_authority(host, true);
}

bool origin_allowed(std::string_view origin) {
    origin = trim_blank(origin);
    std::string_view authority;
    if (origin.size() > 7 && iequals(origin.substr(0, 7), "http://")) authority = origin.substr(7);
    else if (origin.size() > 8 && iequals(origin.substr(0, 8), "https://")) authority = origin.substr(8);
    else return false;  // "null", other schemes, garbage
    return loopback_authority(authority, false);
}

bool is_chunked_coding(std::string_view transfer_encoding) {
    // The whole value is compared, so a list such as "gzip, chunked" does not pass.
    return iequals(trim_blank(transfer_encoding), "chunked");
}

bool is_json_content_type(std::string_view content_type) {
    return iequals(media_type(content_type), "application/json");
}

bool accepts(std::string_view accept, std::string_view wanted) {
    const std::string_view family = wanted.substr(0, wanted.find('/'));
    while (!accept.empty()) {
        auto comma = accept.find(',');
        std::string_view item = media_type(accept.substr(0, comma));
        if (iequals(item, wanted) || item == "*/*") return true;
        if (item.size() == family.size() + 2 && iequals(item.substr(0, family.size()), family) &&
            item.substr(family.size()) == "/*")
            return true;
        if (comma == std::string_view::npos) break;
        accept.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace tessary::mcp_server

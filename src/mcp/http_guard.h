#pragma once
// Request checks of the HTTP mode that need no HTTP library: the DNS-rebinding guards and the
// media-type tests.

#include <string_view>

namespace tessary::mcp_server {

// ASCII letters compared without case (header values, media types).
bool iequals(std::string_view a, std::string_view b);
// The Host header names the loopback service: "localhost", "127.0.0.1" or "[::1]", any port.
// The header may be absent only from an HTTP/1.0 request (the transport checks that).
bool host_allowed(std::string_view host);
// No Origin is allowed; a present one must be http(s) on localhost, 127.0.0.1 or [::1].
bool origin_allowed(std::string_view origin);
// A Transfer-Encoding value that is exactly the chunked coding (case and blanks aside).
bool is_chunked_coding(std::string_view transfer_encoding);
// The media type of a Content-Type header, parameters ignored, is application/json.
bool is_json_content_type(std::string_view content_type);
// The Accept header lists the media type (or a wildcard that covers it).
bool accepts(std::string_view accept, std::string_view media_type);

}  // namespace tessary::mcp_server

#pragma once
// Reading a request of the HTTP mode off its connection, and the answers given on a connection
// that closes after them: a request that cannot be read, for its size or for the memory left, is
// answered from here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace tessary::mcp_server {

// Longest request head taken; a longer one is answered 431.
inline constexpr std::uint32_t kHeaderLimit = 8 * 1024;

using BodyParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using ClosingAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// A bodiless answer on a connection that is then closed (the request may not have been read).
ClosingAnswer closing_answer(boost::beast::http::status status, std::string_view text);

// Writes the answer; false, for the connection is to be closed after it.
boost::asio::awaitable<bool> write_closing(boost::beast::tcp_stream& stream, ClosingAnswer res);

// Ends the connection without losing the last answer.
boost::asio::awaitable<void> linger_close(boost::beast::tcp_stream& stream);

// What one read of a body may add to it at most.
inline constexpr std::size_t kReadAhead = 64 * 1024 + kHeaderLimit;

// Gives `body` room for `needed` bytes, growing it to `wanted` (bounded by the message cap) when
// it must grow; false when the address-space limit leaves no room for them and their decoding, or
// the allocation fails.
bool make_room(std::string& body, std::size_t needed, std::size_t wanted);

// The 503 for a request whose `part` ("head" or "body") the memory left cannot hold.
ClosingAnswer out_of_memory_refusal(std::string_view part = "body");

// Answers a request whose reading ran out of memory with the 503 for memory, or, when even that
// does not fit, writes one line on the server's standard error.
boost::asio::awaitable<void> refuse_unread(boost::beast::tcp_stream& stream, std::string_view part);

// The server's line for a request that went unanswered for want of memory, written without
// allocating.
void log_unanswered_for_memory() noexcept;

// One step of reading a request into `parser`, as http::async_read_some takes it, and the whole
// head, as http::async_read_header does; a failed allocation reaches the caller as an exception.
template <class Parser>
boost::asio::awaitable<boost::system::error_code> read_step(boost::beast::tcp_stream& stream,
                                                            boost::beast::flat_buffer& buffer, Parser& parser);
template <class Parser>
boost::asio::awaitable<boost::system::error_code> read_head(boost::beast::tcp_stream& stream,
                                                            boost::beast::flat_buffer& buffer, Parser& parser);

}  // namespace tessary::mcp_server

#include "mcp/http_read.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "core/exception_text.h"
#include "core/memory_reserve.h"
#include "mcp/mcp_server.h"
#include "mcp/session.h"

namespace tessary::mcp_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

ClosingAnswer closing_answer(http::status status, std::string_view text) {
    ClosingAnswer res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = text;
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

net::awaitable<bool> write_closing(beast::tcp_stream& stream, ClosingAnswer res) {
    error_code ec;
    stream.expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    co_return false;
}

// What the client still sends (a body refused unread) is read and dropped for a moment, since
// closing over unread bytes resets the connection and the answer with it.
net::awaitable<void> linger_close(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        std::array<char, 16384> sink;
        std::size_t drained = 0;
        stream.expires_after(std::chrono::seconds(2));
        while (drained < 2 * kMessageCap) {
            const std::size_t n =
                co_await stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
            if (ec) break;
            drained += n;
        }
    }
    stream.close();
}

bool make_room(std::string& body, std::size_t needed, std::size_t wanted) {
    if (body.capacity() >= needed) return true;
    const std::size_t grow_to = std::clamp(wanted, needed, std::max(needed, kMessageCap));
    if (!room_for_message(grow_to, true)) return false;
    try {
        const common::AllocationsMayFail may_fail;
        body.reserve(grow_to);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Refused, and the connection closed; other connections go on.
ClosingAnswer out_of_memory_refusal(std::string_view part) {
    auto res = closing_answer(http::status::service_unavailable,
                              fmt::format("Service Unavailable: {}: the request {} does not fit in the memory left; "
                                          "retry later",
                                          kOutOfMemoryText, part));
    res.set(http::field::retry_after, "1");
    return res;
}

// Without allocating: the answer itself did not fit.
void log_unanswered_for_memory() noexcept {
    static constexpr std::string_view kTail = ": a request could not be read nor answered; its connection was closed\n";
    std::fwrite("[WARN] ", 1, 7, stderr);
    std::fwrite(kOutOfMemoryText.data(), 1, kOutOfMemoryText.size(), stderr);
    std::fwrite(kTail.data(), 1, kTail.size(), stderr);
    std::fflush(stderr);
}

net::awaitable<void> refuse_unread(beast::tcp_stream& stream, std::string_view part) {
    std::optional<ClosingAnswer> res;
    try {
        res = out_of_memory_refusal(part);
    } catch (const std::bad_alloc&) {
    }
    bool written = false;
    if (res) {
        try {
            co_await write_closing(stream, std::move(*res));
            written = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!written) log_unanswered_for_memory();
}

// The parsing and the buffer's growth are done in the connection's coroutine instead of inside the
// read's completion, as beast's own reads do them: an allocation that fails there (a long head)
// reaches the coroutine, which answers for it, where inside the completion it could only end the
// event loop's run and leave the connection hanging.
template <class Parser>
net::awaitable<error_code> read_step(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
    error_code ec;
    for (;;) {
        if (buffer.size() != 0) {
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec != http::error::need_more) co_return ec;
            ec = {};
        }
        const std::size_t size = beast::read_size(buffer, 65536);
        if (size == 0) co_return error_code(http::error::buffer_overflow);
        const std::size_t n =
            co_await stream.async_read_some(buffer.prepare(size), net::redirect_error(net::use_awaitable, ec));
        if (ec == net::error::eof) {
            if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
            ec = {};
            parser.put_eof(ec);
            co_return ec;
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

template <class Parser>
net::awaitable<error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
    error_code ec;
    while (!ec && !parser.is_header_done()) ec = co_await read_step(stream, buffer, parser);
    co_return ec;
}

template net::awaitable<error_code> read_step(beast::tcp_stream&, beast::flat_buffer&, BodyParser&);
template net::awaitable<error_code> read_head(beast::tcp_stream&, beast::flat_buffer&, BodyParser&);
template net::awaitable<error_code> read_head(beast::tcp_stream&, beast::flat_buffer&, HeadParser&);

}  // namespace tessary::mcp_server

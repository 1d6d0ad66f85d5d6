// The streamable-HTTP transport on 127.0.0.1. The one file that includes Boost.Beast.

#include <algorithm>
#include <utility>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>

#include "mcp/http_guard.h"
#include "mcp/mcp_server.h"
#include "mcp/session.h"
#include "mcp/session_store.h"
#include "mcp/worker_pool.h"

namespace tessary::mcp_server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using boost::system::error_code;

constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
constexpr std::string_view kRetryField = "retry: 3000\n\n";
constexpr const char* kSessionHeader = "Mcp-Session-Id";
// A connection that sends nothing for this long is closed (an open SSE stream is exempt).
constexpr auto kReadTimeout = std::chrono::minutes(5);

struct Server {
    Server(std::function<std::shared_ptr<const ToolLayer>()> tools, const HttpLimits& limits)
        : make_tools(std::move(tools)), store(limits.max_sessions, limits.idle_expiry) {}
    std::function<std::shared_ptr<const ToolLayer>()> make_tools;
    SessionStore store;
};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

void log_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

class Exchange {
public:
    Exchange(beast::tcp_stream& stream, const Request& req, Server& server)
        : stream_(stream), req_(req), server_(server) {}

    // Answers the request; false when the connection is to be closed afterwards.
    net::awaitable<bool> run() {
        std::string_view target = sv(req_.target());
        target = target.substr(0, target.find('?'));
        if (target != "/mcp") co_return co_await plain(http::status::not_found, "Not Found");
        if (auto host = req_.find(http::field::host); host != req_.end() && !host_allowed(sv(host->value())))
            co_return co_await plain(http::status::forbidden, "Forbidden: Host header is not allowed");
        if (auto origin = req_.find(http::field::origin); origin != req_.end() && !origin_allowed(sv(origin->value())))
            co_return co_await plain(http::status::forbidden, "Forbidden: Origin header is not allowed");
        switch (req_.method()) {
            case http::verb::post: co_return co_await post();
            case http::verb::get: co_return co_await get();
            case http::verb::delete_: co_return co_await remove();
            default: {
                http::response<http::string_body> res{http::status::method_not_allowed, req_.version()};
                res.set(http::field::allow, "GET, POST, DELETE");
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.body() = "Method Not Allowed";
                co_return co_await send(std::move(res));
            }
        }
    }

private:
    net::awaitable<bool> send(http::response<http::string_body> res) {
        res.keep_alive(req_.keep_alive());
        res.prepare_payload();
        error_code ec;
        stream_.expires_after(std::chrono::seconds(30));
        co_await http::async_write(stream_, res, net::redirect_error(net::use_awaitable, ec));
        co_return !ec && res.keep_alive();
    }

    net::awaitable<bool> plain(http::status status, std::string_view text) {
        http::response<http::string_body> res{status, req_.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = text;
        co_return co_await send(std::move(res));
    }

    net::awaitable<bool> json(http::status status, const ordered_json& body, const std::string& session_id) {
        http::response<http::string_body> res{status, req_.version()};
        res.set(http::field::content_type, "application/json");
        if (!session_id.empty()) res.set(kSessionHeader, session_id);
        res.body() = to_wire(body);
        co_return co_await send(std::move(res));
    }

    std::string session_header() const {
        auto it = req_.find(kSessionHeader);
        return it == req_.end() ? std::string() : std::string(it->value());
    }

    // Opens an event stream: the header, then the reconnection delay.
    net::awaitable<bool> open_stream(http::response<http::empty_body>& res,
                                     http::response_serializer<http::empty_body>& sr) {
        res.set(http::field::content_type, "text/event-stream");
        res.set(http::field::cache_control, "no-cache");
        res.keep_alive(req_.keep_alive());
        res.chunked(true);
        error_code ec;
        stream_.expires_never();
        co_await http::async_write_header(stream_, sr, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return false;
        co_return co_await chunk(kRetryField);
    }

    net::awaitable<bool> chunk(std::string_view text) {
        error_code ec;
        stream_.expires_after(std::chrono::seconds(30));
        co_await net::async_write(stream_, http::make_chunk(net::buffer(text.data(), text.size())),
                                  net::redirect_error(net::use_awaitable, ec));
        co_return !ec;
    }

    net::awaitable<bool> close_stream() {
        error_code ec;
        co_await net::async_write(stream_, http::make_chunk_last(), net::redirect_error(net::use_awaitable, ec));
        co_return !ec && req_.keep_alive();
    }

    static std::string event(const ordered_json& message) { return "event: message\ndata: " + to_wire(message) + "\n\n"; }

    net::awaitable<bool> post() {
        auto content_type = req_.find(http::field::content_type);
        if (content_type == req_.end() || !is_json_content_type(sv(content_type->value())))
            co_return co_await plain(http::status::unsupported_media_type,
                                     "Unsupported Media Type: Content-Type must be application/json");
        std::string_view accept;
        if (auto a = req_.find(http::field::accept); a != req_.end()) accept = sv(a->value());
        const bool sse_ok = accepts(accept, "text/event-stream");
        const bool json_ok = accept.empty() || accepts(accept, "application/json");
        if (!sse_ok && !json_ok)
            co_return co_await plain(http::status::not_acceptable,
                                     "Not Acceptable: Client must accept application/json or text/event-stream");

        Decoded decoded = decode_message(req_.body());
        if (decoded.reply) co_return co_await json(http::status::bad_request, *decoded.reply, {});
        const ordered_json& message = *decoded.message;

        std::string id = session_header();
        std::shared_ptr<McpSession> session;
        if (id.empty()) {
            if (!McpSession::is_initialize_request(message))
                co_return co_await plain(http::status::bad_request, "Bad Request: Session ID is required");
            session = std::make_shared<McpSession>(server_.make_tools());
        } else {
            session = server_.store.find(id);
            if (!session) co_return co_await plain(http::status::not_found, "Not Found: Session not found");
        }

        McpSession::Outcome outcome = session->handle(message);
        if (id.empty() && session->initialize_answered()) id = server_.store.add(session);
        if (!message.contains("id") || !message.contains("method")) {
            http::response<http::string_body> res{http::status::accepted, req_.version()};
            co_return co_await send(std::move(res));
        }
        const bool use_sse = !json_ok || (sse_ok && outcome.call.has_value());
        if (outcome.reply) {
            if (!use_sse) co_return co_await json(http::status::ok, *outcome.reply, id);
            http::response<http::empty_body> res{http::status::ok, req_.version()};
            if (!id.empty()) res.set(kSessionHeader, id);
            http::response_serializer<http::empty_body> sr{res};
            if (!co_await open_stream(res, sr) || !co_await chunk(event(*outcome.reply))) co_return false;
            co_return co_await close_stream();
        }
        co_return co_await call(session, std::move(*outcome.call), id, use_sse);
    }

    // Runs the call on a worker; the stream gets a keep-alive comment every 15 s meanwhile.
    net::awaitable<bool> call(std::shared_ptr<McpSession> session, PendingCall pending, const std::string& id,
                              bool use_sse) {
        struct State {
            std::mutex mutex;
            bool done = false;
            std::optional<ordered_json> reply;
        };
        auto state = std::make_shared<State>();
        auto executor = co_await net::this_coro::executor;
        auto timer = std::make_shared<net::steady_timer>(executor);
        WorkerPool::shared().submit([session, pending = std::move(pending), state, timer, executor]() mutable {
            auto reply = session->run_call(pending);
            {
                std::lock_guard lock(state->mutex);
                state->done = true;
                state->reply = std::move(reply);
            }
            net::post(executor, [timer] { timer->cancel(); });
        });

        auto finished = [&] {
            std::lock_guard lock(state->mutex);
            return state->done;
        };
        std::optional<http::response<http::empty_body>> res;
        std::optional<http::response_serializer<http::empty_body>> sr;
        if (use_sse) {
            res.emplace(http::status::ok, req_.version());
            res->set(kSessionHeader, id);
            sr.emplace(*res);
            if (!co_await open_stream(*res, *sr)) co_return false;
        }
        while (!finished()) {
            timer->expires_after(kKeepAliveEvery);
            error_code ec;
            co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
            if (finished()) break;
            // The client is gone: the call runs on, its answer is dropped.
            if (use_sse && !co_await chunk(": keep-alive\n\n")) co_return false;
        }
        std::optional<ordered_json> reply;
        {
            std::lock_guard lock(state->mutex);
            reply = std::move(state->reply);
        }
        if (!use_sse) {
            if (!reply) {
                http::response<http::string_body> accepted{http::status::accepted, req_.version()};
                co_return co_await send(std::move(accepted));
            }
            co_return co_await json(http::status::ok, *reply, id);
        }
        if (reply && !co_await chunk(event(*reply))) co_return false;
        co_return co_await close_stream();
    }

    // The stream for messages the server starts; this server starts none, so it carries only
    // keep-alive comments until the client leaves or the session ends.
    net::awaitable<bool> get() {
        std::string id = session_header();
        if (id.empty()) co_return co_await plain(http::status::bad_request, "Bad Request: Session ID is required");
        if (!server_.store.find(id)) co_return co_await plain(http::status::not_found, "Not Found: Session not found");
        std::string_view accept;
        if (auto a = req_.find(http::field::accept); a != req_.end()) accept = sv(a->value());
        if (!accepts(accept, "text/event-stream"))
            co_return co_await plain(http::status::not_acceptable, "Not Acceptable: Client must accept text/event-stream");
        http::response<http::empty_body> res{http::status::ok, req_.version()};
        res.set(kSessionHeader, id);
        http::response_serializer<http::empty_body> sr{res};
        if (!co_await open_stream(res, sr)) co_return false;
        net::steady_timer timer(co_await net::this_coro::executor);
        for (;;) {
            timer.expires_after(kKeepAliveEvery);
            error_code ec;
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
            if (!server_.store.contains(id)) break;
            if (!co_await chunk(": keep-alive\n\n")) co_return false;
        }
        co_return co_await close_stream();
    }

    net::awaitable<bool> remove() {
        std::string id = session_header();
        if (id.empty()) co_return co_await plain(http::status::bad_request, "Bad Request: Session ID is required");
        if (!server_.store.remove(id)) co_return co_await plain(http::status::not_found, "Not Found: Session not found");
        http::response<http::string_body> res{http::status::ok, req_.version()};
        co_return co_await send(std::move(res));
    }

    beast::tcp_stream& stream_;
    const Request& req_;
    Server& server_;
};

net::awaitable<void> connection(tcp::socket socket, std::shared_ptr<Server> server) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMessageCap);
        error_code ec;
        stream.expires_after(kReadTimeout);
        co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
        if (ec == http::error::body_limit) {
            http::response<http::string_body> res{http::status::payload_too_large, 11};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = fmt::format("Payload Too Large: a request body is at most {} bytes", kMessageCap);
            res.keep_alive(false);
            res.prepare_payload();
            stream.expires_after(std::chrono::seconds(30));
            co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
            break;
        }
        if (ec) break;
        Request req = parser.release();
        Exchange exchange(stream, req, *server);
        if (!co_await exchange.run()) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Server> server) {
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            if (ec == net::error::operation_aborted) co_return;
            continue;  // a connection that failed on its way in costs only itself
        }
        // Answers go out in a few small writes; waiting to coalesce them costs a delayed ACK each.
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = net::make_strand(acceptor.get_executor());
        net::co_spawn(executor, connection(std::move(socket), server), net::detached);
    }
}

net::awaitable<void> expiry_sweep(std::shared_ptr<Server> server) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(60));
        error_code ec;
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        server->store.expire();
    }
}

int fail(std::string_view text) {
    log_line(fmt::format("[FAIL] {}\n", text));
    return 2;
}

}  // namespace

int serve(std::function<std::shared_ptr<const ToolLayer>()> make_tools, std::uint16_t port,
          const HttpLimits& limits) {
    net::io_context ioc;
    auto server = std::make_shared<Server>(std::move(make_tools), limits);

    tcp::acceptor acceptor(ioc);
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("bind 127.0.0.1:{} 失敗：{}", port, ec.message()));
    log_line(fmt::format("[OK] tessary MCP listening on 127.0.0.1:{}/mcp\n", port));

    net::co_spawn(ioc, accept_loop(acceptor, server), net::detached);
    net::co_spawn(ioc, expiry_sweep(server), net::detached);

    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    std::string failure;
    std::mutex failure_mutex;
    auto run = [&] {
        try {
            ioc.run();
        } catch (const std::exception& e) {
            std::lock_guard lock(failure_mutex);
            if (failure.empty()) failure = e.what();
            ioc.stop();
        }
    };
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run);
    run();
    for (auto& t : pool) t.join();
    if (!failure.empty()) return fail(fmt::format("serve 失敗：{}", failure));
    return 0;
}

}  // namespace tessary::mcp_server

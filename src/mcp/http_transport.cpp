// The streamable-HTTP transport on 127.0.0.1. The one file that includes Boost.Beast.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>

#include "core/exception_text.h"
#include "core/heap_pages.h"
#include "core/memory_reserve.h"
#include "mcp/http_guard.h"
#include "mcp/http_read.h"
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
constexpr const char* kProtocolHeader = "MCP-Protocol-Version";
// A connection that sends nothing for this long is closed (an open SSE stream is exempt).
constexpr auto kReadTimeout = std::chrono::minutes(5);

// After a refused accept (no descriptor, no memory) the listener rests this long.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Connections being told 503 at one time; past this they are closed unanswered.
constexpr int kMaxRefusing = 32;
// Request bodies held at one time, in all; a body that would go past it is answered 503.
constexpr std::size_t kBodyBudget = 256 * 1024 * 1024;
// The last part of the budget is kept for small bodies, so that large ones in flight never shut
// out an ordinary request.
constexpr std::size_t kSmallBody = 64 * 1024;
constexpr std::size_t kSmallBodyReserve = 16 * 1024 * 1024;
// A body this small is decoded where it was read; a larger one on a decoding thread, so that the
// I/O threads go on serving other connections meanwhile.
constexpr std::size_t kDecodeInline = 16 * 1024;

// How long an I/O thread waits on the spot for a call it has just handed to a worker.
constexpr auto kQuickCall = std::chrono::microseconds(50);

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void log_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The open connections, each with a way to close it. At the cap a new connection takes the place
// of the one that has waited longest between requests; when none waits, it is refused.
class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

    std::optional<std::uint64_t> admit(std::function<void()> close) {
        std::function<void()> evicted;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            if (open_.size() >= cap_) {
                auto victim = open_.end();
                for (auto it = open_.begin(); it != open_.end(); ++it)
                    if (it->second.idle && (victim == open_.end() || it->second.since < victim->second.since)) victim = it;
                if (victim == open_.end()) return std::nullopt;
                evicted = std::move(victim->second.close);
                open_.erase(victim);
            }
            id = ++next_id_;
            open_.emplace(id, Entry{false, Clock::now(), std::move(close)});
        }
        if (evicted) evicted();
        return id;
    }
    void set_idle(std::uint64_t id, bool idle) {
        std::lock_guard lock(mutex_);
        if (auto it = open_.find(id); it != open_.end()) {
            it->second.idle = idle;
            it->second.since = Clock::now();
        }
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        open_.erase(id);
    }
    std::size_t cap() const { return cap_; }

private:
    struct Entry {
        bool idle;
        Clock::time_point since;
        std::function<void()> close;
    };
    const std::size_t cap_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Entry> open_;
};

// The bytes of request bodies held by all connections.
class BodyBudget {
public:
    // Takes `more` bytes for a body that holds `held` already; false when they do not fit.
    bool take(std::size_t held, std::size_t more) {
        const std::size_t limit = held + more <= kSmallBody ? kBodyBudget : kBodyBudget - kSmallBodyReserve;
        std::size_t used = used_.load();
        do {
            if (more > limit || used > limit - more) return false;
        } while (!used_.compare_exchange_weak(used, used + more));
        return true;
    }
    void give(std::size_t n) { used_ -= n; }

private:
    std::atomic<std::size_t> used_{0};
};

// One request's share of the budget, given back when the body is done with.
class BodyCharge {
public:
    explicit BodyCharge(BodyBudget& budget) : budget_(budget) {}
    BodyCharge(const BodyCharge&) = delete;
    BodyCharge& operator=(const BodyCharge&) = delete;
    ~BodyCharge() { release(); }
    bool grow_to(std::size_t total) {
        if (total <= held_) return true;
        if (!budget_.take(held_, total - held_)) return false;
        held_ = total;
        return true;
    }
    void release() {
        budget_.give(held_);
        held_ = 0;
    }

private:
    BodyBudget& budget_;
    std::size_t held_ = 0;
};

std::size_t decoder_threads() {
    return common::threads_within_limit(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4));
}

struct Server {
    Server(std::function<std::shared_ptr<const ToolLayer>()> tools, const HttpLimits& limits, std::size_t max_connections)
        : make_tools(std::move(tools)),
          store(limits.max_sessions, limits.idle_expiry),
          connections(max_connections),
          decoders(decoder_threads()) {}
    std::function<std::shared_ptr<const ToolLayer>()> make_tools;
    SessionStore store;
    ConnectionTable connections;
    std::atomic<int> refusing{0};
    BodyBudget bodies;
    // Few threads: they bound how many large messages are being decoded, and so their memory.
    net::thread_pool decoders;
};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

class Exchange {
public:
    Exchange(beast::tcp_stream& stream, Request& req, Server& server, BodyCharge& charge)
        : stream_(stream), req_(req), server_(server), charge_(charge) {}

    // Answers the request; false when the connection is to be closed afterwards.
    net::awaitable<bool> run() {
        std::string_view target = sv(req_.target());
        target = target.substr(0, target.find('?'));
        if (target != "/mcp") co_return co_await plain(http::status::not_found, "Not Found");
        // Two Host headers could name two different hosts to two different readers.
        if (req_.count(http::field::host) > 1)
            co_return co_await plain(http::status::bad_request, "Bad Request: more than one Host header");
        if (auto host = req_.find(http::field::host); host != req_.end() && !host_allowed(sv(host->value())))
            co_return co_await plain(http::status::forbidden, "Forbidden: Host header is not allowed");
        // Every Origin counts: a reader that takes another one than this check must not find a foreign one.
        for (auto [it, end] = req_.equal_range(http::field::origin); it != end; ++it)
            if (!origin_allowed(sv(it->value())))
                co_return co_await plain(http::status::forbidden, "Forbidden: Origin header is not allowed");
        // Only a POST reads its body; any other gives its share of the budget back now (a GET
        // may hold its stream open for hours).
        if (req_.method() != http::verb::post) {
            std::string().swap(req_.body());
            charge_.release();
        }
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

    // Whether any of an answer went out (or was on its way) when the exchange stopped.
    bool answer_begun() const { return answer_begun_; }

    // The answer for a request whose handling ran out of memory before any of its answer went
    // out: the error for memory for its request, once the request was read far enough to name
    // one, else that text alone. The connection closes after it.
    http::response<http::string_body> out_of_memory_answer() const {
        if (!request_id_) {
            return closing_answer(http::status::internal_server_error,
                                  fmt::format("Internal Server Error: {}", kOutOfMemoryText));
        }
        // Built from the id alone: a tree made from a list of lists would be taken apart by
        // nlohmann's allocating teardown where memory runs out making it.
        common::HeldJson request = ordered_json::object();
        request["id"] = *request_id_;
        http::response<http::string_body> res{http::status::ok, req_.version()};
        if (!session_.empty()) res.set(kSessionHeader, session_);
        if (json_ok_) {
            res.set(http::field::content_type, "application/json");
            res.body() = out_of_memory_wire(request);
        } else {
            res.set(http::field::content_type, "text/event-stream");
            res.set(http::field::cache_control, "no-cache");
            res.body() = std::string(kRetryField) + event(request);
        }
        res.keep_alive(false);
        res.prepare_payload();
        return res;
    }

private:
    net::awaitable<bool> send(http::response<http::string_body> res) {
        answer_begun_ = true;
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
        // Laid out before the response is made: the text is moved into it, never copied.
        http::response<http::string_body> res{status, req_.version()};
        res.set(http::field::content_type, "application/json");
        if (!session_id.empty()) res.set(kSessionHeader, session_id);
        // An answer too large for the memory left: its request is answered with the error instead.
        res.body() = framed_wire(body);
        co_return co_await send(std::move(res));
    }

    std::string session_header() const {
        auto it = req_.find(kSessionHeader);
        return it == req_.end() ? std::string() : std::string(it->value());
    }

    // A request after initialize names a revision this server speaks, or none at all.
    std::optional<std::string> unsupported_protocol_header() const {
        auto it = req_.find(kProtocolHeader);
        if (it == req_.end() || known_protocol_version(sv(it->value()))) return std::nullopt;
        return std::string(it->value());
    }

    net::awaitable<bool> refuse_protocol(const std::string& version) {
        std::string supported;
        for (auto v : kProtocolVersions) supported += (supported.empty() ? "" : ", ") + std::string(v);
        co_return co_await plain(http::status::bad_request,
                                 fmt::format("Bad Request: Unsupported protocol version: {} (supported versions: {})",
                                             version, supported));
    }

    // One answer as the client asked for it: a JSON body, or a whole event stream of one event
    // (none when the call was cancelled), written at once.
    net::awaitable<bool> answer(const ordered_json* reply, const std::string& id, bool use_sse) {
        if (!use_sse) co_return co_await json(http::status::ok, *reply, id);
        http::response<http::string_body> res{http::status::ok, req_.version()};
        res.set(http::field::content_type, "text/event-stream");
        res.set(http::field::cache_control, "no-cache");
        if (!id.empty()) res.set(kSessionHeader, id);
        // Laid out in one piece with its frame, so a long answer is never copied onto it.
        res.body() = reply ? framed_wire(*reply, fmt::format("{}{}", kRetryField, kEventPrefix), kEventSuffix)
                           : std::string(kRetryField);
        co_return co_await send(std::move(res));
    }

    // Opens an event stream: the header, then the reconnection delay.
    net::awaitable<bool> open_stream(http::response<http::empty_body>& res,
                                     http::response_serializer<http::empty_body>& sr) {
        answer_begun_ = true;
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

    static constexpr std::string_view kEventPrefix = "event: message\ndata: ";
    static constexpr std::string_view kEventSuffix = "\n\n";
    static std::string event(const ordered_json& message) { return framed_wire(message, kEventPrefix, kEventSuffix); }

    net::awaitable<bool> post() {
        auto content_type = req_.find(http::field::content_type);
        if (content_type == req_.end() || !is_json_content_type(sv(content_type->value())))
            co_return co_await plain(http::status::unsupported_media_type,
                                     "Unsupported Media Type: Content-Type must be application/json");
        std::string_view accept;
        if (auto a = req_.find(http::field::accept); a != req_.end()) accept = sv(a->value());
        const bool sse_ok = accepts(accept, "text/event-stream");
        const bool json_ok = accept.empty() || accepts(accept, "application/json");
        json_ok_ = json_ok;
        if (!sse_ok && !json_ok)
            co_return co_await plain(http::status::not_acceptable,
                                     "Not Acceptable: Client must accept application/json or text/event-stream");

        Decoded decoded = co_await decode(req_.body());
        // The text is done with: its share of the body budget goes back.
        std::string().swap(req_.body());
        charge_.release();
        if (decoded.reply)
            co_return co_await json(decoded.out_of_memory ? http::status::ok : http::status::bad_request, *decoded.reply, {});
        ordered_json& message = *decoded.message;
        // Only an id an answer can name is kept: a response's id may be any tree, whose copy
        // memory could cut short.
        if (auto request_id = message.find("id");
            request_id != message.end() && (request_id->is_string() || request_id->is_number_integer()))
            request_id_ = *request_id;
        if (!McpSession::is_initialize_request(message))
            if (auto bad = unsupported_protocol_header()) co_return co_await refuse_protocol(*bad);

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
        session_ = id;
        if (!message.contains("id") || !message.contains("method")) {
            http::response<http::string_body> res{http::status::accepted, req_.version()};
            co_return co_await send(std::move(res));
        }
        // A plain JSON body whenever the client takes one: one write, nothing to frame.
        const bool use_sse = !json_ok;
        if (outcome.reply) co_return co_await answer(&*outcome.reply, id, use_sse);
        co_return co_await call(session, std::move(*outcome.call), id, use_sse);
    }

    net::awaitable<Decoded> decode(std::string_view body) {
        if (body.size() <= kDecodeInline) co_return decode_message(body);
        co_return co_await net::co_spawn(
            server_.decoders.get_executor(), [body]() -> net::awaitable<Decoded> { co_return decode_message(body); },
            net::use_awaitable);
    }

    // Runs the call on a worker. An answer ready within the keep-alive interval goes out in one
    // write; a longer call opens its event stream then, with a keep-alive comment every 15 s.
    net::awaitable<bool> call(std::shared_ptr<McpSession> session, PendingCall pending, const std::string& id,
                              bool use_sse) {
        struct State {
            std::mutex mutex;
            bool done = false;
            std::optional<common::HeldJson> reply;
            std::atomic<bool> ready{false};
        };
        auto state = std::make_shared<State>();
        auto executor = co_await net::this_coro::executor;
        auto timer = std::make_shared<net::steady_timer>(executor);
        const ordered_json request_id = pending.id;
        auto shared_call = std::make_shared<PendingCall>(std::move(pending));
        const Admission admission = WorkerPool::shared().submit([session, shared_call, state, timer, executor] {
            auto reply = session->run_call(*shared_call);
            {
                std::lock_guard lock(state->mutex);
                state->done = true;
                state->reply = std::move(reply);
            }
            state->ready.store(true, std::memory_order_release);
            // Without memory for the wake-up, the waiting request sees the answer at its next
            // keep-alive tick instead.
            try {
                net::post(executor, [timer] { timer->cancel(); });
            } catch (const std::bad_alloc&) {
            }
        });
        if (admission != Admission::queued) {
            const common::HeldJson refused = session->refuse_call(*shared_call, admission == Admission::no_worker);
            co_return co_await answer(&refused, id, use_sse);
        }

        auto finished = [&] {
            std::lock_guard lock(state->mutex);
            return state->done;
        };
        // A call that ends within moments is awaited right here: the worker's post back and this
        // thread's wake-up from the event loop would cost more than the call.
        // (On one processor the wait would only keep the worker from running.)
        static const auto quick = std::thread::hardware_concurrency() > 1 ? kQuickCall : std::chrono::microseconds(0);
        for (const auto until = std::chrono::steady_clock::now() + quick;
             !state->ready.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until;)
            pause_briefly();
        std::optional<http::response<http::empty_body>> res;
        std::optional<http::response_serializer<http::empty_body>> sr;
        while (!finished()) {
            timer->expires_after(kKeepAliveEvery);
            error_code ec;
            co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
            if (finished() || !use_sse) continue;
            if (!res) {
                res.emplace(http::status::ok, req_.version());
                res->set(kSessionHeader, id);
                sr.emplace(*res);
                if (!co_await open_stream(*res, *sr)) co_return false;
            }
            // The client is gone: the call runs on, its answer is dropped.
            if (!co_await chunk(": keep-alive\n\n")) co_return false;
        }
        std::optional<common::HeldJson> reply;
        {
            std::lock_guard lock(state->mutex);
            reply = std::move(state->reply);
        }
        if (!use_sse) {
            // The request still gets its answer on this response (202 is for notifications only).
            if (!reply) reply = error_reply(request_id, kRequestCancelled, "Request cancelled");
            co_return co_await json(http::status::ok, *reply, id);
        }
        if (!res) co_return co_await answer(reply ? &*reply : nullptr, id, true);
        if (reply && !co_await chunk(event(*reply))) co_return false;
        co_return co_await close_stream();
    }

    // The stream for messages the server starts; this server starts none, so it carries only
    // keep-alive comments until the client leaves or the session ends.
    net::awaitable<bool> get() {
        if (auto bad = unsupported_protocol_header()) co_return co_await refuse_protocol(*bad);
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
        if (auto bad = unsupported_protocol_header()) co_return co_await refuse_protocol(*bad);
        std::string id = session_header();
        if (id.empty()) co_return co_await plain(http::status::bad_request, "Bad Request: Session ID is required");
        if (!server_.store.remove(id)) co_return co_await plain(http::status::not_found, "Not Found: Session not found");
        http::response<http::string_body> res{http::status::ok, req_.version()};
        co_return co_await send(std::move(res));
    }

    beast::tcp_stream& stream_;
    Request& req_;
    Server& server_;
    BodyCharge& charge_;
    bool answer_begun_ = false;
    bool json_ok_ = true;
    std::optional<ordered_json> request_id_;
    std::string session_;
};

using Stream = std::shared_ptr<beast::tcp_stream>;

// The forms of a request head that two readers could frame differently (request smuggling), and
// an HTTP/1.1 request that names no host.
std::optional<std::string> framing_refusal(const http::request_parser<http::string_body>::value_type& head) {
    const auto encodings = head.count(http::field::transfer_encoding);
    if (encodings > 0) {
        if (encodings > 1 || !is_chunked_coding(sv(head.find(http::field::transfer_encoding)->value())))
            return "Bad Request: Transfer-Encoding must be chunked";
        if (head.count(http::field::content_length) > 0)
            return "Bad Request: Transfer-Encoding and Content-Length together";
    }
    if (head.version() >= 11 && head.count(http::field::host) == 0) return "Bad Request: Host header is required";
    return std::nullopt;
}

net::awaitable<void> connection(Stream stream, std::uint64_t id, std::shared_ptr<Server> server) {
    // However the coroutine ends, the table lets the connection go.
    struct Leave {
        ConnectionTable& table;
        std::uint64_t id;
        ~Leave() { table.remove(id); }
    } const leave{server->connections, id};
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kMessageCap);
        BodyCharge charge(server->bodies);
        // The part of the request being read; still named after the reading when memory ran out.
        std::string_view reading = "head";
        try {
            error_code ec;
            // Between requests the connection may give way to a new one when the table is full.
            server->connections.set_idle(id, true);
            stream->expires_after(kReadTimeout);
            ec = co_await read_head(*stream, buffer, parser);
            server->connections.set_idle(id, false);
            if (ec == http::error::header_limit) {
                co_await write_closing(*stream, closing_answer(http::status::request_header_fields_too_large,
                                                               fmt::format("Request Header Fields Too Large: the request "
                                                                           "head is at most {} bytes",
                                                                           kHeaderLimit)));
                break;
            }
            const auto too_large = [&] {
                return closing_answer(http::status::payload_too_large,
                                      fmt::format("Payload Too Large: a request body is at most {} bytes", kMessageCap));
            };
            // A Content-Length past the cap is refused with the head, before any of the body is read.
            if (ec == http::error::body_limit) {
                co_await write_closing(*stream, too_large());
                break;
            }
            if (ec) break;
            if (auto refusal = framing_refusal(parser.get())) {
                co_await write_closing(*stream, closing_answer(http::status::bad_request, *refusal));
                break;
            }
            const auto busy = [] {
                auto res = closing_answer(http::status::service_unavailable,
                                          fmt::format("Service Unavailable: request bodies in flight take {} MiB at "
                                                      "most; retry later",
                                                      kBodyBudget / (1024 * 1024)));
                res.set(http::field::retry_after, "1");
                return res;
            };
            // A declared length is taken from the budget whole, before any of the body is read.
            const auto declared = parser.content_length();
            if (declared && !charge.grow_to(static_cast<std::size_t>(*declared))) {
                co_await write_closing(*stream, busy());
                break;
            }
            // The room for the body is taken here, where its want can be answered: inside the read, on
            // a thread kept from failing, it could only wait and then end the process.
            if (declared && !parser.is_done() &&
                !make_room(parser.get().body(), static_cast<std::size_t>(*declared), static_cast<std::size_t>(*declared))) {
                co_await write_closing(*stream, out_of_memory_refusal());
                break;
            }
            reading = "body";
            if (!parser.is_done()) {
                // A client that waits for leave to send its body gets it at once.
                auto expect = parser.get().find(http::field::expect);
                if (expect != parser.get().end() && iequals(sv(expect->value()), "100-continue") &&
                    parser.get().version() >= 11) {
                    http::response<http::empty_body> go_on{http::status::continue_, 11};
                    stream->expires_after(std::chrono::seconds(30));
                    co_await http::async_write(*stream, go_on, net::redirect_error(net::use_awaitable, ec));
                    if (ec) break;
                }
                stream->expires_after(kReadTimeout);
                bool over_budget = false;
                bool no_room = false;
                while (!ec && !parser.is_done()) {
                    // A chunked body gets room for what one read may add before the read.
                    std::string& body = parser.get().body();
                    if (!declared &&
                        !make_room(body, body.size() + buffer.size() + kReadAhead, std::max(2 * body.capacity(), kReadAhead))) {
                        no_room = true;
                        break;
                    }
                    ec = co_await read_step(*stream, buffer, parser);
                    // A chunked body is taken from the budget as it grows.
                    if (!ec && !declared && !charge.grow_to(parser.get().body().size())) over_budget = true;
                    if (over_budget) break;
                }
                if (no_room) {
                    co_await write_closing(*stream, out_of_memory_refusal());
                    break;
                }
                if (over_budget) {
                    co_await write_closing(*stream, busy());
                    break;
                }
                if (ec == http::error::body_limit) {
                    co_await write_closing(*stream, too_large());
                    break;
                }
                if (ec) break;
            }
            reading = {};
        } catch (const std::bad_alloc&) {
        }
        if (!reading.empty()) {
            co_await refuse_unread(*stream, reading);
            break;
        }
        Request req = parser.release();
        Exchange exchange(*stream, req, *server, charge);
        bool keep_open = false;
        bool ran_out = false;
        try {
            keep_open = co_await exchange.run();
        } catch (const std::bad_alloc&) {
            ran_out = true;
        }
        if (ran_out) {
            // Memory ran out while the request was handled: it still gets an answer, when none of
            // another one went out yet, and the session and every other one go on.
            std::optional<http::response<http::string_body>> res;
            try {
                if (!exchange.answer_begun()) res = exchange.out_of_memory_answer();
            } catch (const std::bad_alloc&) {
            }
            if (res) co_await write_closing(*stream, std::move(*res));
            break;
        }
        if (!keep_open) break;
    }
    server->connections.remove(id);
    co_await linger_close(*stream);
}

// Past the connection cap: the request is read (briefly) so that the answer is not lost to a reset.
net::awaitable<void> refuse(Stream stream, std::shared_ptr<Server> server) {
    // However the coroutine ends, it is no longer one of those refusing.
    struct Leave {
        std::atomic<int>& refusing;
        ~Leave() { --refusing; }
    } const leave{server->refusing};
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    error_code ec;
    stream->expires_after(std::chrono::seconds(2));
    bool unread = false;
    try {
        ec = co_await read_head(*stream, buffer, parser);
    } catch (const std::bad_alloc&) {
        unread = true;
    }
    if (unread) {
        co_await refuse_unread(*stream, "head");
    } else if (!ec) {
        auto res = closing_answer(http::status::service_unavailable,
                                  "Service Unavailable: too many open connections; retry later");
        res.set(http::field::retry_after, "1");
        co_await write_closing(*stream, std::move(res));
    }
    co_await linger_close(*stream);
}

// A connection's coroutine that ended by an exception past its own handling leaves one line on
// the server's standard error instead of vanishing.
void log_connection_failure(std::exception_ptr failure) noexcept {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        log_unanswered_for_memory();
    } catch (...) {
        try {
            log_line(fmt::format("[WARN] a connection ended unexpectedly: {}\n", exception_text()));
        } catch (...) {
            log_unanswered_for_memory();
        }
    }
}

// One event loop per I/O thread, each connection kept on one of them: a request is read, answered
// and written by the thread that woke for it, where a loop shared by every thread handed each
// step to whichever thread was free (dozens of futex wake-ups per request). A loop holds three
// descriptors of its own (its epoll set, wake-up and timer), so a tight descriptor limit gets
// fewer loops, each then run by several threads, and the connections it allows stay as many.
class IoThreads {
public:
    IoThreads(unsigned threads, std::size_t descriptor_budget)
        : threads_(threads), loops_count_(std::clamp<std::size_t>(descriptor_budget / 128, 1, threads)) {
        const bool alone = loops_count_ == threads_;
        for (std::size_t i = 0; i < loops_count_; ++i) {
            loops_.push_back(alone ? std::make_unique<net::io_context>(1) : std::make_unique<net::io_context>());
            guards_.emplace_back(loops_.back()->get_executor());
        }
    }
    net::io_context& first() { return *loops_.front(); }
    // The loop for a new connection, in turn among the loops that have a thread.
    net::io_context& next() { return *loops_[next_++ % running_]; }
    // Threads started: the loops of the first `started` threads are the ones that run.
    void set_started(std::size_t started) { running_ = std::clamp<std::size_t>(started, 1, loops_.size()); }
    unsigned threads() const { return threads_; }
    // The loop thread `i` runs.
    net::io_context& of_thread(std::size_t i) { return *loops_[i % loops_.size()]; }
    void stop() {
        for (auto& loop : loops_) loop->stop();
    }

private:
    const unsigned threads_;
    const std::size_t loops_count_;
    std::vector<std::unique_ptr<net::io_context>> loops_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    std::size_t next_ = 0;
    std::size_t running_ = 1;
};

void take_connection(int fd, net::io_context& ioc, const std::shared_ptr<Server>& server) {
    auto stream = std::make_shared<beast::tcp_stream>(net::make_strand(ioc));
    error_code ec;
    stream->socket().assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    // Answers go out in a few small writes; waiting to coalesce them costs a delayed ACK each.
    stream->socket().set_option(tcp::no_delay(true), ec);
    auto executor = stream->get_executor();
    std::weak_ptr<beast::tcp_stream> weak = stream;
    auto id = server->connections.admit([weak, executor] {
        net::post(executor, [weak] {
            if (auto s = weak.lock()) s->close();
        });
    });
    if (id) {
        net::co_spawn(executor, connection(stream, *id, server), log_connection_failure);
    } else if (++server->refusing <= kMaxRefusing) {
        net::co_spawn(executor, refuse(stream, server), log_connection_failure);
    } else {
        --server->refusing;
        stream->close();
    }
}

// Accepts with accept4, so a connection is close-on-exec from its first instant. A refusal for
// want of descriptors or memory rests the listener briefly; open connections go on meanwhile.
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, IoThreads& loops, std::shared_ptr<Server> server) {
    net::steady_timer pause(loops.first());
    bool resting = false;
    for (;;) {
        error_code ec;
        co_await acceptor.async_wait(tcp::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
        if (ec == net::error::operation_aborted) co_return;
        for (;;) {
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                resting = false;
                take_connection(fd, loops.next(), server);
                continue;
            }
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) break;
            if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
            if (!resting)
                log_line(fmt::format("[WARN] accept: {}; new connections wait {} ms\n", std::strerror(err),
                                     kAcceptBackoff.count()));
            resting = true;
            pause.expires_after(kAcceptBackoff);
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            break;
        }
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

std::size_t descriptor_budget() {
    rlimit nofile{};
    std::size_t budget = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
        budget = static_cast<std::size_t>(nofile.rlim_cur);
    return budget;
}

std::size_t connection_cap(const HttpLimits& limits) {
    if (limits.max_connections) return limits.max_connections;
    // Room is kept for what the tools open meanwhile: databases, pipes to children.
    const std::size_t budget = descriptor_budget();
    const std::size_t reserve = std::min<std::size_t>(64, budget / 4);
    return std::clamp<std::size_t>(budget - reserve, 1, kMaxConnections);
}

// The listener, close-on-exec and non-blocking from its creation.
std::expected<int, std::string> listen_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    return fd;
}

}  // namespace

int serve(std::function<std::shared_ptr<const ToolLayer>()> make_tools, std::uint16_t port,
          const HttpLimits& limits) {
    // Under an address-space limit only as many loop threads as their stacks leave room for.
    IoThreads loops(static_cast<unsigned>(common::threads_within_limit(std::max(2u, std::thread::hardware_concurrency()))),
                    descriptor_budget());
    net::io_context& ioc = loops.first();
    auto server = std::make_shared<Server>(std::move(make_tools), limits, connection_cap(limits));

    auto listener = listen_loopback(port);
    if (!listener) return fail(fmt::format("bind 127.0.0.1:{} 失敗：{}", port, listener.error()));
    tcp::acceptor acceptor(ioc);
    error_code ec;
    acceptor.assign(tcp::v4(), *listener, ec);
    if (ec) {
        ::close(*listener);
        return fail(fmt::format("bind 127.0.0.1:{} 失敗：{}", port, ec.message()));
    }
    // Port 0 lets the system choose: the line names the port it chose, which a client (a test
    // among them) needs to reach the service.
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    if (port == 0 && ::getsockname(*listener, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0)
        port = ntohs(bound.sin_port);
    log_line(fmt::format("[OK] tessary MCP listening on 127.0.0.1:{}/mcp\n", port));

    net::co_spawn(ioc, accept_loop(acceptor, loops, server), net::detached);
    net::co_spawn(ioc, expiry_sweep(server), net::detached);

    std::vector<std::thread> pool;
    std::string failure;
    std::mutex failure_mutex;
    auto run = [&](net::io_context& loop) {
        // The event loop starts each operation inside a function that may not throw: an
        // allocation that failed there would end the process. Requests fail on the workers.
        common::keep_this_thread_from_failing_allocations();
        for (;;) {
            try {
                loop.run();
                return;
            } catch (const std::bad_alloc&) {
                // An operation that found no memory even after waiting: it is lost, with its
                // connection, and the loop goes on with the others. The warning may not fit.
                try {
                    log_line(fmt::format("[WARN] {}: an I/O operation was dropped\n", kOutOfMemoryText));
                } catch (...) {
                }
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                try {
                    if (failure.empty()) failure = exception_text();
                } catch (...) {
                    if (failure.empty()) failure = "?";
                }
                loops.stop();
                return;
            }
        }
    };
    for (std::size_t i = 1; i < loops.threads(); ++i) {
        try {
            pool.emplace_back(run, std::ref(loops.of_thread(i)));
        } catch (const std::exception& e) {
            // Fewer threads serve more slowly; none is refused an answer for it.
            log_line(fmt::format("[WARN] I/O thread not started ({} running): {}\n", pool.size() + 1, e.what()));
            break;
        }
    }
    loops.set_started(pool.size() + 1);
    run(ioc);
    for (auto& t : pool) t.join();
    if (!failure.empty()) return fail(fmt::format("serve 失敗：{}", failure));
    return 0;
}

}  // namespace tessary::mcp_server

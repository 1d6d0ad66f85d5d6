// The stdio transport: one JSON-RPC message per line in each direction.

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/memory_reserve.h"
#include "mcp/mcp_server.h"
#include "mcp/session.h"
#include "mcp/worker_pool.h"

namespace tessary::mcp_server {

namespace {

class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}

    void send(const ordered_json& message) {
        std::string line;
        // An answer too large for the memory left: its request is answered with the error
        // instead, if even that fits, and the session goes on.
        try {
            line = framed_wire(message, {}, "\n");
        } catch (const std::bad_alloc&) {
            return;
        }
        std::lock_guard lock(mutex_);
        if (broken_) return;
        std::size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                broken_ = true;  // the client went away; later answers have nowhere to go
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::mutex mutex_;
    bool broken_ = false;
};

// Workers still answering; end of input waits for them, answers written, before the end.
class Workers {
public:
    void started() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void finished() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) idle_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int count_ = 0;
};

// A line this long is decoded on the backlog thread, not by the reader.
constexpr std::size_t kDecodeInline = 16 * 1024;
// Text waiting for the backlog thread; past it the reader stops reading until it shrinks.
constexpr std::size_t kBacklogBytes = 32 * 1024 * 1024;

// Messages handled on a thread of their own, in the order they came: long lines are decoded
// there, so the reader goes on answering ping meanwhile, and any other message that comes while
// some wait queues behind them, so their order holds.
class Backlog {
public:
    using Item = std::variant<std::string, Decoded>;

    explicit Backlog(std::function<void(Decoded)> handle) : handle_(std::move(handle)) {}
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;
    ~Backlog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void push(Item item) {
        const std::size_t bytes = std::holds_alternative<std::string>(item) ? std::get<std::string>(item).size() : 0;
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_bytes_ == 0 || queued_bytes_ + bytes <= kBacklogBytes; });
        queued_bytes_ += bytes;
        items_.push_back(std::move(item));
        if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
        wake_.notify_one();
    }
    // Nothing queued or being handled.
    bool idle() {
        std::lock_guard lock(mutex_);
        return items_.empty() && !busy_;
    }
    void drain() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return items_.empty() && !busy_; });
    }

private:
    void work() {
        // A failure here could not travel: the session's own threads draw on the reserve.
        common::keep_this_thread_from_failing_allocations();
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (items_.empty()) return;
            Item item = std::move(items_.front());
            items_.pop_front();
            busy_ = true;
            lock.unlock();
            std::size_t bytes = 0;
            if (auto* text = std::get_if<std::string>(&item)) bytes = text->size();
            // Memory that did not come back even after waiting loses this message alone: the
            // session reads on, and its end does not wait for a handler that is gone.
            try {
                if (auto* text = std::get_if<std::string>(&item)) {
                    Decoded decoded = decode_message(*text);
                    std::string().swap(*text);
                    handle_(std::move(decoded));
                } else {
                    handle_(std::move(std::get<Decoded>(item)));
                }
            } catch (...) {
            }
            lock.lock();
            busy_ = false;
            queued_bytes_ -= bytes;
            room_.notify_all();
        }
    }

    std::function<void(Decoded)> handle_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable room_;
    std::deque<Item> items_;
    std::size_t queued_bytes_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

bool is_ping_request(const ordered_json& message) {
    auto method = message.find("method");
    return message.contains("id") && method != message.end() && is_text(*method, "ping");
}

int fail(std::string_view description) {
    std::string line = fmt::format("[FAIL] stdio serve 失敗：{}\n", description);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 2;
}

}  // namespace

int serve_stdio(std::shared_ptr<const ToolLayer> tools, int in_fd, int out_fd) {
    // The reader's failure would end the session and every call in it; calls fail on the workers.
    common::keep_this_thread_from_failing_allocations();
    auto session = std::make_shared<McpSession>(std::move(tools));
    auto writer = std::make_shared<LineWriter>(out_fd);
    auto workers = std::make_shared<Workers>();

    // A message of a session that has begun: answered now, or run as a call on the pool.
    auto dispatch = [session, writer, workers](Decoded decoded) {
        if (decoded.reply) {
            writer->send(*decoded.reply);
            return;
        }
        McpSession::Outcome outcome = session->handle(*decoded.message);
        if (outcome.reply) writer->send(*outcome.reply);
        if (!outcome.call) return;
        // Calls run on the pool, so that ping and other requests are answered meanwhile.
        workers->started();
        auto call = std::make_shared<PendingCall>(std::move(*outcome.call));
        const Admission admission = WorkerPool::shared().submit([session, writer, workers, call] {
            if (auto reply = session->run_call(*call)) writer->send(*reply);
            workers->finished();
        });
        if (admission != Admission::queued) {
            writer->send(session->refuse_call(*call, admission == Admission::no_worker));
            workers->finished();
        }
    };
    Backlog backlog(dispatch);

    // Returns a failure description when the line ends the session before it began.
    auto on_line = [&](std::string& whole) -> std::optional<std::string> {
        std::string_view line = whole;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
        if (session->initialize_answered()) {
            if (line.size() > kDecodeInline) {
                // Handed over, not copied: a long line is held once.
                whole.resize(line.size());
                backlog.push(std::move(whole));
                return std::nullopt;
            }
            Decoded decoded = decode_message(line);
            // A ping needs nothing that came before it; anything else keeps its place in line.
            if ((decoded.message && is_ping_request(*decoded.message)) || backlog.idle()) dispatch(std::move(decoded));
            else backlog.push(std::move(decoded));
            return std::nullopt;
        }
        Decoded decoded = decode_message(line);
        // A ping may come at any time, the first message included.
        const bool ping = decoded.message && is_ping_request(*decoded.message);
        if (!session->initialize_answered() && !ping) {
            if (!decoded.message || !McpSession::is_initialize_request(*decoded.message)) {
                if (decoded.reply) writer->send(*decoded.reply);
                return std::string("expected an initialize request first");
            }
        }
        if (decoded.reply) {
            writer->send(*decoded.reply);
            return std::nullopt;
        }
        McpSession::Outcome outcome = session->handle(*decoded.message);
        if (outcome.reply) writer->send(*outcome.reply);
        if (!session->initialize_answered() && !ping) return std::string("the initialize request was refused");
        return std::nullopt;
    };

    std::string line;
    bool overflow = false;
    // The line outgrew the memory left: the rest of it is passed over, and its request, named by
    // what was held of it, is answered with the error for memory.
    bool ran_out = false;
    char buffer[65536];
    std::optional<std::string> failure;
    while (!failure) {
        ssize_t n = ::read(in_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty() && !failure) {
            auto nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (!overflow && !ran_out) {
                if (line.size() + piece.size() > kMessageCap) {
                    overflow = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    try {
                        const common::AllocationsMayFail may_fail;
                        line.append(piece);
                    } catch (const std::bad_alloc&) {
                        ran_out = true;
                    }
                }
            }
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (ran_out) {
                ran_out = false;
                const common::HeldJson reply = out_of_memory_reply(request_id_in(line));
                std::string().swap(line);
                if (!session->initialize_answered()) failure = "out of memory before initialize";
                writer->send(reply);
                continue;
            }
            if (overflow) {
                overflow = false;
                const common::HeldJson reply = error_reply(
                    nullptr, kInvalidRequest, fmt::format("Invalid Request: message exceeds {} bytes", kMessageCap));
                if (!session->initialize_answered()) failure = "message too large before initialize";
                writer->send(reply);
                continue;
            }
            failure = on_line(line);
            line.clear();
        }
    }
    // A last line without its newline still counts as a message.
    if (!failure && ran_out) writer->send(out_of_memory_reply(request_id_in(line)));
    if (!failure && !overflow && !ran_out && !line.empty()) failure = on_line(line);
    if (!failure && !session->initialize_answered()) failure = "input ended before initialize";
    backlog.drain();
    workers->wait_idle();
    if (failure) return fail(*failure);
    return 0;
}

}  // namespace tessary::mcp_server

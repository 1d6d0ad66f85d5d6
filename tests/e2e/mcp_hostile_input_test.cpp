// tessary-mcp against a hostile local client: messages with many keys on both transports, many
// large bodies at once, and request heads that two readers could frame differently. The real
// program on loopback, every wait bounded.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/hash_flood.h"
#include "support/mcp_http.h"
#include "support/deadline.h"
#include "support/test_util.h"

extern char** environ;

namespace tessary {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessary::testing::kInit;
using tessary::testing::scaled;

const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// A tools/call of the arguments object's text: refused by the tool's decoding when the object
// holds unknown keys, so only reading the message costs anything.
std::string call_with_arguments(const std::string& id, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":"refs","arguments":)" +
           arguments + "}}";
}

// The arguments hold `keys` distinct keys (about 13 bytes each).
std::string many_keys_call(const std::string& id, int keys) {
    std::string object = "{";
    for (int i = 0; i < keys; ++i) object += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    return call_with_arguments(id, object + "}");
}

// The program with its own pipes, killed when the object goes away.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, bool pipes) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        if (pipes) {
            EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
            EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        }
        std::vector<std::string> env_text = testing::environment_with(extra_env);
        const std::vector<char*> envp = testing::spawn_pointers(env_text);
        std::vector<std::string> words{TESSARY_MCP_BIN};
        words.insert(words.end(), args.begin(), args.end());
        const std::vector<char*> argv = testing::spawn_pointers(words);
        EXPECT_EQ(::posix_spawn(&pid_, words[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(err[1]);
        err_ = err[0];
        if (pipes) {
            ::close(in[0]);
            ::close(out[1]);
            in_ = in[1];
            out_ = out[0];
        }
    }
    ~Child() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, err_})
            if (fd >= 0) ::close(fd);
    }
    pid_t pid() const { return pid_; }

    // Writes on a thread of its own: the child may read a long line slowly.
    std::thread write_async(std::string text) {
        return std::thread([fd = in_, text = std::move(text)] {
            for (std::size_t done = 0; done < text.size();) {
                ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        });
    }
    // The next answer line within the limit.
    std::optional<ordered_json> read_line(const testing::Deadline& deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return ordered_json::parse(line);
            }
            if (deadline.passed()) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(deadline.left().count(), 100))) <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Standard error until its first line (the listening line of the HTTP mode).
    std::string first_err_line() {
        std::string text;
        const testing::Deadline deadline(20s);
        while (text.find('\n') == std::string::npos && !deadline.passed()) {
            pollfd p{err_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buffer_;
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_text(int fd, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// One answer with a Content-Length body (or none) read within the limit.
std::optional<Reply> read_reply(int fd, std::chrono::milliseconds limit) {
    const testing::Deadline deadline(limit);
    std::string raw;
    while (!deadline.passed()) {
        if (auto head_end = raw.find("\r\n\r\n"); head_end != std::string::npos) {
            Reply r;
            r.status = std::stoi(raw.substr(9, 3));
            for (std::size_t pos = raw.find("\r\n") + 2; pos < head_end;) {
                auto eol = raw.find("\r\n", pos);
                std::string line = raw.substr(pos, eol - pos);
                auto colon = line.find(':');
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
                pos = eol + 2;
            }
            const std::size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
            if (raw.size() >= head_end + 4 + length) {
                r.body = raw.substr(head_end + 4, length);
                return r;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

const std::string kJsonHeaders = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";

std::string post(const std::string& headers, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The HTTP mode on a port the system chooses, ready once it printed its listening line.
struct HttpChild {
    Child child;
    std::uint16_t port = 0;
    explicit HttpChild(std::vector<std::string> env = {})
        : child({}, with(std::move(env), "TESSARY_MCP_PORT=0"), false) {
        const std::string line = child.first_err_line();
        port = testing::listening_port(line);
        EXPECT_NE(port, 0) << line;
    }
    static std::vector<std::string> with(std::vector<std::string> env, std::string entry) {
        env.push_back(std::move(entry));
        return env;
    }
};

// An initialize on a connection of its own, timed.
std::pair<std::optional<Reply>, Clock::duration> timed_initialize(std::uint16_t port) {
    const auto start = Clock::now();
    int fd = connect_to(port);
    if (fd < 0) return {std::nullopt, {}};
    std::optional<Reply> r;
    if (send_text(fd, post(kJsonHeaders, kInit))) r = read_reply(fd, 20s);
    ::close(fd);
    return {r, Clock::now() - start};
}

std::size_t resident_kib(pid_t pid) {
    const std::string status = testing::read_text("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("\nVmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 7));
}

// A line of 200,000 keys (about 2.6 MB) takes the stdio reader no time: a ping sent after it is
// answered at once, the long line's own answer follows within the limit.
TEST(McpHostileInput, ManyKeysOnStdioLeavePingAnswered) {
    Child mcp({"--stdio"}, {}, true);
    mcp.write_async(kInit + "\n" + kInitialized + "\n").join();
    const testing::Deadline deadline(20s);
    auto init = mcp.read_line(deadline);
    ASSERT_TRUE(init && init->contains("result"));
    const auto sent = Clock::now();
    std::thread writer = mcp.write_async(many_keys_call("big", 200000) + "\n" + R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n");
    std::map<std::string, Clock::duration> answered;
    std::map<std::string, ordered_json> replies;
    while (answered.size() < 2) {
        auto line = mcp.read_line(deadline);
        if (!line) break;
        const std::string id = (*line)["id"].get<std::string>();
        answered[id] = Clock::now() - sent;
        replies[id] = *line;
    }
    writer.join();
    ASSERT_EQ(answered.size(), 2u) << "no answer within 20 s";
    EXPECT_LT(answered["p"], scaled(5s));
    EXPECT_EQ(replies["p"]["result"], ordered_json::object());
    EXPECT_EQ(replies["big"]["error"]["code"], -32602) << replies["big"].dump().substr(0, 200);
}

// Eight bodies of 200,000 keys each, sent at once: another client's initialize is answered
// promptly meanwhile, and each of the eight gets its answer.
TEST(McpHostileInput, ManyKeysOverHttpLeaveOtherClientsServed) {
    HttpChild server;
    auto [init, took] = timed_initialize(server.port);
    ASSERT_TRUE(init && init->status == 200);
    const std::string sid = init->headers["mcp-session-id"];
    const std::string body = many_keys_call("big", 200000);
    const std::string request = post(kJsonHeaders + "Mcp-Session-Id: " + sid + "\r\n", body);
    std::vector<int> fds;
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
        const int fd = connect_to(server.port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        senders.emplace_back([fd, &request] { send_text(fd, request); });
    }
    for (auto& t : senders) t.join();
    auto [other, other_took] = timed_initialize(server.port);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 200);
    EXPECT_LT(other_took, scaled(5s));
    for (int fd : fds) {
        auto r = read_reply(fd, 20s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(ordered_json::parse(r->body)["error"]["code"], -32602);
        ::close(fd);
    }
}

// 16,384 keys of 224 bytes with one std::hash value (3.9 MB), and random keys of the same size.
struct FloodBodies {
    std::string colliding, random;
    std::size_t keys = 0;
};
std::optional<FloodBodies> flood_bodies() {
    const auto colliding = testing::std_hash_multicollision(14);
    if (colliding.empty()) return std::nullopt;
    EXPECT_EQ(testing::std_hash_values(colliding), 1u);
    const auto random = testing::random_keys_like(colliding);
    return FloodBodies{testing::json_object_of(colliding), testing::json_object_of(random), colliding.size()};
}

// The key comparisons the server made for a body of colliding keys and for one of random keys,
// after a first exchange that leaves out what the first call of a session sets up; nothing where
// the counter cannot be preloaded (the exchanges still have to be answered).
void expect_alike(const testing::ComparisonCount& count, const FloodBodies& bodies,
                  const std::function<void(const std::string&)>& exchange) {
    exchange(bodies.random);
    const std::uint64_t flood = count.of([&] { exchange(bodies.colliding); });
    const std::uint64_t plain = count.of([&] { exchange(bodies.random); });
    if (!testing::ComparisonCount::available()) return;
    EXPECT_GT(plain, 0u) << "nothing counted: the counter is not loaded";
    EXPECT_TRUE(testing::comparisons_alike(flood, plain, bodies.keys)) << flood << " comparisons against " << plain;
    ::testing::Test::RecordProperty("colliding_comparisons", std::to_string(flood));
    ::testing::Test::RecordProperty("random_comparisons", std::to_string(plain));
}

std::vector<std::string> counted_env(const testing::ComparisonCount& count) {
    return testing::ComparisonCount::available() ? count.env_entries() : std::vector<std::string>{};
}

// Over stdio, a message of colliding keys costs the server the key comparisons one of random keys
// costs, and the ping behind it is answered.
TEST(McpHostileInput, CollidingKeysOnStdioCostWhatRandomKeysCost) {
    const auto bodies = flood_bodies();
    if (!bodies) GTEST_SKIP() << "not libstdc++";
    const testing::ComparisonCount count;
    Child mcp({"--stdio"}, counted_env(count), true);
    mcp.write_async(kInit + "\n" + kInitialized + "\n").join();
    ASSERT_TRUE(mcp.read_line(testing::Deadline(20s)));
    int round = 0;
    const auto exchange = [&](const std::string& arguments) {
        const std::string id = std::to_string(++round);
        std::thread writer = mcp.write_async(call_with_arguments("big" + id, arguments) + "\n" +
                                             R"({"jsonrpc":"2.0","id":"p)" + id + R"(","method":"ping"})" "\n");
        std::map<std::string, ordered_json> replies;
        // A hang guard only: what the keys cost is counted.
        const testing::Deadline deadline(20s);
        while (replies.size() < 2) {
            auto line = mcp.read_line(deadline);
            if (!line) break;
            replies[(*line)["id"].get<std::string>()] = *line;
        }
        writer.join();
        ASSERT_EQ(replies.size(), 2u) << "no answer within the time limit";
        EXPECT_EQ(replies["p" + id]["result"], ordered_json::object());
        EXPECT_EQ(replies["big" + id]["error"]["code"], -32602);
    };
    expect_alike(count, *bodies, exchange);
}

// Over HTTP, a body of colliding keys costs the server the key comparisons one of random keys
// costs, and is answered.
TEST(McpHostileInput, CollidingKeysOverHttpCostWhatRandomKeysCost) {
    const auto bodies = flood_bodies();
    if (!bodies) GTEST_SKIP() << "not libstdc++";
    const testing::ComparisonCount count;
    HttpChild server(counted_env(count));
    auto [init, took] = timed_initialize(server.port);
    ASSERT_TRUE(init && init->status == 200);
    const std::string session = "Mcp-Session-Id: " + init->headers["mcp-session-id"] + "\r\n";
    const auto exchange = [&](const std::string& arguments) {
        const int fd = connect_to(server.port);
        ASSERT_GE(fd, 0);
        std::optional<Reply> r;
        if (send_text(fd, post(kJsonHeaders + session, call_with_arguments("big", arguments)))) r = read_reply(fd, 20s);
        ::close(fd);
        ASSERT_TRUE(r.has_value()) << "no answer within the time limit";
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(ordered_json::parse(r->body)["error"]["code"], -32602);
    };
    expect_alike(count, *bodies, exchange);
}

// Forty clients each announce a body of 8 MiB - 1 and send its first MiB: a declared length is
// charged whole, so past the budget for bodies in flight (256 MiB, of which a large body may take
// all but the 16 MiB kept for small ones: 30 such bodies) the server answers 503 with Retry-After
// before reading any of the body, holds no more than thirty bodies' worth, and still answers
// another client's initialize. Sending only part of each body keeps the test quick on a loaded
// machine.
TEST(McpHostileInput, BodiesInFlightHaveAnOverallBudget) {
    HttpChild server;
    constexpr std::size_t kBody = 8 * 1024 * 1024 - 1;
    constexpr std::size_t kBodiesThatFit = (256 - 16) * std::size_t{1024 * 1024} / kBody;
    static_assert(kBodiesThatFit == 30);
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kJsonHeaders +
                             "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
    const std::string part(1024 * 1024, ' ');
    std::vector<int> held;
    // A connection the server has answered: the refusal, whole.
    const auto answered = [&](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        auto r = read_reply(fd, 2s);
        EXPECT_TRUE(r.has_value());
        if (r) {
            EXPECT_EQ(r->status, 503);
            EXPECT_EQ(r->headers["retry-after"], "1");
            EXPECT_EQ(r->body, "Service Unavailable: request bodies in flight take 256 MiB at most; retry later");
        }
        ::close(fd);
        return true;
    };
    const auto start = Clock::now();
    int tried = 0;
    for (; tried < 40 && Clock::now() - start < scaled(60s); ++tried) {
        const int fd = connect_to(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, head));
        // A refused body is answered before any of it is read.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) send_text(fd, part);
        if (!answered(fd)) held.push_back(fd);
    }
    ASSERT_EQ(tried, 40) << "the clients could not all be started in time";
    // On a busy machine a refusal may come after its client has moved on: once every head has
    // been read, the server holds exactly the bodies that fit and has refused the others.
    EXPECT_TRUE(testing::wait_until([&] {
        std::erase_if(held, answered);
        return held.size() <= kBodiesThatFit;
    }, 20s)) << held.size() << " bodies held";
    // Every client is either held or refused: the count of refusals follows.
    EXPECT_EQ(held.size(), kBodiesThatFit);
    EXPECT_LT(resident_kib(server.child.pid()), 512u * 1024);
    auto [other, took] = timed_initialize(server.port);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 200);
    EXPECT_LT(took, scaled(3s));
    // Bodies that end give their share back: a large body is taken again.
    for (int fd : held) ::close(fd);
    bool taken = false;
    for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
        const int fd = connect_to(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, head));
        pollfd p{fd, POLLIN, 0};
        taken = ::poll(&p, 1, 200) == 0;
        ::close(fd);
    }
    EXPECT_TRUE(taken);
}

// Request heads that two readers could frame differently, or that name no host, are refused;
// every Origin header is checked, whichever comes first.
TEST(McpHostileInput, AmbiguousHeadsAreRefused) {
    HttpChild server;
    auto [init, took] = timed_initialize(server.port);
    ASSERT_TRUE(init && init->status == 200);
    const std::string sid = "Mcp-Session-Id: " + init->headers["mcp-session-id"] + "\r\n";
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string chunked_ping = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", ping.size(), ping);
    const std::string length = "Content-Length: " + std::to_string(ping.size()) + "\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string text;
    };
    const std::string start = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kJsonHeaders + sid;
    const std::vector<Case> cases = {
        {"good then evil origin", start + "Origin: http://localhost\r\nOrigin: http://evil.example\r\n" + length + "\r\n" + ping,
         403, "Forbidden: Origin header is not allowed"},
        {"evil then good origin", start + "Origin: http://evil.example\r\nOrigin: http://localhost\r\n" + length + "\r\n" + ping,
         403, "Forbidden: Origin header is not allowed"},
        {"two good origins", start + "Origin: http://localhost\r\nOrigin: http://127.0.0.1:9\r\n" + length + "\r\n" + ping, 200, ""},
        {"xchunked with length", start + "Transfer-Encoding: xchunked\r\n" + length + "\r\n" + ping, 400,
         "Bad Request: Transfer-Encoding must be chunked"},
        {"gzip, chunked", start + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_ping, 400,
         "Bad Request: Transfer-Encoding must be chunked"},
        {"identity", start + "Transfer-Encoding: identity\r\n" + length + "\r\n" + ping, 400,
         "Bad Request: Transfer-Encoding must be chunked"},
        {"chunked", start + "Transfer-Encoding: Chunked\r\n\r\n" + chunked_ping, 200, ""},
        {"no host", "POST /mcp HTTP/1.1\r\n" + kJsonHeaders + sid + length + "\r\n" + ping, 400,
         "Bad Request: Host header is required"},
        {"no host, HTTP/1.0", "POST /mcp HTTP/1.0\r\n" + kJsonHeaders + sid + length + "\r\n" + ping, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_to(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, c.request));
        auto r = read_reply(fd, 5s);
        ::close(fd);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status) << r->body;
        if (!c.text.empty()) { EXPECT_EQ(r->body, c.text); }
    }
    // Refused whether by this check (400) or by the HTTP parser's own (the connection closes
    // unanswered): never a 200.
    for (const std::string& form : {"Transfer-Encoding: chunked\r\n" + length, std::string(
                                         "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n")}) {
        SCOPED_TRACE(form);
        const int fd = connect_to(server.port);
        ASSERT_TRUE(send_text(fd, start + form + "\r\n" + chunked_ping));
        auto r = read_reply(fd, 5s);
        ::close(fd);
        if (r) { EXPECT_EQ(r->status, 400) << r->body; }
    }
}

}  // namespace
}  // namespace tessary

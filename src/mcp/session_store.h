#pragma once
// The HTTP mode's sessions: random identifiers, idle expiry and a cap on their number.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/keyed_hash.h"
#include "mcp/session.h"

namespace tessary::mcp_server {

// 128 bits from the system's random source, as 32 lower-case hex digits.
std::string random_session_id();

class SessionStore {
public:
    using Clock = std::chrono::steady_clock;
    SessionStore(std::size_t max_sessions, std::chrono::seconds idle_expiry,
                 std::function<Clock::time_point()> now = Clock::now);

    // Adds a session, first dropping expired ones and, at the cap, the least recently used.
    std::string add(std::shared_ptr<McpSession> session);
    // The live session of that id, marked as used now; null when unknown or expired.
    std::shared_ptr<McpSession> find(const std::string& id);
    bool remove(const std::string& id);
    // Whether the id is still held, without counting as a use.
    bool contains(const std::string& id) const;
    void expire();
    std::size_t size() const;

private:
    struct Entry {
        std::shared_ptr<McpSession> session;
        Clock::time_point last_used;
    };
    void expire_locked(Clock::time_point now);

    std::size_t max_sessions_;
    std::chrono::seconds idle_expiry_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    common::TextMap<Entry> sessions_;
};

}  // namespace tessary::mcp_server

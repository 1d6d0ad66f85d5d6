/*
 * Holds sessions in a map from random id to session and time of last use, with one mutex guarding
 * the map. Expiry has no timer: idle entries go when add, find or expire runs. Entries are shared
 * pointers, so a session dropped here lives on while a caller still holds it.
 */
#include "mcp/session_store.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace tessary::mcp_server {

std::string random_session_id() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    // getrandom may fill less than asked or be interrupted by a signal, so the loop goes on from
    // the bytes already written.
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("getrandom failed: errno {}", errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string id;
    id.reserve(32);
    for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

// A cap of 0 becomes 1; otherwise the eviction loop in add would try to erase from an empty map.
SessionStore::SessionStore(std::size_t max_sessions, std::chrono::seconds idle_expiry,
                           std::function<Clock::time_point()> now)
    : max_sessions_(std::max<std::size_t>(1, max_sessions)), idle_expiry_(idle_expiry), now_(std::move(now)) {}

// The caller must hold mutex_, which cannot be locked twice by one thread.
void SessionStore::expire_locked(Clock::time_point now) {
    std::erase_if(sessions_, [&](const auto& kv) {
        // A session whose call is still running is in use, however long the call takes.
        return now - kv.second.last_used >= idle_expiry_ && kv.second.session->calls_in_flight() == 0;
    });
}

std::string SessionStore::add(std::shared_ptr<McpSession> session) {
    std::string id = random_session_id();
    std::lock_guard lock(mutex_);
    const auto now = now_();
    expire_locked(now);
    while (sessions_.size() >= max_sessions_) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        sessions_.erase(oldest);
    }
    sessions_.emplace(id, Entry{std::move(session), now});
    return id;
}

std::shared_ptr<McpSession> SessionStore::find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    const auto now = now_();
    // The same test as the sweep, for one entry: with a 60 second expiry, an idle session is gone
    // at exactly 60.
    if (now - it->second.last_used >= idle_expiry_ && it->second.session->calls_in_flight() == 0) {
        sessions_.erase(it);
        return nullptr;
    }
    it->second.last_used = now;
    return it->second.session;
}

bool SessionStore::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    return sessions_.erase(id) > 0;
}

// May be true for an entry past its expiry that no call has dropped yet.
bool SessionStore::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(id);
}

void SessionStore::expire() {
    std::lock_guard lock(mutex_);
    expire_locked(now_());
}

std::size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace tessary::mcp_server

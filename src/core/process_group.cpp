/*
 * Reads process states, group ids and CPU ticks from /proc into stack buffers, through open, read
 * and getdents64. One path scans the whole table: wait_groups_ended repeats such a scan until the
 * groups have ended. The other is GroupWatch, which keeps two sorted pid lists from look to look
 * so that it can skip known outsiders. Its constructor takes the first listing, watch names the
 * group, and look reports nothing seen until both have happened.
 */
#include "core/process_group.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace tessary::common {

namespace {

// Can be half filled when read_member returns false, so callers use it only after true.
struct Member {
    char state = 0;
    long group = 0;
    std::uint64_t ticks = 0;
};

// One line of /proc/<pid>/stat: the fields after the command name, which may hold ")" itself.
bool read_member(const char* pid, Member& out) {
    char path[64];
    std::size_t at = 0;
    for (const char* p = "/proc/"; *p != '\0';) path[at++] = *p++;
    // Stopping at 58 leaves room for the five characters of "/stat" and the terminator in the 64
    // bytes.
    for (const char* p = pid; *p != '\0' && at < sizeof path - 6;) path[at++] = *p++;
    for (const char* p = "/stat"; *p != '\0';) path[at++] = *p++;
    path[at] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[1024];
    ssize_t n;
    do n = ::read(fd, line, sizeof line - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    line[n] = '\0';
    // For "7 (a) b) S 1 7" the last ")" leads to state S; the first would lead into the name.
    const char* p = std::strrchr(line, ')');
    if (p == nullptr || p[1] != ' ') return false;
    p += 2;
    out.state = *p;
    // From the state on: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime.
    std::uint64_t field[15] = {};
    char* end = nullptr;
    // p starts on the state, field 0, and each pass moves one space on, so field[2] is the group
    // and field[11] to field[14] are the times.
    for (int i = 1; i < 15; ++i) {
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') return false;
        ++p;
        field[i] = std::strtoull(p, &end, 10);
        if (end == p) return false;
        if (i == 2) out.group = std::strtol(p, &end, 10);
    }
    // With the reaped children's time included, a child's ticks move to its parent instead of
    // vanishing: 5 for the parent and 30 for the child stay 35 after the reaping.
    out.ticks = field[11] + field[12] + field[13] + field[14];
    return true;
}

// Calls `each` with every process of the table; false when the table cannot be read.
template <class Each>
bool for_each_process(Each each) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char buf[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            // struct linux_dirent64: d_ino, d_off, d_reclen, d_type, d_name.
            unsigned short reclen;
            // The length follows two 8-byte fields, at 16; the name follows the length and the
            // type byte, at 19.
            std::memcpy(&reclen, buf + off + 16, sizeof reclen);
            const char* name = buf + off + 19;
            if (name[0] >= '1' && name[0] <= '9') {
                Member m;
                if (read_member(name, m)) each(m);
            }
            off += reclen;
        }
    }
    ::close(dir);
    return true;
}

// A zombie stays in the table until its parent reaps it, so counting it as running would make a
// wait depend on that parent.
bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

GroupWatch::GroupWatch() {
    try {
        listed_ = list(outside_);
    } catch (const std::bad_alloc&) {
        listed_ = false;
    }
}

bool GroupWatch::list(std::vector<pid_t>& into) const {
    into.clear();
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char buf[32768];
    bool ok = true;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            unsigned short reclen;
            std::memcpy(&reclen, buf + off + 16, sizeof reclen);
            const char* name = buf + off + 19;
            if (name[0] >= '1' && name[0] <= '9') into.push_back(static_cast<pid_t>(std::strtol(name, nullptr, 10)));
            off += reclen;
        }
    }
    ::close(dir);
    // The table promises no order, and look walks this list in step with two other sorted ones.
    std::sort(into.begin(), into.end());
    return ok;
}

// Merges three sorted lists: with 10, 20 and 30 listed, 20 a member and 10 outside, it skips 10,
// reads 20 again for its new ticks and reads 30 as a newcomer.
GroupUsage GroupWatch::look() {
    GroupUsage usage;
    // Without a table listed before the child started, every process would have to be read.
    if (!listed_ || group_ <= 0) return usage;
    try {
        if (!list(listing_)) return usage;
        next_outside_.clear();
        next_members_.clear();
        auto member = members_.begin();
        auto outside = outside_.begin();
        char name[24];
        for (const pid_t pid : listing_) {
            while (member != members_.end() && *member < pid) ++member;
            while (outside != outside_.end() && *outside < pid) ++outside;
            const bool known_member = member != members_.end() && *member == pid;
            // Met before and not of the group: it stays out of it (a process joins another group
            // only when it or its parent asks, and a process that did not start in the group is
            // no producer's).
            if (!known_member && outside != outside_.end() && *outside == pid) {
                next_outside_.push_back(pid);
                continue;
            }
            const auto end = std::to_chars(name, name + sizeof name - 1, pid).ptr;
            *end = '\0';
            if (observer_ != nullptr) observer_(pid, context_);
            Member m;
            if (!read_member(name, m)) continue;  // ended meanwhile
            if (m.group != group_) {
                next_outside_.push_back(pid);
                continue;
            }
            next_members_.push_back(pid);
            usage.ticks += m.ticks;
            if (!ended(m.state)) ++usage.live;
        }
        // Swapped only after a full pass, so memory running out midway leaves the previous lists
        // whole for the next look.
        members_.swap(next_members_);
        outside_.swap(next_outside_);
        usage.seen = true;
    } catch (const std::bad_alloc&) {
        usage = GroupUsage{};
    }
    return usage;
}

// Scans at least once, even with a zero limit, and an empty set of groups counts as ended after
// one readable scan.
bool wait_groups_ended(const pid_t* groups, std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool running = false;
        const bool seen = for_each_process([&](const Member& m) {
            if (ended(m.state)) return;
            for (std::size_t i = 0; i < count; ++i) running = running || m.group == groups[i];
        });
        if (!seen) return false;
        if (!running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

char process_state(long pid) {
    if (pid <= 0) return 0;
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits - 1, pid);
    if (ec != std::errc()) return 0;
    *end = '\0';
    Member member;
    return read_member(digits, member) ? member.state : 0;
}

}  // namespace tessary::common

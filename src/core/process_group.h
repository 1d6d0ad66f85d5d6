#pragma once
// What the system shows of a child's process group: whether anything of it still runs, and how
// much CPU time it has used. Read from /proc without allocating, so that a stop can ask while
// memory has run out.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessary::common {

struct GroupUsage {
    bool seen = false;        // the process table could be read
    std::size_t live = 0;     // members that have not ended (a zombie has)
    std::uint64_t ticks = 0;  // CPU time of the members and of the children they reaped, in clock ticks
};

// The CPU time of one child's process group, looked at again and again (the stall watch of the
// process runner) at a cost that follows the group, not the machine: each look lists the process
// table's names, then reads the state of the group's own processes and of processes it has not
// met before, once each. A process that ran before the child started cannot be one it started:
// constructed just before the child starts, the watch never reads those.
class GroupWatch {
public:
    GroupWatch();
    // The child's group, once it has started.
    void watch(pid_t group) { group_ = group; }
    GroupUsage look();
    // For tests: called with each process whose state a look reads.
    void observe_reads(void (*observer)(pid_t pid, void* context), void* context) {
        observer_ = observer;
        context_ = context;
    }

private:
    bool list(std::vector<pid_t>& into) const;
    pid_t group_ = 0;
    std::vector<pid_t> members_;  // sorted
    std::vector<pid_t> outside_;  // sorted: listed at the previous look (or before the start), not members
    std::vector<pid_t> listing_, next_outside_, next_members_;  // scratch kept for its capacity
    bool listed_ = false;
    void (*observer_)(pid_t, void*) = nullptr;
    void* context_ = nullptr;
};

// Waits until no member of any of the `count` groups runs, or `limit` has passed; answers whether
// they all ended. Without a process table to read it answers false at once.
bool wait_groups_ended(const pid_t* groups, std::size_t count, std::chrono::milliseconds limit);

// The state letter of one process as the table shows it ('R', 'S', 'Z', …), or 0 when it cannot be
// read.
char process_state(long pid);

}  // namespace tessary::common

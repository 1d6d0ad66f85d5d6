#pragma once
// What the system shows of a child's process group: whether anything of it still runs, and how
// much CPU time it has used. Read from /proc without allocating, so that a stop can ask while
// memory has run out.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessary::common {

struct GroupUsage {
    bool seen = false;        // the process table could be read
    std::size_t live = 0;     // members that have not ended (a zombie has)
    std::uint64_t ticks = 0;  // CPU time of the members and of the children they reaped, in clock ticks
};

GroupUsage group_usage(pid_t group);

// Waits until no member of any of the `count` groups runs, or `limit` has passed; answers whether
// they all ended. Without a process table to read it answers false at once.
bool wait_groups_ended(const pid_t* groups, std::size_t count, std::chrono::milliseconds limit);

}  // namespace tessary::common

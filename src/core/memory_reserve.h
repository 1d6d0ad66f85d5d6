#pragma once
// Memory set aside for the unwinding of a request that ran out. The request unwinds through
// destructors that may allocate once more (a JSON tree takes itself apart with a stack of its own),
// and an allocation that fails inside a destructor ends the process. The reserve is handed back to
// such an allocation when it fails, and set aside again once the request has been answered.

#include <cstddef>

namespace tessary::common {

// Sets aside `slices` pieces of `slice_bytes` each and installs the handler that operator new
// calls when the allocator has nothing left. Call once, before any thread starts.
void arm_memory_reserve(std::size_t slice_bytes, std::size_t slices);

// The slice size for this process: a share of its address-space or data limit, bounded on both
// sides; without a limit, the largest.
std::size_t memory_reserve_slice_for_limits();

// From now on the calling thread's allocations draw on the reserve, or wait for room, instead of
// failing: for threads whose failure could not travel, such as an event loop whose library starts
// each operation (and allocates for it) inside a function that may not throw.
void keep_this_thread_from_failing_allocations();

// Within its scope the calling thread's allocations fail as ordinary ones do, also on a thread
// kept from failing: for the large allocations of such a thread's own code that is ready for the
// failure (a message read or decoded, an answer laid out), which would otherwise wait for room
// that may never come and then end the process.
class AllocationsMayFail {
public:
    AllocationsMayFail();
    ~AllocationsMayFail();
    AllocationsMayFail(const AllocationsMayFail&) = delete;
    AllocationsMayFail& operator=(const AllocationsMayFail&) = delete;

private:
    bool was_unfailing_;
};

// Sets aside again the slices that were handed back, as far as there is room; cheap when none
// was. Call where a request has ended.
void rearm_memory_reserve();

// The slices held right now.
std::size_t memory_reserve_held();

}  // namespace tessary::common

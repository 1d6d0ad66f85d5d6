#pragma once
// Spreading independent items over a few threads: each item is handled exactly once, by whichever
// thread takes it next, so callers that keep one result slot per item get the same answer as a
// loop on one thread.

#include <cstddef>
#include <functional>

namespace tessary::common {

// Threads a parallel pass uses at most: the machine's cores, capped so that a pass does not
// crowd out the rest of the system.
unsigned worker_threads();

// Calls `fn(i)` for every i in [0, count). Runs on the calling thread alone when `count` is below
// `min_per_thread` times two; otherwise on up to worker_threads() threads, the caller included.
// `fn` must not throw.
void parallel_for(std::size_t count, std::size_t min_per_thread, const std::function<void(std::size_t)>& fn);

}  // namespace tessary::common

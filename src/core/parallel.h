#pragma once
// Work split over a few threads for the analyses that repeat one independent pass many times.
// Callers keep each task's result in a slot of its own and combine the slots in task order, so
// an answer never depends on how many threads ran or which one took which task.

#include <cstddef>
#include <functional>

namespace tessary::common {

// The threads a parallel pass uses: TESSARY_THREADS when it is a positive number, otherwise the
// machine's hardware threads, at most 16.
unsigned worker_count();

// Runs task(i, worker) for every i in [0, count) on up to `workers` threads (the calling thread
// is one of them, the others come from a pool that lives as long as the process); `worker` <
// `workers` names the thread, so per-thread scratch can be indexed by it. Returns when every task
// is done. Safe to call from several threads at once and from inside a task. Tasks must not throw.
// Within common::AbandonOnStop, no task starts once a termination signal has asked the command
// to stop: the slots of the tasks left out keep their initial value, and the caller's work is
// thrown away.
void parallel_for(std::size_t count, unsigned workers, const std::function<void(std::size_t, unsigned)>& task);

}  // namespace tessary::common

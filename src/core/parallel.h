#pragma once
// Work split over a few threads for the analyses that repeat one independent pass many times.
// Callers keep each task's result in a slot of its own and combine the slots in task order, so
// an answer never depends on how many threads ran or which one took which task.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace tessary::common {

// The threads a parallel pass uses: TESSARY_THREADS when it is a positive number, otherwise the
// machine's hardware threads, at most 16.
unsigned worker_count();

// Runs task(i, worker) for every i in [0, count) on up to `workers` threads (the calling thread
// is one of them, the others come from a pool that lives as long as the process); `worker` <
// `workers` names the thread, so per-thread scratch can be indexed by it. Returns when every task
// is done. Safe to call from several threads at once and from inside a task. When a task throws,
// no task starts after it, and the first exception is thrown here once every thread has left.
// Within common::AbandonOnStop, no task starts once a termination signal has asked the command
// to stop: the slots of the tasks left out keep their initial value, and the caller's work is
// thrown away.
void parallel_for(std::size_t count, unsigned workers, const std::function<void(std::size_t, unsigned)>& task);

// As parallel_for, for tasks that each read one file and parse it: a parse takes a couple of
// hundred bytes a byte of source, so one committed file may need more memory than there is, and
// that must cost its own item, not the command. A task that throws std::bad_alloc (with what it
// took given back, as ts_parse does) runs again alone on the calling thread once the others are
// done, since what they held may be what it lacked; when it runs out alone too, `file(i)` is noted
// as starved (note_starved_file) and the item is left out. Answers the items left out, in
// ascending order: what their tasks left in the caller's slots is the caller's to drop.
std::vector<std::size_t> parallel_for_files(std::size_t count, unsigned workers,
                                            const std::function<void(std::size_t, unsigned)>& task,
                                            const std::function<std::string_view(std::size_t)>& file);

}  // namespace tessary::common

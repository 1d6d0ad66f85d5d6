#pragma once
// Threads that run tool calls: a fixed number of workers, started as work arrives, and a bounded
// queue in front of them. A flood of calls costs queue slots and "busy" answers, never threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tessary::mcp_server {

// Workers for a machine with this many cores: twice the cores, at least 4, at most 64.
std::size_t pool_size_for(unsigned cores);
// Tasks that may wait for a worker beyond those running.
inline constexpr std::size_t kQueueLimit = 1024;

// What became of a task handed to the pool.
enum class Admission {
    queued,
    // The queue is full: a later try may find room.
    busy,
    // No worker runs and none could be started (no memory for its stack).
    no_worker,
};

class WorkerPool {
public:
    // With `shrink_when_idle`, a worker beyond the first that finds nothing to do ends: under an
    // address-space limit, the stacks a burst of calls took are given back once it is over.
    WorkerPool(std::size_t workers, std::size_t queue_limit, bool shrink_when_idle = false);
    // The pool of the process, sized for this machine and for its address-space limit; its
    // threads outlive every session.
    static WorkerPool& shared();

    // Queues the task, or says why not; a task not queued is dropped and the caller answers for it.
    Admission submit(std::function<void()> task);

    std::size_t workers() const { return max_workers_; }
    // Workers running now.
    std::size_t running();

private:
    void work();

    const std::size_t max_workers_;
    const std::size_t queue_limit_;
    const bool shrink_when_idle_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t started_ = 0;
    bool warned_ = false;
    std::size_t idle_ = 0;
    // Workers watching the queue for a moment after a task, before they sleep.
    std::size_t watching_ = 0;
    // The queue's length, for the watchers, who read it without the lock.
    std::atomic<std::size_t> queued_{0};
};

}  // namespace tessary::mcp_server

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

class WorkerPool {
public:
    WorkerPool(std::size_t workers, std::size_t queue_limit);
    // The pool of the process, sized for this machine; its threads outlive every session.
    static WorkerPool& shared();

    // Queues the task. False when the queue is full, or when no worker runs and none can be
    // started; the task is then dropped and the caller answers for it.
    bool submit(std::function<void()> task);

    std::size_t workers() const { return max_workers_; }

private:
    void work();

    const std::size_t max_workers_;
    const std::size_t queue_limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t started_ = 0;
    std::size_t idle_ = 0;
    // Workers watching the queue for a moment after a task, before they sleep.
    std::size_t watching_ = 0;
    // The queue's length, for the watchers, who read it without the lock.
    std::atomic<std::size_t> queued_{0};
};

}  // namespace tessary::mcp_server

#include "mcp/worker_pool.h"

#include <chrono>
#include <thread>

namespace tessary::mcp_server {

WorkerPool& WorkerPool::shared() {
    // Never destroyed: detached workers may still hold it while the process exits.
    static WorkerPool* pool = new WorkerPool();
    return *pool;
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every queued task needs a waiting worker of its own, or a new one.
    if (tasks_.size() > static_cast<std::size_t>(idle_)) std::thread([this] { work(); }).detach();
    else wake_.notify_one();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool got = wake_.wait_for(lock, std::chrono::minutes(1), [&] { return !tasks_.empty(); });
        --idle_;
        if (!got) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace tessary::mcp_server

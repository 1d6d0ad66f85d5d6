#include "mcp/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace tessary::mcp_server {

std::size_t pool_size_for(unsigned cores) {
    return std::clamp<std::size_t>(2 * static_cast<std::size_t>(cores), 4, 64);
}

WorkerPool::WorkerPool(std::size_t workers, std::size_t queue_limit)
    : max_workers_(std::max<std::size_t>(workers, 1)), queue_limit_(queue_limit) {}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: detached workers may still hold it while the process exits.
    static WorkerPool* pool = new WorkerPool(pool_size_for(std::thread::hardware_concurrency()), kQueueLimit);
    return *pool;
}

bool WorkerPool::submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (tasks_.size() >= queue_limit_) return false;
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || started_ >= max_workers_) {
        wake_.notify_one();
        return true;
    }
    try {
        std::thread([this] { work(); }).detach();
        ++started_;
    } catch (const std::exception& e) {
        // The system refused a thread: the workers already running take the task, if any run.
        const std::string line = fmt::format("[WARN] worker thread not started ({} running): {}\n", started_, e.what());
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        if (started_ == 0) {
            tasks_.pop_back();
            return false;
        }
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return !tasks_.empty(); });
        --idle_;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace tessary::mcp_server

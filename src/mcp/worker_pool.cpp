#include "mcp/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/heap_pages.h"

namespace tessary::mcp_server {

namespace {

// How long a worker that has just finished watches the queue before it sleeps. A client that
// sends call after call is answered by a worker already running: waking a sleeping thread (and,
// on a virtual machine, its idle processor) costs more than a trivial call itself.
constexpr auto kWatchAfterTask = std::chrono::microseconds(250);

void warn(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::size_t pool_size_for(unsigned cores) {
    return std::clamp<std::size_t>(2 * static_cast<std::size_t>(cores), 4, 64);
}

WorkerPool::WorkerPool(std::size_t workers, std::size_t queue_limit, bool shrink_when_idle)
    : max_workers_(std::max<std::size_t>(workers, 1)), queue_limit_(queue_limit), shrink_when_idle_(shrink_when_idle) {}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: detached workers may still hold it while the process exits. Under an
    // address-space limit only as many workers as their stacks leave room for, and no more kept
    // than are busy.
    static WorkerPool* pool =
        new WorkerPool(common::threads_within_limit(pool_size_for(std::thread::hardware_concurrency())), kQueueLimit,
                       common::address_space_limited());
    return *pool;
}

std::size_t WorkerPool::running() {
    std::lock_guard lock(mutex_);
    return started_;
}

Admission WorkerPool::submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (tasks_.size() >= queue_limit_) return Admission::busy;
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    // A watching worker takes the task when it next looks; it goes to sleep only under the lock,
    // after seeing the queue empty.
    if (watching_ >= tasks_.size()) return Admission::queued;
    if (idle_ + watching_ >= tasks_.size() || started_ >= max_workers_) {
        wake_.notify_one();
        return Admission::queued;
    }
    try {
        common::start_detached([this] { work(); });
        ++started_;
    } catch (const std::exception& e) {
        // The system refused a thread: the workers already running take the task, if any run.
        // Said once; each call refused for it says so itself.
        if (!warned_)
            warn(fmt::format("[WARN] worker thread not started ({} running): {}\n", started_, e.what()));
        warned_ = true;
        if (started_ == 0) {
            tasks_.pop_back();
            queued_.store(tasks_.size(), std::memory_order_release);
            return Admission::no_worker;
        }
    }
    wake_.notify_one();
    return Admission::queued;
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    bool just_worked = false;
    for (;;) {
        // On one processor a watcher would only keep the submitting thread from running.
        static const bool several_processors = std::thread::hardware_concurrency() > 1;
        if (just_worked && several_processors && tasks_.empty()) {
            ++watching_;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kWatchAfterTask;
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            lock.lock();
            --watching_;
        }
        // The stack of a worker that ends goes back (see start_detached).
        // A worker that finds nothing to do (one started for a task another took meanwhile, too)
        // ends when it is not the last.
        if (shrink_when_idle_ && tasks_.empty() && started_ > 1) {
            --started_;
            return;
        }
        ++idle_;
        wake_.wait(lock, [&] { return !tasks_.empty(); });
        --idle_;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_release);
        lock.unlock();
        // A task answers for its own failures; one that still escapes (memory that ran out where
        // the task could not say so) costs that task, not the process.
        try {
            task();
        } catch (...) {
        }
        lock.lock();
        just_worked = true;
    }
}

}  // namespace tessary::mcp_server

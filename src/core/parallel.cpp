#include "core/parallel.h"

#include "core/command_scope.h"
#include "core/heap_pages.h"
#include "core/sqlite.h"
#include "core/termination.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tessary::common {

unsigned worker_count() {
    if (const char* text = std::getenv("TESSARY_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && v > 0) return static_cast<unsigned>(std::min(v, 256L));
    }
    return std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
}

namespace {

// One parallel_for call: its tasks are claimed one index at a time, and up to `seats` pool
// threads may join the calling thread, each under a worker number of its own.
struct Job {
    const std::function<void(std::size_t, unsigned)>* task = nullptr;
    Job* later = nullptr;  // the next job with seats left, guarded by the pool's mutex
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    // Guarded by the pool's mutex.
    unsigned seats = 0;    // helper seats offered, numbered 1..seats
    unsigned taken = 0;    // seats handed out so far
    unsigned running = 0;  // helpers still inside the job
    bool closed = false;   // the caller stopped offering seats
    std::condition_variable finished;
    // The first exception a task threw (memory that ran out, most likely): the other workers
    // claim no further task, and the caller throws it once every helper has left the job.
    std::mutex failure_mutex;
    std::exception_ptr failure;

    void work(unsigned worker) {
        try {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) (*task)(i, worker);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next.store(count);
        }
    }
};

// Threads that serve every caller, several at once (the server runs queries concurrently). A
// caller never waits for a seat nobody took: it does whatever work is left itself, so a busy pool
// only makes a pass slower, and a task may start a pass of its own. Without an address-space
// limit the threads live as long as the process. Under one, a thread that finds no job ends: its
// stack, and the allocator's cache of its own, would otherwise keep room that a later request
// needs, and the cache, taken from the heap in the middle of a burst, would keep the heap at its
// peak. For the same reason the pool allocates nothing that outlives a pass: the jobs waiting for
// seats are a list through the callers' own records.
class Pool {
public:
    void run(std::size_t count, unsigned workers, const std::function<void(std::size_t, unsigned)>& task) {
        Job job;
        job.task = &task;
        job.count = count;
        {
            std::lock_guard lock(mutex_);
            grow(workers - 1);
            job.seats = std::min<unsigned>(workers - 1, static_cast<unsigned>(threads_));
            if (job.seats > 0) push(&job);
        }
        if (job.seats > 0) wake_.notify_all();
        job.work(0);
        std::unique_lock lock(mutex_);
        job.closed = true;
        if (job.taken < job.seats) unlink(&job);
        job.finished.wait(lock, [&] { return job.running == 0; });
        if (job.failure) std::rethrow_exception(job.failure);
    }

private:
    void push(Job* job) {
        job->later = nullptr;
        if (last_) last_->later = job;
        else first_ = job;
        last_ = job;
    }

    void unlink(Job* job) {
        Job* before = nullptr;
        for (Job* at = first_; at != nullptr; before = at, at = at->later) {
            if (at != job) continue;
            (before ? before->later : first_) = job->later;
            if (last_ == job) last_ = before;
            return;
        }
    }

    // Threads are detached: without an address-space limit they end with the process.
    void grow(unsigned wanted) {
        while (threads_ < wanted) {
            try {
                start_detached([this] { serve(); });
            } catch (const std::exception&) {
                // Without another thread (none to be had, or no memory for one) the ones already
                // there, and the caller, take its share.
                return;
            }
            ++threads_;
        }
    }

    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (end_when_idle_ && first_ == nullptr) {
                --threads_;
                return;
            }
            wake_.wait(lock, [&] { return first_ != nullptr; });
            Job* job = first_;
            const unsigned worker = ++job->taken;
            if (job->taken == job->seats) unlink(job);
            ++job->running;
            lock.unlock();
            job->work(worker);
            lock.lock();
            if (--job->running == 0 && job->closed) job->finished.notify_all();
        }
    }

    const bool end_when_idle_ = address_space_limited();
    std::mutex mutex_;
    std::condition_variable wake_;
    Job* first_ = nullptr;  // jobs with seats left, oldest first
    Job* last_ = nullptr;
    std::size_t threads_ = 0;
};

Pool& pool() {
    // Never destroyed: detached threads may still wait on its members while the process exits.
    // Kept out of the heap, where the first pass of a busy server would place it high.
    alignas(Pool) static unsigned char storage[sizeof(Pool)];
    static Pool* const instance = new (storage) Pool;
    return *instance;
}

// For the tests that stop a command while its passes run: in work that a stop may abandon, each
// task first sleeps TESSARY_TEST_TASK_MS milliseconds, and the first one to do so creates the file
// TESSARY_TEST_TASKS_STARTED names. The passes then last long on any repository, and the test
// knows when they have begun.
class TaskHold {
public:
    TaskHold() {
        const char* ms = std::getenv("TESSARY_TEST_TASK_MS");
        if (ms == nullptr) return;
        char* end = nullptr;
        const long v = std::strtol(ms, &end, 10);
        if (end == ms || *end != '\0' || v <= 0) return;
        delay_ = std::chrono::milliseconds(std::min(v, 60000L));
        if (const char* started = std::getenv("TESSARY_TEST_TASKS_STARTED")) started_ = started;
    }
    void hold() {
        if (delay_.count() == 0) return;
        if (!started_.empty() && !said_.exchange(true)) {
            const int fd = ::open(started_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(delay_);
    }

private:
    std::chrono::milliseconds delay_{0};
    std::string started_;
    std::atomic<bool> said_{false};
};

TaskHold& task_hold() {
    static TaskHold* const hold = new TaskHold;
    return *hold;
}

}  // namespace

void parallel_for(std::size_t count, unsigned workers, const std::function<void(std::size_t, unsigned)>& task) {
    workers = static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1u), std::max<std::size_t>(count, 1)));
    // Work a stop may abandon starts no task once the stop has come; the tasks under way finish.
    const bool abandonable = AbandonOnStop::active();
    if (workers == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            if (abandonable) {
                if (work_abandoned()) return;
                task_hold().hold();
            }
            task(i, 0);
        }
        return;
    }
    // The pool's threads work for the caller's command: its cancellation, its warnings and
    // whether a stop may abandon its work.
    const std::atomic<bool>* cancel = ScopedCancel::current();
    std::shared_ptr<CommandState> command = current_command();
    pool().run(count, workers, [&](std::size_t i, unsigned worker) {
        ScopedCancel keep_cancel(cancel);
        JoinCommand join(command);
        AbandonOnStop keep_abandon(abandonable);
        if (abandonable) {
            if (work_abandoned()) return;
            task_hold().hold();
        }
        task(i, worker);
    });
}

std::vector<std::size_t> parallel_for_files(std::size_t count, unsigned workers,
                                            const std::function<void(std::size_t, unsigned)>& task,
                                            const std::function<std::string_view(std::size_t)>& file) {
    // Set before any task runs, so that marking a failure allocates nothing.
    std::vector<char> failed(count, 0);
    parallel_for(count, workers, [&](std::size_t i, unsigned worker) {
        try {
            task(i, worker);
        } catch (const std::bad_alloc&) {
            failed[i] = 1;
        }
    });
    // A task of a pass that ran on one thread already ran out of memory alone.
    const bool side_by_side = std::min<std::size_t>(std::max(workers, 1u), count) > 1;
    std::vector<std::size_t> left_out;
    for (std::size_t i = 0; i < count; ++i) {
        if (!failed[i]) continue;
        if (side_by_side && !work_abandoned()) {
            try {
                task(i, 0);
                continue;
            } catch (const std::bad_alloc&) {
            }
        }
        left_out.push_back(i);
        note_starved_file(file(i));
    }
    return left_out;
}

}  // namespace tessary::common

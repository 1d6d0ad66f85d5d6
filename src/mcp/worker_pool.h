#pragma once
// Threads that run tool calls. A call never waits for another: when no worker is idle a new
// one starts; an idle worker ends after a minute without work.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tessary::mcp_server {

class WorkerPool {
public:
    // The pool of the process; its threads outlive every session.
    static WorkerPool& shared();
    void submit(std::function<void()> task);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    int idle_ = 0;
};

}  // namespace tessary::mcp_server

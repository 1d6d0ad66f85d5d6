#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tessary::common {

unsigned worker_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

void parallel_for(std::size_t count, std::size_t min_per_thread, const std::function<void(std::size_t)>& fn) {
    const std::size_t per = std::max<std::size_t>(min_per_thread, 1);
    const std::size_t threads = std::min<std::size_t>(worker_threads(), count / per);
    if (threads < 2) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            fn(i);
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        try {
            for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            // No more threads to be had: the ones running, the caller included, take every item.
        }
        drain();
    }
}

}  // namespace tessary::common

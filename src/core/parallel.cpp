#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

void parallel_for(std::size_t count, unsigned workers, const std::function<void(std::size_t, unsigned)>& task) {
    workers = static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1u), std::max<std::size_t>(count, 1)));
    std::atomic<std::size_t> next{0};
    auto run = [&](unsigned worker) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i, worker);
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) {
        // Without another thread the ones already running take its share.
        try {
            threads.emplace_back(run, w);
        } catch (const std::system_error&) {
            break;
        }
    }
    run(0);
    for (auto& t : threads) t.join();
}

}  // namespace tessary::common

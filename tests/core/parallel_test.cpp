// The parallel pass: every task exactly once, on a named thread, whatever the thread count.

#include "core/parallel.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tessary {
namespace {

TEST(ParallelFor, RunsEveryTaskOnceOnANamedWorker) {
    for (unsigned workers : {1u, 3u, 8u}) {
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{1000}}) {
            std::vector<std::atomic<int>> runs(count);
            std::atomic<bool> bad_worker{false};
            common::parallel_for(count, workers, [&](std::size_t i, unsigned worker) {
                if (worker >= workers) bad_worker = true;
                ++runs[i];
            });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << workers << " workers, task " << i;
            EXPECT_FALSE(bad_worker.load()) << workers << " workers";
        }
    }
}

TEST(ParallelFor, WorkerCountFollowsTheEnvironment) {
    {
        testing::ScopedEnv env("TESSARY_THREADS", "3");
        EXPECT_EQ(common::worker_count(), 3u);
    }
    for (const char* unusable : {"0", "-2", "many", "4x", ""}) {
        testing::ScopedEnv env("TESSARY_THREADS", unusable);
        const unsigned n = common::worker_count();
        EXPECT_GE(n, 1u) << unusable;
        EXPECT_LE(n, 16u) << unusable;
    }
}

}  // namespace
}  // namespace tessary

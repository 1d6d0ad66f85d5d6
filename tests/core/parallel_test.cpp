// The parallel pass: every task exactly once, on a named thread, whatever the thread count.

#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_scope.h"
#include "core/sqlite.h"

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

// The pool serves several callers at once and tasks that start passes of their own: every task
// still runs once, under a worker number unique within its pass.
TEST(ParallelFor, ConcurrentAndNestedPassesEachRunEveryTaskOnce) {
    constexpr unsigned kWorkers = 6;
    auto pass = [](std::size_t count, bool nest) {
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::atomic<int>> busy(kWorkers);
        std::atomic<bool> bad{false};
        common::parallel_for(count, kWorkers, [&](std::size_t i, unsigned worker) {
            if (worker >= kWorkers || busy[worker].fetch_add(1) != 0) bad = true;
            if (nest && i % 50 == 0) {
                std::atomic<std::size_t> inner{0};
                common::parallel_for(40, 3, [&](std::size_t, unsigned) { ++inner; });
                if (inner != 40) bad = true;
            }
            ++runs[i];
            busy[worker].fetch_sub(1);
        });
        for (std::size_t i = 0; i < count; ++i)
            if (runs[i] != 1) bad = true;
        return !bad;
    };
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    for (int c = 0; c < 5; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round)
                if (pass(500 + 37 * c, c % 2 == 0)) ++good;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(good.load(), 100);
}

// A task on a pool thread works for the caller's command: it sees the caller's cancellation and
// a warning given by several tasks is given once.
TEST(ParallelFor, TasksWorkForTheCallersCommand) {
    common::begin_command();
    std::atomic<bool> cancel{false};
    common::ScopedCancel scope(&cancel);
    std::atomic<int> saw_flag{0};
    ::testing::internal::CaptureStderr();
    common::parallel_for(64, 4, [&](std::size_t, unsigned) {
        if (common::ScopedCancel::current() == &cancel) ++saw_flag;
        common::warn_once("[WARN] once per command");
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(saw_flag.load(), 64);
    EXPECT_EQ(err, "[WARN] once per command\n");
    common::begin_command();
    ::testing::internal::CaptureStderr();
    common::parallel_for(8, 4, [&](std::size_t, unsigned) { common::warn_once("[WARN] once per command"); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARN] once per command\n") << "a new command warns again";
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

// A task that runs out of memory on a helper thread fails the pass in the caller, after every
// helper has left it, instead of ending the process; the pool serves the next pass as before.
TEST(ParallelFor, AnExceptionOfATaskOnAHelperReachesTheCaller) {
    std::atomic<bool> thrown{false};
    std::atomic<std::size_t> ran{0};
    bool waited = false;
    EXPECT_THROW(common::parallel_for(200, 4,
                                      [&](std::size_t, unsigned worker) {
                                          if (worker != 0) {
                                              if (!thrown.exchange(true)) throw std::bad_alloc();
                                              ++ran;
                                              return;
                                          }
                                          // The caller's first task waits for a helper to fail.
                                          for (int k = 0; !waited && k < 5000 && !thrown; ++k)
                                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          waited = true;
                                          ++ran;
                                      }),
                 std::bad_alloc);
    EXPECT_TRUE(thrown.load());
    EXPECT_LT(ran.load(), 200u) << "no task is claimed after the failure";
    ran = 0;
    common::parallel_for(64, 4, [&](std::size_t, unsigned) { ++ran; });
    EXPECT_EQ(ran.load(), 64u);
}

// A file's task that runs out of memory costs that file only: side by side with others it runs
// again alone, and only one that runs out alone too is left out and noted; every other task's
// slot is filled as without failures.
TEST(ParallelForFiles, OnlyAFileThatRunsOutAloneIsLeftOut) {
    constexpr std::size_t kCount = 50;
    constexpr std::size_t kNeverFits = 7, kFitsAlone = 13;
    for (unsigned workers : {1u, 4u}) {
        common::begin_command();
        std::vector<std::string> names;
        for (std::size_t i = 0; i < kCount; ++i) names.push_back("src/f" + std::to_string(i) + ".ts");
        std::vector<std::atomic<int>> runs(kCount);
        std::vector<int> slot(kCount, -1);
        const auto left_out = common::parallel_for_files(
            kCount, workers,
            [&](std::size_t i, unsigned) {
                const int run = ++runs[i];
                if (i == kNeverFits || (i == kFitsAlone && run == 1)) throw std::bad_alloc();
                slot[i] = static_cast<int>(i);
            },
            [&](std::size_t i) -> std::string_view { return names[i]; });
        // On one thread a file ran out alone the first time.
        const std::vector<std::size_t> expected =
            workers == 1 ? std::vector<std::size_t>{kNeverFits, kFitsAlone} : std::vector<std::size_t>{kNeverFits};
        EXPECT_EQ(left_out, expected) << workers << " workers";
        std::vector<std::string> noted;
        for (std::size_t i : expected) noted.push_back(names[i]);
        std::sort(noted.begin(), noted.end());  // byte order
        EXPECT_EQ(common::take_starved_files(), noted) << workers << " workers";
        EXPECT_TRUE(common::take_starved_files().empty());
        for (std::size_t i = 0; i < kCount; ++i) {
            const bool out = std::find(expected.begin(), expected.end(), i) != expected.end();
            EXPECT_EQ(slot[i], out ? -1 : static_cast<int>(i)) << workers << " workers, file " << i;
            EXPECT_EQ(runs[i].load(), (i == kNeverFits || i == kFitsAlone) && workers > 1 ? 2 : 1)
                << workers << " workers, file " << i;
        }
    }
}

}  // namespace
}  // namespace tessary

// The heap set up for large pages: the region the program's arrays come from asks the kernel for
// them, and allocations still work (in a child process, as the set-up is for a whole process).

#include "core/heap_pages.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tessary {
namespace {

// Whether the mapping holding `p` carries the "hg" (large pages on request) flag.
bool mapping_asks_for_large_pages(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    while (std::getline(smaps, line)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            inside = addr >= lo && addr < hi;
            continue;
        }
        if (inside && line.starts_with("VmFlags:")) return line.find(" hg") != std::string::npos;
    }
    return false;
}

// Runs in a process of its own (this binary started again), where no thread ran before the set-up.
TEST(HeapPages, ArraysComeFromARegionAskingForLargePages) {
    if (!common::kHeapPagesApply) GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
    if (std::getenv("TESSARY_HEAP_PAGES_CHILD")) {
        common::use_large_heap_pages();
        // A whole-graph array, and one a helper thread fills (from a heap of its own).
        std::vector<std::uint64_t> rows(std::size_t{3} << 20, 7);
        std::vector<std::uint64_t> other;
        std::thread([&] { other.assign(std::size_t{1} << 20, 9); }).join();
        const bool ok = rows[12345] == 7 && other.back() == 9 && mapping_asks_for_large_pages(&rows.back());
        _exit(ok ? 0 : 3);
    }
    const testing::SelfRerun rerun("HeapPages.ArraysComeFromARegionAskingForLargePages", {{"TESSARY_HEAP_PAGES_CHILD", "1"}});
    const auto ended = rerun.fork_and_wait();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    ASSERT_TRUE(WIFEXITED(ended->status)) << ended->status << "\n" << ended->out;
    EXPECT_EQ(WEXITSTATUS(ended->status), 0) << "the arrays lie outside the region set up for large pages\n" << ended->out;
}

// The address space this process holds, in bytes.
std::size_t address_space() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    unsigned long pages = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Under an address-space limit, the stacks of threads that have ended go back: a burst of eight
// threads at once leaves at most the last one's behind, where glibc would keep up to 40 MiB of
// them for later threads. In a process of its own, which sets the limit before any thread starts.
TEST(HeapPages, StacksOfEndedThreadsGoBackUnderALimit) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than a limit";
    if (std::getenv("TESSARY_OWN_STACKS_CHILD")) {
        // Room for the burst's stacks and little more; as in the server, the allocator is kept
        // to the heaps the limit has room for (here the first alone), so that no thread's heap
        // reservation is counted as a stack kept.
        rlimit as{};
        as.rlim_cur = as.rlim_max = address_space() + (std::size_t{300} << 20);
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(4);
        common::fit_heaps_to_limit();
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0, done = 0;
        const auto burst = [&](int threads) {
            for (int i = 0; i < threads; ++i)
                common::start_detached([&, threads] {
                    std::unique_lock lock(mutex);
                    ++started;
                    changed.notify_all();
                    // Every thread of the burst holds its stack at once.
                    changed.wait(lock, [&] { return started >= threads; });
                    ++done;
                    changed.notify_all();
                });
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return done >= threads; });
            started = done = 0;
        };
        burst(1);
        burst(1);
        const std::size_t before = address_space();
        burst(8);
        const std::size_t stack = common::default_thread_stack();
        std::size_t after = 0;
        // A thread that has just ended is on its way out; the next one to start takes its stack
        // back. The wait is bounded: stacks kept for good never come back.
        for (int round = 0; round < 200; ++round) {
            burst(1);
            after = address_space();
            if (after <= before + 2 * stack) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::printf("address space: %zu MiB before the burst of 8, %zu MiB after it (stack %zu MiB)\n", before >> 20,
                    after >> 20, stack >> 20);
        std::fflush(stdout);
        _exit(after <= before + 2 * stack ? 0 : 3);
    }
    const testing::SelfRerun rerun("HeapPages.StacksOfEndedThreadsGoBackUnderALimit", {{"TESSARY_OWN_STACKS_CHILD", "1"}});
    const auto ended = rerun.fork_and_wait();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    ASSERT_TRUE(WIFEXITED(ended->status)) << ended->status << "\n" << ended->out;
    EXPECT_EQ(WEXITSTATUS(ended->status), 0) << "the stacks of the ended threads are still held\n" << ended->out;
}

}  // namespace
}  // namespace tessary

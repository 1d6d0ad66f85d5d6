// The heap set up for large pages: the region the program's arrays come from asks the kernel for
// them, and allocations still work (in a child process, as the set-up is for a whole process).

#include "core/heap_pages.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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

}  // namespace
}  // namespace tessary

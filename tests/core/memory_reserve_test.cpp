// The reserve handed back when memory runs out: a destructor that allocates while a failure
// unwinds, or a thread kept from failing, finds room, where without the reserve the process ends
// (in a process of its own, this binary started again under an address-space limit).

#include "core/memory_reserve.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tessary {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

volatile char g_sink = 0;

// Takes apart something as a JSON tree does: with a fresh allocation, inside a destructor.
struct AllocatesOnTheWayOut {
    ~AllocatesOnTheWayOut() {
        std::vector<char> stack(kMiB, 1);
        g_sink = stack[7];
    }
};

std::size_t address_space_now() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(5);
    std::fclose(statm);
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Fills the address space left, in pieces of `piece` bytes, into `hold`.
void fill(std::vector<std::unique_ptr<char[]>>& hold, std::size_t piece) {
    for (;;) hold.emplace_back(new char[piece]);
}

// The child's work; its exit status says what held.
[[noreturn]] void child(const std::string& mode) {
    const rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    if (mode != "bare") common::arm_memory_reserve(4 * kMiB, 2);
    if (mode != "bare" && common::memory_reserve_held() != 2) std::_Exit(6);
    const rlim_t limit = address_space_now() + 64 * kMiB;
    const rlimit as{limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(7);
    if (mode == "first failure in ordinary code" || mode == "bare") {
        try {
            std::vector<std::unique_ptr<char[]>> hold;
            hold.reserve(4096);
            AllocatesOnTheWayOut guard;
            fill(hold, 256 * 1024);
        } catch (const std::bad_alloc&) {
        }
    } else if (mode == "first failure in a destructor") {
        // Its pieces are given back as the block ends.
        std::vector<std::unique_ptr<char[]>> hold;
        hold.reserve(4096);
        // Fills the space to within less than the destructor's allocation, without a failure.
        while (limit - address_space_now() > 768 * 1024) hold.emplace_back(new char[256 * 1024]);
        try {
            // An exception already on its way out when the destructor's allocation fails.
            AllocatesOnTheWayOut guard;
            throw 1;
        } catch (int) {
        }
    } else if (mode == "thread kept from failing") {
        std::vector<std::unique_ptr<char[]>> hold;
        hold.reserve(4096);
        try {
            fill(hold, 256 * 1024);
        } catch (const std::bad_alloc&) {
        }
        // Where an ordinary allocation failed just now, one of a thread kept from failing succeeds.
        common::keep_this_thread_from_failing_allocations();
        std::vector<char> needed(kMiB, 1);
        g_sink = needed[9];
    }
    if (mode == "bare") std::_Exit(0);
    // Only the allocation that could not fail took a slice: an ordinary one that failed takes none.
    if (common::memory_reserve_held() != 1) std::_Exit(9);
    // Once the memory is given back, the reserve is set aside again, whole.
    common::rearm_memory_reserve();
    std::_Exit(common::memory_reserve_held() == 2 ? 0 : 10);
}

TEST(MemoryReserve, UnwindingFindsRoomWhenMemoryRunsOut) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
    if (const char* mode = std::getenv("TESSARY_MEMORY_RESERVE_CHILD")) child(mode);
    struct Case {
        std::string mode;
        bool survives;
    };
    // Without the reserve the destructor's allocation fails inside a noexcept destructor, which
    // ends the process: that is the fault the reserve is for.
    const std::vector<Case> cases{{"bare", false},
                                  {"first failure in ordinary code", true},
                                  {"first failure in a destructor", true},
                                  {"thread kept from failing", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const testing::SelfRerun rerun("MemoryReserve.UnwindingFindsRoomWhenMemoryRunsOut",
                                       {{"TESSARY_MEMORY_RESERVE_CHILD", c.mode}});
        const auto ended = rerun.fork_and_wait();
        ASSERT_TRUE(ended.has_value()) << ended.error();
        const int status = ended->status;
        if (c.survives) {
            ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << ended->out;
            EXPECT_EQ(WEXITSTATUS(status), 0) << ended->out;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << ended->out;
            EXPECT_EQ(WTERMSIG(status), SIGABRT) << ended->out;
        }
    }
}

}  // namespace
}  // namespace tessary

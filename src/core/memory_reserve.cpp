#include "core/memory_reserve.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

namespace tessary::common {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMaxSlices = 8;
constexpr std::size_t kSmallestSlice = 2 * kMiB;
constexpr std::size_t kLargestSlice = 16 * kMiB;

// Several slices, so that requests that run out at the same moment each find some room.
std::array<std::atomic<void*>, kMaxSlices> g_slices{};
std::size_t g_slice_bytes = 0;
std::size_t g_slice_count = 0;

// Writable private memory, never touched: it costs no page, yet it counts against the address
// space and data limits and against the commit charge where the system keeps one, which is all
// that makes an allocation fail before the machine itself is full.
void* map_slice() {
    void* p = ::mmap(nullptr, g_slice_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool release_one() noexcept {
    for (std::size_t i = 0; i < g_slice_count; ++i) {
        if (void* p = g_slices[i].exchange(nullptr, std::memory_order_acq_rel)) {
            ::munmap(p, g_slice_bytes);
            return true;
        }
    }
    return false;
}

thread_local bool t_unfailing = false;

// How long an allocation made on the way out waits for room once the reserve is spent: other
// requests that ran out are giving theirs back meanwhile. Past it the process ends, as it would
// have at once.
constexpr auto kWaitForRoom = std::chrono::seconds(10);

// Called by operator new when the allocator has nothing left. An ordinary allocation fails, and
// its request unwinds. An allocation made while an exception is on its way out or being handled
// (a destructor's, taking apart what the request built; the clean-up of a copy that failed half
// way, which the standard library does in a handler; the answer that says memory ran out), or on
// a thread kept from failing, often has no way to fail: it is given the room of a slice and tried
// again, or, with every slice spent, tried again after a moment.
void on_allocation_failure() {
    if (!t_unfailing && std::uncaught_exceptions() == 0 && !std::current_exception()) throw std::bad_alloc();
    thread_local std::chrono::steady_clock::time_point waiting_since{};
    thread_local std::chrono::steady_clock::time_point last_call{};
    const auto now = std::chrono::steady_clock::now();
    // A call long after the last one belongs to another allocation.
    if (now - last_call > std::chrono::milliseconds(100)) waiting_since = now;
    last_call = now;
    if (release_one()) return;
    if (now - waiting_since > kWaitForRoom) throw std::bad_alloc();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    last_call = std::chrono::steady_clock::now();
}

}  // namespace

void arm_memory_reserve(std::size_t slice_bytes, std::size_t slices) {
    g_slice_bytes = std::max<std::size_t>(slice_bytes, 4096);
    g_slice_count = std::min(slices, kMaxSlices);
    rearm_memory_reserve();
    std::set_new_handler(on_allocation_failure);
}

void keep_this_thread_from_failing_allocations() { t_unfailing = true; }

AllocationsMayFail::AllocationsMayFail() : was_unfailing_(t_unfailing) { t_unfailing = false; }

AllocationsMayFail::~AllocationsMayFail() { t_unfailing = was_unfailing_; }

std::size_t memory_reserve_slice_for_limits() {
    rlim_t limit = RLIM_INFINITY;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit r{};
        if (::getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY) limit = std::min(limit, r.rlim_cur);
    }
    if (limit == RLIM_INFINITY) return kLargestSlice;
    return std::clamp(static_cast<std::size_t>(limit) / 64, kSmallestSlice, kLargestSlice);
}

void rearm_memory_reserve() {
    for (std::size_t i = 0; i < g_slice_count; ++i) {
        if (g_slices[i].load(std::memory_order_acquire) != nullptr) continue;
        void* p = map_slice();
        // No room yet: a later request's end tries again.
        if (p == nullptr) return;
        void* expected = nullptr;
        if (!g_slices[i].compare_exchange_strong(expected, p, std::memory_order_acq_rel)) ::munmap(p, g_slice_bytes);
    }
}

std::size_t memory_reserve_held() {
    std::size_t held = 0;
    for (std::size_t i = 0; i < g_slice_count; ++i) held += g_slices[i].load(std::memory_order_acquire) != nullptr;
    return held;
}

}  // namespace tessary::common

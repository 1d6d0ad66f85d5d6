#include "core/heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tessary::common {

namespace {

constexpr std::size_t kReserve = std::size_t{1} << 30;
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
// The largest threshold glibc accepts on a 64-bit system.
constexpr int kMaxMmapThreshold = 32 << 20;

}  // namespace

void use_large_heap_pages() {
    // A whole-graph command touches tens of megabytes of fresh arrays; at one fault per 4 KiB page
    // the faults cost more than the reading. The main thread's allocations (big ones too) come
    // from its heap, reserved once far ahead and never trimmed, and the kernel is asked to back it
    // with large pages: one fault per 2 MiB. Only what is touched is resident. Other threads keep
    // heaps of their own: parsers on every core would wait for each other on a single one.
    mallopt(M_MMAP_THRESHOLD, kMaxMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kReserve));
    mallopt(M_TOP_PAD, static_cast<int>(kReserve / 2));
    // A block larger than the heap's free top makes it grow by the pad at once.
    void* before = sbrk(0);
    void* probe = malloc(mallinfo2().keepcost + (std::size_t{1} << 20));
    // Kept from being folded away with its free.
    asm volatile("" : : "r"(probe) : "memory");
    void* after = sbrk(0);
    free(probe);
    if (before == reinterpret_cast<void*>(-1) || after == reinterpret_cast<void*>(-1)) return;
    const auto lo = (reinterpret_cast<std::uintptr_t>(before) + kLargePage - 1) & ~(kLargePage - 1);
    const auto hi = reinterpret_cast<std::uintptr_t>(after) & ~(kLargePage - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

}  // namespace tessary::common

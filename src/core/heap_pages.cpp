#include "core/heap_pages.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace tessary::common {

namespace {

constexpr std::size_t kReserve = std::size_t{1} << 30;
constexpr std::size_t kPad = kReserve / 2;
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
// The largest threshold glibc accepts on a 64-bit system.
constexpr int kMaxMmapThreshold = 32 << 20;
// glibc's documented defaults, put back when the reservation cannot be had.
constexpr int kDefaultThreshold = 128 * 1024;
// Under a finite limit, the reservation is made only when it takes a small share of what is left.
constexpr std::size_t kAmpleRoom = 8 * kReserve;

// The process's address space and data segment in bytes, as the kernel counts them for
// RLIMIT_AS and RLIMIT_DATA.
struct Usage {
    std::size_t address_space = 0;
    std::size_t data = 0;
};

std::optional<Usage> current_usage() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return std::nullopt;
    unsigned long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    const int n = std::fscanf(statm, "%lu %lu %lu %lu %lu %lu", &size, &resident, &shared, &text, &lib, &data);
    std::fclose(statm);
    if (n != 6) return std::nullopt;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return Usage{size * page, data * page};
}

enum class Room { unlimited, ample, short_of_it };

// What RLIMIT_AS and RLIMIT_DATA leave beyond what the process already holds.
Room limits_room() {
    rlimit as{}, data{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || getrlimit(RLIMIT_DATA, &data) != 0) return Room::short_of_it;
    if (as.rlim_cur == RLIM_INFINITY && data.rlim_cur == RLIM_INFINITY) return Room::unlimited;
    const auto usage = current_usage();
    if (!usage) return Room::short_of_it;
    const auto ample = [](rlim_t limit, std::size_t used) {
        return limit == RLIM_INFINITY || (limit > used && limit - used >= kAmpleRoom);
    };
    return ample(as.rlim_cur, usage->address_space) && ample(data.rlim_cur, usage->data) ? Room::ample
                                                                                         : Room::short_of_it;
}

void restore_defaults() {
    mallopt(M_TOP_PAD, kDefaultThreshold);
    mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
    mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
}

// The address space glibc reserves for each heap after the first (HEAP_MAX_SIZE on 64 bits).
constexpr std::size_t kArenaReserve = std::size_t{64} << 20;

}  // namespace

std::optional<std::size_t> address_space_left() {
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const auto usage = current_usage();
    // Unreadable usage: nothing is known, and nothing is refused for it.
    if (!usage) return std::nullopt;
    const auto limit = static_cast<std::size_t>(as.rlim_cur);
    return limit > usage->address_space ? limit - usage->address_space : 0;
}

std::size_t default_thread_stack() {
    // glibc's own choice: the stack limit, or its architecture default when that is unlimited.
    std::size_t bytes = 8u << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        std::size_t size = 0;
        if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) bytes = size;
        pthread_attr_destroy(&attr);
    }
    return bytes;
}

std::size_t threads_within_limit(std::size_t wanted) {
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return wanted;
    const std::size_t room = static_cast<std::size_t>(as.rlim_cur) / 8 / default_thread_stack();
    return std::clamp<std::size_t>(room, 1, std::max<std::size_t>(wanted, 1));
}

void fit_heaps_to_limit() {
    if constexpr (!kHeapPagesApply) return;
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return;
    // The heaps' reservations may take an eighth of the limit; the first heap reserves nothing.
    const std::size_t extra = static_cast<std::size_t>(as.rlim_cur) / 8 / kArenaReserve;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // glibc's own ceiling on 64 bits: eight heaps a processor.
    const std::size_t ceiling = 8 * static_cast<std::size_t>(cores > 0 ? cores : 1);
    mallopt(M_ARENA_MAX, static_cast<int>(std::min(extra + 1, ceiling)));
}

bool use_large_heap_pages() {
    if constexpr (!kHeapPagesApply) return false;
    // A whole-graph command touches tens of megabytes of fresh arrays; at one fault per 4 KiB page
    // the faults cost more than the reading. The main thread's allocations (big ones too) come
    // from its heap, reserved once far ahead and never trimmed, and the kernel is asked to back it
    // with large pages: one fault per 2 MiB. Only what is touched is resident. Other threads keep
    // heaps of their own: parsers on every core would wait for each other on a single one.
    // The pad applies to every growth of the heap, so under an address-space limit it would make
    // allocations fail that fit: there the allocator keeps its own settings unless the room is ample.
    const Room room = limits_room();
    if (room == Room::short_of_it) return false;
    mallopt(M_MMAP_THRESHOLD, kMaxMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kReserve));
    mallopt(M_TOP_PAD, static_cast<int>(kPad));
    // A block larger than the heap's free top makes it grow by the pad at once.
    void* before = sbrk(0);
    void* probe = malloc(mallinfo2().keepcost + (std::size_t{1} << 20));
    // Kept from being folded away with its free.
    asm volatile("" : : "r"(probe) : "memory");
    void* after = sbrk(0);
    free(probe);
    const bool grew = probe != nullptr && before != reinterpret_cast<void*>(-1) && after != reinterpret_cast<void*>(-1) &&
                      reinterpret_cast<std::uintptr_t>(after) >= reinterpret_cast<std::uintptr_t>(before) + kPad;
    // The brk could not grow (a mapping in the way, a limit): glibc served the probe elsewhere.
    if (!grew) {
        restore_defaults();
        return false;
    }
    // Under a finite limit the reservation is made once; later growths ask only for what they need.
    if (room == Room::ample) mallopt(M_TOP_PAD, kDefaultThreshold);
    const auto lo = (reinterpret_cast<std::uintptr_t>(before) + kLargePage - 1) & ~(kLargePage - 1);
    const auto hi = reinterpret_cast<std::uintptr_t>(after) & ~(kLargePage - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
    return true;
}

}  // namespace tessary::common

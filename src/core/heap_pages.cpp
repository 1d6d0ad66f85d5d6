#include "core/heap_pages.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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

bool address_space_limited() {
    rlimit as{};
    return getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
}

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

namespace {

// What a thread on a stack of its own needs to know of itself, kept in the first page of the
// mapping, below a guard page and the stack: nothing of it is on the heap, where a thread started
// in the middle of a burst would place it high and keep the heap from shrinking.
struct OwnStack {
    void* base = nullptr;
    std::size_t size = 0;
    pthread_t thread{};
    std::function<void()> body;
    OwnStack* next_ended = nullptr;
};
static_assert(sizeof(OwnStack) <= 4096, "the record must fit in the mapping's first page");

// Never destroyed: a thread that ends while the process exits still takes it.
std::mutex& ended_mutex() {
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex* const mutex = new (storage) std::mutex;
    return *mutex;
}

// Threads whose body has returned, most recent first; guarded by ended_mutex().
OwnStack* ended = nullptr;

// Joins the threads that have ended and unmaps their stacks. A thread on the list has nothing
// left to do but return, so the join waits at most for that.
void reap_ended() {
    OwnStack* list = nullptr;
    {
        std::lock_guard lock(ended_mutex());
        list = std::exchange(ended, nullptr);
    }
    while (list != nullptr) {
        OwnStack* const next = list->next_ended;
        (void)pthread_join(list->thread, nullptr);
        void* const base = list->base;
        const std::size_t size = list->size;
        list->~OwnStack();
        (void)munmap(base, size);
        list = next;
    }
}

void* run_on_own_stack(void* arg) {
    auto* self = static_cast<OwnStack*>(arg);
    // Set here too: the creator's copy may not be written yet when this thread ends.
    self->thread = pthread_self();
    // As on a std::thread, an exception that escapes the body ends the process.
    [self]() noexcept { self->body(); }();
    self->body = nullptr;
    // The stacks of threads that ended before this one go back now; this one's when the next
    // thread starts or ends.
    reap_ended();
    std::lock_guard lock(ended_mutex());
    self->next_ended = ended;
    ended = self;
    return nullptr;
}

void start_detached_on_own_stack(std::function<void()> body) {
    reap_ended();
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t stack = (default_thread_stack() + page - 1) / page * page;
    // The record's page, a guard page the stack cannot run past, then the stack.
    const std::size_t size = stack + 2 * page;
    void* const base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "thread stack");
    auto* const bytes = static_cast<unsigned char*>(base);
    if (mprotect(bytes + page, page, PROT_NONE) != 0) {
        const int error = errno;
        (void)munmap(base, size);
        throw std::system_error(error, std::generic_category(), "thread stack");
    }
    auto* const self = new (base) OwnStack;
    self->base = base;
    self->size = size;
    self->body = std::move(body);
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
        error = pthread_attr_setstack(&attr, bytes + 2 * page, stack);
        if (error == 0) error = pthread_create(&self->thread, &attr, run_on_own_stack, self);
        (void)pthread_attr_destroy(&attr);
    }
    if (error != 0) {
        self->~OwnStack();
        (void)munmap(base, size);
        throw std::system_error(error, std::generic_category(), "thread");
    }
}

}  // namespace

void start_detached(std::function<void()> body) {
    if (address_space_limited()) {
        start_detached_on_own_stack(std::move(body));
        return;
    }
    std::thread(std::move(body)).detach();
}

}  // namespace tessary::common

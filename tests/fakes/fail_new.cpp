// Loaded before the C++ library (LD_PRELOAD) into a program under test: every operator new asking
// for more than TESSARY_FAIL_NEW_ABOVE bytes throws std::bad_alloc, as on a machine whose memory
// has run out. A test may also make every allocation of the process fail from a given one on
// (tessary_fail_new_from, found with dlsym), or a whole run (TESSARY_FAIL_NEW_FROM). The C allocator is left alone, so SQLite's own
// reads still succeed.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Whether allocations are counted, how many were since tessary_fail_new_from, and the first that
// fails (SIZE_MAX: none). Every thread's allocations count, those of threads started meanwhile
// too: a failure may land in any thread the program runs.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_counted{0};
std::atomic<std::size_t> g_fail_from{SIZE_MAX};

std::size_t limit() {
    static const std::size_t value = [] {
        const char* text = std::getenv("TESSARY_FAIL_NEW_ABOVE");
        return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{0};
    }();
    return value;
}

void* take(std::size_t size) {
    if (limit() != 0 && size > limit()) throw std::bad_alloc();
    // No new handler is asked for room: nothing is set aside for the failure.
    if (g_counting.load(std::memory_order_acquire) &&
        g_counted.fetch_add(1, std::memory_order_relaxed) >= g_fail_from.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* take_or_null(std::size_t size) noexcept {
    try {
        return take(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// TESSARY_FAIL_NEW_FROM=N counts from the start of the process: a whole program run can be failed
// from its N-th allocation on.
__attribute__((constructor)) static void fail_from_the_start() {
    const char* text = std::getenv("TESSARY_FAIL_NEW_FROM");
    if (text == nullptr || *text == '\0') return;
    g_fail_from.store(static_cast<std::size_t>(std::strtoull(text, nullptr, 10)), std::memory_order_relaxed);
    g_counting.store(true, std::memory_order_release);
}

// With TESSARY_FAIL_NEW_FROM, the allocations counted are told on standard error as the process
// exits: the number of points a run can be failed at.
__attribute__((destructor)) static void tell_count() {
    const char* text = std::getenv("TESSARY_FAIL_NEW_FROM");
    if (text == nullptr || *text == '\0') return;
    std::fprintf(stderr, "[fail_new] %zu allocations\n", g_counted.load(std::memory_order_relaxed));
}

// From now on the process's allocations, on every thread, are counted from 0, and number `first`
// and every later one fail (SIZE_MAX: none fails).
extern "C" void tessary_fail_new_from(std::size_t first) {
    g_fail_from.store(first, std::memory_order_relaxed);
    g_counted.store(0, std::memory_order_relaxed);
    g_counting.store(true, std::memory_order_release);
}

// Ends the count; returns the allocations counted.
extern "C" std::size_t tessary_fail_new_stop() {
    g_counting.store(false, std::memory_order_release);
    return g_counted.load(std::memory_order_relaxed);
}

// Every form the program may free with the plain deletes below, so that each pair matches.
void* operator new(std::size_t size) { return take(size); }
void* operator new[](std::size_t size) { return take(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

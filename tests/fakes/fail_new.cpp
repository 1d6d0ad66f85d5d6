// Loaded before the C++ library (LD_PRELOAD) into a program under test: every operator new asking
// for more than TESSARY_FAIL_NEW_ABOVE bytes throws std::bad_alloc, as on a machine whose memory
// has run out. A test may also make every allocation of one thread fail from a given one on
// (tessary_fail_new_from, found with dlsym). The C allocator is left alone, so SQLite's own
// reads still succeed.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Whether this thread's allocations are counted, how many were since tessary_fail_new_from, and
// the first that fails (SIZE_MAX: none).
thread_local bool t_counting = false;
thread_local std::size_t t_counted = 0;
thread_local std::size_t t_fail_from = SIZE_MAX;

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
    if (t_counting && t_counted++ >= t_fail_from) throw std::bad_alloc();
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

// From now on the calling thread's allocations are counted from 0, and number `first` and every
// later one fail (SIZE_MAX: none fails).
extern "C" void tessary_fail_new_from(std::size_t first) {
    t_counting = true;
    t_counted = 0;
    t_fail_from = first;
}

// Ends the count; returns the allocations counted.
extern "C" std::size_t tessary_fail_new_stop() {
    t_counting = false;
    return t_counted;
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

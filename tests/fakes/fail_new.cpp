// Loaded before the C++ library (LD_PRELOAD) into a program under test: every operator new asking
// for more than TESSARY_FAIL_NEW_ABOVE bytes throws std::bad_alloc, as on a machine whose memory
// has run out. The C allocator is left alone, so SQLite's own reads still succeed.

#include <cstdlib>
#include <new>

namespace {

std::size_t limit() {
    static const std::size_t value = [] {
        const char* text = std::getenv("TESSARY_FAIL_NEW_ABOVE");
        return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{0};
    }();
    return value;
}

void* take(std::size_t size) {
    if (limit() != 0 && size > limit()) throw std::bad_alloc();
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

#pragma once
// The hooks of the failing allocator (tests/fakes/fail_new.cpp), found in a process it was
// preloaded into.

#include <dlfcn.h>

#include <cstddef>

namespace tessary::testing {

struct FailingAllocator {
    // From now on every thread's allocations are counted from 0, and number `first` and every
    // later one fail (SIZE_MAX: none fails).
    void (*from)(std::size_t) = nullptr;
    // Ends the count; the allocations counted.
    std::size_t (*stop)() = nullptr;
    explicit operator bool() const { return from != nullptr && stop != nullptr; }
};

// The hooks, or none (false) when the allocator is not loaded.
inline FailingAllocator failing_allocator() {
    return {reinterpret_cast<void (*)(std::size_t)>(dlsym(RTLD_DEFAULT, "tessary_fail_new_from")),
            reinterpret_cast<std::size_t (*)()>(dlsym(RTLD_DEFAULT, "tessary_fail_new_stop"))};
}

}  // namespace tessary::testing

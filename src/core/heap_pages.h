#pragma once
// The process heap set up for commands that fill large arrays once: served from one region
// backed by large pages where the kernel grants them on request, and only where the process's
// address-space limits leave the room for it.

#include <cstddef>
#include <functional>
#include <optional>

namespace tessary::common {

// Whether this build's allocator is glibc's own: a sanitizer's allocator takes over malloc and
// keeps its own heap, which the set-up below would only disturb.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kHeapPagesApply = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kHeapPagesApply = false;
#else
inline constexpr bool kHeapPagesApply = true;
#endif
#else
inline constexpr bool kHeapPagesApply = true;
#endif

// Call once, first thing in main, before any thread starts. Returns whether the heap was
// reserved; false leaves the allocator's default settings.
bool use_large_heap_pages();

// Under a finite address-space limit, keeps the allocator to as many heaps as the limit has room
// for. Each thread that allocates would otherwise get a heap of its own, and each such heap
// reserves 64 MiB of address space as it is made: a dozen threads take a limit of a few hundred
// megabytes in reservations alone, and then a request fails for memory it never used. Call once,
// first thing in main, before any thread starts.
void fit_heaps_to_limit();

// Whether the process runs under a finite address-space limit (RLIMIT_AS).
bool address_space_limited();

// The address space the process's limit (RLIMIT_AS) leaves beyond what it holds now; none
// without a limit, or when what it holds cannot be read.
std::optional<std::size_t> address_space_left();

// The stack a thread gets when its creator names no size.
std::size_t default_thread_stack();

// How many of `wanted` threads of one kind the address-space limit has room for: their stacks
// take at most an eighth of it, and at least one is allowed; `wanted` without a limit. Each
// thread's stack counts against the limit in full as it starts, whether it is used or not.
std::size_t threads_within_limit(std::size_t wanted);

// Runs `body` on a thread of its own that nobody joins, as a detached std::thread does, and
// throws std::system_error as it does when no thread can be had. Under an address-space limit
// the thread runs on a stack this process maps for it and unmaps once it has ended (when the
// next such thread starts or ends): glibc keeps up to 40 MiB of the stacks of ended threads for
// later ones, and a burst of calls would leave that much of the limit taken after it.
void start_detached(std::function<void()> body);

}  // namespace tessary::common

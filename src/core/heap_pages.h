#pragma once
// The process heap set up for commands that fill large arrays once: served from one region
// backed by large pages where the kernel grants them on request.

namespace tessary::common {

// Call once, first thing in main, before any thread starts.
void use_large_heap_pages();

}  // namespace tessary::common

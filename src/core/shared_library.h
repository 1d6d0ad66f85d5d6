#pragma once
// System libraries that only some commands need are opened on the first call that needs them,
// not linked: every library the loader maps costs a start of either program a few milliseconds,
// which the MCP server's cold start and the short commands feel.

#include <dlfcn.h>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tessary::common {

// The first of `names` (a soname, then the file the build was configured against) that opens, or
// the loader's text for the first that did not (empty when it gave none). A library that could not
// be mapped for want of memory throws std::bad_alloc instead, so that nothing keeps it as the
// library's answer and a later call tries again.
std::expected<void*, std::string> open_first(std::initializer_list<const char*> names);

// The same as a message: the first of `names` that opens;
// the error names the library and says why the first one did not. The library is never closed.
// A library that could not be mapped for want of memory throws std::bad_alloc instead.
std::expected<void*, std::string> open_library(std::string_view label, std::initializer_list<const char*> names);

// Whether the loader's failure text `why` (dlerror) means that memory ran out: it could not map a
// library in, and the process has no room left for one.
bool loader_ran_out_of_memory(std::string_view why);

// Binds `slot` to `name` in `handle`; the first missing name is kept in `missing`.
template <class F>
void bind_symbol(void* handle, const char* name, F& slot, std::string& missing) {
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (slot == nullptr && missing.empty()) missing = name;
}

// The message for a library that opened but lacks an entry point.
std::string missing_symbol(std::string_view label, std::string_view name);

// For callers that have no way to return a failure: a library the installation requires is
// missing, which would formerly have stopped the program at start. Says so and ends the process.
[[noreturn]] void library_unavailable(const std::string& why);

}  // namespace tessary::common

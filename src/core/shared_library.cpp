#include "core/shared_library.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

namespace tessary::common {

namespace {

// Well above what the largest chain of libraries a command opens late maps (the graph library's
// numeric chain with ICU's data takes about 70 MB of address space).
constexpr std::size_t kLoaderRoom = std::size_t{256} << 20;

}  // namespace

bool loader_ran_out_of_memory(std::string_view why) {
    if (why.find("Cannot allocate memory") != std::string_view::npos) return true;
    if (why.find("failed to map segment") == std::string_view::npos) return false;
    // The loader does not say why a mapping failed (its errno is gone by now): it was for want of
    // room when the room for a chain of libraries is not there either.
    void* probe = ::mmap(nullptr, kLoaderRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return errno == ENOMEM;
    ::munmap(probe, kLoaderRoom);
    return false;
}

std::expected<void*, std::string> open_first(std::initializer_list<const char*> names) {
    std::string why;
    for (const char* name : names) {
        if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return h;
        const char* e = ::dlerror();
        // No room left to map the library in: memory ran out, as for any allocation.
        if (e != nullptr && loader_ran_out_of_memory(e)) throw std::bad_alloc();
        if (why.empty() && e != nullptr) why = e;
    }
    return std::unexpected(why);
}

std::expected<void*, std::string> open_library(std::string_view label, std::initializer_list<const char*> names) {
    auto opened = open_first(names);
    if (opened) return opened;
    const std::string& why = opened.error();
    return std::unexpected(why.empty() ? fmt::format("{} 載入失敗", label) : fmt::format("{} 載入失敗：{}", label, why));
}

std::string missing_symbol(std::string_view label, std::string_view name) {
    return fmt::format("{} 缺少 {}", label, name);
}

void library_unavailable(const std::string& why) {
    std::fputs(fmt::format("[FAIL] {}\n", why).c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
}

}  // namespace tessary::common

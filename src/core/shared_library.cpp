#include "core/shared_library.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

namespace tessary::common {

std::expected<void*, std::string> open_library(std::string_view label, std::initializer_list<const char*> names) {
    std::string why;
    for (const char* name : names) {
        errno = 0;
        if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return h;
        // No room left to map the library in: memory ran out, as for any allocation.
        if (errno == ENOMEM) throw std::bad_alloc();
        if (why.empty())
            if (const char* e = ::dlerror()) why = e;
    }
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

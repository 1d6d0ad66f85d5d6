#include "core/shared_library.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tessary::common {

std::expected<void*, std::string> open_library(std::string_view label, std::initializer_list<const char*> names) {
    std::string why;
    for (const char* name : names) {
        if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return h;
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

#include "core/command_scope.h"

#include <cstdio>
#include <set>
#include <string>

namespace tessary::common {

namespace {

thread_local std::set<std::string, std::less<>> tl_warned;

}  // namespace

void begin_command() { tl_warned.clear(); }

void warn_once(std::string_view line) {
    if (tl_warned.contains(line)) return;
    tl_warned.emplace(line);
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tessary::common

/*
 * Resolves repo text to a path: empty text means the current directory, and text that cannot be
 * canonicalised comes back unchanged instead of raising an error.
 */
#include <system_error>

#include "index/engine.h"

namespace tessary::engine {

std::filesystem::path resolve_repo(std::string_view text) {
    std::error_code ec;
    if (text.empty()) {
        auto cwd = std::filesystem::current_path(ec);
        return ec ? std::filesystem::path() : cwd;
    }
    auto canon = std::filesystem::canonical(std::filesystem::path(std::string(text)), ec);
    return ec ? std::filesystem::path(std::string(text)) : canon;
}

}  // namespace tessary::engine

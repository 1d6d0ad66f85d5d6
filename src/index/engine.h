#pragma once
// The SCIP index model, the symbol vocabulary and the queries over a loaded index.

#include <filesystem>
#include <string_view>

namespace tessary::engine {

// The canonical path of `text`; the current directory for an empty text; the text unchanged when
// it cannot be canonicalised.
std::filesystem::path resolve_repo(std::string_view text);

}  // namespace tessary::engine

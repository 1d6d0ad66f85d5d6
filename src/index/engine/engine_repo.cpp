/*
 * Turns repository text into a path through the shared common resolver.
 */
#include "core/fsutil.h"
#include "index/engine/engine.h"

namespace tessary::engine {

std::filesystem::path resolve_repo(std::string_view text) { return common::resolve_repo_text(text); }

}  // namespace tessary::engine

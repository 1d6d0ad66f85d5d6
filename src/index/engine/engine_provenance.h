#pragma once
// The provenance line of an answer: which commit the index was made from, which commit the
// repository is at now, and warnings about an unstamped, outdated or foreign stamp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::engine {

struct SourceLine {
    // "[SRC] …" without a line feed; absent when neither the stamp's head nor HEAD is known.
    std::optional<std::string> line;
    // Complete lines ending in "\n", in the order they arose; they belong on standard error.
    std::vector<std::string> warnings;
};

// Never fails; the line goes first on standard output.
SourceLine source_line(const std::filesystem::path& index, std::optional<std::string_view> repo);

}  // namespace tessary::engine

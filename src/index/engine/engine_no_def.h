#pragma once
// The answer of a callers or closure query that matched no definition.

#include <optional>
#include <string>
#include <string_view>

namespace tessary::engine {

struct NoDefAnswer {
    std::string text;
    int code = 1;
};

// The provenance line (when there is one) and "[WARN] 查無 DEF：{query}"; the exit code is 1.
NoDefAnswer no_def_lines(std::optional<std::string_view> provenance, std::string_view query);

}  // namespace tessary::engine

#pragma once
// Reading SCIP symbol texts in assertions.

#include <string>

namespace tessary::testing {

// The descriptors of a symbol: what follows its last space.
inline std::string tail_of(const std::string& symbol) {
    const auto space = symbol.rfind(' ');
    return space == std::string::npos ? symbol : symbol.substr(space + 1);
}

}  // namespace tessary::testing

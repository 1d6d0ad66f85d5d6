#pragma once
// Whether a test program started again for one case (SelfRerun) started it: a child whose filter
// selected no test ends with status 0 too, having done none of the work.

#include <string>
#include <string_view>

#include "core/process.h"

namespace tessary::testing {

// Whether the child's standard output (as SelfRerun::run gives it) names the start of `test`
// ("Suite.Name", or a pattern whose part before its first "*" begins the name): gtest names each
// case it starts on a line of its own, flushed before the case runs.
inline bool ran_case(const common::ProcessResult& child, std::string_view test) {
    const std::string_view stem = test.substr(0, test.find('*'));
    constexpr std::string_view kStart = "[ RUN      ] ";
    for (std::size_t at = child.out.find(kStart); at != std::string::npos; at = child.out.find(kStart, at + 1))
        if (std::string_view(child.out).substr(at + kStart.size()).starts_with(stem)) return true;
    return false;
}

}  // namespace tessary::testing

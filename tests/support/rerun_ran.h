#pragma once
// Whether a test program started again for one case (SelfRerun) started it: a child whose filter
// selected no test ends with status 0 too, having done none of the work.

#include <string>
#include <string_view>

#include "core/process.h"

namespace tessary::testing {

// Whether a child's standard output `out` names the start of `test` ("Suite.Name", or a pattern
// whose part before its first "*" begins the name): gtest names each case it starts on a line of
// its own, flushed before the case runs, so a child that ends by _exit() or a signal has said it.
inline bool ran_case(std::string_view out, std::string_view test) {
    const std::string_view stem = test.substr(0, test.find('*'));
    constexpr std::string_view kStart = "[ RUN      ] ";
    for (std::size_t at = out.find(kStart); at != std::string_view::npos; at = out.find(kStart, at + 1))
        if (out.substr(at + kStart.size()).starts_with(stem)) return true;
    return false;
}

// The same for the output SelfRerun::run gives.
inline bool ran_case(const common::ProcessResult& child, std::string_view test) { return ran_case(child.out, test); }

}  // namespace tessary::testing

#pragma once
// Names of parameterised tests' cases.

#include <string>
#include <string_view>

namespace tessary::testing {

// The name of a parameterised test's case made of its description: each word capitalised and
// everything but ASCII letters and digits dropped ("runs 1 and 2 fail" gives "Runs1And2Fail"), so
// that a failure report's name is found as written by `--gtest_filter` and by a CTest pattern.
inline std::string case_name_of(std::string_view what) {
    std::string name;
    bool word_start = true;
    for (const char c : what) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) {
            word_start = true;
            continue;
        }
        name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        word_start = false;
    }
    return name;
}

}  // namespace tessary::testing

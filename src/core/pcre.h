#pragma once
// The look-around regular expression library (RE2 serves every other pattern), opened on the
// first pattern that needs it. A missing library ends the process with the reason (it used to
// stop every start).

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace tessary::common {

// The entry points the system uses, typed from the library's own declarations.
struct PcreLibrary {
    decltype(&pcre2_compile) compile;
    decltype(&pcre2_code_free) code_free;
    decltype(&pcre2_substitute) substitute;
    decltype(&pcre2_match_data_create_from_pattern) match_data_create_from_pattern;
    decltype(&pcre2_match) match;
    decltype(&pcre2_get_ovector_pointer) get_ovector_pointer;
    decltype(&pcre2_match_data_free) match_data_free;
};

const PcreLibrary& pcre_library();

}  // namespace tessary::common

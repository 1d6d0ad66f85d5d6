// is_utf8 answers what comparing lossy_utf8's copy with the bytes answers, without the copy.

#include "core/utf8.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common.h"

namespace tessary {
namespace {

TEST(IsUtf8, AgreesWithLossyUtf8) {
    const std::string ascii(21, 'a');
    std::vector<std::string> cases = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3",
                                      "\xC0\xAF",          // overlong
                                      "\xED\xA0\x80",      // surrogate
                                      "\xF4\x90\x80\x80",  // past U+10FFFF
                                      "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xFF", "\x80", "\xE2\x82", "\xF0\x9F\x98"};
    // Each also inside and at the ends of ASCII runs longer than a word.
    for (std::size_t n = cases.size(), i = 0; i < n; ++i) {
        cases.push_back(ascii + cases[i]);
        cases.push_back(cases[i] + ascii);
        cases.push_back(ascii + cases[i] + ascii);
    }
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int k = 0; k < 20000; ++k) {
        std::string s;
        const int len = static_cast<int>(x % 40);
        for (int j = 0; j < len; ++j) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            // Mostly ASCII, with lead and continuation bytes among them.
            const unsigned r = static_cast<unsigned>(x % 8);
            s.push_back(static_cast<char>(r < 4 ? 'a' + r : r == 4 ? 0x80 + (x >> 8) % 0x40 : 0xC0 + (x >> 8) % 0x40));
        }
        cases.push_back(std::move(s));
    }
    for (const auto& s : cases) EXPECT_EQ(common::is_utf8(s), common::lossy_utf8(s) == s) << testing::PrintToString(s);
}

}  // namespace
}  // namespace tessary

// Positions found from a text's line table are the positions of a sweep over the text, for every
// kind of line: ASCII, two-, three- and four-byte characters, an offset inside a character, past
// the end, on a line end, and in an empty text.

#include "core/source_positions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::common {
namespace {

TEST(SourcePositions, TheLineTableGivesTheSweepsPositions) {
    const std::vector<std::string> texts = {
        "",
        "x",
        "def f():\n    return 1\n",
        "a = 'é'\nb = '日本' + c\n\nd = '😀😀' ; e\n",
        "no line end at the end: ü",
        "\n\n\n",
        "crlf\r\nlines\r\n  é\r\n",
        std::string(3000, 'a') + "é" + std::string(3000, 'b') + "\n" + std::string(50, 'c'),
    };
    for (const std::string& text : texts) {
        SourcePositions swept, looked;
        const TextLines lines(text);
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t o = 0; o <= text.size() + 3; ++o) offsets.push_back(o);
        // Wanted in no order, some twice.
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::uint32_t o = offsets[(i * 7919) % offsets.size()];
            swept.want(o), looked.want(o), looked.want(o);
        }
        swept.measure(text);
        looked.measure(text, lines);
        for (std::uint32_t o : offsets) EXPECT_EQ(looked.at(o), swept.at(o)) << "offset " << o << " of " << text.substr(0, 40);
        EXPECT_EQ(looked.at(static_cast<std::uint32_t>(text.size() + 10)), (SourcePos{-1, -1}));
    }
}

// A long line of wide characters with a position at every character.
TEST(SourcePositions, ALongLineIsSweptOnceForAllItsOffsets) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "é";
    SourcePositions pos;
    for (std::uint32_t o = 0; o < text.size(); o += 2) pos.want(o);
    pos.measure(text, TextLines(text));
    EXPECT_EQ(pos.at(0), (SourcePos{0, 0}));
    EXPECT_EQ(pos.at(39998), (SourcePos{0, 19999}));
}

}  // namespace
}  // namespace tessary::common

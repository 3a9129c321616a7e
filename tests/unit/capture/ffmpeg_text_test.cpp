/*
 * Pins how FFmpeg's output is cut into lines and how the last line with visible text is picked
 * from it, carriage returns and Unicode blanks included.
 */
#include "capture/ffmpeg_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using ::testing::ElementsAre;

TEST(SplitLines, CutsAtLineFeedsAndDropsOnlyTheCarriageReturnBeforeThem) {
    EXPECT_THAT(split_lines("a\r\nb\rc\n\nd"), ElementsAre("a", "b\rc", "", "d"));
    // A line feed at the end opens one more, empty line, and empty text is one empty line rather
    // than none, so the result has at least one element here.
    EXPECT_THAT(split_lines("a\n"), ElementsAre("a", ""));
    EXPECT_THAT(split_lines(""), ElementsAre(""));
}

TEST(LastNonblankLine, SkipsTrailingLinesOfUnicodeWhiteSpaceAndKeepsTheLineAsItIs) {
    struct Case {
        std::string_view text;
        std::string_view line;
    };
    for (Case c : {
             Case{"first\n  x11grab: Cannot open display  \n\n   \n\t\r\n", "  x11grab: Cannot open display  "},
             Case{"a\nlast", "last"},
             Case{"a\nb\n\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\n", "b"},  // no-break space, line separator, ideographic space
             Case{"only\r", "only\r"},  // a carriage return without a line feed stays
             Case{"", ""},
             Case{" \n\v\f\n", ""},
         }) {
        EXPECT_EQ(last_nonblank_line(c.text), c.line) << c.text;
    }
}

}  // namespace
}  // namespace vantrel

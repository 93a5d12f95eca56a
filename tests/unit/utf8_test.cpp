#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

std::string const R = "\xEF\xBF\xBD";

TEST(Utf8, RepairsInvalidSequencesAndKeepsValidOnes) {
    const std::pair<std::string, std::string> Cases[] = {
        {"", ""},
        {"plain text\n", "plain text\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"cut \xE2\x82", "cut " + R},        // a character cut at the end
        {"\x82\xAC tail", R + R + " tail"},  // a character cut at the start
        {"\xC0\xAF", R + R},                 // overlong
        {"\xED\xA0\x80", R + R + R},         // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
    };
    for (auto const& [input, expected] : Cases) {
        EXPECT_EQ(expected, Utf8::repaired(input)) << "input of " << input.size() << " bytes";
    }
}

} // namespace

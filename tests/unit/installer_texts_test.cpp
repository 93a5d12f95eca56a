// The installer's texts made from numbers and program output.

#include "installer/installer.h"

#include <gtest/gtest.h>

namespace {

TEST(DownloadText, WholeMegabytesRoundedDown) {
    struct Case {
        int64_t written, expected;
        char const* text;
    };
    // A megabyte is 1,000,000 bytes and both amounts drop their fraction: 999,999 gives 0 and
    // 61,999,999 gives 61. An expected size of 0 or -1 leaves both numbers out.
    Case const Cases[] = {
        {999'999, 61'500'000, "Downloading (0 of 61 MB)…"},
        {1'000'000, 61'999'999, "Downloading (1 of 61 MB)…"},
        {61'999'999, 61'999'999, "Downloading (61 of 61 MB)…"},
        {5'000'000, 0, "Downloading…"},
        {5'000'000, -1, "Downloading…"},
    };
    for (auto const& [written, expected, text] : Cases) {
        EXPECT_EQ(text, downloadText(written, expected)) << written << " of " << expected;
    }
}

TEST(OutputTail, KeepsTheLastThreeNonEmptyLines) {
    // Empty lines go before the last three are counted, and single spaces join what is left. In
    // the last case 3, 4 and 5 are kept across the blank lines, and the 5 counts without a newline
    // after it.
    std::pair<std::string, std::string> const Cases[] = {
        {"", ""},
        {"\n\n", ""},
        {"only\n", "only"},
        {"one\n\ntwo\n", "one two"},
        {"1\n2\n3\n4\n5\n", "3 4 5"},
        {"1\n2\n3\n\n4\n\n5", "3 4 5"},
    };
    for (auto const& [output, tail] : Cases) {
        EXPECT_EQ(tail, outputTail(output)) << output;
    }
}

} // namespace

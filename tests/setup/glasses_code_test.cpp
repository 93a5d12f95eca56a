// What a typed glasses code becomes before it is looked up.

#include "SetupUI/glasses_code.h"

#include <gtest/gtest.h>

namespace {

TEST(GlassesCode, NormalisedAsTyped) {
    std::pair<std::string, std::optional<std::string>> const Cases[] = {
        {"W3HT-9ZNB", "W3HT-9ZNB"},
        {"w3ht-9znb", "W3HT-9ZNB"},
        {"  w3ht 9znb\t\n", "W3HT-9ZNB"},
        {"W3HT9ZNB", "W3HT-9ZNB"},
        {"W3HT\xC2\xA0-\xE2\x80\x83"
         "9ZNB",
         "W3HT-9ZNB"}, // no-break and em spaces
        {"W3H-T9ZNB", std::nullopt},
        {"W3HT--9ZNB", std::nullopt},
        {"W3HT-9ZN", std::nullopt},
        {"W3HT-9ZNB1", std::nullopt},
        {"W3HT_9ZNB", std::nullopt},
        {"W3HT9ZN\xC3\x9F", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& [typed, code] : Cases) {
        EXPECT_EQ(code, GlassesCode::normalised(typed)) << typed;
    }
}

} // namespace

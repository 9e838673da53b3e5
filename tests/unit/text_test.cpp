#include "base/text.h"

#include <gtest/gtest.h>

using namespace tolm;

TEST(ParseInt64, AcceptsSignAndDigitsOnly) {
    EXPECT_EQ(parseInt64("007"), 7);
    EXPECT_EQ(parseInt64("+7"), 7);
    EXPECT_EQ(parseInt64("-4"), -4);
    EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", "+", "-", "7 ", " 7", "seven", "9223372036854775808",
                            "-9223372036854775809", "1e3", "0x10"})
        EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
}

TEST(Text, LowerAndWords) {
    EXPECT_EQ(toLowerFull("WEDNESDAY"), "wednesday");
    EXPECT_EQ(toLowerFull("FR\u0130DAY"), "friday");
    EXPECT_EQ(firstWord("  yes please\n"), "yes");
    EXPECT_EQ(firstWord("\t\n"), "");
    EXPECT_EQ(trimSpace(" Running\r\n"), "Running");
}

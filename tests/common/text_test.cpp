#include "common/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using norvelle::text::format_double_repr;
using norvelle::text::format_fixed;

TEST(Text, ShortestRoundTripDoublesWithDecimalPoint) {
    const struct {
        double value;
        const char* expected;
    } cases[] = {
        {19.0, "19.0"},
        {133.0 / 7.0, "19.0"},
        {100.0 / 7.0, "14.285714285714286"},
        {99.0 / 7.0, "14.142857142857142"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {123456789012345.0, "123456789012345.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-2.5, "-2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double_repr(c.value), c.expected) << c.value;
}

TEST(Text, FixedDecimals) {
    EXPECT_EQ(format_fixed(12.345678, 2), "12.35");
    EXPECT_EQ(format_fixed(-3.0, 2), "-3.00");
    EXPECT_EQ(format_fixed(0.0, 2), "0.00");
}

TEST(Text, NumbersIgnoreTheProcessLocale) {
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string fixed = format_fixed(2.5, 2), repr = format_double_repr(2.5);
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(fixed, "2.50");
    EXPECT_EQ(repr, "2.5");
}

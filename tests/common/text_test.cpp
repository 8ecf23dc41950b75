/*
 * Pins down text helpers whose output others compare or show: numbers as text, repair of broken
 * UTF-8, and display width. Tests run a table of inputs through one helper. The locale test
 * changes a setting of the whole process and has to put it back.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <utility>
#include <vector>

using norvelle::text::format_double_repr;
using norvelle::text::format_fixed;

TEST(Text, ShortestRoundTripDoublesWithDecimalPoint) {
    // Whole numbers keep a ".0". The exponent form takes over at 1e16 and below 0.0001, so 0.00001
    // gives "1e-05".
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
    // Copied into a string because the next setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string fixed = format_fixed(2.5, 2), repr = format_double_repr(2.5);
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(fixed, "2.50");
    EXPECT_EQ(repr, "2.5");
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // In the GBK case CE lacks its continuation byte and FE is never valid, but C4 BC between them
    // forms a character and stays.
    const std::vector<Case> cases = {
        {"valid text stays", "图片处理出错: ok 😀", "图片处理出错: ok 😀"},
        {"GBK bytes of 文件", "\xCE\xC4\xBC\xFE", fffd + "\xC4\xBC" + fffd},
        {"stray continuation byte", "a\x80z", "a" + fffd + "z"},
        {"cut-off sequence at the end", "ab\xE5\x9B", "ab" + fffd},
        {"cut-off sequence before ASCII", "\xE5\x9B" "x", fffd + "x"},
        {"overlong slash", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"invalid lead bytes", "\xFE\xFF", fffd + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(norvelle::text::valid_utf8(c.in), c.out);
        // Text counts as valid exactly when the repair leaves it unchanged.
        EXPECT_EQ(norvelle::text::is_valid_utf8(c.in), c.in == c.out);
        EXPECT_TRUE(norvelle::text::is_valid_utf8(norvelle::text::valid_utf8(c.in)));
    }
}

TEST(Text, DisplayWidthCountsChineseCharactersTwice) {
    // Full-width punctuation counts twice too: the brackets and comma take 6 columns, "UTF-8" 5
    // and the two characters 4, which makes 15.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},
        {"abc 1/2", 7},
        {"已处理 3/7", 10},
        {"（UTF-8，可用）", 15},
        {"“运行日志.txt”", 16},
        {"1920×2600", 10},
        {"한국", 4},
        {"😀", 2},
        {"é", 1},
    };
    for (const auto& [text, width] : cases) EXPECT_EQ(norvelle::text::display_width(text), width) << text;
}

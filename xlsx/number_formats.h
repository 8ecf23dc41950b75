#pragma once
// Which cell styles show a number as a date: the number formats of the styles
// part (xl/styles.xml), built in and custom, read once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace norvelle::xlsx {

class NumberFormats {
public:
    Status load(std::string_view styles_xml, const std::string& part_name);
    // Whether the style (a cell's s) formats its number as a date or time.
    bool is_date_style(std::uint32_t style_index) const;

private:
    std::vector<bool> date_styles_;  // by cellXfs index
};

// Whether a number format code shows a date or time: y, m, d, h or s outside
// quoted text, escapes and [colour] brackets (elapsed [h] counts).
bool is_date_format_code(std::string_view code);

// Numbers as attribute text: 75 rather than 75.0, else the shortest round trip.
std::string format_number(double value);

// A date serial as "YYYY-MM-DD", with " HH-MM-SS" when it has a time of day
// (hyphens: a colon is no file-name character); the 1904 system when asked.
std::string date_text(double serial, bool date1904);

}  // namespace norvelle::xlsx

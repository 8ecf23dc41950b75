#pragma once
// A1 references: column letters and numbers, "B3" and "A1:C3", and the sheet's bounds.
#include <cstdint>
#include <string>
#include <string_view>

namespace norvelle::xlsx {

constexpr std::uint32_t kMaxRow = 1048576;
constexpr std::uint32_t kMaxCol = 16384;

// Whether the 1-based position lies on a sheet.
constexpr bool within_sheet(std::uint32_t row, std::uint32_t col) {
    return row >= 1 && row <= kMaxRow && col >= 1 && col <= kMaxCol;
}

// "A".."Z", "AA", ...
std::string column_letter(std::uint32_t col);
// "B" -> 2, in either case (also mixed); 0 for an empty text, anything but
// ASCII letters, or a column past kMaxCol.
std::uint32_t column_number(std::string_view letters);

// "B12" -> row 12, column 2; the letters all upper or all lower case. False for
// anything else (a "$" or a sheet name included).
bool parse_cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col);
// "A1:C3" or "B2", "$" ignored; the corners come out ordered. False when malformed.
bool parse_range_reference(std::string_view ref, std::uint32_t& r1, std::uint32_t& c1, std::uint32_t& r2,
                           std::uint32_t& c2);
// 12, 2 -> "B12".
std::string cell_reference(std::uint32_t row, std::uint32_t col);

}  // namespace norvelle::xlsx

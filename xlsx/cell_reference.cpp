/*
 * Converts column letters to numbers and back, and builds the parsers for one cell and for a range
 * on top of that. Letters count in base 26 with digits 1 to 26 and no zero, so both directions
 * shift by one. Bad text is reported through the result, and the outputs mean something only when
 * it is true.
 */
#include "xlsx/cell_reference.h"

#include <utility>

#include "xlsx/xml_scan.h"

namespace norvelle::xlsx {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::string column_letter(std::uint32_t col) {
    std::string out;
    while (col > 0) {
        // 28 gives remainder 1 (B), then 27 / 26 = 1 gives remainder 0 (A): "AB". Column 0 gives
        // an empty text.
        const std::uint32_t rem = (col - 1) % 26;
        out.insert(out.begin(), static_cast<char>('A' + rem));
        col = (col - 1) / 26;
    }
    return out;
}

std::uint32_t column_number(std::string_view letters) {
    std::uint32_t col = 0;
    for (const char c : letters) {
        const char upper = is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
        if (!is_upper(upper)) return 0;
        col = col * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
        // Checked after each letter, so col is at most 16384 before the next multiplication and
        // long input cannot overflow.
        if (col > kMaxCol) return 0;
    }
    return col;
}

bool parse_cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
    // Lower-case letters appear in files of some producers.
    const bool lower = !ref.empty() && is_lower(ref[0]);
    // The first letter sets the case: "aB1" stops after "a" and leaves "B1" as the row text.
    std::size_t i = 0;
    while (i < ref.size() && (lower ? is_lower(ref[i]) : is_upper(ref[i]))) ++i;
    const std::uint32_t c = column_number(ref.substr(0, i));
    if (c == 0) return false;
    std::uint32_t r = 0;
    if (!xml::parse_uint(ref.substr(i), r) || r == 0 || r > kMaxRow) return false;
    row = r;
    col = c;
    return true;
}

bool parse_range_reference(std::string_view ref, std::uint32_t& r1, std::uint32_t& c1, std::uint32_t& r2,
                           std::uint32_t& c2) {
    std::string cleaned;
    for (const char ch : ref) {
        if (ch != '$') cleaned += ch;
    }
    const std::size_t colon = cleaned.find(':');
    if (colon == std::string::npos) {
        if (!parse_cell_reference(cleaned, r1, c1)) return false;
        r2 = r1;
        c2 = c1;
        return true;
    }
    if (!parse_cell_reference(std::string_view(cleaned).substr(0, colon), r1, c1) ||
        !parse_cell_reference(std::string_view(cleaned).substr(colon + 1), r2, c2))
        return false;
    // Each axis is ordered by itself: "C1:A3" becomes rows 1 to 3 and columns 1 to 3.
    if (r1 > r2) std::swap(r1, r2);
    if (c1 > c2) std::swap(c1, c2);
    return true;
}

std::string cell_reference(std::uint32_t row, std::uint32_t col) { return column_letter(col) + std::to_string(row); }

}  // namespace norvelle::xlsx

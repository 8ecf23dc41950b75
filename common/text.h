#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace norvelle::text {

// The shortest decimal form that reads back as the same double, always with a
// decimal point or exponent: 19.0, 14.285714285714286, 0.0, 1e+16.
std::string format_double_repr(double value);

// Exactly `decimals` digits after the point, rounded: format_fixed(1.005, 2).
std::string format_fixed(double value, int decimals);

std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
// Without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view s);
// A whole number of up to 18 decimal digits and nothing else (blanks around
// allowed), or none.
std::optional<long long> parse_whole_number(std::string_view s);

// `s` as valid UTF-8: every byte that starts no well-formed sequence (stray
// continuation bytes, overlong forms, surrogates, code points above U+10FFFF,
// cut-off sequences) becomes U+FFFD, one per maximal bad subpart.
std::string valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// One code point of `s` at `i`, `i` moved past it; a byte that starts no
// sequence, or one cut off by the end, comes back as itself, one byte on.
char32_t next_code_point(std::string_view s, std::size_t& i);
// `cp` appended to `out` in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The columns a terminal gives UTF-8 text: CJK characters, full-width forms,
// emoji and the marks Chinese consoles draw wide (“ ” ‘ ’ … ×) take two,
// every other character one.
std::size_t display_width(std::string_view utf8);

}  // namespace norvelle::text

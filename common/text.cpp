/*
 * Formats and parses numbers, trims and compares text, and checks, repairs, decodes and measures
 * UTF-8. The functions keep no state between calls. valid_utf8 and is_valid_utf8 both walk the
 * text with utf8_sequence, so they agree on what is well formed. next_code_point and display_width
 * decode on their own and do not check continuation bytes, so their results are meaningful only
 * for text that is already valid.
 */
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace norvelle::text {

// Splits the shortest scientific form into sign, digits and exponent, then places the point
// itself. Zero comes out as "0.0", and negative zero keeps its sign.
std::string format_double_repr(double value) {
    // NaN and infinity leave first because their text has no exponent to split at.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Shortest round-trip digits; then lay them out the way Python's repr does:
    // plain notation for exponents from -4 to 15, scientific beyond.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;
    std::string sci(buffer, end);
    const auto e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    bool negative = false;
    if (!mantissa.empty() && mantissa[0] == '-') {
        negative = true;
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    std::string out;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.00123 has digits "123" and exponent -3, so two zeros go between the point and the
            // digits.
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            // All digits lie before the point: 1200 has digits "12" and exponent 3, so two zeros
            // are added, then ".0" to mark it as a float.
            out = digits + std::string(static_cast<std::size_t>(exponent + 1 - static_cast<int>(digits.size())), '0') + ".0";
        } else {
            // 123.45 has digits "12345" and exponent 2, so the point goes after the third digit.
            out = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." + digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exp_buf[16];
        // The exponent has a sign and at least two digits: "1e+16", "1.5e-07", "1e+100".
        std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp_buf;
    }
    return negative ? "-" + out : out;
}

std::string format_fixed(double value, int decimals) {
    // to_chars ignores the process locale (the GUI takes the user's), so the point stays a point.
    char buffer[512];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // The largest doubles have 309 digits before the point, so the buffer runs out only at about
    // 200 decimals or more; std::to_string then gives six decimals.
    if (ec != std::errc()) return std::to_string(value);
    return std::string(buffer, end);
}

// The result is a view into the caller's text and must not outlive it. Line breaks are kept, and
// text of blanks alone gives an empty view.
std::string_view trim_blanks(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
    while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
    return s.substr(begin, end - begin);
}

std::optional<long long> parse_whole_number(std::string_view s) {
    const std::string digits(trim_blanks(s));
    // Eighteen nines still fit a long long, so stoll cannot overflow. Leading zeros count towards
    // the 18; signs, points and inner blanks are refused.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(digits);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    // Bytes from 0x80 up are left alone, so UTF-8 sequences survive and the locale plays no part.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a suffix longer than
    // the text.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

namespace {

// The length of the well-formed sequence at `i`, or 0 when none starts there;
// `bad` receives how many bytes form the maximal ill-formed subpart then.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    *bad = 1;
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF only continue a sequence, so
    // none of them may lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would encode a value that fits in two bytes; the
        // bound for 0xF0 likewise bars values that fit in three.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // The text ends inside the sequence; `bad` then covers the bytes accepted so far, so a
        // cut-off tail counts as one ill-formed part.
        if (i + k >= s.size()) return 0;
        const unsigned char c = byte(i + k);
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
        *bad = k + 1;
    }
    return length;
}

}  // namespace

std::string valid_utf8(std::string_view s) {
    std::string out;
    // A replacement takes three bytes and an ill-formed part is at most three long, so the result
    // is never shorter than the input, but it may grow.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 1;
        const std::size_t n = utf8_sequence(s, i, &bad);
        if (n) {
            out.append(s.data() + i, n);
            i += n;
        } else {
            // U+FFFD stands in once for each ill-formed part: E2 82 41 becomes one U+FFFD followed
            // by "A".
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 1;
        const std::size_t n = utf8_sequence(s, i, &bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

// Requires i < s.size() and moves i past what it read. E4 B8 AD gives 0x4E2D and advances i by 3.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A byte that cannot lead, or a sequence cut off by the end, is returned as its plain value;
    // stepping one byte keeps a caller's loop moving.
    if (length == 0 || i + static_cast<std::size_t>(length) > s.size()) {
        ++i;
        return b;
    }
    char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    return cp;
}

// Picks the shortest form for the value: U+00D7 becomes C3 97. Surrogates and values above
// U+10FFFF are not refused, so the caller must keep them out.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Counts console columns, two for a wide character and one for any other, combining marks and
// control characters included: "中a" measures 3.
std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? c : length == 2 ? c & 0x1Fu : length == 3 ? c & 0x0Fu : c & 0x07u;
        // The second bound stops a cut-off last character from reading past the end; i then passes
        // the size and the outer loop ends.
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
            cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        // Quotation marks, the ellipsis and × are drawn two wide by Chinese consoles.
        const bool wide = (cp >= 0x2018 && cp <= 0x201F) || cp == 0x2026 || cp == 0x00D7 || (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
                          (cp >= 0x20000 && cp <= 0x3FFFD);
        width += wide ? 2 : 1;
        i += length;
    }
    return width;
}

}  // namespace norvelle::text

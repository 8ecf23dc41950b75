#include "processing/export_names.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "xlsx/number_formats.h"

namespace norvelle::processing {

namespace {

std::string trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    const std::size_t begin = s.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    const std::size_t end = s.find_last_not_of(blanks);
    return std::string(s.substr(begin, end - begin + 1));
}

// The length of the UTF-8 sequence starting with this byte (1 for a stray byte).
std::size_t sequence_length(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

bool is_reserved_device(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string stem = text::to_upper_ascii(trim(name.substr(0, dot)));
    static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* n : kNames)
        if (stem == n) return true;
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' && stem[3] <= '9')
        return true;
    return false;
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t n = sequence_length(static_cast<unsigned char>(utf8[i]));
        units += n == 4 ? 2 : 1;
        i += n;
    }
    return units;
}

std::string name_text(const xlsx::CellValue& value, bool is_date, bool date1904) {
    if (value.type == xlsx::CellType::Number) {
        char* end = nullptr;
        const std::string raw = trim(value.text);
        const double number = std::strtod(raw.c_str(), &end);
        if (end && *end == '\0' && !raw.empty() && std::isfinite(number)) {
            if (is_date) {
                const std::string date = xlsx::date_text(number, date1904);
                if (!date.empty()) return date;
            }
            if (number == std::floor(number) && std::fabs(number) < 1e15) {
                return std::to_string(static_cast<long long>(number));
            }
            return xlsx::format_number(number);
        }
    }
    if (value.type == xlsx::CellType::Empty) return {};
    return trim(value.text);
}

std::string windows_safe_name(std::string_view name, std::size_t max_utf16) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*", static_cast<char>(c)) != nullptr) out += '_';
        else out += static_cast<char>(c);
    }
    out = text::valid_utf8(out);
    // Cut to the limit at a character's start.
    std::size_t units = 0, i = 0;
    while (i < out.size()) {
        const std::size_t n = sequence_length(static_cast<unsigned char>(out[i]));
        const std::size_t u = n == 4 ? 2 : 1;
        if (units + u > max_utf16) break;
        units += u;
        i += n;
    }
    out.resize(i);
    // Windows drops trailing dots and blanks: they would make another name.
    for (std::size_t j = out.size(); j > 0 && (out[j - 1] == '.' || out[j - 1] == ' '); --j) out[j - 1] = '_';
    if (!out.empty() && is_reserved_device(out)) {
        // After the device name itself: "con.txt" names the device too, "con_.txt" does not
        // (one unit past the limit at most, which the room left for suffixes takes).
        const std::size_t dot = out.find('.');
        out.insert(dot == std::string::npos ? out.size() : dot, 1, '_');
    }
    return out;
}

std::string FileNames::claim(const std::string& base, const std::string& extension, const std::string& sha256,
                             bool& is_new) {
    const std::string content_key = text::to_lower_ascii(base) + '\n' + text::to_lower_ascii(extension) + '\n' + sha256;
    if (auto it = by_content_.find(content_key); it != by_content_.end()) {
        is_new = false;
        return it->second;
    }
    // A name is taken whatever its extension: 货号 A is one picture, A_2 the next.
    std::string name = base;
    for (int n = 2; taken_.count(text::to_lower_ascii(name)); ++n) name = base + "_" + std::to_string(n);
    taken_.insert(text::to_lower_ascii(name));
    const std::string file = name + extension;
    by_content_.emplace(content_key, file);
    is_new = true;
    return file;
}

}  // namespace norvelle::processing

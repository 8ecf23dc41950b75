/*
 * Tells which cell styles show dates, and writes numbers and date serials as text.
 * NumberFormats::load first judges the custom format codes, then walks cellXfs and keeps one flag
 * for each style, which is_date_style looks up by index. The text functions keep no state and can
 * be called without a loaded styles part.
 */
#include "xlsx/number_formats.h"

#include <cmath>
#include <cstdio>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/text.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

// The built-in formats that are dates or times.
bool is_builtin_date(std::uint32_t id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

}  // namespace

std::string format_number(double value) {
    // The bound keeps the cast within long long and lies below 2^53, where a double still holds
    // each whole number exactly. NaN and infinities go to format_double_repr.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return text::format_double_repr(value);
}

bool is_date_format_code(std::string_view code) {
    bool quoted = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (quoted) {
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '\\' || c == '_' || c == '*') {
            // So the "d" in "0\d" does not make a date; a backslash at the very end just ends the
            // loop.
            ++i;  // the next character is shown as it is
        } else if (c == '[') {
            const std::size_t end = code.find(']', i);
            if (end == std::string_view::npos) return false;
            const std::string_view inside = code.substr(i + 1, end - i - 1);
            if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' || inside[0] == 'M' ||
                                    inside[0] == 's' || inside[0] == 'S'))
                return true;
            // Continues after the bracket, so the "d" in "[Red]0.00" is not seen.
            i = end;
        } else if (c == ';') {
            break;  // the first section decides
        } else {
            switch (c) {
            case 'y': case 'Y': case 'm': case 'M': case 'd': case 'D': case 'h': case 'H': case 's': case 'S':
                return true;
            default: break;
            }
        }
    }
    return false;
}

Status NumberFormats::load(std::string_view styles_xml, const std::string& part_name) {
    pugi::xml_document doc;
    if (Status s = dom::parse(doc, styles_xml, part_name); !s) return s;
    const pugi::xml_node root = dom::root_element(doc);
    // Filled before the styles are read, because a custom code takes precedence over the built-in
    // meaning of the same id.
    std::unordered_map<std::uint32_t, bool> custom;
    for (pugi::xml_node f = dom::child(root, "numFmts").first_child(); f; f = f.next_sibling()) {
        if (f.type() != pugi::node_element || dom::local_name(f) != "numFmt") continue;
        custom[f.attribute("numFmtId").as_uint()] = is_date_format_code(f.attribute("formatCode").value());
    }
    for (pugi::xml_node xf = dom::child(root, "cellXfs").first_child(); xf; xf = xf.next_sibling()) {
        if (xf.type() != pugi::node_element || dom::local_name(xf) != "xf") continue;
        const std::uint32_t id = xf.attribute("numFmtId").as_uint();
        const auto it = custom.find(id);
        // Styles that are no dates get an entry too, since the position is the style index.
        // Entries are appended, so load is for one call per object.
        date_styles_.push_back(it != custom.end() ? it->second : is_builtin_date(id));
    }
    return {};
}

bool NumberFormats::is_date_style(std::uint32_t style_index) const {
    return style_index < date_styles_.size() && date_styles_[style_index];
}

// Gives an empty string for a serial out of range; 2958465 is 9999-12-31 in the 1900 system.
std::string date_text(double serial, bool date1904) {
    if (!std::isfinite(serial) || serial < 0 || serial > 2958465.0) return {};
    // Whole days from 1899-12-30 (which absorbs the 1900 system's phantom 29 February
    // for serials from 61 on), or from 1904-01-01.
    double days = std::floor(serial);
    long long seconds = std::llround((serial - days) * 86400.0);
    // Rounding can reach a full day: 44197.999999 gives 86400 seconds and becomes day 44198 at
    // midnight. This must come before the test for day 60, which 59.999999 rounds up to.
    if (seconds >= 86400) {
        days += 1;
        seconds -= 86400;
    }
    // Serial 60 is the 29 February 1900 that Excel shows though it never was.
    if (!date1904 && days == 60) return seconds > 0 ? std::string() : "1900-02-29";
    // 1904-01-01 is 1462 days after 1899-12-30, so both systems now count from the same day. In
    // the 1900 system serial 1 then becomes 2, which is 1900-01-01.
    long long z = static_cast<long long>(days) + (date1904 ? 1462 : 0);
    if (!date1904 && z < 61) z += 1;  // before the phantom day the 1900 serials run one ahead
    // Civil date from days since 1899-12-30 (Howard Hinnant's algorithm, shifted to 1970).
    z += -25569 + 719468;
    // z now counts days from 0000-03-01, in eras of 400 years or 146097 days. Years start in
    // March, so a leap day comes last. Serial 45351 gives z = 739250, era 5, doe 8765, yoe 23, doy
    // 365 and mp 11, hence day 29 of month 2.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    char buffer[48];
    // January and February belong to the March-based year before, so they add one: 2023 becomes
    // 2024 for serial 45351.
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", y + (m <= 2), m, d);
    std::string out = buffer;
    if (seconds > 0) {
        std::snprintf(buffer, sizeof buffer, " %02lld-%02lld-%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
        out += buffer;
    }
    return out;
}

}  // namespace norvelle::xlsx

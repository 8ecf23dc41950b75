#pragma once
// File names for exported pictures: the text of a name cell made safe for
// Windows, and the names of one run folder kept apart.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "xlsx/cell_types.h"

namespace norvelle::processing {

// The text a name cell gives: a number as a whole number when it is one
// (12345.0 -> 12345), a date as YYYY-MM-DD, a formula by its cached value,
// trimmed; empty when the cell is empty.
std::string name_text(const xlsx::CellValue& value, bool is_date, bool date1904);

// `name` as a Windows file name (without its extension): characters Windows
// refuses (control characters, < > : " / \ | ? *) and trailing dots and blanks
// become '_', a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with
// any extension) gets a '_' after it, and it is cut to at most `max_utf16` UTF-16
// units, whole characters only. Empty stays empty.
std::string windows_safe_name(std::string_view name, std::size_t max_utf16);

// The names given in one folder: a base that is taken (case-insensitively,
// as Windows compares, whatever the extension) gets _2, _3, ...; the same bytes
// under the same base take the file they had.
class FileNames {
public:
    // The file name for a picture of `base` (safe already), `extension` (".png")
    // and content `sha256`; `written` says whether it is a new file.
    std::string claim(const std::string& base, const std::string& extension, const std::string& sha256, bool& is_new);

private:
    std::set<std::string> taken_;                    // lower case
    std::map<std::string, std::string> by_content_;  // base + '\n' + extension + '\n' + sha256 -> file
};

// How many UTF-16 units a UTF-8 text takes.
std::size_t utf16_length(std::string_view utf8);

}  // namespace norvelle::processing

/*
 * Moves a formula's relative references to a new position in one left-to-right pass. The scan
 * copies quoted and bracketed stretches as they stand and cuts the rest into runs of word
 * characters and single other characters. A run that parse_part accepts, and whose neighbours fit
 * a reference, is written back by write_part; other runs are copied. Ranges need no code of their
 * own: ":" is no word character, so the two ends are moved one by one, and one end can become
 * #REF! while the other stays valid.
 */
#include "xlsx/formula_shift.h"

#include <cctype>
#include <cstdint>

#include "xlsx/cell_reference.h"

namespace norvelle::xlsx {

namespace {

// Decides where tokens end. Bytes from 0x80 up belong to UTF-8 characters; counting them, "_" and
// "." as word characters keeps a name like "rate_A1" in one token, so its tail is not moved as a
// reference.
bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == '\\' ||
           static_cast<unsigned char>(c) >= 0x80;
}

struct Parsed {
    bool col_abs = false, row_abs = false;
    long col = 0, row = 0;  // 0 when the part is absent
};

// "$A$1", "A1", "$A", "12", "$12": a column, a row or both.
bool parse_part(std::string_view token, Parsed& p) {
    // On false p may be half filled, so it may be read only after true.
    std::size_t i = 0;
    if (i < token.size() && token[i] == '$') {
        p.col_abs = true;
        ++i;
    }
    const std::size_t letters_begin = i;
    while (i < token.size() && std::isalpha(static_cast<unsigned char>(token[i]))) ++i;
    const std::size_t n_letters = i - letters_begin;
    // "TOTAL2024" stops here with its five letters and so stays a name.
    if (n_letters > 3) return false;
    if (n_letters > 0) {
        p.col = column_number(token.substr(letters_begin, n_letters));
        if (p.col < 1) return false;
    } else if (p.col_abs) {
        // "$12": the "$" belonged to the row.
        p.col_abs = false;
        p.row_abs = true;
    }
    if (i < token.size() && token[i] == '$') {
        if (p.row_abs || n_letters == 0) return false;
        p.row_abs = true;
        ++i;
    }
    const std::size_t digits_begin = i;
    while (i < token.size() && std::isdigit(static_cast<unsigned char>(token[i]))) ++i;
    // Anything left over, as in "1E5" or "A1B2", makes the token no reference.
    if (i != token.size()) return false;
    if (i > digits_begin) {
        // Checked before std::stol, which throws when a long run of digits does not fit.
        if (i - digits_begin > 7) return false;
        p.row = std::stol(std::string(token.substr(digits_begin)));
        if (p.row < 1 || p.row > static_cast<long>(kMaxRow)) return false;
    } else if (p.row_abs) {
        return false;
    }
    return p.col > 0 || p.row > 0;
}

// Writes the moved part; false when it leaves the sheet.
bool write_part(const Parsed& p, int rows, int cols, std::string& out) {
    if (p.col > 0) {
        // With cols = -2, "B" gives 2 - 2 = 0 and is off the sheet, while "$B" stays 2.
        const long col = p.col_abs ? p.col : p.col + cols;
        if (col < 1 || col > static_cast<long>(kMaxCol)) return false;
        if (p.col_abs) out += '$';
        out += column_letter(static_cast<std::uint32_t>(col));
    }
    if (p.row > 0) {
        const long row = p.row_abs ? p.row : p.row + rows;
        if (row < 1 || row > static_cast<long>(kMaxRow)) return false;
        if (p.row_abs) out += '$';
        out += std::to_string(row);
    }
    return true;
}

}  // namespace

std::string shift_formula(std::string_view f, int rows, int cols) {
    std::string out;
    out.reserve(f.size() + 8);
    std::size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        if (c == '"' || c == '\'') {  // a text, or a quoted sheet name: doubled quotes inside
            std::size_t j = i + 1;
            while (j < f.size()) {
                if (f[j] == c) {
                    if (j + 1 < f.size() && f[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unclosed quote takes the rest of the formula with it, unchanged.
            const std::size_t end = j < f.size() ? j + 1 : f.size();
            out.append(f.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == '[') {  // structured or external reference
            // Brackets nest, as in Table1[[#Data],[Q1]], so only the one that brings the depth
            // back to 0 ends the stretch.
            int depth = 0;
            std::size_t j = i;
            for (; j < f.size(); ++j) {
                if (f[j] == '[') ++depth;
                else if (f[j] == ']' && --depth == 0) break;
            }
            const std::size_t end = j < f.size() ? j + 1 : f.size();
            out.append(f.substr(i, end - i));
            i = end;
            continue;
        }
        if (!is_word_char(c)) {
            out += c;
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < f.size() && is_word_char(f[j])) ++j;
        const std::string_view token = f.substr(i, j - i);
        // The neighbours settle what the shape cannot: "LOG10" reads as column LOG, row 10, but a
        // "(" after it makes it a function.
        const char next = j < f.size() ? f[j] : '\0';
        const char prev = i > 0 ? f[i - 1] : '\0';
        Parsed p;
        // A number directly after a digit-less exponent or decimal is no reference, nor a
        // function name (followed by "("), nor a sheet name (followed by "!").
        const bool candidate = next != '(' && next != '!' && parse_part(token, p);
        // The 2 in "A1*2" also parses, as row 2; without the range test below, a constant would be
        // moved.
        bool is_reference = false;
        if (candidate) {
            if (p.col > 0 && p.row > 0) {
                is_reference = true;  // A1
            } else {
                // A whole column or row only in a range: "A:C", "$2:$5".
                is_reference = next == ':' || prev == ':';
            }
        }
        if (!is_reference) {
            out.append(token);
            i = j;
            continue;
        }
        // write_part may have added the column before the row fails, so it writes to a string of
        // its own that can be dropped whole.
        std::string moved;
        if (write_part(p, rows, cols, moved)) out += moved;
        else out += "#REF!";
        i = j;
    }
    return out;
}

}  // namespace norvelle::xlsx

#pragma once
// What a cell holds and where it is, and the size and alternative text of a
// picture placed at one: the words every part of the package layer shares.
// Rows and columns are 1-based (column 1 is A).
#include <cstdint>
#include <optional>
#include <string>

namespace norvelle::xlsx {

enum class CellType {
    Empty,
    Text,     // shared string, inline string, rich text flattened, formula string result
    Number,
    Boolean,
    Error,
};

struct CellValue {
    CellType type = CellType::Empty;
    std::string text;          // the value as text: the string, the number as stored, "TRUE"/"FALSE", "#N/A"
    std::string formula;       // the formula without "=", when the cell has one; `text` is its cached value
    bool has_formula = false;  // any <f>, also one that shares another cell's formula (whose `formula` is empty)
    std::uint32_t value_metadata = 0;  // the cell's vm (1-based), 0 when none
};

struct CellPos {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    bool operator==(const CellPos& o) const { return row == o.row && col == o.col; }
};

struct PictureSpec {
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
    std::string descr;         // alt text (the source address)
    // Floating: how far right of the cell's left edge it starts, and whether it
    // is anchored to both its corners (moves and sizes with the cell) rather than one.
    std::uint32_t offset_x_px = 0;
    bool sized_with_cell = false;
    // Sized with its cells across a merged range: each corner's column past the
    // cell's own and its offset in that column. Without them both lie in the cell's column.
    struct Corners {
        std::uint32_t from_cols = 0, from_off_px = 0, to_cols = 0, to_off_px = 0;
    };
    std::optional<Corners> corners = std::nullopt;
};

}  // namespace norvelle::xlsx

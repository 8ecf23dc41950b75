#pragma once
// The workbook package layer: loads an .xlsx whole into memory, reads cells
// and hyperlinks, makes the edits the job needs, and saves a new package that
// rewrites only the parts it changed and copies every other entry untouched.
//
// Rows and columns are 1-based (column 1 is A).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "xlsx/cell_reference.h"
#include "xlsx/cell_types.h"
#include "xlsx/pictures.h"

namespace norvelle::xlsx {

enum class SheetKind { Worksheet, Chartsheet, Other };

// A picture that is the cell's value, so that it sorts, filters and hides with its row.
enum class CellPictureForm {
    Excel,  // Excel 365 "Place in Cell": an error-typed cell whose value metadata names a rich value
    Wps,    // WPS Spreadsheets: the formula _xlfn.DISPIMG("ID_...",1) naming a picture in xl/cellimages.xml
};

class WorkbookImpl;
class SheetImpl;

class Sheet {
public:
    const std::string& title() const;
    SheetKind kind() const;
    bool hidden() const;  // state="hidden" or "veryHidden"

    // The used range as stored: highest row and column of the <c> elements present
    // (0 when the sheet stores no cell).
    std::uint32_t max_row() const;
    std::uint32_t max_column() const;

    // Row-major positions of the cells that have a value or a hyperlink target.
    // Costs follow the stored cells, never the rectangle of the used range; a
    // range hyperlink counts within the used range only (and, when even that is
    // huge, at its stored cells only).
    std::vector<CellPos> content_positions() const;
    // The same positions in the same order, each with what value() gives there,
    // read in one forward pass: what a walk over every cell should use. The value
    // lasts for the call only.
    void for_each_content(const std::function<void(const CellPos&, const CellValue&)>& fn) const;

    // All but the top-left cell of a merged range read as empty, without a
    // hyperlink. A formula cell gives its cached value (and the formula text;
    // empty for the cells that share another cell's formula).
    CellValue value(std::uint32_t row, std::uint32_t col) const;
    // The external target of the cell's hyperlink (a range hyperlink covers every
    // cell in its range); none for a hyperlink with only a location.
    std::optional<std::string> hyperlink_target(std::uint32_t row, std::uint32_t col) const;

    // Edits. The cell's style and hyperlink stay. The text is written as an
    // inline string (the shared string table is never rewritten); a formula the
    // cell had goes with its old value.
    void set_cell_text(std::uint32_t row, std::uint32_t col, const std::string& text);
    void set_row_height(std::uint32_t row, double points);
    void set_column_width(std::uint32_t col, double characters);

    // A one-cell anchor at the cell's top-left corner, extent width*9525 x height*9525 EMU
    // (a width of 0 stays 0: the schema allows it and LibreOffice opens it).
    // The bytes must be PNG, JPEG, GIF, BMP, TIFF or WEBP; identical bytes are stored once.
    // A file is read, checked and hashed now, and only its path is kept: its bytes
    // are copied into the package at save time, which fails if the file changed.
    Status add_picture_from_file(CellPos at, const std::string& image_path, const PictureSpec& spec);
    Status add_picture_from_bytes(CellPos at, std::vector<std::uint8_t> bytes, const PictureSpec& spec);

    // The picture becomes the cell's value (see CellPictureForm); the cell's style
    // and hyperlink stay, a formula or value it had goes. `spec.descr` is the
    // alternative text; the WPS form also stores the size. Identical bytes are
    // stored once, and cells showing the same bytes with the same alternative text
    // share one rich value (one cell picture). Files are kept as add_picture_from_file keeps them.
    Status add_cell_picture_from_file(CellPos at, const std::string& image_path, const PictureSpec& spec,
                                      CellPictureForm form);
    Status add_cell_picture_from_bytes(CellPos at, std::vector<std::uint8_t> bytes, const PictureSpec& spec,
                                       CellPictureForm form);
    // Whether the cell's value is a picture in either form (or another rich value, such as a data type).
    bool holds_cell_picture(std::uint32_t row, std::uint32_t col) const;
    // The same for a value this sheet's value() or for_each_content() gave.
    bool holds_cell_picture(const CellValue& value) const;

    // Top-left cell A1; first selection's active cell and range A1 (created when missing).
    void reset_view();

    // The size a row or column shows at, in pixels at 96 dpi (0 when hidden).
    std::uint32_t row_height_px(std::uint32_t row) const;
    std::uint32_t column_width_px(std::uint32_t col) const;
    // Whether the cell's number format shows its number as a date or time.
    bool shows_date(std::uint32_t row, std::uint32_t col) const;
    // Whether the cell lies in a merged range but not at its top-left.
    bool hidden_by_merge(std::uint32_t row, std::uint32_t col) const;
    // The last column of the merged range whose top-left cell this is; none when it starts none.
    std::optional<std::uint32_t> merge_last_column(std::uint32_t row, std::uint32_t col) const;

private:
    friend class WorkbookImpl;
    explicit Sheet(SheetImpl* impl) : impl_(impl) {}
    SheetImpl* impl_;
};

class Workbook {
public:
    static Expected<Workbook> load(const std::string& utf8_path);
    // The same, but each part is read from the file when it is needed instead of
    // the whole file being held (the file stays open meanwhile): for jobs that
    // read each picture once, so that the pictures are never all in memory.
    static Expected<Workbook> load_streamed(const std::string& utf8_path);
    // The same from the package's bytes; `display_name` names it in messages. A
    // workbook loaded this way has no input file, so save() may write anywhere.
    static Expected<Workbook> load_bytes(std::string bytes, const std::string& display_name);

    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;
    ~Workbook();

    std::size_t sheet_count() const;
    Sheet& sheet(std::size_t index);            // workbook order
    const Sheet& sheet(std::size_t index) const;
    std::vector<std::string> sheet_titles() const;

    // The first sheet (the first visible one when the first is hidden) becomes the
    // active tab, and only its view is tabSelected (chart sheets included).
    void activate_first_sheet();
    // reset_view() on every worksheet; chart sheets have no cells to scroll to.
    void reset_all_views();

    // Every picture of every sheet as loaded (see pictures.h), read from the
    // parts anew on each call; edits made since are not seen.
    Expected<std::vector<WorkbookPicture>> pictures() const;
    // The bytes of a part of the loaded package (a picture's media part), read now.
    Expected<std::string> read_part(const std::string& part_name) const;
    // Whether dates count from 1904 (workbookPr date1904).
    bool uses_1904_dates() const;
    // Moves a picture that pictures() listed into another form, its bytes the
    // same part: out of its drawing or cell, then into the cell as `to` (the
    // cell's value must be empty, which the caller checks) or over it on an
    // anchor of `spec`'s size (one-cell, or both corners in the cell with
    // `spec.sized_with_cell`, which also re-anchors a floating picture whose anchor
    // is of the other kind). `spec.descr` is its alternative text.
    Status move_picture(const WorkbookPicture& picture, PictureForm to, const PictureSpec& spec);

    // Writes a temporary file in the target's folder and renames it into place.
    // Entries that did not change are copied with their compressed bytes, in their
    // order; new parts come after them. The input workbook is never written.
    Status save(const std::string& utf8_path);

private:
    explicit Workbook(std::unique_ptr<WorkbookImpl> impl);
    std::unique_ptr<WorkbookImpl> impl_;
};

}  // namespace norvelle::xlsx

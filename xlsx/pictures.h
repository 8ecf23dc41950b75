#pragma once
// The pictures a workbook already holds, as the package layer reads them: where
// each one is (its sheet and cell), in which form, and which media part holds
// its bytes. The bytes themselves are read one picture at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "xlsx/cell_types.h"

namespace norvelle::xlsx {

enum class PictureForm {
    Floating,   // a drawing anchor over the sheet
    ExcelCell,  // the cell's value, Excel 365's rich value
    WpsCell,    // the cell's value, WPS's DISPIMG formula into xl/cellimages.xml
};

// Why a picture belongs to no cell.
enum class NoCell {
    None,          // it has a cell
    Absolute,      // an absolute anchor: a position on the sheet, not in a cell
    HeaderFooter,  // a picture of the page header or footer
    Chart,         // a picture inside a chart, or on a chart sheet
};

struct WorkbookPicture {
    std::size_t sheet = 0;  // workbook order
    CellPos cell;           // the anchor's top-left cell, or the cell whose value it is (none: NoCell)
    NoCell no_cell = NoCell::None;
    PictureForm form = PictureForm::Floating;
    bool in_group = false;          // a floating picture inside a group of shapes
    bool sized_with_cell = false;   // a floating picture anchored by both corners: it moves and sizes with its cells
    std::string media_part;         // the package part with its bytes; empty when it is missing
    std::string descr;              // alternative text
    std::uint32_t width_px = 0;     // the size it is shown at, where the part stores one (0: none)
    std::uint32_t height_px = 0;
    std::string problem;            // why it cannot be read: the part is missing, the id unknown, ...

    // Where it lives, so that it can be moved.
    std::string drawing_part;       // Floating: the drawing part ...
    std::size_t anchor_index = 0;   // ... and its anchor among the drawing's anchors
    std::string wps_id;             // WpsCell: the DISPIMG id
};

const char* picture_form_text(PictureForm form);  // "浮动在单元格上", "嵌入单元格 (Excel 365)", ...
const char* no_cell_text(NoCell kind);            // "绝对位置", "页眉页脚", "图表"

}  // namespace norvelle::xlsx

#pragma once
// Lists the pictures a loaded workbook holds, read-only: floating pictures of
// the sheets' drawings (one-cell, two-cell and absolute anchors, pictures in
// groups), Excel's rich-value cell pictures, WPS's DISPIMG cell pictures, and
// the pictures that belong to no cell (headers and footers, charts). The parts
// are parsed here on their own, apart from the editable ones the workbook keeps.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "xlsx/pictures.h"

namespace norvelle::xlsx {

class Relationships;
class SharedStrings;
class WorksheetPart;

struct PictureSheetSource {
    std::string part_name;                   // empty when the sheet has no part
    const Relationships* rels = nullptr;
    const WorksheetPart* worksheet = nullptr;  // null for chart sheets and other kinds
};

struct PictureSources {
    // The package entry a part name finds (case and percent-encoding forgiven), if any.
    std::function<std::optional<std::string>(const std::string&)> find;
    std::function<Expected<std::string>(const std::string&)> read;
    std::string workbook_part;
    const Relationships* workbook_rels = nullptr;
    const SharedStrings* strings = nullptr;
    std::vector<PictureSheetSource> sheets;  // workbook order
};

// Sheet by sheet, each sheet's pictures in cell order (row, then column; those
// at one cell in the order stored), those of no cell after them. A part that
// cannot be parsed is a failure; a picture whose bytes cannot be found is listed
// with its problem.
Expected<std::vector<WorkbookPicture>> read_pictures(const PictureSources& sources);

// The id in _xlfn.DISPIMG("ID_...",1), or empty.
std::string dispimg_id(std::string_view formula);

}  // namespace norvelle::xlsx

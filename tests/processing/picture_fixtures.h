#pragma once
// Workbooks with pictures for the export and conversion tests, and the
// pictures of a workbook read back independently of our package layer: cell
// pictures through the test's own reader of the rich value and cellimages
// parts, floating ones through openpyxl's side of xlsx_tools.py.
#include <map>
#include <string>
#include <vector>

#include <QJsonObject>

#include "package_fixture.h"
#include "processing/job_events.h"

namespace norvelle::test {

// The reference workbooks that Excel saved with pictures in cells.
std::vector<std::string> reference_workbooks();

struct SeenPicture {
    std::string form;   // "floating", "excel", "wps"
    std::string bytes;
    std::string descr;
    bool operator<(const SeenPicture& o) const;
    bool operator==(const SeenPicture& o) const { return form == o.form && bytes == o.bytes && descr == o.descr; }
};
// "Sheet1!A1" -> the pictures at the cell; a broken chain fails the calling test.
using SeenPictures = std::multimap<std::string, SeenPicture>;
SeenPictures independent_pictures(const std::string& xlsx_path);
// The same with openpyxl's report of the file at hand (inspect_workbooks reads many in one run).
SeenPictures independent_pictures(const std::string& xlsx_path, const QJsonObject& report);
// The same with every form set to `form` (for comparing before and after a conversion).
SeenPictures with_form(const SeenPictures& pictures, const std::string& form);

// A one-sheet workbook "商品" with these sheet cells (the inside of <sheetData>),
// a drawing of these anchors (its rels: rIdN -> the targets given), and extra parts.
struct PictureBook {
    std::string sheet_data;
    std::string anchors;                              // inside <xdr:wsDr>; empty: no drawing
    std::vector<std::string> drawing_targets;         // rId1.. of the drawing
    Parts extra;                                      // media and anything else
    std::string workbook_rels_extra;                  // more workbook relationships
    std::string sheet_extra;                          // after <sheetData>, before <drawing>
    std::string sheet_rels_extra;                     // more relationships of the sheet
    std::string drawing_rels_extra;                   // more relationships of the drawing
};
Parts picture_book_parts(const PictureBook& book);

// A one-cell anchor at a zero-based column and row with picture rId.
std::string one_cell_anchor(int col, int row, const std::string& rid, const std::string& descr = {});

// Collects the texts and the last counts a job sends.
struct CollectingEvents : processing::JobEvents {
    std::vector<std::string> texts;
    int total = -1, done = 0;
    void progress(const std::string& text) override { texts.push_back(text); }
    void status(const processing::StatusRecord&) override {}
    void cells_counted(int t) override { total = t; }
    void cell_finished(int d, int) override { done = d; }
    std::string all() const;
};

// `name` in `folder`.
std::string in_folder(const std::string& folder, const std::string& name);

// The entries of a folder, recursively, relative to it ("a/b.png").
std::vector<std::string> folder_files(const std::string& folder);

}  // namespace norvelle::test

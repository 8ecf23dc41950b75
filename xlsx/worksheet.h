#pragma once
// A worksheet part. The cell data (<sheetData>) stays as the part's own bytes
// with a compact index of rows and cells (offsets into those bytes); rows that
// are edited are held apart and spliced back at save time. Everything else in
// the worksheet (views, columns, hyperlinks, merges, the drawing reference) is
// a small pugixml tree, the "skeleton", in which <sheetData> is a placeholder.
//
// Memory: the part's bytes once, 12 bytes per stored cell, about 32 per row.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pugixml.hpp>

#include "common/expected.h"
#include "xlsx/cell_types.h"
#include "xlsx/cell_value.h"
#include "xlsx/rect_index.h"

namespace norvelle::xlsx {

class SharedStrings;
class Relationships;


class WorksheetPart {
public:
    Status load(std::string xml, const std::string& part_name, const SharedStrings* strings,
                const Relationships* rels);

    std::uint32_t max_row() const { return max_row_; }
    std::uint32_t max_column() const { return max_col_; }

    // The <c> element at a position, if stored.
    std::optional<std::string_view> cell_xml(std::uint32_t row, std::uint32_t col) const;
    // Every stored cell, row-major.
    void for_each_cell(const std::function<void(std::uint32_t, std::uint32_t, std::string_view)>& fn) const;

    std::vector<CellPos> content_positions() const;
    CellValue value(std::uint32_t row, std::uint32_t col) const;
    // content_positions() in its order, each with what value() gives there, in
    // one forward pass over the stored cells rather than a look-up per position.
    void for_each_content(const std::function<void(const CellPos&, const CellValue&)>& fn) const;
    std::optional<std::string> hyperlink_target(std::uint32_t row, std::uint32_t col) const;
    // All but the top-left cell of a merged range read as empty, without hyperlink.
    bool hidden_by_merge(std::uint32_t row, std::uint32_t col) const;
    // The last column of the merged range whose top-left cell this is.
    std::optional<std::uint32_t> merge_last_column(std::uint32_t row, std::uint32_t col) const;

    void set_cell_text(std::uint32_t row, std::uint32_t col, const std::string& text);
    // An error-typed cell whose value is the rich value behind value metadata `vm`.
    void set_cell_rich_value(std::uint32_t row, std::uint32_t col, std::uint32_t vm);
    // A formula with an empty cached text.
    void set_cell_formula(std::uint32_t row, std::uint32_t col, const std::string& formula);
    void set_row_height(std::uint32_t row, double points);
    void set_column_width(std::uint32_t col, double characters);
    // The cell keeps its style and hyperlink and holds nothing (no value, formula or rich value).
    void clear_cell_value(std::uint32_t row, std::uint32_t col);
    // The size a row and a column show at, in pixels at 96 dpi: as set, else the
    // sheet's defaults, 0 when hidden (worksheet_geometry.cpp).
    std::uint32_t row_height_pixels(std::uint32_t row) const;
    std::uint32_t column_width_pixels(std::uint32_t col) const;
    // The cell's style index (its s attribute), 0 when none.
    std::uint32_t style_index(std::uint32_t row, std::uint32_t col) const;
    void reset_view();
    // Selected: the first view gets tabSelected (a view is made when the sheet has
    // none); otherwise no view keeps it. changed() tells whether the part moved.
    void set_tab_selected(bool selected);

    // The relationship id of the sheet's <drawing>, if any.
    std::string drawing_relationship_id() const;
    // Inserts <drawing r:id> at its place in the schema's element order.
    void add_drawing_reference(const std::string& relationship_id);

    bool changed() const { return cells_changed_ || skeleton_changed_; }
    // A cell that had a formula was given a text: the calculation chain names it no more.
    bool removed_formula() const { return removed_formula_; }
    std::string serialize() const;

private:
    struct CellRef {
        std::uint32_t col;
        std::uint32_t offset;
        std::uint32_t length;
    };
    struct EditedCell {
        std::uint32_t col;
        std::string xml;
    };
    struct EditedRow {
        std::string qname;  // the row element's name, prefix included
        std::vector<std::pair<std::string, std::string>> attrs;  // raw (escaped) values, in order
        std::vector<EditedCell> cells;                            // by column
        std::string tail;                                         // children after the cells (extLst)
    };
    struct RowRec {
        std::uint32_t r;
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t start_tag_length;
        std::uint32_t first_cell;
        std::uint32_t cell_count;
        std::int32_t edit;  // index into edits_, or -1
        bool has_r;
    };
    struct Hyperlink {
        std::uint32_t r1, c1, r2, c2;
        std::optional<std::string> target;
    };
    struct Merge {
        std::uint32_t r1, c1, r2, c2;
    };

    // Where <sheetData> lies in the part's bytes.
    struct SheetDataSpan {
        bool found = false;
        std::size_t begin = 0;  // its start tag
        std::size_t end = 0;    // just after its end tag
    };
    // The byte index of rows and cells; checks that the whole part nests.
    Expected<SheetDataSpan> index_sheet_data(const std::string& part_name);
    // The rest of the sheet as a tree, <sheetData> a placeholder in it; refuses a DTD.
    Status parse_skeleton(const std::string& part_name, const SheetDataSpan& span);
    // The hyperlinks and merges of the tree, indexed by the cells they cover.
    void index_links_and_merges(const Relationships* rels);
    // Stored cells not hidden by a merge whose value is not empty, with that value.
    void for_each_stored_value(const std::function<void(const CellPos&, const CellValue&)>& fn) const;
    const RowRec* find_row(std::uint32_t r) const;
    using RowCells = std::vector<std::pair<std::uint32_t, std::string_view>>;  // (column, <c> element) by column
    // Every stored row in order of number (added and edited ones included), with its cells.
    void for_each_row(const std::function<void(std::uint32_t, const RowCells&)>& fn) const;
    EditedRow& edit_row(std::uint32_t r);
    EditedRow materialize(const RowRec& rec) const;
    void serialize_cells(std::string& out) const;  // appends the inside of <sheetData>
    // Rewrites the cell keeping its other attributes (style and the like); a formula it had goes.
    void replace_cell(std::uint32_t row, std::uint32_t col, const std::string& type_attributes,
                      const std::function<std::string(const std::string&)>& body);
    // The other cells of a shared formula whose text (held at row, col) is going get it written out.
    void unshare_formula(const std::string& group, std::uint32_t row, std::uint32_t col, const std::string& formula);
    void serialize_row(const EditedRow& row, std::uint32_t r, std::string& out) const;
    std::string qualified(std::string_view local) const;  // main-namespace name for the skeleton

    std::string xml_;
    const SharedStrings* strings_ = nullptr;
    std::size_t sheet_data_inner_begin_ = 0;
    std::size_t sheet_data_inner_end_ = 0;
    std::string sheet_data_prefix_;  // "x:" or ""
    std::vector<CellRef> cells_;
    std::vector<RowRec> rows_;
    std::vector<EditedRow> edits_;
    std::map<std::uint32_t, EditedRow> added_rows_;
    std::uint32_t max_row_ = 0;
    std::uint32_t max_col_ = 0;

    pugi::xml_document skeleton_;
    std::vector<Hyperlink> hyperlinks_;
    std::unordered_map<std::uint64_t, std::size_t> single_cell_links_;
    RectIndex range_links_;  // ids index hyperlinks_
    std::unordered_set<std::uint64_t> merge_hidden_cells_;
    std::vector<Merge> large_merges_;
    RectIndex large_merge_index_;  // ids index large_merges_
    std::unordered_map<std::uint64_t, std::uint32_t> merge_last_columns_;  // by top-left cell

    bool cells_changed_ = false;
    bool removed_formula_ = false;
    bool skeleton_changed_ = false;
};

}  // namespace norvelle::xlsx

// What a worksheet says about the size of its rows and columns, and the cell
// edits that moving a picture out of a cell needs.
#include <cmath>
#include <cstdlib>

#include "xlsx/worksheet.h"
#include "xlsx/xml_dom.h"
#include "xlsx/xml_scan.h"

namespace norvelle::xlsx {

namespace {

// Excel's default row: 15 points; its default column: 8 characters of 7 pixels plus padding, 64 pixels.
constexpr double kDefaultRowPoints = 15.0;
constexpr std::uint32_t kDefaultColumnPixels = 64;
constexpr double kPixelsPerCharacter = 7.0;

// The negated test also turns away NaN, which a plain points <= 0 would let through, and the upper
// limit keeps the rounded value well inside 32 bits. At 96 pixels and 72 points to the inch, 15
// points give 20 pixels.
std::uint32_t pixels_of_points(double points) {
    if (!(points > 0) || points > 1e6) return 0;
    return static_cast<std::uint32_t>(std::lround(points * 96.0 / 72.0));
}

// No padding is added here, so the width passed in has to include it already: 9.14 characters give
// 63.98, rounded to 64 pixels. NaN, zero, negative and oversized widths give 0.
std::uint32_t pixels_of_characters(double characters) {
    if (!(characters > 0) || characters > 1e5) return 0;
    return static_cast<std::uint32_t>(std::lround(characters * kPixelsPerCharacter));
}

bool truthy(std::string_view v) { return v == "1" || v == "true"; }

}  // namespace

// The early return leaves a cell that has no XML alone, so replace_cell is reached only for one
// that is there.
void WorksheetPart::clear_cell_value(std::uint32_t row, std::uint32_t col) {
    if (!cell_xml(row, col)) return;
    replace_cell(row, col, "", [](const std::string&) { return std::string(); });
}

// A row's attributes come from one of three places: its start tag in the sheet's bytes, its entry
// in edits_, or added_rows_. A row found in none of them gets the default height.
std::uint32_t WorksheetPart::row_height_pixels(std::uint32_t row) const {
    const pugi::xml_node format = dom::child(dom::root_element(skeleton_), "sheetFormatPr");
    const double default_points = format.attribute("defaultRowHeight").as_double(kDefaultRowPoints);
    // The lookup is passed in so that raw and edited attributes follow one rule. hidden is tested
    // before ht because a hidden row can still carry a height and must measure 0.
    const auto from_attributes = [&](auto&& find) -> std::uint32_t {
        std::string_view value;
        if (find("hidden", value) && truthy(value)) return 0;
        if (find("ht", value)) return pixels_of_points(std::strtod(std::string(value).c_str(), nullptr));
        return pixels_of_points(default_points);
    };
    const EditedRow* edited = nullptr;
    if (const RowRec* rec = find_row(row)) {
        if (rec->edit < 0) {
            // The scanner sees just the row's start tag, so the cost does not grow with the number
            // of cells in the row.
            xml::Scanner sc(std::string_view(xml_).substr(rec->offset, rec->start_tag_length));
            xml::Token t;
            if (!sc.next(t)) return pixels_of_points(default_points);
            return from_attributes([&](std::string_view name, std::string_view& value) {
                return xml::find_attribute(t.attrs, name, value);
            });
        }
        edited = &edits_[static_cast<std::size_t>(rec->edit)];
    } else if (auto it = added_rows_.find(row); it != added_rows_.end()) {
        edited = &it->second;
    }
    if (!edited) return pixels_of_points(default_points);
    return from_attributes([&](std::string_view name, std::string_view& value) {
        for (const auto& [n, v] : edited->attrs) {
            if (n == name) {
                value = v;
                return true;
            }
        }
        return false;
    });
}

// The column number is compared directly with min and max, so it must use their numbering. The
// first covering element that is hidden or has a width decides; one with neither lets the search
// go on, in the end to the sheet's defaults.
std::uint32_t WorksheetPart::column_width_pixels(std::uint32_t col) const {
    const pugi::xml_node root = dom::root_element(skeleton_);
    for (pugi::xml_node cols = root.first_child(); cols; cols = cols.next_sibling()) {
        if (cols.type() != pugi::node_element || dom::local_name(cols) != "cols") continue;
        for (pugi::xml_node c = cols.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || dom::local_name(c) != "col") continue;
            if (col < c.attribute("min").as_uint() || col > c.attribute("max").as_uint()) continue;
            if (c.attribute("hidden").as_bool()) return 0;
            if (c.attribute("width")) return pixels_of_characters(c.attribute("width").as_double());
        }
    }
    const pugi::xml_node format = dom::child(root, "sheetFormatPr");
    if (format.attribute("defaultColWidth")) return pixels_of_characters(format.attribute("defaultColWidth").as_double());
    if (format.attribute("baseColWidth")) {
        // baseColWidth characters plus padding, rounded up to a multiple of 8 pixels as Excel draws it.
        const double base = format.attribute("baseColWidth").as_double(8);
        // A base of 8 gives 8 * 7 + 5 = 61, rounded up to 64, the same as kDefaultColumnPixels; a
        // base of 10 gives 75, rounded up to 80.
        return static_cast<std::uint32_t>(std::ceil((base * kPixelsPerCharacter + 5) / 8.0) * 8);
    }
    return kDefaultColumnPixels;
}

// The result is 0 for an absent cell, a missing s attribute and a malformed one alike, because
// parse_uint leaves s untouched when it fails.
std::uint32_t WorksheetPart::style_index(std::uint32_t row, std::uint32_t col) const {
    const auto xml = cell_xml(row, col);
    if (!xml) return 0;
    xml::Scanner sc(*xml);
    xml::Token t;
    if (!sc.next(t)) return 0;
    std::string_view value;
    std::uint32_t s = 0;
    if (xml::find_attribute(t.attrs, "s", value)) xml::parse_uint(value, s);
    return s;
}

}  // namespace norvelle::xlsx

/*
 * Builds small workbooks out of XML fragments for the picture tests, and finds the pictures of a
 * workbook by a route separate from the jobs under test. A PictureBook goes through
 * picture_book_parts to become package parts, where the ids in its anchors must agree with the
 * order of its drawing targets. For reading, independent_pictures joins two sources under
 * "sheet!cell" keys: the package itself for pictures in cells, and an inspection report for
 * floating ones. The remaining helpers collect event texts and list output folders, with paths
 * taken as UTF-8 throughout.
 */
#include "picture_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include <gtest/gtest.h>

#include "cell_picture_graph.h"
#include "support/xlsx_check.h"
#include "support/test_support.h"
#include "xlsx/cell_reference.h"

namespace norvelle::test {

std::vector<std::string> reference_workbooks() {
    std::vector<std::string> out;
    const auto dir = std::filesystem::u8path(NORVELLE_REFERENCE_DIR);
    std::error_code ec;
    // With the error code the iterator does not throw on a folder it cannot open; the list just
    // stays empty.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".xlsx") out.push_back(e.path().u8string());
    // Directory order is unspecified, so sorting keeps the test order the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

// Orders by form, then bytes, then description, so two pictures count as equal only when all three
// agree.
bool SeenPicture::operator<(const SeenPicture& o) const {
    return std::tie(form, bytes, descr) < std::tie(o.form, o.bytes, o.descr);
}

// For callers without a report. Those that already have one pass it to the other overload and save
// a second inspection.
SeenPictures independent_pictures(const std::string& path) { return independent_pictures(path, inspect_workbook(path)); }

// Problems are recorded as test failures without stopping, and the pictures found so far are
// returned, so a caller need not check for errors itself.
SeenPictures independent_pictures(const std::string& path, const QJsonObject& report) {
    SeenPictures out;
    const Package package = Package::read(path);
    const CellPictures cells = read_cell_pictures(package);
    for (const auto& [key, why] : cells.broken) ADD_FAILURE() << path << ": " << key << ": " << why;
    for (const auto& [key, pic] : cells.cells) {
        // Both forms put the picture in a cell, and the cell's own XML tells them apart: a DISPIMG
        // formula means the WPS form, otherwise it is Excel's.
        const bool wps = cells.cell_xml.at(key).find("DISPIMG") != std::string::npos;
        out.emplace(key, SeenPicture{wps ? "wps" : "excel", pic.media, pic.alt_text});
    }
    // Without a usable report the floating pictures are unknown. The failure is recorded so that
    // the shorter result cannot pass for a full one.
    if (report.contains("error")) {
        ADD_FAILURE() << path << ": " << report.value("error").toString().toStdString();
        return out;
    }
    for (const auto& s : report.value("sheets").toArray()) {
        const QJsonObject sheet = s.toObject();
        if (sheet.contains("openpyxl_error"))
            ADD_FAILURE() << path << ": openpyxl: " << sheet.value("openpyxl_error").toString().toStdString();
        for (const auto& i : sheet.value("images").toArray()) {
            const QJsonObject image = i.toObject();
            // An absolute anchor has no starting cell and therefore no key.
            if (image.value("anchor").toString() == "absolute") continue;
            // The report counts from zero and cell_reference from one, row first: from_row 1 and
            // from_col 1 become (2, 2), which is B2.
            const std::string key = sheet.value("title").toString().toStdString() + "!" +
                                    xlsx::cell_reference(image.value("from_row").toInt() + 1,
                                                         image.value("from_col").toInt() + 1);
            const std::string media = image.value("media").toString().toStdString();
            // A media part that the package lacks gives empty bytes instead of an exception, and
            // then shows up as a difference in the comparison.
            out.emplace(key, SeenPicture{"floating", package.has(media) ? package.at(media) : std::string(),
                                         image.value("descr").toString().toStdString()});
        }
    }
    return out;
}

SeenPictures with_form(const SeenPictures& pictures, const std::string& form) {
    SeenPictures out;
    // The pair is copied, so changing the form leaves the caller's pictures as they were.
    for (auto [key, p] : pictures) {
        p.form = form;
        out.emplace(key, p);
    }
    return out;
}

// Column and row count from zero, so (1, 1) is B2. The shape id is 100 + row * 100 + col, here
// 201, and stays unique within a sheet while columns are below 100. The extent of 952500 is 100
// pixels at 9525 units each. The id and description go in unescaped.
std::string one_cell_anchor(int col, int row, const std::string& rid, const std::string& descr) {
    return "<xdr:oneCellAnchor><xdr:from><xdr:col>" + std::to_string(col) + "</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>" +
           std::to_string(row) +
           "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:ext cx=\"952500\" cy=\"952500\"/><xdr:pic><xdr:nvPicPr>"
           "<xdr:cNvPr id=\"" + std::to_string(100 + row * 100 + col) + "\" name=\"p\" descr=\"" + descr +
           "\"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"" + rid +
           "\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:prstGeom prst=\"rect\"><a:avLst/>"
           "</a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/></xdr:oneCellAnchor>";
}

Parts picture_book_parts(const PictureBook& book) {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    SheetSpec sheet{"商品", worksheet_xml("<sheetData>" + book.sheet_data + "</sheetData>" + book.sheet_extra +
                                        (book.anchors.empty() ? "" : "<drawing r:id=\"rId1\"/>"))};
    Parts extra;
    // Extra sheet relationships need this part even when there is no drawing. rId1 is kept for the
    // drawing, so the extras must use other ids.
    if (!book.anchors.empty() || !book.sheet_rels_extra.empty()) {
        sheet.rels = decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                     (book.anchors.empty() ? std::string()
                                           : "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
                                             "officeDocument/2006/relationships/drawing\" Target=\"../drawings/drawing1.xml\"/>") +
                     book.sheet_rels_extra + "</Relationships>";
    }
    if (!book.anchors.empty()) {
        extra.emplace_back("xl/drawings/drawing1.xml",
                           decl + "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
                                  "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                                  "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
                               book.anchors + "</xdr:wsDr>");
        std::string rels = decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
        // Ids follow the position: the first target becomes rId1, which is the number the anchors
        // have to use.
        for (std::size_t i = 0; i < book.drawing_targets.size(); ++i)
            rels += "<Relationship Id=\"rId" + std::to_string(i + 1) +
                    "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"" +
                    book.drawing_targets[i] + "\"/>";
        extra.emplace_back("xl/drawings/_rels/drawing1.xml.rels", rels + book.drawing_rels_extra + "</Relationships>");
    }
    for (const auto& p : book.extra) extra.push_back(p);
    Parts parts = workbook_parts({sheet}, {}, extra);
    if (!book.workbook_rels_extra.empty()) {
        // workbook_parts has already written this part, so the extra relationships are put in just
        // before its closing tag, after the entries that are there.
        for (auto& [name, bytes] : parts)
            if (name == "xl/_rels/workbook.xml.rels")
                bytes.insert(bytes.rfind("</Relationships>"), book.workbook_rels_extra);
    }
    return parts;
}

// The line break after each text keeps a search for a phrase from matching across two events.
std::string CollectingEvents::all() const {
    std::string out;
    for (const std::string& t : texts) out += t + "\n";
    return out;
}

// Both halves are read as UTF-8, because on Windows a plain string would be taken in the local
// code page and Chinese names would not be found.
std::string in_folder(const std::string& folder, const std::string& name) {
    return (std::filesystem::u8path(folder) / std::filesystem::u8path(name)).u8string();
}

// Lists folders as well as files, at any depth, relative to the root and with '/' on every
// platform; callers count on this to tell top entries from nested ones. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> folder_files(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    const auto root = std::filesystem::u8path(folder);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        out.push_back(std::filesystem::relative(e.path(), root).generic_u8string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace norvelle::test

// The picture export: every picture at its cell, the stored bytes, the names.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "picture_fixtures.h"
#include "processing/convert_job.h"
#include "processing/export_job.h"
#include "processing/export_names.h"
#include "processing/picture_index.h"
#include "support/xlsx_check.h"
#include "support/test_support.h"

namespace norvelle::test {
namespace {

using processing::ExportJob;
using processing::ExportSettings;

// An XML declaration has to come first in a part, so the users of this string put it in front of
// the root element.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// What one run leaves behind for the checks. The rows stay empty when the run names no output
// folder or its index cannot be read.
struct Exported {
    processing::PictureJobOutcome outcome;
    std::vector<std::vector<std::string>> rows;  // the index without its header
    std::string texts;
};

// Runs the job to its end and then reads the index back from disk, so the tests judge what was
// written and not what the job holds in memory. An unreadable index raises no failure here;
// callers notice it through the row counts or the rows they compare.
Exported run_export(const std::string& input, const std::string& out_dir, const ExportSettings& settings = {}) {
    CollectingEvents events;
    ExportJob job(input, out_dir, events);
    Exported e;
    e.outcome = job.run(settings);
    e.texts = events.all();
    if (!e.outcome.output_dir.empty()) {
        auto rows = python_csv_rows(in_folder(e.outcome.output_dir, processing::PICTURE_INDEX_FILE_NAME));
        // The test for an empty list keeps begin() + 1 valid. With the header gone, rows[0] is the
        // first picture.
        if (rows && !rows->empty()) e.rows.assign(rows->begin() + 1, rows->end());
    }
    return e;
}

// Built from the byte range, so zero bytes inside a PNG are kept and the result can be compared
// whole.
std::string read_text(const std::string& path) {
    const auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Compares the export with a second reading of the same workbook that does not go through the
// export job.
TEST(PictureExport, EveryReferencePictureAtItsCellWithTheStoredBytes) {
    NORVELLE_REQUIRE_REFERENCES();
    const auto books = reference_workbooks();
    // reference_workbooks gives an empty list for an unreadable folder, so without this count the
    // loop could pass having checked nothing.
    ASSERT_EQ(books.size(), 13u);
    for (const std::string& book : books) {
        SCOPED_TRACE(book);
        TempDir out;
        // Taken before the first run and compared after the second, since neither export may
        // change its input.
        const std::string before = read_text(book);
        const Exported e = run_export(book, out.str());
        ASSERT_TRUE(e.outcome.success) << e.outcome.message;
        const SeenPictures seen = independent_pictures(book);
        ASSERT_FALSE(seen.empty());
        // A multiset, because one cell can hold several pictures, even with equal bytes; a set
        // would merge them and hide a lost one.
        std::multiset<std::pair<std::string, std::string>> expected, got;
        for (const auto& [key, p] : seen) expected.emplace(key, p.bytes);
        for (const auto& row : e.rows) {
            ASSERT_EQ(row.size(), 8u);
            ASSERT_FALSE(row[3].empty()) << row[7];
            // Columns 0 and 1 are sheet and cell, which together give the same "sheet!cell" key as
            // the independent reading. Column 3 is the file, 4 the format and 7 the note, shown
            // above when no file was written.
            got.emplace(row[0] + "!" + row[1], read_text(in_folder(e.outcome.output_dir, row[3])));
            EXPECT_EQ(row[4], "PNG");
        }
        EXPECT_EQ(got, expected);
        // This counts pictures, not files: two pictures that share a name and bytes share one file
        // but count twice.
        EXPECT_EQ(e.outcome.moved_or_written, static_cast<int>(seen.size()));
        // Named by the pictures' own column: a picture or its #VALUE! names nothing.
        const Exported by_a = run_export(book, out.file("by_a"), {"A", {}});
        ASSERT_TRUE(by_a.outcome.success) << by_a.outcome.message;
        for (const auto& row : by_a.rows) EXPECT_EQ(row[3].find("VALUE"), std::string::npos) << row[3];
        EXPECT_EQ(read_text(book), before);
    }
}

// A styles part whose style 1 shows dates.
Parts styles_parts() {
    // Cells refer to cellXfs by a zero-based index, so s="1" picks the second entry, whose number
    // format 14 is a built-in date format.
    return {{"xl/styles.xml",
             kDecl + "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                     "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\" applyNumberFormat=\"1\"/></cellXfs>"
                     "</styleSheet>"}};
}
// Readers reach the styles part through this workbook relationship. The target is relative to the
// workbook's own folder, so it leads to xl/styles.xml.
const char* kStylesRel =
    "<Relationship Id=\"rIdStyles\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>";

// An inline string needs no shared strings part. xml:space="preserve" keeps outer blanks such as
// the one in "name. ". The text goes in unescaped, so it must hold no & or < of its own.
std::string text_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + text + "</t></is></c>";
}

// One row for each kind of name: a number, a formula's stored result, a date, no cell, forbidden
// characters, a device name, a repeat with other bytes, a repeat with the same bytes, a trailing
// dot and blank, and a text that looks like a formula.
TEST(PictureExport, NamesComeFromTheNameColumnMadeSafeForWindows) {
    PictureBook book;
    book.sheet_data = "<row r=\"1\">" + text_cell("A1", "货号") + text_cell("B1", "图片") + "</row>" +
                      "<row r=\"2\"><c r=\"A2\"><v>12345.0</v></c></row>"
                      "<row r=\"3\"><c r=\"A3\" t=\"str\"><f>\"F-\"&amp;1</f><v>F-1</v></c></row>"
                      "<row r=\"4\"><c r=\"A4\" s=\"1\"><v>45000</v></c></row>"
                      "<row r=\"5\"/>"
                      "<row r=\"6\">" + text_cell("A6", "a/b:c?") + "</row>" +
                      "<row r=\"7\">" + text_cell("A7", "CON") + "</row>" +
                      "<row r=\"8\">" + text_cell("A8", "12345") + "</row>" +
                      "<row r=\"9\">" + text_cell("A9", "12345") + "</row>" +
                      "<row r=\"10\">" + text_cell("A10", "name. ") + "</row>" +
                      "<row r=\"11\">" + text_cell("A11", "=HYPERLINK(1)") + "</row>";
    // Row 9 shows the bytes of row 2 under the same name: one file for both.
    const std::vector<int> media_of_row = {0, 0, 0, 1, 2, 1, 2, 1, 2, 0, 1, 2};  // by row
    // Anchors count columns and rows from zero, so column 1 is B and sheet row 2 is anchor row 1,
    // which takes rId1.
    for (int row = 2; row <= 11; ++row) book.anchors += one_cell_anchor(1, row - 1, "rId" + std::to_string(row - 1));
    // Targets get their ids by position, so this loop has to run in the same order as the one
    // above. The first two entries of media_of_row are fillers that let it be indexed by sheet
    // row: row 4 shows image2, and rows 2 and 9 both show image0.
    for (int row = 2; row <= 11; ++row) book.drawing_targets.push_back("../media/image" + std::to_string(media_of_row[row]) + ".png");
    book.extra = styles_parts();
    book.extra.emplace_back("xl/media/image0.png", make_png(4, 3, 0x112233));
    book.extra.emplace_back("xl/media/image1.png", make_png(2, 2, 0x445566));
    book.extra.emplace_back("xl/media/image2.png", make_png(1, 5, 0x778899));
    book.workbook_rels_extra = kStylesRel;
    TempDir dir;
    write_zip(dir.file("商品.xlsx"), picture_book_parts(book));

    // The header text, the column letter and the small letter must choose the same column and so
    // give the same files.
    for (const char* column : {"货号", "A", "a"}) {
        SCOPED_TRACE(column);
        TempDir out;
        const Exported e = run_export(dir.file("商品.xlsx"), out.str(), {column, {}});
        ASSERT_TRUE(e.outcome.success) << e.outcome.message;
        std::vector<std::string> files;
        for (const auto& row : e.rows) files.push_back(row[3]);
        // In row order from 2 to 11. Row 5 has no name cell, so its file is called after the sheet
        // and the picture's cell. Row 8 repeats 12345 with other bytes and gets _2, while row 9
        // has the bytes of row 2 and goes back to 12345.png.
        EXPECT_EQ(files, (std::vector<std::string>{"12345.png", "F-1.png", "2023-03-15.png", "商品_B5.png", "a_b_c_.png",
                                                   "CON_.png", "12345_2.png", "12345.png", "name_.png",
                                                   "'=HYPERLINK(1).png"}));
        // rows[0] is sheet row 2, which shows image0, made 4 wide and 3 high.
        EXPECT_EQ(e.rows[0][5], "4×3");
        EXPECT_EQ(e.rows[0][6], "浮动在单元格上");
        // Ten pictures, nine files: the repeated name and bytes were written once.
        EXPECT_EQ(folder_files(e.outcome.output_dir).size(), 9u + 1u);
        // Sheet row 4 holds serial 45000 and shows image2, so the dated file must carry that
        // picture's bytes.
        EXPECT_EQ(read_text(in_folder(e.outcome.output_dir, "2023-03-15.png")), make_png(1, 5, 0x778899));
        // On disk the name has no apostrophe; the index alone puts one in front.
        EXPECT_EQ(read_text(in_folder(e.outcome.output_dir, "=HYPERLINK(1).png")), make_png(1, 5, 0x778899));
        // The index defuses the formula-like name as the failure list does.
        const std::string index = read_text(in_folder(e.outcome.output_dir, processing::PICTURE_INDEX_FILE_NAME));
        // rfind with position 0 matches at the very start or not at all. The first three bytes are
        // the UTF-8 mark by which Excel recognises the encoding of a CSV file.
        EXPECT_EQ(index.rfind("\xEF\xBB\xBF工作表,单元格,名称,文件,格式,宽×高,放置方式", 0), 0u);
        // Both the name and the file column begin with the formula's equals sign, so both get the
        // apostrophe.
        EXPECT_NE(index.find(",'=HYPERLINK(1),'=HYPERLINK(1).png,"), std::string::npos) << index;
    }
}

// Checks the naming steps on their own: cell value to text, text to a file name Windows accepts,
// and the choice of a free name.
TEST(PictureExportNames, Table) {
    using processing::name_text;
    using processing::windows_safe_name;
    const auto number = [](const char* t) { return xlsx::CellValue{xlsx::CellType::Number, t}; };
    // The first flag says that the cell shows a date, the second that the workbook counts its days
    // from 1904. A whole number drops its ".0".
    EXPECT_EQ(name_text(number("12345.0"), false, false), "12345");
    EXPECT_EQ(name_text(number("12345"), false, false), "12345");
    EXPECT_EQ(name_text(number("12.5"), false, false), "12.5");
    // The exponent is written out, so the name reads as the number itself.
    EXPECT_EQ(name_text(number("1E+3"), false, false), "1000");
    EXPECT_EQ(name_text(number("45000"), true, false), "2023-03-15");
    // Half a day is noon. The time is written with dashes because Windows allows no colon in a
    // file name.
    EXPECT_EQ(name_text(number("45000.5"), true, false), "2023-03-15 12-00-00");
    // Excel's 1900 calendar counts a 29 February that did not exist. Serial 60 has to give that
    // day, and 61 the first of March, to agree with what Excel shows.
    EXPECT_EQ(name_text(number("60"), true, false), "1900-02-29");
    EXPECT_EQ(name_text(number("61"), true, false), "1900-03-01");
    // In the 1904 system day 0 is the first of January 1904.
    EXPECT_EQ(name_text(number("0"), true, true), "1904-01-01");
    // Outer blanks are cut and the inner one stays.
    EXPECT_EQ(name_text(xlsx::CellValue{xlsx::CellType::Text, "  SKU 1 "}, false, false), "SKU 1");
    // An empty cell gives an empty text, not a made-up name.
    EXPECT_EQ(name_text(xlsx::CellValue{}, false, false), "");

    struct Case {
        const char* in;
        // Counted in UTF-16 units, not bytes: the limit of 4 keeps four Chinese characters, which
        // take twelve bytes in UTF-8.
        std::size_t limit;
        const char* out;
    };
    // Forbidden and control characters become one underscore apiece, and so do dots and blanks at
    // the end: "name. ." loses three characters and gains three underscores. Windows reserves
    // device names whatever extension follows, so the underscore goes before the first dot, as in
    // "con_.txt". COM10 and CONSOLE merely begin like device names and stay.
    const Case cases[] = {
        {"a<b>c:d\"e/f\\g|h?i*j", 100, "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there\r\n", 100, "tab_here__"},
        {"name. .", 100, "name___"},
        {"CON", 100, "CON_"},
        {"con.txt", 100, "con_.txt"},
        {"Com1", 100, "Com1_"},
        {"LPT9.a.b", 100, "LPT9_.a.b"},
        {"COM10", 100, "COM10"},
        {"CONSOLE", 100, "CONSOLE"},
        {"货号货号货号", 4, "货号货号"},
        {"a\xF0\x9F\x98\x80" "b", 2, "a"},  // an emoji takes two UTF-16 units: never cut in half
        {"", 10, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(windows_safe_name(c.in, c.limit), c.out) << c.in;

    // One object serves all the claims below, and each result depends on the claims before it, so
    // their order matters. The third argument tells contents apart.
    processing::FileNames names;
    bool is_new = false;
    EXPECT_EQ(names.claim("A", ".png", "h1", is_new), "A.png");
    EXPECT_TRUE(is_new);
    EXPECT_EQ(names.claim("a", ".jpg", "h2", is_new), "a_2.jpg");  // Windows compares names without case
    // The same name, extension and content as the first claim gives back that file, and is_new
    // turns false to show that there is nothing to write.
    EXPECT_EQ(names.claim("A", ".png", "h1", is_new), "A.png");
    EXPECT_FALSE(is_new);
    // a_2 was handed out above and differs only in case, so A_2 counts as taken and gets a number
    // of its own.
    EXPECT_EQ(names.claim("A_2", ".png", "h3", is_new), "A_2_2.png");
    // The content matches the first claim but the extension does not, so the file cannot be
    // shared. A and a_2 are taken, which leaves A_3.
    EXPECT_EQ(names.claim("A", ".gif", "h1", is_new), "A_3.gif");
}

// One fault per workbook: what it gives, and that nothing lands outside the run folder.
TEST(PictureExport, BadInputsEndClearlyInsideTheRunFolder) {
    const std::string png = make_png(3, 3, 0xAA0000);
    // Ties the cell images part to the workbook. The cases with DISPIMG formulas need it beside
    // the part itself, or the ids could not be looked up.
    const std::string wps_rel =
        "<Relationship Id=\"rIdC\" Type=\"http://www.wps.cn/officeDocument/2020/cellImage\" Target=\"cellimages.xml\"/>";
    // Builds a part with a single image named ID_KNOWN. Its rId1 leads to the given target, which
    // is resolved from xl/, so "media/missing.png" means xl/media/missing.png.
    const auto cellimages = [&](const std::string& target) {
        return Parts{
            {"xl/cellimages.xml",
             kDecl + "<etc:cellImages xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
                     "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                     "xmlns:etc=\"http://www.wps.cn/officeDocument/2017/etCustomData\"><etc:cellImage><xdr:pic>"
                     "<xdr:nvPicPr><xdr:cNvPr id=\"1\" name=\"ID_KNOWN\" descr=\"\"/><xdr:cNvPicPr/></xdr:nvPicPr>"
                     "<xdr:blipFill><a:blip r:embed=\"rId1\"/></xdr:blipFill><xdr:spPr/></xdr:pic></etc:cellImage>"
                     "</etc:cellImages>"},
            {"xl/_rels/cellimages.xml.rels",
             kDecl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                     "relationships/image\" Target=\"" + target + "\"/></Relationships>"}};
    };
    // The id in the formula is what links the cell to an image's name attribute; the stored result
    // is left empty.
    const auto dispimg = [](const std::string& ref, const std::string& id) {
        return "<c r=\"" + ref + "\" t=\"str\"><f>_xlfn.DISPIMG(\"" + id + "\",1)</f><v></v></c>";
    };
    // The two counts are of pictures, and together they must cover whatever the workbook holds.
    struct Case {
        const char* name;
        PictureBook book;
        int exported;
        int skipped;
        std::vector<std::string> notes;  // each appears in the index
    };
    std::vector<Case> cases;
    {
        // The id is found but its relationship leads to a part the package does not have, so the
        // note has to name the resolved path.
        PictureBook b;
        b.sheet_data = "<row r=\"2\">" + dispimg("B2", "ID_KNOWN") + "</row>";
        b.extra = cellimages("media/missing.png");
        b.workbook_rels_extra = wps_rel;
        cases.push_back({"cell image naming a missing media part", b, 0, 1, {"图片部件缺失: xl/media/missing.png"}});
    }
    {
        // The unknown id in B2 comes before the good one in C2, which shows that one failure does
        // not stop the pictures after it.
        PictureBook b;
        b.sheet_data = "<row r=\"2\">" + dispimg("B2", "ID_UNKNOWN") + dispimg("C2", "ID_KNOWN") + "</row>";
        b.extra = cellimages("media/image1.png");
        b.extra.emplace_back("xl/media/image1.png", png);
        b.workbook_rels_extra = wps_rel;
        cases.push_back({"DISPIMG id unknown", b, 1, 1, {"单元格图片编号 ID_UNKNOWN 在单元格图片部件中找不到"}});
    }
    {
        PictureBook b;
        // Both anchors start at B2. Their bytes differ, so the second picture needs a file of its
        // own under another name.
        b.anchors = one_cell_anchor(1, 1, "rId1") + one_cell_anchor(1, 1, "rId2");
        b.drawing_targets = {"../media/image1.png", "../media/image2.png"};
        b.extra = {{"xl/media/image1.png", png}, {"xl/media/image2.png", make_png(2, 2, 1)}};
        cases.push_back({"two anchors over one cell", b, 2, 0, {}});
    }
    {
        PictureBook b;
        b.anchors = one_cell_anchor(1, 1, "rId1") + one_cell_anchor(1, 2, "rId2") + one_cell_anchor(1, 3, "rId3");
        // Climbing above the package root ends at the root, so the first target becomes etc/passwd
        // inside the package, where no such part exists. The second starts at the root and is
        // found. The third names a file outside the package and is skipped.
        b.drawing_targets = {"../../../../../../etc/passwd", "/xl/media/image1.png", "file:///etc/passwd"};
        b.extra = {{"xl/media/image1.png", png}};
        cases.push_back({"relationships with .. and absolute targets", b, 1, 2, {"图片部件缺失: etc/passwd"}});
    }
    {
        PictureBook b;
        b.anchors = one_cell_anchor(1, 1, "rId1");
        b.drawing_targets = {"../media/image1.png"};
        // The name ends in .png but the content is text, so the picture must be judged by its
        // bytes.
        b.extra = {{"xl/media/image1.png", "<html>not a picture</html>"}};
        cases.push_back({"picture part that is no image", b, 0, 1, {"图片部件不是可识别的图片: xl/media/image1.png"}});
    }
    {
        PictureBook b;
        // An absolute anchor holding the same picture markup, and a group at D4 with two pictures.
        b.anchors = "<xdr:absoluteAnchor><xdr:pos x=\"0\" y=\"0\"/><xdr:ext cx=\"95250\" cy=\"95250\"/><xdr:pic><xdr:nvPicPr>"
                    "<xdr:cNvPr id=\"2\" name=\"a\"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"rId1\"/>"
                    "</xdr:blipFill><xdr:spPr/></xdr:pic><xdr:clientData/></xdr:absoluteAnchor>"
                    "<xdr:twoCellAnchor><xdr:from><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>3</xdr:row>"
                    "<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>5</xdr:col><xdr:colOff>0</xdr:colOff>"
                    "<xdr:row>6</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to><xdr:grpSp><xdr:nvGrpSpPr>"
                    "<xdr:cNvPr id=\"3\" name=\"g\"/><xdr:cNvGrpSpPr/></xdr:nvGrpSpPr><xdr:grpSpPr/>"
                    "<xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"4\" name=\"b\"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill>"
                    "<a:blip r:embed=\"rId1\"/></xdr:blipFill><xdr:spPr/></xdr:pic>"
                    "<xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"5\" name=\"c\"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill>"
                    "<a:blip r:embed=\"rId2\"/></xdr:blipFill><xdr:spPr/></xdr:pic></xdr:grpSp><xdr:clientData/>"
                    "</xdr:twoCellAnchor>";
        // rId1 serves the absolute anchor and the first picture of the group. The group begins at
        // column 3 and row 3, counted from zero, which is D4, and both of its pictures belong
        // there.
        b.drawing_targets = {"../media/image1.png", "../media/image2.png"};
        b.extra = {{"xl/media/image1.png", png}, {"xl/media/image2.png", make_png(2, 2, 1)}};
        cases.push_back({"absolute anchor and a group", b, 2, 1, {"不属于任何单元格 (绝对位置)"}});
    }
    {
        // A header picture (a VML part's image) and a chart's picture fill: neither belongs to a cell.
        const std::string image_rel = [] {
            // The target works for both users of this text, because xl/drawings and xl/charts lie
            // at the same depth beside xl/media.
            return std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                               "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                               "relationships/image\" Target=\"../media/image1.png\"/></Relationships>");
        }();
        PictureBook b;
        // The id has to match the relationship added next. It is rId9 because picture_book_parts
        // gives rId1 to the drawing.
        b.sheet_extra = "<legacyDrawingHF r:id=\"rId9\"/>";
        b.sheet_rels_extra = "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                             "relationships/vmlDrawing\" Target=\"../drawings/vmlDrawing1.vml\"/>";
        // The plain picture at B2 is the one to be exported; the chart frame beside it leads to a
        // picture only through the chart part's own relationships.
        b.anchors = one_cell_anchor(1, 1, "rId1") +
                    "<xdr:twoCellAnchor><xdr:from><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>3</xdr:row>"
                    "<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>8</xdr:col><xdr:colOff>0</xdr:colOff>"
                    "<xdr:row>12</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to><xdr:graphicFrame macro=\"\"><xdr:nvGraphicFramePr>"
                    "<xdr:cNvPr id=\"9\" name=\"Chart 1\"/><xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><xdr:xfrm/>"
                    "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\">"
                    "<c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" r:id=\"rIdChart\"/>"
                    "</a:graphicData></a:graphic></xdr:graphicFrame><xdr:clientData/></xdr:twoCellAnchor>";
        b.drawing_targets = {"../media/image1.png"};
        // An id outside the rIdN row, since those numbers are given to drawing_targets by
        // position.
        b.drawing_rels_extra = "<Relationship Id=\"rIdChart\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
                               "2006/relationships/chart\" Target=\"../charts/chart1.xml\"/>";
        b.extra = {{"xl/media/image1.png", png},
                   {"xl/drawings/vmlDrawing1.vml", "<xml xmlns:v=\"urn:schemas-microsoft-com:vml\"/>"},
                   {"xl/drawings/_rels/vmlDrawing1.vml.rels", kDecl + image_rel},
                   {"xl/charts/chart1.xml", "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"/>"},
                   {"xl/charts/_rels/chart1.xml.rels", kDecl + image_rel}};
        cases.push_back({"header and chart pictures", b, 1, 2, {"不属于任何单元格 (页眉页脚)", "不属于任何单元格 (图表)"}});
    }
    // Exports the workbook and then converts it into the same output folder, so the second run
    // also shows that it leaves the first one's folder alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string input = dir.file("in.xlsx");
        write_zip(input, picture_book_parts(c.book));
        const std::string before = read_text(input);
        const std::string out = dir.file("out");
        const Exported e = run_export(input, out);
        ASSERT_TRUE(e.outcome.success) << e.outcome.message;
        EXPECT_EQ(e.outcome.moved_or_written, c.exported);
        EXPECT_EQ(e.outcome.skipped, c.skipped);
        std::string notes;
        // Skipped pictures have index rows too. The notes are joined because the cases do not say
        // which row should carry which note.
        for (const auto& row : e.rows) notes += row[7] + "\n";
        for (const std::string& note : c.notes) EXPECT_NE(notes.find(note), std::string::npos) << notes;
        EXPECT_EQ(read_text(input), before);
        // Only the run folder in the output folder, and only its pictures and index in it.
        const auto top = folder_files(out);
        ASSERT_FALSE(top.empty());
        // Checked before the conversion adds a folder with another purpose. The list also holds
        // the files inside the run folder, and their relative paths begin with its name as well.
        for (const std::string& f : top) EXPECT_EQ(f.rfind("in_导出图片_", 0), 0u) << f;
        // One file for each exported picture, as no case here repeats both name and bytes, plus
        // the index.
        EXPECT_EQ(folder_files(e.outcome.output_dir).size(), static_cast<std::size_t>(c.exported) + 1);
        EXPECT_NE(e.texts.find("- 跳过: " + std::to_string(c.skipped) + " 张"), std::string::npos) << e.texts;

        // The conversion of the same workbook: it ends, each unreadable picture stays as it was, and
        // only its own run folder is added.
        CollectingEvents events;
        processing::ConvertJob convert(input, out, events);
        const processing::PictureJobOutcome converted = convert.run({xlsx::PictureForm::ExcelCell, {}});
        ASSERT_TRUE(converted.success) << converted.message;
        // At least as many: the conversion may also leave pictures that the export was able to
        // write.
        EXPECT_GE(converted.skipped, c.skipped);
        // Converted and left pictures together must equal the rows of the export's index, so that
        // none drops out uncounted.
        EXPECT_EQ(converted.moved_or_written + converted.skipped, static_cast<int>(e.rows.size()));
        EXPECT_EQ(read_text(input), before);
        std::size_t folders = 0;
        // The listing is recursive with '/' between the parts, so an entry without one lies
        // directly in the output folder. The comparison adds 1 or 0.
        for (const std::string& f : folder_files(out)) folders += f.find('/') == std::string::npos;
        // One folder from the export and one from the conversion.
        EXPECT_EQ(folders, 2u);
        EXPECT_EQ(folder_files(converted.output_dir).size(), 2u);  // the workbook and its index
    }
}

// Runs both jobs on a large sheet and checks that the last picture, like the total, still comes
// out right.
TEST(PictureExport, TenThousandPicturesExportedAndConverted) {
    PictureBook b;
    for (int i = 0; i < 10000; ++i) {
        b.anchors += one_cell_anchor(1, i, "rId" + std::to_string(i + 1));
        b.drawing_targets.push_back("../media/image" + std::to_string(i + 1) + ".png");
        // The loop number is the colour, so the pictures differ in their bytes and none can share
        // a file with another.
        b.extra.emplace_back("xl/media/image" + std::to_string(i + 1) + ".png", make_png(1, 1, static_cast<std::uint32_t>(i)));
    }
    TempDir dir;
    write_zip(dir.file("big.xlsx"), picture_book_parts(b));
    const Exported e = run_export(dir.file("big.xlsx"), dir.file("out"));
    ASSERT_TRUE(e.outcome.success) << e.outcome.message;
    EXPECT_EQ(e.outcome.moved_or_written, 10000);
    ASSERT_EQ(e.rows.size(), 10000u);
    // The sheet has no cells to take names from, so the name is made of sheet and cell. The last
    // anchor has row 9999 counted from zero, which is B10000.
    EXPECT_EQ(e.rows.back()[3], "商品_B10000.png");
    EXPECT_EQ(read_text(in_folder(e.outcome.output_dir, "商品_B10000.png")), make_png(1, 1, 9999));
    CollectingEvents events;
    processing::ConvertJob convert(dir.file("big.xlsx"), dir.file("out"), events);
    const processing::PictureJobOutcome converted = convert.run({xlsx::PictureForm::WpsCell, {}});
    ASSERT_TRUE(converted.success) << converted.message;
    EXPECT_EQ(converted.moved_or_written, 10000);
    // The progress reported through the events must have reached the full count by the end of the
    // run.
    EXPECT_EQ(events.done, 10000);
}

}  // namespace
}  // namespace norvelle::test

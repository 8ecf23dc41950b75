// Edits and saving, checked on hand-written packages by reading the saved XML
// and the package itself.
#include <gtest/gtest.h>

#include <regex>

#include "package_fixture.h"
#include "support/test_support.h"
#include "support/xlsx_check.h"
#include "xlsx/formula_shift.h"
#include "xlsx/media_store.h"
#include "xlsx/workbook.h"

namespace norvelle::test {
namespace {

using xlsx::CellType;
using xlsx::Workbook;

// Throws instead of using ASSERT, because gtest's fatal assertions need a function that returns
// void. gtest reports the exception as a failure of the running test with the loader's message.
// The explicit std::move is needed because *wb is an lvalue inside the result object, so a plain
// return would ask for a copy.
Workbook load(const std::string& path) {
    auto wb = Workbook::load(path);
    if (!wb) throw std::runtime_error(wb.error().message);
    return std::move(*wb);
}

// The values of one attribute over the elements with this name, in document order.
std::vector<std::string> attribute_values(const std::string& xml, const std::string& element, const std::string& attr) {
    // One string is returned per matching element, and an element without the attribute gives "-",
    // so the result always lines up with the elements. For <row r="2"/><row r="3" s="1"/> the
    // attribute s gives {"-", "1"}. Values are raw XML: an ampersand comes back as &amp;.
    std::vector<std::string> out;
    // The name must be followed by whitespace, a slash or the closing bracket, so "c" does not
    // match <col> or <cols>. A prefix is part of the name: "cNvPr" does not find <xdr:cNvPr>. A
    // tag ends at the first ">", so test values must not contain a bare one.
    const std::regex tag("<" + element + "(\\s[^>]*)?/?>");
    // The whitespace in front keeps "id" from matching inside r:id, and the =" behind keeps "s"
    // from matching spans.
    const std::regex value("\\s" + attr + "=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), tag); it != std::sregex_iterator(); ++it) {
        // The match is copied into a named string because std::smatch holds iterators into the
        // text it searched, and m[1] is read after the search returns.
        const std::string t = (*it)[0];
        std::smatch m;
        out.push_back(std::regex_search(t, m, value) ? m[1].str() : std::string("-"));
    }
    return out;
}

// Used for order checks such as EXPECT_LT(position_of(a), position_of(b)). If the needle is
// absent, find returns npos, the largest size_t, and that comparison could pass with npos on the
// right. The EXPECT_NE in here makes the test fail in that case.
std::size_t position_of(const std::string& xml, const std::string& needle) {
    const std::size_t p = xml.find(needle);
    EXPECT_NE(p, std::string::npos) << needle;
    return p;
}

// Positions are passed as row then column, both counted from 1, so (2, 1) is A2 and (3, 4) is D3.
// Edits are made out of document order on purpose; the saved rows and cells must still come out
// ascending, as the format requires.
TEST(XlsxEdit, CellTextKeepsStyleAndHyperlinkAndKeepsOrder) {
    const std::string first = worksheet_xml(
        "<sheetData><row r=\"2\" spans=\"2:2\"><c r=\"B2\" s=\"1\" t=\"s\"><v>0</v></c></row>"
        "<row r=\"5\"><c r=\"A5\"><f>1+1</f><v>2</v></c></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"B2\" r:id=\"rId1\"/></hyperlinks>");
    // Rows and cells without r: inserting must not shift what follows.
    const std::string second = worksheet_xml("<sheetData><row><c><v>1</v></c></row><row><c><v>2</v></c><c><v>3</v></c></row></sheetData>");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    write_zip(in, workbook_parts({{"A", first, hyperlink_rels({"https://a.test/b2.png"})}, {"B", second}},
                                 "<si><t>https://a.test/b2.png</t></si>"));
    Workbook wb = load(in);
    xlsx::Sheet& a = wb.sheet(0);
    // An empty text over B2 must drop the shared string but keep the cell with its style 1 and its
    // hyperlink. A2 then goes in front of B2 in the same row, D3 needs a new row between 2 and 5,
    // and A7 a row after the last.
    a.set_cell_text(2, 2, "");
    a.set_cell_text(2, 1, "A2");
    a.set_cell_text(3, 4, "  lead & <tag>");
    a.set_cell_text(7, 1, "two\nlines");
    // A5 held the formula 1+1, which the text must replace. XML 1.0 cannot carry the character
    // 0x01, so the format writes it as an _xHHHH_ escape. The literal _x0041_ looks like such an
    // escape and would read back as "A" unless it is escaped itself.
    a.set_cell_text(5, 1, "ctrl\x01 _x0041_");
    xlsx::Sheet& b = wb.sheet(1);
    // Without r attributes the position follows from the count: the first row holds A1, the second
    // A2 and B2. C1 leaves B1 empty and B3 leaves A3 empty, gaps that can only be expressed with
    // explicit references.
    b.set_cell_text(1, 3, "c1");
    b.set_cell_text(3, 2, "b3");
    EXPECT_EQ(a.value(2, 1).text, "A2");  // edits read back before saving too
    EXPECT_EQ(a.max_row(), 7u);
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));

    Workbook saved = load(out);
    const xlsx::Sheet& sa = saved.sheet(0);
    struct Case {
        std::uint32_t row, col;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{{2, 2, ""}, {2, 1, "A2"}, {3, 4, "  lead & <tag>"}, {7, 1, "two\nlines"},
                                           {5, 1, "ctrl\x01 _x0041_"}}) {
        // All five edits must read back as text without a formula, also the empty one in B2, which
        // stays a text cell of length zero.
        const xlsx::CellValue v = sa.value(c.row, c.col);
        EXPECT_EQ(v.type, CellType::Text) << c.row << "," << c.col;
        EXPECT_EQ(v.text, c.text) << c.row << "," << c.col;
        EXPECT_EQ(v.formula, "");
    }
    EXPECT_EQ(sa.hyperlink_target(2, 2), std::optional<std::string>("https://a.test/b2.png"));
    const xlsx::Sheet& sb = saved.sheet(1);
    EXPECT_EQ(sb.value(1, 1).text, "1");
    EXPECT_EQ(sb.value(1, 3).text, "c1");
    EXPECT_EQ(sb.value(2, 1).text, "2");
    EXPECT_EQ(sb.value(2, 2).text, "3");
    EXPECT_EQ(sb.value(3, 2).text, "b3");

    const std::string xml = read_entry(out, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(attribute_values(xml, "row", "r"), (std::vector<std::string>{"2", "3", "5", "7"}));
    EXPECT_EQ(attribute_values(xml, "c", "r"), (std::vector<std::string>{"A2", "B2", "D3", "A5", "A7"}));
    EXPECT_EQ(attribute_values(xml, "c", "s"), (std::vector<std::string>{"-", "1", "-", "-", "-"}));
    // Row 2 came with spans="2:2", which no longer holds once A2 is added. The attribute is
    // optional, so the saved row goes without it.
    EXPECT_EQ(attribute_values(xml, "row", "spans"), (std::vector<std::string>{"-", "-", "-", "-"}));
    EXPECT_NE(xml.find("<hyperlink ref=\"B2\" r:id=\"rId1\""), std::string::npos);
    EXPECT_TRUE(succeeded(validate_part(xml, SchemaKind::worksheet)));
    EXPECT_EQ(attribute_values(read_entry(out, "xl/worksheets/sheet2.xml"), "row", "r"),
              (std::vector<std::string>{"1", "2", "3"}));
}

// Column settings live in <col> ranges while row settings live on the <row> itself, so the two
// edits fail in different ways: a width must split or insert ranges without overlap, and a height
// may have to create a row that has no cells.
TEST(XlsxEdit, RowHeightsAndColumnWidths) {
    const std::string with_cols = worksheet_xml(
        "<sheetFormatPr defaultRowHeight=\"15\"/>"
        "<cols><col min=\"1\" max=\"5\" width=\"20\" style=\"2\" customWidth=\"1\"/><col min=\"9\" max=\"9\" width=\"3\"/></cols>"
        "<sheetData><row r=\"4\" s=\"3\" customFormat=\"1\"><c r=\"A4\"><v>1</v></c></row></sheetData>");
    const std::string without_cols =
        worksheet_xml("<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/><sheetData/>");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    write_zip(in, workbook_parts({{"A", with_cols}, {"B", without_cols}}));
    Workbook wb = load(in);
    xlsx::Sheet& a = wb.sheet(0);
    // Column 3 cuts the range 1-5 into 1-2, 3 and 4-5. All three parts keep style 2 and the outer
    // two keep width 20. Columns 7 and 12 get new ranges without a style, and column 9 changes
    // from width 3 to 5.5 in place.
    a.set_column_width(3, 14.285714285714286);  // inside a range: the range splits
    a.set_column_width(7, 19.0);                // between ranges
    a.set_column_width(9, 5.5);                 // a range of one column
    a.set_column_width(12, 1.0);                // after every range
    a.set_row_height(4, 75);
    // Row 2 does not exist yet and is set after row 4, but must be written before it.
    a.set_row_height(2, 22.5);
    xlsx::Sheet& b = wb.sheet(1);
    b.set_column_width(2, 19.0);
    b.set_row_height(1, 75);
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));

    const std::string xa = read_entry(out, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(attribute_values(xa, "col", "min"), (std::vector<std::string>{"1", "3", "4", "7", "9", "12"}));
    EXPECT_EQ(attribute_values(xa, "col", "max"), (std::vector<std::string>{"2", "3", "5", "7", "9", "12"}));
    // Numbers are written in a short form that keeps the value: 19.0 becomes "19", 1.0 becomes
    // "1", and 14.285714285714286 keeps all its digits.
    EXPECT_EQ(attribute_values(xa, "col", "width"), (std::vector<std::string>{"20", "14.285714285714286", "20", "19", "5.5", "1"}));
    EXPECT_EQ(attribute_values(xa, "col", "style"), (std::vector<std::string>{"2", "2", "2", "-", "-", "-"}));
    EXPECT_EQ(attribute_values(xa, "col", "customWidth"), (std::vector<std::string>{"1", "1", "1", "1", "1", "1"}));
    EXPECT_EQ(attribute_values(xa, "row", "r"), (std::vector<std::string>{"2", "4"}));
    EXPECT_EQ(attribute_values(xa, "row", "ht"), (std::vector<std::string>{"22.5", "75"}));
    EXPECT_EQ(attribute_values(xa, "row", "customHeight"), (std::vector<std::string>{"1", "1"}));
    // Row 4 gains its height without losing style 3 or, as the next line checks, its cell.
    EXPECT_EQ(attribute_values(xa, "row", "s"), (std::vector<std::string>{"-", "3"}));
    EXPECT_EQ(load(out).sheet(0).value(4, 1).text, "1");
    const std::string xb = read_entry(out, "xl/worksheets/sheet2.xml");
    // The schema fixes the order of a worksheet's children, so a newly created <cols> has to go
    // after sheetFormatPr and before sheetData.
    EXPECT_LT(position_of(xb, "<sheetFormatPr"), position_of(xb, "<cols>"));
    EXPECT_LT(position_of(xb, "<cols>"), position_of(xb, "<sheetData"));
    EXPECT_EQ(attribute_values(xb, "row", "r"), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(succeeded(validate_part(xa, SchemaKind::worksheet)));
    EXPECT_TRUE(succeeded(validate_part(xb, SchemaKind::worksheet)));
}

// Two settings have to agree after the save: activeTab in the workbook part and tabSelected on the
// sheets. If tabSelected stayed on several sheets, Excel would open them as a group and apply
// typing to all of them.
TEST(XlsxEdit, ViewsAndTheActiveSheet) {
    const std::string frozen = worksheet_xml(
        "<sheetViews><sheetView tabSelected=\"1\" zoomScale=\"85\" topLeftCell=\"C30\" workbookViewId=\"0\">"
        "<pane xSplit=\"1\" ySplit=\"1\" topLeftCell=\"B2\" activePane=\"bottomRight\" state=\"frozen\"/>"
        "<selection pane=\"topRight\" activeCell=\"C1\" sqref=\"C1\"/>"
        "<selection pane=\"bottomRight\" activeCell=\"D40\" sqref=\"D40:E41\"/>"
        "</sheetView></sheetViews><sheetData/>");
    const std::string bare = worksheet_xml("<sheetData/>");
    const std::string selected =
        worksheet_xml("<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews><sheetData/>");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    // The first sheet is hidden, so the second one must become the active one.
    write_zip(in, workbook_parts({{"Hidden", selected, "", "hidden"}, {"Frozen", frozen}, {"Bare", bare}, {"Other", selected}}, {}, {},
                                 "<bookViews><workbookView firstSheet=\"3\" activeTab=\"3\"/></bookViews>"));
    Workbook wb = load(in);
    wb.reset_all_views();
    wb.activate_first_sheet();
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));

    const std::string workbook = read_entry(out, "xl/workbook.xml");
    // activeTab is a zero-based index that counts hidden sheets too, so the second sheet is 1.
    // firstSheet, the leftmost visible tab, moves from 3 to 1 as well; otherwise the active tab
    // could be scrolled out of the tab bar.
    EXPECT_EQ(attribute_values(workbook, "workbookView", "activeTab"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(attribute_values(workbook, "workbookView", "firstSheet"), (std::vector<std::string>{"1"}));
    // The two sheets that came in selected, the hidden one and the last, must lose the attribute
    // altogether, hence "-" and not "0".
    const std::vector<std::string> tab_selected = {"-", "1", "-", "-"};
    for (int i = 0; i < 4; ++i) {
        const std::string xml = read_entry(out, "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml");
        SCOPED_TRACE(i);
        EXPECT_EQ(attribute_values(xml, "sheetView", "tabSelected"), (std::vector<std::string>{tab_selected[i]}));
        EXPECT_EQ(attribute_values(xml, "sheetView", "topLeftCell"), (std::vector<std::string>{"A1"}));
        EXPECT_TRUE(succeeded(validate_part(xml, SchemaKind::worksheet)));
    }
    const std::string f = read_entry(out, "xl/worksheets/sheet2.xml");
    // In the frozen sheet the first selection goes to A1, while the bottomRight one keeps D40:E41.
    // The pane keeps B2, the first cell beyond one frozen row and one frozen column, and the zoom
    // is left alone; only the view's own topLeftCell moves from C30 to A1.
    EXPECT_EQ(attribute_values(f, "selection", "activeCell"), (std::vector<std::string>{"A1", "D40"}));
    EXPECT_EQ(attribute_values(f, "selection", "sqref"), (std::vector<std::string>{"A1", "D40:E41"}));
    EXPECT_EQ(attribute_values(f, "pane", "topLeftCell"), (std::vector<std::string>{"B2"}));
    EXPECT_EQ(attribute_values(f, "sheetView", "zoomScale"), (std::vector<std::string>{"85"}));
    const std::string b = read_entry(out, "xl/worksheets/sheet3.xml");
    EXPECT_EQ(attribute_values(b, "selection", "sqref"), (std::vector<std::string>{"A1"}));

    // A workbook without bookViews gets one.
    const std::string plain = dir.file("plain.xlsx");
    write_zip(plain, workbook_parts({{"A", bare}}));
    Workbook wp = load(plain);
    // reset_all_views is not called here, so activating the sheet must by itself create the
    // sheetView that carries tabSelected. bookViews has to precede <sheets> in the workbook's
    // schema.
    wp.activate_first_sheet();
    ASSERT_TRUE(succeeded(wp.save(dir.file("plain-out.xlsx"))));
    const std::string pw = read_entry(dir.file("plain-out.xlsx"), "xl/workbook.xml");
    EXPECT_LT(position_of(pw, "<bookViews>"), position_of(pw, "<sheets>"));
    EXPECT_EQ(attribute_values(read_entry(dir.file("plain-out.xlsx"), "xl/worksheets/sheet1.xml"), "sheetView", "tabSelected"),
              (std::vector<std::string>{"1"}));
}

// The format is decided from the content alone; no file name is passed in. Strings with embedded
// zero bytes are built with an explicit length, since construction from a plain literal would stop
// at the first zero.
TEST(XlsxEdit, ImageFormatsAreKnownByTheirBytes) {
    struct Case {
        std::string bytes;
        const char* extension;  // nullptr: refused
    };
    // "BM" and twelve zero bytes fill the 14 bytes of a BMP file header, so the little-endian 40
    // that follows sits at offset 14, where the info header states its size. "BM short" begins
    // with the same two letters and must be refused.
    std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) + std::string(20, '\0');
    // RIFF is a container shared by several formats, so WEBP at offset 8 is accepted and WAVE is
    // not. The AVIF literal is split in two because "f" is a hexadecimal digit and would otherwise
    // be taken into the \x1c escape. The empty string checks that no byte is required to exist.
    const std::vector<Case> cases = {
        {make_png(1, 1), "png"},
        {std::string("\xFF\xD8\xFF\xE0") + "JFIF", "jpeg"},
        {"GIF89a....", "gif"},
        {"GIF87a....", "gif"},
        {bmp, "bmp"},
        {std::string("II*\0", 4) + "....", "tiff"},
        {std::string("MM\0*", 4) + "....", "tiff"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
        {"BM short", nullptr},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), nullptr},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", nullptr},
        {std::string("\0\0\0\x1c" "ftypavif", 12), nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto format = xlsx::sniff_image_format(c.bytes);
        if (!c.extension) {
            EXPECT_FALSE(format.has_value()) << c.bytes;
            continue;
        }
        ASSERT_TRUE(format.has_value()) << c.extension;
        EXPECT_STREQ(format->extension, c.extension);
        EXPECT_EQ(std::string(format->content_type), std::string("image/") + c.extension);
    }
}

// Follows pictures through each part of the package they touch: the sheet's drawing element, the
// drawing, its relationships, the media entries and the content types. Five of the sources tried
// differ in where the bytes come from, which must not matter for sharing: equal bytes mean one
// media entry.
TEST(XlsxEdit, PicturesGetADrawingAtTheRightPlaceAndShareTheirImages) {
    // legacyDrawing (comments) must follow the new <drawing>; hyperlinks and pageMargins precede it.
    const std::string sheet = worksheet_xml(
        "<sheetData><row r=\"2\"><c r=\"B2\"><v>1</v></c></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"B2\" r:id=\"rId1\"/></hyperlinks>"
        "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
        "<legacyDrawing r:id=\"rId2\"/>");
    std::string rels = hyperlink_rels({"https://a.test/x.png"});
    // The new relationship takes rId2, the id that legacyDrawing in the sheet refers to; rId1
    // belongs to the hyperlink. The drawing added later needs an id that collides with neither.
    rels.insert(rels.rfind("</Relationships>"),
                "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/vmlDrawing\" "
                "Target=\"../drawings/vmlDrawing1.vml\"/>");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    Parts parts = workbook_parts({{"A", sheet, rels}}, {}, {{"xl/drawings/vmlDrawing1.vml", "<xml/>"},
                                                            {"xl/media/image1.png", make_png(2, 2)}});
    // A Default for the extension written in capitals, as WPS does.
    parts[0].second.insert(parts[0].second.find("<Default"), "<Default Extension=\"PNG\" ContentType=\"image/png\"/>");
    write_zip(in, parts);
    const std::string png_path = dir.file("图片.png");
    write_file(png_path, make_png(100, 50));
    const std::string same_bytes = dir.file("copy.png");
    write_file(same_bytes, make_png(100, 50));
    const std::string gif_path = dir.file("a.gif");
    write_file(gif_path, std::string("GIF89a\x01\0\x01\0\0\0\0;", 13));
    const std::string bad_path = dir.file("page.png");
    // The name ends in .png but the content is HTML, so a check by extension would let it through.
    write_file(bad_path, std::string("<html>not an image</html>"));

    Workbook wb = load(in);
    xlsx::Sheet& s = wb.sheet(0);
    ASSERT_TRUE(succeeded(s.add_picture_from_file({2, 2}, png_path, {100, 50, "https://a.test/x.png"})));
    // The same picture under another file name, with a width of zero. Zero is a valid size and
    // must be written as 0, not replaced by the image's own width.
    ASSERT_TRUE(succeeded(s.add_picture_from_file({3, 4}, same_bytes, {0, 100, "zero & wide"})));
    const std::string png = make_png(100, 50);
    ASSERT_TRUE(succeeded(s.add_picture_from_bytes({4, 1}, std::vector<std::uint8_t>(png.begin(), png.end()), {10, 5, ""})));
    ASSERT_TRUE(succeeded(s.add_picture_from_file({5, 1}, gif_path, {1, 1, ""})));
    // A refused picture returns an error that names the file and leaves the sheet usable: the save
    // below still succeeds and the drawing holds just the four accepted pictures.
    const Status bad = s.add_picture_from_file({6, 1}, bad_path, {1, 1, ""});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("page.png"), std::string::npos) << bad.error().message;
    EXPECT_FALSE(s.add_picture_from_file({6, 1}, dir.file("missing.png"), {1, 1, ""}).has_value());
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));

    const std::string xml = read_entry(out, "xl/worksheets/sheet1.xml");
    EXPECT_LT(position_of(xml, "<pageMargins"), position_of(xml, "<drawing r:id="));
    EXPECT_LT(position_of(xml, "<drawing r:id="), position_of(xml, "<legacyDrawing"));
    EXPECT_TRUE(succeeded(validate_part(xml, SchemaKind::worksheet)));
    const std::string drawing = read_entry(out, "xl/drawings/drawing1.xml");
    EXPECT_TRUE(succeeded(validate_part(drawing, SchemaKind::drawing)));
    EXPECT_EQ(attribute_values(drawing, "xdr:cNvPr", "id"), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(attribute_values(drawing, "xdr:cNvPr", "descr"),
              (std::vector<std::string>{"https://a.test/x.png", "zero &amp; wide", "-", "-"}));
    // Sizes are given in pixels and stored in EMU. At 96 pixels per inch and 914400 EMU per inch,
    // one pixel is 9525: 100 gives 952500, 50 gives 476250, 10 gives 95250 and 5 gives 47625.
    EXPECT_EQ(attribute_values(drawing, "xdr:ext", "cx"), (std::vector<std::string>{"952500", "0", "95250", "9525"}));
    EXPECT_EQ(attribute_values(drawing, "xdr:ext", "cy"), (std::vector<std::string>{"476250", "952500", "47625", "9525"}));
    // The file, its copy and the in-memory bytes are equal, so three pictures share rId1 and only
    // the GIF needs rId2. The media numbers go on from the existing image1.png, one sequence for
    // all extensions: image2.png, then image3.gif.
    EXPECT_EQ(attribute_values(drawing, "a:blip", "r:embed"), (std::vector<std::string>{"rId1", "rId1", "rId1", "rId2"}));
    const std::string drawing_rels = read_entry(out, "xl/drawings/_rels/drawing1.xml.rels");
    EXPECT_EQ(attribute_values(drawing_rels, "Relationship", "Target"),
              (std::vector<std::string>{"../media/image2.png", "../media/image3.gif"}));
    // The existing image1.png is neither overwritten nor reused under another name.
    EXPECT_EQ(read_entry(out, "xl/media/image1.png"), make_png(2, 2));
    EXPECT_EQ(read_entry(out, "xl/media/image2.png"), png);
    const std::string types = read_entry(out, "[Content_Types].xml");
    // Extensions in the content types compare without regard to case, so the existing "PNG"
    // already covers image2.png and a second Default would be a duplicate. Only gif is added.
    EXPECT_EQ(attribute_values(types, "Default", "Extension"), (std::vector<std::string>{"PNG", "rels", "xml", "gif"}));
    EXPECT_NE(types.find("<Override PartName=\"/xl/drawings/drawing1.xml\" "
                         "ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/>"),
              std::string::npos);
    EXPECT_TRUE(succeeded(validate_part(types, SchemaKind::content_types)));
    EXPECT_TRUE(succeeded(validate_part(read_entry(out, "xl/worksheets/_rels/sheet1.xml.rels"), SchemaKind::relationships)));
    const auto names = entry_names(out);
    // New entries come after the existing ones, with the drawing first, then its relationships,
    // then the media.
    const std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"xl/drawings/drawing1.xml", "xl/drawings/_rels/drawing1.xml.rels",
                                              "xl/media/image2.png", "xl/media/image3.gif"}));
}

// The sheet already has a drawing, named drawing7.xml and reached through rId1. Pictures must be
// appended to that part and the sheet's reference left as it is, because a worksheet may hold only
// one drawing element.
TEST(XlsxEdit, AppendsToAnExistingDrawingWithUniqueIds) {
    const std::string sheet = worksheet_xml("<sheetData/><drawing r:id=\"rId1\"/>");
    const std::string sheet_rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing\" "
        "Target=\"../drawings/drawing7.xml\"/></Relationships>";
    // A drawing with its own prefixes, a shape with id 5 and a group whose child has id 9.
    const std::string drawing =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<wsDr xmlns=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
        "xmlns:d=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
        "<absoluteAnchor><pos x=\"0\" y=\"0\"/><ext cx=\"10\" cy=\"10\"/><sp><nvSpPr><cNvPr id=\"5\" name=\"Shape\"/><cNvSpPr/></nvSpPr>"
        "<spPr/></sp><clientData/></absoluteAnchor>"
        "<absoluteAnchor><pos x=\"0\" y=\"0\"/><ext cx=\"10\" cy=\"10\"/><grpSp><nvGrpSpPr><cNvPr id=\"2\" name=\"G\"/><cNvGrpSpPr/></nvGrpSpPr>"
        "<grpSpPr/><sp><nvSpPr><cNvPr id=\"9\" name=\"Inner\"/><cNvSpPr/></nvSpPr><spPr/></sp></grpSp><clientData/></absoluteAnchor>"
        "</wsDr>";
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    Parts parts = workbook_parts({{"A", sheet, sheet_rels}}, {}, {{"xl/drawings/drawing7.xml", drawing}});
    parts[0].second.insert(parts[0].second.find("</Types>"),
                           "<Override PartName=\"/xl/drawings/drawing7.xml\" "
                           "ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/>");
    write_zip(in, parts);
    Workbook wb = load(in);
    const std::string png = make_png(3, 3);
    ASSERT_TRUE(succeeded(wb.sheet(0).add_picture_from_bytes({1, 1}, std::vector<std::uint8_t>(png.begin(), png.end()), {3, 3, "a"})));
    ASSERT_TRUE(succeeded(wb.sheet(0).add_picture_from_bytes({2, 1}, std::vector<std::uint8_t>(png.begin(), png.end()), {3, 3, "b"})));
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));
    const std::string saved = read_entry(out, "xl/drawings/drawing7.xml");
    // New pictures use the drawing's own (default) namespace binding.
    EXPECT_EQ(attribute_values(saved, "cNvPr", "id"), (std::vector<std::string>{"5", "2", "9", "10", "11"}));
    // Counts the anchors by name, whatever editAs holds, since attribute_values returns an entry
    // even for an element without the attribute. The unprefixed name matches only if the new
    // anchors use the default namespace.
    EXPECT_EQ(attribute_values(saved, "oneCellAnchor", "editAs").size(), 2u);
    EXPECT_TRUE(succeeded(validate_part(saved, SchemaKind::drawing)));
    bool found = false;
    read_entry(out, "xl/drawings/drawing1.xml", &found);
    EXPECT_FALSE(found);  // only one drawing per sheet
    EXPECT_EQ(attribute_values(read_entry(out, "xl/worksheets/sheet1.xml"), "drawing", "r:id"), (std::vector<std::string>{"rId1"}));
}

TEST(XlsxSave, UnchangedEntriesKeepTheirBytesAndOrder) {
    const std::string sheet = worksheet_xml("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    Parts parts = workbook_parts({{"A", sheet}, {"B", sheet}}, {}, {{"docProps/app.xml", "<Properties/>"}, {"xl/calcChain.xml", "<calcChain/>"}});
    write_zip(in, parts);
    Workbook wb = load(in);
    wb.sheet(0).set_cell_text(1, 1, "changed");
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));
    const std::string again = dir.file("again.xlsx");
    // A second save from the same object must give the same file, so saving may not use up or
    // alter the pending edits.
    ASSERT_TRUE(succeeded(wb.save(again)));
    EXPECT_EQ(read_file(out), read_file(again));  // entry times are fixed

    auto before = zip_entries(in);
    auto after = zip_entries(out);
    ASSERT_TRUE(succeeded(before));
    ASSERT_TRUE(succeeded(after));
    // Fatal, because the loop indexes both lists with the same i. Comparing by index also checks
    // that the order of the entries is unchanged.
    ASSERT_EQ(before->size(), after->size());
    for (std::size_t i = 0; i < before->size(); ++i) {
        const ZipEntryInfo& b = (*before)[i];
        const ZipEntryInfo& a = (*after)[i];
        EXPECT_EQ(a.name, b.name);
        if (b.name == "xl/worksheets/sheet1.xml") {
            EXPECT_NE(a.crc, b.crc);
            continue;
        }
        // The compressed data itself is copied, not re-deflated.
        EXPECT_EQ(a.crc, b.crc) << b.name;
        EXPECT_EQ(a.compressed_size, b.compressed_size) << b.name;
        EXPECT_EQ(a.method, b.method) << b.name;
    }
    EXPECT_EQ(load(out).sheet(0).value(1, 1).text, "changed");
}

// Removing the chain takes three changes that belong together: the entry itself, its relationship
// in the workbook and its Override in the content types. Leaving one behind would point at a part
// that is gone.
TEST(XlsxSave, ReplacingAFormulaDropsTheCalculationChain) {
    // Excel repairs a workbook whose calcChain names a cell without formula.
    const std::string sheet = worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><f>\"https://a.test/\"&amp;\"x.png\"</f><v>https://a.test/x.png</v></c>"
        "<c r=\"B1\"><v>2</v></c></row></sheetData>");
    const std::string chain = "<calcChain xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><c r=\"A1\" i=\"1\"/></calcChain>";
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    Parts parts = workbook_parts({{"A", sheet}}, {}, {{"xl/calcChain.xml", chain}});
    parts[0].second.insert(parts[0].second.find("</Types>"),
                           "<Override PartName=\"/xl/calcChain.xml\" "
                           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>");
    parts[3].second.insert(parts[3].second.find("</Relationships>"),
                           "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain\" "
                           "Target=\"calcChain.xml\"/>");
    write_zip(in, parts);

    Workbook kept = load(in);
    // B1 holds a plain number, so the chain still names only cells with formulas and must survive
    // byte for byte.
    kept.sheet(0).set_cell_text(1, 2, "no formula here");
    ASSERT_TRUE(succeeded(kept.save(dir.file("kept.xlsx"))));
    EXPECT_EQ(read_entry(dir.file("kept.xlsx"), "xl/calcChain.xml"), chain);

    Workbook wb = load(in);
    // The formula is read back unescaped: &amp; in the XML is a plain & here.
    EXPECT_EQ(wb.sheet(0).value(1, 1).formula, "\"https://a.test/\"&\"x.png\"");
    wb.sheet(0).set_cell_text(1, 1, "");
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));
    // Starts as true, so the check passes only if read_entry itself reports the entry as absent.
    bool found = true;
    read_entry(out, "xl/calcChain.xml", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(read_entry(out, "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
    EXPECT_EQ(read_entry(out, "[Content_Types].xml").find("calcChain"), std::string::npos);
    EXPECT_EQ(read_entry(out, "xl/worksheets/sheet1.xml").find("<f>"), std::string::npos);
    EXPECT_EQ(load(out).sheet(0).value(1, 1).formula, "");
}

TEST(XlsxEdit, FormulasMoveTheirRelativeReferences) {
    struct Case {
        const char* formula;
        int rows, cols;
        const char* moved;
    };
    // Moving by 2 rows and 1 column turns A1 into B3, while a $ pins its part: C$3 becomes D$3 and
    // $D4 becomes $D6. Left alone are function names such as LOG10, quoted strings, bracketed
    // table columns, the exponent in 2.5E+3, and ABCD1, whose four letters lie beyond the last
    // column, XFD. A reference pushed off the sheet, like A1 moved up or XFD1 moved right, becomes
    // #REF!.
    const std::vector<Case> cases = {
        {"A1+$B$2+C$3+$D4", 2, 1, "B3+$B$2+D$3+$D6"},
        {"SUM(B2:B3)*LOG10(A2)", 1, 0, "SUM(B3:B4)*LOG10(A3)"},
        {"Sheet2!B2+'My Sheet'!$B2+'it''s'!A1", 1, 0, "Sheet2!B3+'My Sheet'!$B3+'it''s'!A2"},
        {"\"A2\"&A2&\"say \"\"B1\"\"\"", 1, 0, "\"A2\"&A3&\"say \"\"B1\"\"\""},
        {"SUM(A:A)+SUM(2:2)+SUM($3:$3)", 1, 1, "SUM(B:B)+SUM(3:3)+SUM($3:$3)"},
        {"Table1[[#This Row],[A1]]+[1]Sheet1!A1", 1, 0, "Table1[[#This Row],[A1]]+[1]Sheet1!A2"},
        {"A1-1+2.5E+3+TRUE+Tax_2024+ABCD1", 1, 0, "A2-1+2.5E+3+TRUE+Tax_2024+ABCD1"},
        {"A1+B2", -1, 0, "#REF!+B1"},
        {"#N/A+XFD1", 0, 1, "#N/A+#REF!"},
    };
    for (const Case& c : cases) EXPECT_EQ(xlsx::shift_formula(c.formula, c.rows, c.cols), c.moved) << c.formula;
}

// Only the first cell of a shared formula stores its text; the others refer to it by si.
// Overwriting that first cell would leave them without a formula, so each must first get its own,
// shifted by its distance from the first cell.
TEST(XlsxEdit, ATextOverASharedFormulaWritesOutTheOtherCellsFormulas) {
    // C2 holds the text of a formula that C3:C4 share; D2 that of one D2:E3 share.
    const std::string sheet = worksheet_xml(
        "<sheetData>"
        "<row r=\"2\"><c r=\"C2\" t=\"str\"><f t=\"shared\" ref=\"C2:C4\" si=\"0\">\"https://a.test/\"&amp;B2</f><v>https://a.test/1</v></c>"
        "<c r=\"D2\"><f t=\"shared\" ref=\"D2:E3\" si=\"1\">$A$1+A2</f><v>1</v></c>"
        "<c r=\"E2\"><f t=\"shared\" si=\"1\"/><v>2</v></c></row>"
        "<row r=\"3\"><c r=\"C3\" t=\"str\"><f t=\"shared\" si=\"0\"/><v>https://a.test/2</v></c>"
        "<c r=\"D3\"><f t=\"shared\" si=\"1\"/><v>3</v></c><c r=\"E3\"><f t=\"shared\" si=\"1\"/><v>4</v></c></row>"
        "<row r=\"4\"><c r=\"C4\" t=\"str\"><f t=\"shared\" si=\"0\"></f><v>https://a.test/3</v></c></row>"
        "</sheetData>");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    write_zip(in, workbook_parts({{"A", sheet}}));
    Workbook wb = load(in);
    wb.sheet(0).set_cell_text(2, 3, "");
    wb.sheet(0).set_cell_text(2, 4, "");
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));
    Workbook saved = load(out);
    const xlsx::Sheet& s = saved.sheet(0);
    EXPECT_EQ(s.value(3, 3).formula, "\"https://a.test/\"&B3");
    EXPECT_EQ(s.value(3, 3).text, "https://a.test/2");  // the cached values stay
    EXPECT_EQ(s.value(4, 3).formula, "\"https://a.test/\"&B4");
    // E2 is one column right of D2, so A2 becomes B2 while $A$1 stays. D3 is one row down and gets
    // A3; E3 is both and gets B3.
    EXPECT_EQ(s.value(2, 5).formula, "$A$1+B2");
    EXPECT_EQ(s.value(3, 4).formula, "$A$1+A3");
    EXPECT_EQ(s.value(3, 5).formula, "$A$1+B3");
    EXPECT_EQ(s.value(3, 5).text, "4");
    const std::string xml = read_entry(out, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(xml.find("shared"), std::string::npos);
    EXPECT_TRUE(succeeded(validate_part(xml, SchemaKind::worksheet)));
}

// Each failing save is followed by a look at the disk: the target must hold either its old bytes
// or a complete new workbook, and no temporary file may stay behind.
TEST(XlsxSave, FailuresLeaveNoHalfWrittenWorkbook) {
    const std::string sheet = worksheet_xml("<sheetData/>");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    write_zip(in, workbook_parts({{"A", sheet}}));
    const auto input_bytes = read_file(in);
    const std::string picture = dir.file("p.png");
    write_file(picture, make_png(4, 4));
    Workbook wb = load(in);
    ASSERT_TRUE(succeeded(wb.sheet(0).add_picture_from_file({1, 1}, picture, {4, 4, ""})));

    // Saving over the input is refused; the input stays as it was.
    EXPECT_FALSE(wb.save(in).has_value());
    EXPECT_EQ(read_file(in), input_bytes);
    // A folder that does not exist.
    EXPECT_FALSE(wb.save(dir.file("no/such/folder/out.xlsx")).has_value());

    // An existing file is replaced by a complete workbook ...
    const std::string out = dir.file("out.xlsx");
    write_file(out, std::string("old"));
    ASSERT_TRUE(succeeded(wb.save(out)));
    EXPECT_EQ(read_entry(out, "xl/media/image1.png"), make_png(4, 4));
    // ... but not when the picture file changed after it was added: the old file stays.
    const auto good = read_file(out);
    // The picture was added by path, and its file changes between two saves. The second save must
    // notice that, name the file in its error and leave the good output untouched.
    write_file(picture, make_png(5, 5));
    const Status changed = wb.save(out);
    ASSERT_FALSE(changed.has_value());
    EXPECT_NE(changed.error().message.find("p.png"), std::string::npos) << changed.error().message;
    EXPECT_EQ(read_file(out), good);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().u8string());
    // directory_iterator gives no fixed order, so the names are sorted before comparing. The list
    // also shows that the refused save did not create the folder "no".
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"in.xlsx", "out.xlsx", "p.png"}));
}

}  // namespace
}  // namespace norvelle::test

namespace norvelle::test {
namespace {

TEST(XlsxEdit, TextFromAnySourceIsSavedAsUtf8) {
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    write_zip(in, workbook_parts({{"A", worksheet_xml("<sheetData/>")}}));
    Workbook wb = load(in);
    // A note that ends with a system message in the local code page (GBK "文件").
    wb.sheet(0).set_cell_text(1, 1, "下载失败: \xCE\xC4\xBC\xFE");
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));
    // The four bytes are CE C4 BC FE. CE opens a two-byte sequence but C4 cannot continue it, so
    // CE becomes U+FFFD (EF BF BD). C4 BC happens to be valid UTF-8 and stays, and FE can never
    // occur in UTF-8, so it becomes U+FFFD too.
    EXPECT_EQ(load(out).sheet(0).value(1, 1).text, "下载失败: \xEF\xBF\xBD\xC4\xBC\xEF\xBF\xBD");
}

TEST(XlsxEdit, ASaveThatCannotReplaceItsTargetKeepsTheWork) {
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    write_zip(in, workbook_parts({{"A", worksheet_xml("<sheetData/>")}}));
    Workbook wb = load(in);
    wb.sheet(0).set_cell_text(1, 1, "做完的工作");
    // A folder in the target's place refuses the rename, as a held file would on Windows.
    const std::string out = dir.file("结果.xlsx");
    // u8path reads the name as UTF-8; on Windows a plain narrow string would be taken in the local
    // code page. The subfolder keeps the folder from being empty, so a simple remove could not
    // clear the way either.
    std::filesystem::create_directories(std::filesystem::u8path(out) / "x");
    const Status saved = wb.save(out);
    ASSERT_FALSE(saved);
    const std::string kept = dir.file("结果_未保存.xlsx");
    // The error must give the full path of the kept copy, which sits beside the target with a
    // suffix before the extension, so the user can find the finished work.
    EXPECT_NE(saved.error().message.find("已保存的内容保留在 " + kept), std::string::npos) << saved.error().message;
    EXPECT_EQ(load(kept).sheet(0).value(1, 1).text, "做完的工作");
    // Nothing else is left behind.
    int files = 0;
    // Adds 1 for each regular file and 0 for the folder standing in the target's place.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 2);  // the input and the kept copy
}

}  // namespace
}  // namespace norvelle::test

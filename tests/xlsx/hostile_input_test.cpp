// Malformed packages found by fuzzing the package layer: each loads or is
// refused with a message, and what loads can be edited and saved.
#include <gtest/gtest.h>

#include "package_fixture.h"
#include "support/test_support.h"
#include "support/xlsx_check.h"
#include "xlsx/workbook.h"

namespace norvelle::test {
namespace {

using xlsx::Workbook;

const char* kDrawingRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing\" "
    "Target=\"../drawings/drawing1.xml\"/></Relationships>";

std::vector<std::uint8_t> png_bytes() {
    const std::string png = make_png(2, 2);
    return {png.begin(), png.end()};
}

TEST(XlsxHostile, LoadsFromBytesAndSavesAnywhere) {
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    write_zip(in, workbook_parts({{"A", worksheet_xml("<sheetData><row r=\"1\"><c r=\"A1\"><v>7</v></c></row></sheetData>")}}));
    const auto bytes = read_file(in);
    auto wb = Workbook::load_bytes(std::string(bytes.begin(), bytes.end()), "内存.xlsx");
    ASSERT_TRUE(succeeded(wb));
    EXPECT_EQ(wb->sheet(0).value(1, 1).text, "7");
    wb->sheet(0).set_cell_text(1, 1, "x");
    // No input file to protect: even the file the bytes came from may be the target.
    ASSERT_TRUE(succeeded(wb->save(in)));
    EXPECT_EQ(Workbook::load(in)->sheet(0).value(1, 1).text, "x");

    auto refused = Workbook::load_bytes("PK\x03\x04 not a zip", "内存.xlsx");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("内存.xlsx"), std::string::npos) << refused.error().message;
}

TEST(XlsxHostile, ADrawingThatIsNoXmlFailsThePictureNotTheSave) {
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    write_zip(in, workbook_parts({{"A", worksheet_xml("<sheetData/><drawing r:id=\"rId1\"/>"), kDrawingRels}}, {},
                                 {{"xl/drawings/drawing1.xml", "<wsDr"}}));
    auto wb = Workbook::load(in);
    ASSERT_TRUE(succeeded(wb));
    EXPECT_FALSE(wb->sheet(0).add_picture_from_bytes({1, 1}, png_bytes(), {2, 2, ""}).has_value());
    EXPECT_FALSE(wb->sheet(0).add_picture_from_bytes({2, 1}, png_bytes(), {2, 2, ""}).has_value());
    wb->sheet(0).set_cell_text(1, 1, "kept");
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb->save(out)));
    EXPECT_EQ(read_entry(out, "xl/drawings/drawing1.xml"), "<wsDr");
    EXPECT_EQ(Workbook::load(out)->sheet(0).value(1, 1).text, "kept");
}

}  // namespace
}  // namespace norvelle::test

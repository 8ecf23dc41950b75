// Malformed packages found by fuzzing the package layer: each loads or is
// refused with a message, and what loads can be edited and saved.
#include <gtest/gtest.h>

#include <cstring>

#include "package_fixture.h"
#include "support/test_support.h"
#include "support/xlsx_check.h"
#include "xlsx/workbook.h"
#include "xlsx/worksheet.h"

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

// Sets the sizes the central directory declares for one entry.
std::string with_declared_sizes(std::string archive, const std::string& name, std::uint32_t compressed,
                                std::uint32_t size) {
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    for (std::size_t p = archive.find("PK\x01\x02"); p != std::string::npos; p = archive.find("PK\x01\x02", p + 1)) {
        const std::size_t name_length = static_cast<unsigned char>(archive[p + 28]) | static_cast<unsigned char>(archive[p + 29]) << 8;
        if (archive.compare(p + 46, name_length, name) != 0) continue;
        put32(p + 20, compressed);
        put32(p + 24, size);
        return archive;
    }
    ADD_FAILURE() << "no central directory entry " << name;
    return archive;
}

TEST(XlsxHostile, DeclaredSizesBeyondTheDataAreRefused) {
    TempDir dir;
    const std::string path = dir.file("in.xlsx");
    const std::string sheet = worksheet_xml("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>");
    write_zip(path, workbook_parts({{"S", sheet}}));
    const auto bytes = read_file(path);
    const std::string archive(bytes.begin(), bytes.end());
    const std::string part = "xl/worksheets/sheet1.xml";
    const std::uint32_t compressed = [&] {
        for (const auto& e : entry_stats(path))
            if (e.name == part) return static_cast<std::uint32_t>(e.compressed_size);
        return 0u;
    }();
    // Compressed data larger than the file: refused before anything is read.
    auto beyond = Workbook::load_bytes(with_declared_sizes(archive, part, 900000000, 900000000), "big.xlsx");
    ASSERT_FALSE(beyond);
    EXPECT_NE(beyond.error().message.find("压缩大小超出文件本身"), std::string::npos) << beyond.error().message;
    // An uncompressed size 10 MB beyond what the data inflates to: the part is damaged.
    auto longer = Workbook::load_bytes(
        with_declared_sizes(archive, part, compressed, static_cast<std::uint32_t>(sheet.size()) + (10u << 20)), "long.xlsx");
    ASSERT_FALSE(longer);
    EXPECT_NE(longer.error().message.find("已损坏"), std::string::npos) << longer.error().message;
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

// A drawing relationship that names the sheet itself, the workbook or the shared strings.
TEST(XlsxHostile, ADrawingThatIsAnotherPartIsRefused) {
    const std::string sheet = worksheet_xml("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>"
                                            "<drawing r:id=\"rId1\"/>");
    for (const std::string target : {"sheet1.xml", "../workbook.xml", "../sharedStrings.xml", "../_rels/workbook.xml.rels"}) {
        std::string rels = kDrawingRels;
        rels.replace(rels.find("../drawings/drawing1.xml"), std::strlen("../drawings/drawing1.xml"), target);
        TempDir dir;
        const std::string in = dir.file("in.xlsx"), out = dir.file("out.xlsx");
        write_zip(in, workbook_parts({{"A", sheet, rels}}, "<si><t>kept</t></si>"));
        auto wb = Workbook::load(in);
        ASSERT_TRUE(succeeded(wb)) << target;
        EXPECT_FALSE(wb->sheet(0).add_picture_from_bytes({1, 1}, png_bytes(), {2, 2, ""}).has_value()) << target;
        wb->sheet(0).set_cell_text(2, 1, "new");
        ASSERT_TRUE(succeeded(wb->save(out))) << target;
        auto saved = Workbook::load(out);
        ASSERT_TRUE(succeeded(saved)) << target;
        EXPECT_EQ(saved->sheet(0).value(1, 1).text, "kept") << target;
        EXPECT_EQ(saved->sheet(0).value(2, 1).text, "new") << target;
    }
}

// A relationships namespace bound to a prefix that is no name: the new references get one that is.
TEST(XlsxHostile, APrefixThatIsNoNameIsNotReused) {
    std::string sheet = worksheet_xml("<sheetData/>");
    sheet.replace(sheet.find("xmlns:r="), std::strlen("xmlns:r="), "xmlns:-r=");
    TempDir dir;
    const std::string in = dir.file("in.xlsx"), out = dir.file("out.xlsx");
    write_zip(in, workbook_parts({{"A", sheet}}));
    auto wb = Workbook::load(in);
    ASSERT_TRUE(succeeded(wb));
    ASSERT_TRUE(succeeded(wb->sheet(0).add_picture_from_bytes({1, 1}, png_bytes(), {2, 2, ""})));
    ASSERT_TRUE(succeeded(wb->save(out)));
    const std::string xml = read_entry(out, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(xml.find("-r:id"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<drawing r:id=\"rId1\"/>"), std::string::npos) << xml;
    EXPECT_TRUE(succeeded(Workbook::load(out)));
}

// The calculation chain goes when a formula is replaced, but not a part that the
// workbook also uses in another way, nor one that removing by id would miss.
TEST(XlsxHostile, ACalculationChainInOtherUseStays) {
    const std::string formula = worksheet_xml("<sheetData><row r=\"1\"><c r=\"A1\"><f>1+1</f><v>2</v></c></row></sheetData>");
    const std::string other = worksheet_xml("<sheetData><row r=\"1\"><c r=\"A1\"><v>5</v></c></row></sheetData>");
    // The chain's target, and its id (the last one repeats the first sheet's).
    const std::vector<std::pair<std::string, std::string>> chains = {
        {"worksheets/sheet2.xml", "rIdC"}, {"/xl/workbook.xml", "rIdC"}, {"_rels/workbook.xml.rels", "rIdC"},
        {"calcChain.xml", "rId1"}};
    for (const auto& [target, id] : chains) {
        Parts parts = workbook_parts({{"F", formula}, {"O", other}}, {}, {{"xl/calcChain.xml", "<calcChain/>"}});
        for (auto& [name, bytes] : parts) {
            if (name != "xl/_rels/workbook.xml.rels") continue;
            bytes.insert(bytes.rfind("</Relationships>"),
                         "<Relationship Id=\"" + id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/calcChain\" Target=\"" + target + "\"/>");
        }
        TempDir dir;
        const std::string in = dir.file("in.xlsx"), out = dir.file("out.xlsx");
        write_zip(in, parts);
        auto wb = Workbook::load(in);
        ASSERT_TRUE(succeeded(wb)) << target;
        wb->sheet(0).set_cell_text(1, 1, "text");
        ASSERT_TRUE(succeeded(wb->save(out))) << target;
        auto saved = Workbook::load(out);
        ASSERT_TRUE(succeeded(saved)) << target;
        EXPECT_EQ(saved->sheet(0).value(1, 1).text, "text") << target;
        EXPECT_EQ(saved->sheet(1).value(1, 1).text, "5") << target;
    }
}

// The index that finds the merge or range hyperlink of a cell, against a plain scan:
// disjoint rectangles of every shape, the whole-sheet one and full columns included.
TEST(XlsxHostile, RectanglesAreFoundByAnyCellTheyHold) {
    using Rect = xlsx::RectIndex::Rect;
    const std::vector<std::vector<Rect>> layouts = {
        {{1, 1, 1048576, 16384, 0}},
        {{1, 1, 1048576, 1, 0}, {1, 3, 1048576, 3, 1}, {5, 2, 5, 2, 2}, {1048576, 16384, 1048576, 16384, 3}},
        {{2, 2, 3, 3, 7}, {4, 2, 9, 2, 8}, {2, 4, 2, 100, 9}, {10, 1, 524288, 2, 10}, {524289, 1, 524289, 16384, 11}},
    };
    for (std::size_t n = 0; n < layouts.size(); ++n) {
        xlsx::RectIndex index;
        index.build(layouts[n]);
        std::vector<std::uint32_t> rows = {1, 2, 3, 4, 5, 9, 10, 11, 524287, 524288, 524289, 524290, 1048575, 1048576};
        std::vector<std::uint32_t> cols = {1, 2, 3, 4, 99, 100, 101, 16383, 16384};
        for (const std::uint32_t r : rows) {
            for (const std::uint32_t c : cols) {
                std::optional<std::size_t> expected;
                for (const Rect& rect : layouts[n])
                    if (r >= rect.r1 && r <= rect.r2 && c >= rect.c1 && c <= rect.c2) expected = rect.id;
                EXPECT_EQ(index.find(r, c), expected) << "layout " << n << " at " << r << "," << c;
            }
        }
    }
    // Overlapping rectangles (which no valid file has): one that holds the cell is found.
    xlsx::RectIndex overlap;
    overlap.build({{1, 1, 10, 10, 0}, {1, 1, 10, 10, 1}, {5, 5, 20, 20, 2}});
    EXPECT_TRUE(overlap.find(7, 7).has_value());
    EXPECT_EQ(overlap.find(15, 15), std::optional<std::size_t>(2));
    EXPECT_EQ(overlap.find(15, 2), std::nullopt);
}

// Thousands of large merges and range hyperlinks: each cell still finds its own.
TEST(XlsxHostile, ManyLargeMergesAndRangeHyperlinks) {
    std::string data = "<sheetData>", merges = "<mergeCells>", links = "<hyperlinks>";
    const std::uint32_t bands = 1000;
    for (std::uint32_t i = 0; i < bands; ++i) {
        // Band i: rows 100i+1..100i+100; a merge over columns C:CZ, a hyperlink over A:B.
        const std::uint32_t top = 100 * i + 1, bottom = top + 99;
        const std::string t = std::to_string(top), b = std::to_string(bottom);
        data += "<row r=\"" + t + "\"><c r=\"A" + t + "\"><v>1</v></c><c r=\"C" + t + "\"><v>2</v></c>"
                "<c r=\"D" + t + "\"><v>3</v></c></row>";
        merges += "<mergeCell ref=\"C" + t + ":CZ" + b + "\"/>";
        links += "<hyperlink ref=\"A" + t + ":B" + b + "\" r:id=\"rId" + std::to_string(i % 2 + 1) + "\"/>";
    }
    const std::string sheet = worksheet_xml(data + "</sheetData>" + merges + "</mergeCells>" + links + "</hyperlinks>");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    write_zip(in, workbook_parts({{"A", sheet, hyperlink_rels({"https://a.test/even", "https://a.test/odd"})}}));
    auto wb = Workbook::load(in);
    ASSERT_TRUE(succeeded(wb));
    const xlsx::Sheet& s = wb->sheet(0);
    for (const std::uint32_t i : {0u, 1u, 500u, bands - 1}) {
        const std::uint32_t top = 100 * i + 1;
        const std::optional<std::string> target = i % 2 ? "https://a.test/odd" : "https://a.test/even";
        EXPECT_EQ(s.hyperlink_target(top + 99, 2), target) << i;
        EXPECT_EQ(s.value(top, 3).text, "2") << i;                   // the merge's top-left cell
        EXPECT_EQ(s.value(top, 4).type, xlsx::CellType::Empty) << i;  // hidden by the merge
        EXPECT_EQ(s.hyperlink_target(top + 1, 3), std::nullopt) << i;
    }
    // Per band: the hyperlink's 100 x 2 cells and the merge's top-left; the used range ends
    // at the last band's top row, and the hyperlink is spelled out within it only.
    const auto positions = s.content_positions();
    EXPECT_EQ(positions.size(), (bands - 1) * 201u + 3u);
    EXPECT_EQ(positions[2].row, 1u);
    EXPECT_EQ(positions[2].col, 3u);
    EXPECT_EQ(positions[3].row, 2u);
    EXPECT_EQ(positions[3].col, 1u);
}

}  // namespace
}  // namespace norvelle::test

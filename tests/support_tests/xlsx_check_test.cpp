// The test tooling checks itself: if the maker, the inspector or the outside readers are wrong,
// every test built on them is wrong too.
#include "support/test_support.h"
#include "support/xlsx_check.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>

namespace norvelle::test {
namespace {

// Text that fails to parse gives an empty object here, not an error, so a typo in a literal shows
// up later as a workbook without the expected sheets.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// One description that touches most features the maker and inspector share: an external link, an
// internal link, a link on an empty cell, both image anchor types, a hidden sheet, a chartsheet
// and a title made only of two spaces. It needs the corpus images, so a test that uses it calls
// NORVELLE_REQUIRE_CORPUS first. The assertions below repeat these values by hand, so a change
// here needs a matching change there.
QJsonObject rich_spec() {
    auto spec = json(R"({
      "sheets": [
        {"title": "数据 1",
         "cells": {"A1": "图片", "A2": 3.5, "A3": "=A2*2",
                   "B1": {"value": "https://example.com/a.png", "hyperlink": "https://example.com/a.png"},
                   "B2": {"value": "go", "hyperlink": "#'Sheet 2'!A1"},
                   "B3": {"value": null, "hyperlink": "https://x.test/"},
                   "C1": {"value": 1, "bold": true, "fill": "FFFF00", "number_format": "0.00"}},
         "merged": ["D1:E2"], "col_widths": {"B": 30}, "row_heights": {"2": 40}, "freeze": "B2",
         "data_validations": [{"sqref": "F1:F3", "list": ["是", "否"]}],
         "comments": {"A1": "注释"},
         "images": [{"cell": "B4", "width": 64, "height": 32},
                    {"anchor": {"type": "twoCell", "from": "D4", "to": "F8"}}],
         "charts": [{"cell": "H2", "data": "A2:A3"}]},
        {"title": "Sheet 2", "state": "hidden"},
        {"title": "图表", "kind": "chartsheet", "chart": {"data_sheet": "数据 1", "data": "A2:A3"}},
        {"title": "  "}
      ],
      "active": 3,
      "defined_names": [{"name": "Prices", "value": "'数据 1'!$A$2:$A$3"}]
    })");
    // Image paths are only known at run time.
    auto sheets = spec["sheets"].toArray();
    // Qt's JSON getters return copies. An edited image must therefore be stored back into images,
    // images into first, first into sheets and sheets into the spec; leave out one step and the
    // paths are lost.
    auto first = sheets[0].toObject();
    auto images = first["images"].toArray();
    for (int i = 0; i < images.size(); ++i) {
        auto image = images[i].toObject();
        // Index 0 is the image at B4 and becomes the PNG; index 1 is the twoCell image and becomes
        // the JPEG. The format checks in the read-back test depend on this pairing.
        image["path"] = QString::fromStdString(corpus_path(i == 0 ? "images/png/hopper.png" : "images/jpeg/hopper.jpg"));
        images[i] = image;
    }
    first["images"] = images;
    sheets[0] = first;
    spec["sheets"] = sheets;
    return spec;
}

// Makes the rich workbook, then compares the inspector's report with values written out by hand.
// The non-ASCII file name also sends such a path through both tools.
TEST(SupportXlsxTools, MadeWorkbookReadsBackExactly) {
    NORVELLE_REQUIRE_CORPUS();
    TempDir dir;
    const auto path = dir.file("富.xlsx");
    ASSERT_TRUE(succeeded(make_workbook(rich_spec(), path)));

    // Two files in one call: the batch form must keep the order and report a broken file in place.
    write_file(dir.file("broken.xlsx"), std::string("PK\x03\x04 not really a zip"));
    const auto reports = inspect_workbooks({path, dir.file("broken.xlsx")});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[1].contains("error"));
    const auto& report = reports[0];
    // Stops here because lookups in a report without its keys give default values, which would
    // bury the real message under a run of unrelated mismatches.
    ASSERT_FALSE(report.contains("error")) << report["error"].toString().toStdString();

    // The index is 0-based and counts the hidden sheet and the chartsheet, so 3 is the fourth
    // sheet, the one titled with two spaces.
    EXPECT_EQ(report["active_sheet_index"].toInt(), 3);
    const auto sheets = report["sheets"].toArray();
    ASSERT_EQ(sheets.size(), 4);
    QStringList titles, kinds, states;
    for (const auto& s : sheets) {
        titles << s.toObject()["title"].toString();
        kinds << s.toObject()["kind"].toString();
        states << s.toObject()["state"].toString();
    }
    EXPECT_EQ(titles, (QStringList{"数据 1", "Sheet 2", "图表", "  "}));
    EXPECT_EQ(kinds, (QStringList{"worksheet", "worksheet", "chartsheet", "worksheet"}));
    EXPECT_EQ(states, (QStringList{"visible", "hidden", "visible", "visible"}));
    // Finding this sheet also shows that its blank title was neither trimmed nor renamed, since
    // report_sheet gives an empty object for an unknown title.
    EXPECT_TRUE(report_sheet(report, "  ")["views"].toObject()["tab_selected"].toBool());
    // Two selected tabs would open as a group in a spreadsheet program, so the first sheet must
    // not carry the flag as well.
    EXPECT_FALSE(report_sheet(report, "数据 1")["views"].toObject()["tab_selected"].toBool());
    EXPECT_EQ(report_sheet(report, "图表")["charts"].toInt(), 1);

    const auto sheet = report_sheet(report, "数据 1");
    const auto cells = sheet["cells"].toObject();
    EXPECT_EQ(cells["A1"].toObject()["value"].toString(), "图片");
    EXPECT_EQ(cells["A2"].toObject()["value"].toDouble(), 3.5);
    EXPECT_EQ(cells["A3"].toObject()["type"].toString(), "formula");
    EXPECT_EQ(cells["B1"].toObject()["hyperlink_target"].toString(), "https://example.com/a.png");
    // A leading # in the spec marks a link inside the workbook: it comes back as a location
    // without the #, and the target, which is for external addresses, stays null.
    EXPECT_EQ(cells["B2"].toObject()["hyperlink_location"].toString(), "'Sheet 2'!A1");
    EXPECT_TRUE(cells["B2"].toObject()["hyperlink_target"].isNull());
    // A link on an empty cell stays without a value (openpyxl alone would invent one).
    EXPECT_TRUE(cells["B3"].toObject()["value"].isNull());
    EXPECT_EQ(cells["B3"].toObject()["hyperlink_target"].toString(), "https://x.test/");
    const auto style = cells["C1"].toObject()["style"].toObject();
    EXPECT_TRUE(style["bold"].toBool());
    // The spec gives six RGB digits; openpyxl stores colours as eight, putting 00 in front for the
    // alpha part.
    EXPECT_EQ(style["fill"].toString(), "00FFFF00");
    EXPECT_EQ(style["number_format"].toString(), "0.00");

    EXPECT_EQ(sheet["merged"].toArray(), QJsonArray{"D1:E2"});
    EXPECT_EQ(sheet["col_widths"].toObject()["B"].toObject()["width"].toDouble(), 30);
    EXPECT_EQ(sheet["row_heights"].toObject()["2"].toObject()["height"].toDouble(), 40);
    EXPECT_EQ(sheet["data_validations"].toInt(), 1);
    EXPECT_EQ(sheet["comments"].toObject()["A1"].toObject()["text"].toString(), "注释");
    // Freezing at B2 keeps row 1 and column A in place, so B2 is the first cell of the scrolling
    // area.
    EXPECT_EQ(sheet["views"].toObject()["pane"].toObject()["top_left_cell"].toString(), "B2");
    EXPECT_EQ(sheet["charts"].toInt(), 1);

    QJsonObject one_cell, two_cell;
    // Sorts the images by anchor type so that the checks do not depend on the order in which they
    // are reported. Whatever is not oneCell lands in two_cell, which is why its anchor is checked
    // again below.
    for (const auto& v : sheet["images"].toArray()) {
        const auto image = v.toObject();
        (image["anchor"].toString() == "oneCell" ? one_cell : two_cell) = image;
    }
    // Anchor positions are 0-based: B4 is column 1, row 3, and the end cell F8 further down is
    // column 5.
    EXPECT_EQ(one_cell["from_col"].toInt(), 1);
    EXPECT_EQ(one_cell["from_row"].toInt(), 3);
    // Drawing extents are in EMU, 914400 to the inch, so a pixel at 96 dpi is 9525 and a width of
    // 64 becomes 609600.
    EXPECT_EQ(one_cell["cx"].toInt(), 64 * 9525);
    EXPECT_EQ(one_cell["cy"].toInt(), 32 * 9525);
    EXPECT_EQ(one_cell["format"].toString(), "PNG");
    EXPECT_EQ(two_cell["anchor"].toString(), "twoCell");
    EXPECT_EQ(two_cell["to"].toObject()["col"].toInt(), 5);
    EXPECT_EQ(two_cell["format"].toString(), "JPEG");

    EXPECT_EQ(report["defined_names"].toArray()[0].toObject()["name"].toString(), "Prices");
}

// Lists the entries of a minimal workbook and reads one of them back. It uses no corpus file, so
// it runs without the corpus guard.
TEST(SupportXlsxTools, ZipEntriesAndBytes) {
    TempDir dir;
    const auto path = dir.file("a.xlsx");
    ASSERT_TRUE(succeeded(make_workbook(json(R"({"sheets": [{"title": "S", "cells": {"A1": "x"}}]})"), path)));
    const auto entries = zip_entries(path);
    ASSERT_TRUE(succeeded(entries));
    const auto sheet = std::find_if(entries->begin(), entries->end(),
                                    [](const ZipEntryInfo& e) { return e.name == "xl/worksheets/sheet1.xml"; });
    ASSERT_NE(sheet, entries->end());
    const auto bytes = zip_entry(path, sheet->name);
    ASSERT_TRUE(succeeded(bytes));
    // The bytes come back decompressed, so they are compared with size and not with
    // compressed_size.
    EXPECT_EQ(bytes->size(), sheet->size);
    EXPECT_NE(bytes->find("<sheetData>"), std::string::npos);
    // A missing entry and a missing archive both have to come back as failed values, not as empty
    // results that a caller could take for data.
    EXPECT_FALSE(zip_entry(path, "xl/none.xml"));
    EXPECT_FALSE(zip_entries(dir.file("missing.xlsx")));
}

// Feeds small hand-built worksheets to the validator. The schema fixes the order of a worksheet's
// children, so the same fragments are valid or invalid depending only on how they are joined.
TEST(SupportSchemaCheck, WorksheetOrderAndEmptiness) {
    NORVELLE_REQUIRE_CORPUS();
    const std::string head = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
    const std::string data = R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>)";
    const std::string merge = R"(<mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells>)";
    // The Excel 2010 case cuts the closing bracket off head to add more namespace declarations. It
    // is valid only because the ignorable x14ac attribute is removed before validation; the plain
    // schema does not know it.
    struct Case {
        const char* name;
        std::string xml;
        bool valid;
    } cases[] = {
        {"in order", head + R"(<cols><col min="1" max="1" width="9"/></cols>)" + data + merge + "</worksheet>", true},
        {"Excel 2010 markup", head.substr(0, head.size() - 1) +
             R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" mc:Ignorable="x14ac" )"
             R"(xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac">)"
             R"(<sheetFormatPr defaultRowHeight="15" x14ac:dyDescent="0.25"/>)" + data + "</worksheet>", true},
        {"mergeCells before sheetData", head + merge + data + "</worksheet>", false},
        {"empty cols", head + "<cols/>" + data + "</worksheet>", false},
        {"not XML", head + "<sheetData>", false},
    };
    for (const auto& c : cases) {
        const auto status = validate_part(c.xml, SchemaKind::worksheet);
        // Compares the outcome with the expectation in both directions, so a validator that
        // accepts everything fails as surely as one that rejects everything. Malformed XML must
        // also arrive as a failed status.
        EXPECT_EQ(bool(status), c.valid) << c.name << (status ? "" : ": " + status.error().message);
    }
    EXPECT_FALSE(validate_part(head + data + "</worksheet>", SchemaKind::drawing));  // wrong root for the schema
}

// First shows that intact packages pass, then damages one part and expects the error to name that
// part.
TEST(SupportSchemaCheck, WholePackageNamesTheBadPart) {
    NORVELLE_REQUIRE_CORPUS();
    TempDir dir;
    const auto good = corpus_path("xlsx/generated/x_hopper_png.xlsx");
    ASSERT_TRUE(succeeded(validate_package(good)));
    // openpyxl's own files must validate too: tests compare our output with them.
    const auto made = dir.file("made.xlsx");
    ASSERT_TRUE(succeeded(make_workbook(rich_spec(), made)));
    EXPECT_TRUE(succeeded(validate_package(made)));

    auto sheet = zip_entry(made, "xl/worksheets/sheet1.xml");
    ASSERT_TRUE(succeeded(sheet));
    const auto merge_at = sheet->find("<mergeCells");
    const auto merge_end = sheet->find("</mergeCells>") + std::string("</mergeCells>").size();
    ASSERT_NE(merge_at, std::string::npos);
    std::string reordered = *sheet;
    // Moves the mergeCells block in front of sheetData without changing a byte of it, so the
    // element order is the only thing left for the schema to reject.
    const auto merge = reordered.substr(merge_at, merge_end - merge_at);
    reordered.erase(merge_at, merge.size());
    // The position of sheetData is looked up after the erase, in the string that is being changed,
    // so it cannot be stale.
    reordered.insert(reordered.find("<sheetData"), merge);
    const auto bad = dir.file("bad.xlsx");
    ASSERT_TRUE(succeeded(rewrite_package(made, bad, {{"xl/worksheets/sheet1.xml", reordered}})));
    const auto status = validate_package(bad);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("xl/worksheets/sheet1.xml"), std::string::npos) << status.error().message;
    // The untouched second sheet must not be blamed along with the damaged one.
    EXPECT_EQ(status.error().message.find("sheet2.xml fails"), std::string::npos) << status.error().message;
}

TEST(SupportLibreOffice, ConvertsGoodFilesFlagsBrokenOnesAndReadsCells) {
    TempDir dir;
    const auto good = dir.file("好.xlsx");
    // The comma and quotes in A1 force quoting in the CSV, and filling only A1 and B2 leaves gaps,
    // so a reader that drops empty fields would misplace 2.5.
    ASSERT_TRUE(succeeded(make_workbook(
        json(R"({"sheets": [{"title": "甲", "cells": {"A1": "中文, \"引号\"", "B2": 2.5}},
                            {"title": "乙", "cells": {"A1": "x"}}]})"),
        good)));
    const auto bytes = read_file(good);
    const auto truncated = dir.file("truncated.xlsx");
    // A zip keeps its directory at the end, so the first half has real entry data but no directory
    // to find it by.
    write_file(truncated, std::vector<unsigned char>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    const auto not_zip = dir.file("text.xlsx");
    write_file(not_zip, std::string("a,b\n1,2\n"));

    const auto out = dir.file("out");
    const auto batch = libreoffice_convert({good, truncated, not_zip}, OfficeFormat::xlsx, out);
    // The batch counts as a success although two inputs are bad: failures of single files are
    // reported in files, not in the outer value.
    ASSERT_TRUE(succeeded(batch));
    ASSERT_EQ(batch->files.size(), 3u);
    EXPECT_TRUE(batch->files[0].ok) << batch->files[0].error << "\n" << batch->log;
    EXPECT_FALSE(batch->files[1].ok);
    EXPECT_FALSE(batch->files[2].ok);  // a text file is refused, not imported as CSV
    std::cout << "LibreOffice batch of 3 files: " << batch->elapsed_s << " s\n";
    // The same kind of per-file failure has to become a failed status in this stricter call.
    EXPECT_FALSE(libreoffice_check({truncated}));

    // The second input is LibreOffice's own rewrite of the first, so the loop below expects the
    // same cells after a round trip. at(0) throws if the conversion gave no output, since the
    // EXPECT above does not stop the test.
    const auto csv = libreoffice_csv({good, batch->files[0].outputs.at(0)});
    ASSERT_TRUE(succeeded(csv));
    ASSERT_EQ(csv->size(), 2u);
    for (const auto& sheets : *csv) {
        ASSERT_EQ(sheets.size(), 2u);
        EXPECT_EQ(sheets[0].sheet, "甲");
        EXPECT_EQ(sheets[0].cell(0, 0), "中文, \"引号\"");
        // Indices are 0-based, so (1, 1) is B2.
        EXPECT_EQ(sheets[0].cell(1, 1), "2.5");
        EXPECT_EQ(sheets[1].sheet, "乙");
        EXPECT_EQ(sheets[1].cell(0, 0), "x");
    }
}

TEST(SupportCsv, QuotedFieldsAndLineEnds) {
    // In the first record a doubled quote stands for one quote and the last of the three closes
    // the field, giving b,"c". In the second, the leading comma makes an empty field and the
    // quoted line break stays inside its field. The final line end adds no third row.
    EXPECT_EQ(parse_csv("a,\"b,\"\"c\"\"\"\r\n,\"x\ny\"\n"),
              (std::vector<std::vector<std::string>>{{"a", "b,\"c\""}, {"", "x\ny"}}));
    // A last line without a line end still counts as a row, while empty text has no rows at all,
    // not one row with an empty cell.
    EXPECT_EQ(parse_csv("a"), (std::vector<std::vector<std::string>>{{"a"}}));
    EXPECT_TRUE(parse_csv("").empty());
}

}  // namespace
}  // namespace norvelle::test

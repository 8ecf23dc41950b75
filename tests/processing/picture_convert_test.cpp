// The picture conversion: the same pictures at the same cells with the same
// bytes in the chosen form, everything else as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "picture_fixtures.h"
#include "processing/convert_job.h"
#include "processing/picture_index.h"
#include "support/test_support.h"
#include "support/xlsx_check.h"
#include "xlsx/cell_reference.h"
#include "xlsx/workbook.h"

namespace norvelle::test {
namespace {

using processing::ConvertJob;
using xlsx::PictureForm;

// What one conversion left behind. workbook and rows stay empty when the job made no output
// folder; rows holds the picture index without its header row.
struct Converted {
    processing::PictureJobOutcome outcome;
    std::string workbook;  // the converted file
    std::vector<std::vector<std::string>> rows;
    std::string texts;
};

// Runs one conversion and reads its results back from disk. The file names come from the folder's
// listing, so the tests do not depend on how the job names its output.
Converted run_convert(const std::string& input, const std::string& out_dir, PictureForm to) {
    CollectingEvents events;
    ConvertJob job(input, out_dir, events);
    Converted c;
    c.outcome = job.run({to, {}});
    c.texts = events.all();
    // No folder means no workbook and no index to look for; callers still get the outcome and the
    // texts.
    if (c.outcome.output_dir.empty()) return c;
    // The length test comes first because size() - 5 would wrap round for a shorter name. "a.xlsx"
    // has six characters and passes, while a bare ".xlsx" has five and does not.
    for (const std::string& f : folder_files(c.outcome.output_dir))
        if (f.size() > 5 && f.substr(f.size() - 5) == ".xlsx") c.workbook = in_folder(c.outcome.output_dir, f);
    // An index that cannot be read leaves rows empty, and so does one with nothing but its header.
    auto rows = python_csv_rows(in_folder(c.outcome.output_dir, processing::PICTURE_INDEX_FILE_NAME));
    if (rows && !rows->empty()) c.rows.assign(rows->begin() + 1, rows->end());
    return c;
}

// These words are the ones independent_pictures and with_form use for a picture's form, so a
// change here has to match those helpers. They also go into file names and failure traces.
const char* form_name(PictureForm f) {
    switch (f) {
    case PictureForm::Floating: return "floating";
    case PictureForm::ExcelCell: return "excel";
    case PictureForm::WpsCell: return "wps";
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return "";
}

// The parts a conversion may rewrite; every other entry keeps its bytes.
bool picture_related(const std::string& name) {
    // Compared as prefixes, so "xl/worksheets/" also covers the sheets' relationship files below
    // it. xl/media/ and xl/workbook.xml are not listed, so existing images and the workbook part
    // must come through unchanged.
    for (const char* prefix : {"xl/worksheets/", "xl/drawings/", "xl/richData/", "[Content_Types].xml",
                               "xl/metadata.xml", "xl/cellimages.xml", "xl/_rels/"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// What a conversion keeps: every other entry as it was, and every cell but the pictures' cells
// (openpyxl's reports of both files).
void expect_rest_unchanged(const std::string& before, const std::string& after, const QJsonObject& report_before,
                           const QJsonObject& report_after, const SeenPictures& pictures) {
    // Checks one direction: each unrelated entry of the first file must exist in the second with
    // the same CRC. Entries the conversion adds are allowed, such as new parts for another form.
    const auto a = zip_entries(before), b = zip_entries(after);
    ASSERT_TRUE(succeeded(a));
    ASSERT_TRUE(succeeded(b));
    std::map<std::string, std::uint32_t> crc;
    for (const auto& e : *b) crc[e.name] = e.crc;
    for (const auto& e : *a) {
        if (picture_related(e.name)) continue;
        ASSERT_TRUE(crc.count(e.name)) << e.name;
        EXPECT_EQ(crc[e.name], e.crc) << e.name;
    }
    const QJsonArray sheets_before = report_before.value("sheets").toArray();
    const QJsonArray sheets_after = report_after.value("sheets").toArray();
    ASSERT_EQ(sheets_before.size(), sheets_after.size());
    // Sheets are paired by position. Their titles are compared further down, so a changed order
    // shows up as a title mismatch.
    for (int i = 0; i < sheets_before.size(); ++i) {
        const QJsonObject sb = sheets_before[i].toObject(), sa = sheets_after[i].toObject();
        const std::string title = sb.value("title").toString().toStdString();
        QJsonObject cb = sb.value("cells").toObject(), ca = sa.value("cells").toObject();
        // A picture's cell may hold a value in one form and nothing in another, so it is taken out
        // of both reports before they are compared.
        for (const auto& [key, p] : pictures) {
            // Keys look like "商品!B2". Matching the title with its "!" keeps a sheet "S" from
            // claiming "S2!A1"; what follows the mark is the cell, here "B2".
            if (key.rfind(title + "!", 0) != 0) continue;
            const QString ref = QString::fromStdString(key.substr(title.size() + 1));
            cb.remove(ref);
            ca.remove(ref);
        }
        EXPECT_EQ(cb, ca) << title;
        for (const char* same : {"row_heights", "col_widths", "merged", "title", "state"})
            EXPECT_EQ(sb.value(same), sa.value(same)) << title << " " << same;
    }
}

TEST(PictureConvert, ReferenceWorkbooksToEachFormAndBack) {
    NORVELLE_REQUIRE_REFERENCES();
    // One conversion of a chain: book is the reference workbook the chain began with, input is the
    // file this step read, which is the book itself or the previous step's output.
    struct Step {
        std::string book, input, output;
        PictureForm to;
    };
    std::vector<Step> steps;
    // Declared outside the loops because the outputs are checked only after every chain has run,
    // and the folder has to last until then.
    TempDir out;
    for (const std::string& book : reference_workbooks()) {
        SCOPED_TRACE(book);
        // Floating, then WPS's form, then Excel's again; and straight to WPS's form and back to floating.
        const std::vector<std::vector<PictureForm>> chains = {
            {PictureForm::Floating, PictureForm::WpsCell, PictureForm::ExcelCell},
            {PictureForm::WpsCell, PictureForm::Floating}};
        for (const auto& chain : chains) {
            std::string input = book;
            for (PictureForm to : chain) {
                SCOPED_TRACE(form_name(to));
                const Converted c = run_convert(input, out.str(), to);
                // Fatal, since the next step of the chain would have no file to read.
                ASSERT_TRUE(c.outcome.success) << c.outcome.message;
                ASSERT_FALSE(c.workbook.empty());
                // A skipped picture would keep its old form, and the comparison with with_form
                // below expects every picture in the new one.
                EXPECT_EQ(c.outcome.skipped, 0) << c.texts;
                steps.push_back({book, input, c.workbook, to});
                input = c.workbook;
            }
        }
    }
    // openpyxl and LibreOffice read every output, each in one run.
    std::vector<std::string> files;
    for (const std::string& book : reference_workbooks()) files.push_back(book);
    for (const Step& s : steps) files.push_back(s.output);
    const std::vector<QJsonObject> reports = inspect_workbooks(files);
    ASSERT_EQ(reports.size(), files.size());
    std::map<std::string, QJsonObject> report_of;
    // inspect_workbooks answers in the order of files, so the index pairs each report with its
    // path. The books are among the files because the first step of each chain has a book as its
    // input.
    for (std::size_t i = 0; i < files.size(); ++i) report_of[files[i]] = reports[i];
    for (const Step& s : steps) {
        SCOPED_TRACE(s.output);
        // The pictures are compared with the book at the chain's start, so a loss in an early step
        // also shows in the later ones. The rest of the workbook is compared with the step's own
        // input.
        const SeenPictures original = independent_pictures(s.book, report_of[s.book]);
        EXPECT_EQ(independent_pictures(s.output, report_of[s.output]), with_form(original, form_name(s.to)));
        expect_rest_unchanged(s.input, s.output, report_of[s.input], report_of[s.output], original);
    }
    // Each book adds 3 + 2 = 5 steps, so indexes 0, 5, 10 and so on pick the first output of each
    // book, the floating one.
    for (std::size_t i = 0; i < steps.size(); i += 5) EXPECT_TRUE(succeeded(validate_package(steps[i].output)));
    std::vector<std::string> outputs;
    for (const Step& s : steps) outputs.push_back(s.output);
    EXPECT_TRUE(succeeded(libreoffice_check(outputs)));
}

// Our own layer's workbook in one placement, as the main job makes it: three pictures, two images.
void make_placed_workbook(const std::string& seed, const std::string& path, PictureForm form) {
    const std::string red = make_png(40, 30, 0xCC0000), blue = make_png(20, 60, 0x0000CC);
    // The seed is a bare one-sheet package with text in A1, which the workbook layer then loads
    // and fills. The pictures go into cells away from A1.
    write_zip(seed, workbook_parts({{"商品", worksheet_xml("<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is>"
                                                         "<t>货号</t></is></c></row></sheetData>")}}));
    auto wb = xlsx::Workbook::load(seed);
    ASSERT_TRUE(succeeded(wb));
    xlsx::Sheet& sheet = wb->sheet(0);
    // Each call makes its own copy of the bytes, because the copy is moved into the sheet and red
    // is added twice. The form chooses between a floating picture and one of the two cell kinds.
    const auto add = [&](xlsx::CellPos at, const std::string& png, xlsx::PictureSpec spec) {
        std::vector<std::uint8_t> bytes(png.begin(), png.end());
        if (form == PictureForm::Floating) return sheet.add_picture_from_bytes(at, std::move(bytes), spec);
        return sheet.add_cell_picture_from_bytes(at, std::move(bytes), spec,
                                                 form == PictureForm::ExcelCell ? xlsx::CellPictureForm::Excel
                                                                                : xlsx::CellPictureForm::Wps);
    };
    ASSERT_TRUE(succeeded(add({2, 2}, red, {40, 30, "https://example.test/a.png"})));
    ASSERT_TRUE(succeeded(add({3, 3}, blue, {20, 60, "https://example.test/b.png"})));
    ASSERT_TRUE(succeeded(add({4, 2}, red, {40, 30, "https://example.test/a.png"})));
    // Sizes B2 to 40 x 30 pixels: 22.5 points are 22.5 * 96 / 72 = 30 pixels, and 40 / 7 character
    // widths at 7 pixels each are 40. The red picture therefore fills its cell exactly.
    sheet.set_row_height(2, 22.5);
    sheet.set_column_width(2, 40 / 7.0);
    ASSERT_TRUE(succeeded(wb->save(path)));
}

TEST(PictureConvert, OurOwnPlacementsRoundTrip) {
    TempDir dir;
    // Each placement's workbook round the circle floating -> excel-cell -> wps-cell -> floating, from where it starts.
    const std::vector<PictureForm> circle = {PictureForm::Floating, PictureForm::ExcelCell, PictureForm::WpsCell};
    for (std::size_t first = 0; first < circle.size(); ++first) {
        SCOPED_TRACE(std::string("from ") + form_name(circle[first]));
        const std::string seed = dir.file("seed" + std::to_string(first) + ".xlsx");
        const std::string start = dir.file(std::string("placed-") + form_name(circle[first]) + ".xlsx");
        make_placed_workbook(seed, start, circle[first]);
        // The baseline for the whole round. Each step is compared with this start rather than with
        // the step before, so small losses cannot add up unnoticed.
        const SeenPictures original = independent_pictures(start);
        ASSERT_EQ(original.size(), 3u);
        const QJsonObject sheet_before = report_sheet(inspect_workbook(start), "商品");
        std::string input = start;
        for (std::size_t step = 1; step <= circle.size(); ++step) {
            // Starting from index 1, the steps give (1 + 1) % 3 = 2, then 0, then 1: WPS,
            // floating, and back to Excel's form. No step converts to the form its input already
            // has.
            const PictureForm to = circle[(first + step) % circle.size()];
            SCOPED_TRACE(form_name(to));
            const Converted c = run_convert(input, dir.file("out"), to);
            ASSERT_TRUE(c.outcome.success) << c.outcome.message;
            // Each step must write all three pictures, including the two that share one image.
            EXPECT_EQ(c.outcome.moved_or_written, 3);
            EXPECT_EQ(independent_pictures(c.workbook), with_form(original, form_name(to)));
            // Two distinct images, stored once each however they are placed.
            int media = 0;
            const auto entries = zip_entries(c.workbook);
            ASSERT_TRUE(succeeded(entries));
            // The comparison is a bool and adds 1 for each entry whose name starts with the media
            // folder.
            for (const auto& e : *entries) media += e.name.rfind("xl/media/", 0) == 0;
            EXPECT_EQ(media, 2);
            const QJsonObject sheet = report_sheet(inspect_workbook(c.workbook), "商品");
            // Row heights and column widths must survive each step, or the sizes derived from the
            // cells would drift from one step to the next.
            EXPECT_EQ(sheet.value("row_heights"), sheet_before.value("row_heights"));
            EXPECT_EQ(sheet.value("col_widths"), sheet_before.value("col_widths"));
            if (to == PictureForm::Floating) {
                // Made floating, each picture is as large as it shows in its cell, undistorted: the 40 x 30 one
                // fills B2 (40 x 30 as set), the 20 x 60 one fits C3's default 64 x 20 as 7 x 20.
                std::map<std::string, std::pair<int, int>> sizes;
                for (const auto& i : sheet.value("images").toArray()) {
                    const QJsonObject o = i.toObject();
                    // The report counts rows and columns from zero and cell_reference from one.
                    // Sizes are in EMU, 9525 to a pixel at 96 dpi, so a cx of 381000 is 40 pixels.
                    sizes[xlsx::cell_reference(o.value("from_row").toInt() + 1, o.value("from_col").toInt() + 1)] = {
                        o.value("cx").toInt() / 9525, o.value("cy").toInt() / 9525};
                }
                EXPECT_EQ(sizes["B2"], std::make_pair(40, 30));
                // The 20-pixel row height is the tighter limit: 20 / 60 is a third, and a third of
                // the width 20 is 6.67, rounded to 7. Floating always follows a cell form in this
                // circle, so the original 20 x 60 is not expected here.
                EXPECT_EQ(sizes["C3"], std::make_pair(7, 20));
            }
            input = c.workbook;
        }
    }
}

TEST(PictureConvert, FloatingSizedAnchorsBothCornersInTheCell) {
    TempDir dir;
    // The two cases differ in C3 alone: in B2 the picture is exactly as large as its cell, so both
    // ways of sizing give 40 x 30.
    struct Case {
        PictureForm from;
        std::pair<int, int> b2, c3;  // the pictures' sizes after, in pixels
    };
    // A floating picture keeps its size on its new anchor; one from a cell fits in it as it showed there.
    for (const Case& c : {Case{PictureForm::Floating, {40, 30}, {20, 60}}, Case{PictureForm::ExcelCell, {40, 30}, {7, 20}}}) {
        SCOPED_TRACE(form_name(c.from));
        const std::string start = dir.file(std::string("sized-from-") + form_name(c.from) + ".xlsx");
        make_placed_workbook(dir.file("seed.xlsx"), start, c.from);
        CollectingEvents events;
        ConvertJob job(start, dir.file("out"), events);
        // Run directly rather than through run_convert, which takes a PictureForm and so cannot
        // ask for the sized variant of floating.
        const processing::PictureJobOutcome sized =
            job.run(processing::convert_settings_for(processing::Placement::FloatingSized, {}));
        ASSERT_TRUE(sized.success) << sized.message;
        // Three also where the pictures float already: there the form stays, but each picture gets
        // a new anchor and counts as moved.
        EXPECT_EQ(sized.moved_or_written, 3);
        std::string output;
        for (const std::string& f : folder_files(sized.output_dir))
            if (f.size() > 5 && f.substr(f.size() - 5) == ".xlsx") output = in_folder(sized.output_dir, f);
        // Both floating variants read back as "floating", so this compares pictures, cells and
        // bytes; the kind of anchor is checked separately below.
        EXPECT_EQ(independent_pictures(output), with_form(independent_pictures(start), "floating"));
        std::map<std::string, std::pair<int, int>> sizes;
        for (const auto& i : report_sheet(inspect_workbook(output), "商品").value("images").toArray()) {
            const QJsonObject o = i.toObject();
            // A twoCell anchor fixes both the top-left and the bottom-right corner, and editAs
            // twoCell makes the picture move and resize with its cells.
            EXPECT_EQ(o.value("anchor").toString(), "twoCell");
            EXPECT_EQ(o.value("edit_as").toString(), "twoCell");
            sizes[xlsx::cell_reference(o.value("from_row").toInt() + 1, o.value("from_col").toInt() + 1)] = {
                o.value("cx").toInt() / 9525, o.value("cy").toInt() / 9525};
        }
        EXPECT_EQ(sizes["B2"], c.b2);
        EXPECT_EQ(sizes["C3"], c.c3);
        EXPECT_TRUE(succeeded(validate_package(output)));
        // Floating they are already, in either sense: nothing moves again.
        const Converted again = run_convert(output, dir.file("again"), PictureForm::Floating);
        ASSERT_TRUE(again.outcome.success);
        EXPECT_EQ(again.outcome.moved_or_written, 0);
        CollectingEvents more;
        ConvertJob twice(output, dir.file("again"), more);
        EXPECT_EQ(twice.run(processing::convert_settings_for(processing::Placement::FloatingSized, {})).moved_or_written, 0);
    }
}

// Six pictures, one of which can go into a cell. The anchors give column and row from zero, so (1,
// 1) is B2, (3, 1) is D2 and (5, 1) is F2, the right half of the merged E2:F2.
TEST(PictureConvert, AFloatingPictureStaysWhereItsCellIsTaken) {
    const std::string png = make_png(3, 3, 0x00AA00);
    PictureBook b;
    b.sheet_data = "<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>text</t></is></c><c r=\"C2\"><f>1+1</f><v>2</v></c></row>";
    b.sheet_extra = "<mergeCells count=\"1\"><mergeCell ref=\"E2:F2\"/></mergeCells>";
    // B2 text, C2 formula, D2 twice, F2 inside a merge, G2 an absolute anchor's neighbour.
    b.anchors = one_cell_anchor(1, 1, "rId1") + one_cell_anchor(2, 1, "rId1") + one_cell_anchor(3, 1, "rId1", "first") +
                one_cell_anchor(3, 1, "rId1", "second") + one_cell_anchor(5, 1, "rId1") +
                "<xdr:absoluteAnchor><xdr:pos x=\"0\" y=\"0\"/><xdr:ext cx=\"95250\" cy=\"95250\"/><xdr:pic><xdr:nvPicPr>"
                "<xdr:cNvPr id=\"2\" name=\"a\"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"rId1\"/>"
                "</xdr:blipFill><xdr:spPr/></xdr:pic><xdr:clientData/></xdr:absoluteAnchor>";
    // The anchors all name rId1, so the six pictures share this one image. The target is relative
    // to the drawing's folder and leads to the xl/media/image1.png added below.
    b.drawing_targets = {"../media/image1.png"};
    b.extra = {{"xl/media/image1.png", png}};
    TempDir dir;
    write_zip(dir.file("in.xlsx"), picture_book_parts(b));
    const Converted c = run_convert(dir.file("in.xlsx"), dir.file("out"), PictureForm::ExcelCell);
    ASSERT_TRUE(c.outcome.success) << c.outcome.message;
    // One converted and five kept make up the six anchors. The first picture on D2 finds the cell
    // empty and takes it, which is what stops the second.
    EXPECT_EQ(c.outcome.moved_or_written, 1);
    EXPECT_EQ(c.outcome.skipped, 5);
    std::map<std::string, std::vector<std::string>> notes;
    // Column 1 is the cell and column 7 the note. Rows are appended in index order, so the two
    // notes for D2 also show which picture came first. A picture without a cell is filed under the
    // empty key.
    for (const auto& row : c.rows) notes[row[1]].push_back(row[7]);
    EXPECT_EQ(notes["B2"], std::vector<std::string>{"保持原样: 单元格中已有内容"});
    EXPECT_EQ(notes["C2"], std::vector<std::string>{"保持原样: 单元格中已有公式"});
    EXPECT_EQ(notes["D2"], (std::vector<std::string>{"已转换", "保持原样: 单元格中已有图片"}));
    EXPECT_EQ(notes["F2"], std::vector<std::string>{"保持原样: 单元格在合并区域内"});
    EXPECT_EQ(notes[""], std::vector<std::string>{"保持原样: 不属于任何单元格 (绝对位置)"});
    // The summary gives the total of the kept pictures and also a count for each reason, as
    // checked here for the formula.
    EXPECT_NE(c.texts.find("- 保持原样: 5 张"), std::string::npos) << c.texts;
    EXPECT_NE(c.texts.find("单元格中已有公式: 1 张"), std::string::npos) << c.texts;
    const SeenPictures seen = independent_pictures(c.workbook);
    // A multiset, so that a picture listed twice would be noticed. Each text is cell, form and
    // description, and ends in a space where the anchor gave no description. The absolutely placed
    // picture belongs to no cell and is not among the five.
    std::multiset<std::string> forms;
    for (const auto& [key, p] : seen) forms.insert(key + " " + p.form + " " + p.descr);
    EXPECT_EQ(forms, (std::multiset<std::string>{"商品!B2 floating ", "商品!C2 floating ", "商品!D2 excel first",
                                                 "商品!D2 floating second", "商品!F2 floating "}));
    EXPECT_TRUE(succeeded(validate_package(c.workbook)));
}

TEST(PictureConvert, AWorkbookWithoutPicturesEndsWithASummary) {
    TempDir dir;
    write_zip(dir.file("plain.xlsx"), workbook_parts({{"Sheet1", worksheet_xml("<sheetData/>")}}));
    const Converted c = run_convert(dir.file("plain.xlsx"), dir.file("out"), PictureForm::WpsCell);
    // Having nothing to convert counts as success. The user learns of it from the summary text,
    // and no output folder is left behind.
    EXPECT_TRUE(c.outcome.success);
    EXPECT_NE(c.texts.find("工作簿中没有图片"), std::string::npos) << c.texts;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(dir.file("out"))));
}

}  // namespace
}  // namespace norvelle::test

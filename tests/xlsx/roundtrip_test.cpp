// Workbooks from other producers and the real-world corpus: read everything,
// make every kind of edit, save, and check the result with our own reader,
// with openpyxl, with LibreOffice and against the input package.
#include <gtest/gtest.h>

#include <QJsonArray>

#include <future>
#include <map>
#include <set>

#include "common/log.h"
#include "package_fixture.h"
#include "support/test_support.h"
#include "support/xlsx_check.h"
#include "xlsx/workbook.h"

namespace norvelle::test {
namespace {

using xlsx::CellType;
using xlsx::Workbook;

// Size in pixels of the generated PNG and the size asked for norvelle-1. check_report multiplies
// both by 9525 but spells out 100 and 50 in its pixel_size check, so a new value here needs a
// change there too.
constexpr std::uint32_t kPictureWidth = 100;
constexpr std::uint32_t kPictureHeight = 50;

// What edit_and_save chose and what it saw before editing; the checks compare the saved file with
// this record. When the load fails or no worksheet is found, the defaults stay and no output is
// written.
struct Planned {
    std::string input;
    std::string output;
    std::size_t sheet = 0;  // the edited worksheet
    std::string title;
    // One-based position of the edited cell. It stays at A1 when the sheet has no text cell.
    std::uint32_t row = 1, col = 1;
    std::uint32_t new_row = 1;
    std::optional<std::string> link;
    // Zero-based index of the first visible sheet of whatever kind. It can differ from the edited
    // sheet, for example when a visible chart sheet comes before the first worksheet.
    std::size_t active = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> values;  // the edited sheet before the edits
};

// Reads every cell of every sheet, then makes the edits the job makes.
Planned edit_and_save(const std::string& input, const std::string& output, const std::string& png) {
    Planned p;
    p.input = input;
    p.output = output;
    auto loaded = Workbook::load(input);
    EXPECT_TRUE(loaded.has_value()) << input << ": " << (loaded ? "" : loaded.error().message);
    // EXPECT with a plain return, because gtest's ASSERT macros need a function returning void.
    // The failure is recorded, and the caller still gets one entry per input.
    if (!loaded) return p;
    Workbook& wb = *loaded;
    // Every cell of every sheet reads, in one pass as by position; the edits go
    // to the first visible worksheet.
    for (std::size_t i = 0; i < wb.sheet_count(); ++i) {
        const xlsx::Sheet& s = wb.sheet(i);
        // Flattens position, type, text, formula and metadata into one string, so that two ways of
        // reading can be compared as plain lists and a mismatch prints readably.
        const auto line = [](const xlsx::CellPos& pos, const xlsx::CellValue& v) {
            return std::to_string(pos.row) + "," + std::to_string(pos.col) + " " + std::to_string(static_cast<int>(v.type)) +
                   " [" + v.text + "] " + std::to_string(v.has_formula) + " [" + v.formula + "] " +
                   std::to_string(v.value_metadata);
        };
        std::vector<std::string> by_position, in_one_pass;
        for (const xlsx::CellPos& pos : s.content_positions()) {
            const xlsx::CellValue v = s.value(pos.row, pos.col);
            // A listed position may hold no value only if it carries a hyperlink.
            EXPECT_TRUE(v.type != CellType::Empty || s.hyperlink_target(pos.row, pos.col)) << pos.row << "," << pos.col;
            by_position.push_back(line(pos, v));
        }
        s.for_each_content([&](const xlsx::CellPos& pos, const xlsx::CellValue& v) { in_one_pass.push_back(line(pos, v)); });
        // Vector equality also compares order and length, so for_each_content must visit the same
        // cells in the same sequence as content_positions.
        EXPECT_EQ(in_one_pass, by_position) << s.title();
    }
    bool found = false;
    // The first pass takes visible worksheets only; the second also accepts a hidden one. A
    // workbook whose only worksheet is hidden behind a chart sheet is therefore still edited.
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (std::size_t i = 0; i < wb.sheet_count() && !found; ++i) {
            const xlsx::Sheet& s = wb.sheet(i);
            if (s.kind() != xlsx::SheetKind::Worksheet || (pass == 0 && s.hidden())) continue;
            found = true;
            p.sheet = i;
            p.title = s.title();
            // Taken before the edits below, since the loaded workbook is changed in place. Only
            // the text is kept, not type or formula.
            for (const xlsx::CellPos& pos : s.content_positions()) p.values[{pos.row, pos.col}] = s.value(pos.row, pos.col).text;
            // The first text cell (as a link cell would be), else A1.
            for (const xlsx::CellPos& pos : s.content_positions()) {
                if (s.value(pos.row, pos.col).type == CellType::Text) {
                    p.row = pos.row;
                    p.col = pos.col;
                    break;
                }
            }
            // Read once row and col are settled. Emptying the cell's text must leave this link in
            // place, which check_read_back verifies.
            p.link = s.hyperlink_target(p.row, p.col);
            // Leaves one row free after the last one: with max_row 10 the new text goes to row 12.
            // Even when the edited cell is in row 10, the second picture starts in row 11, above
            // the new text.
            p.new_row = s.max_row() + 2;
        }
    }
    EXPECT_TRUE(found) << input;
    if (!found) return p;
    // Chart sheets count here too, unlike in the search for the edited sheet. With every sheet
    // hidden, the index stays 0.
    for (std::size_t i = 0; i < wb.sheet_count(); ++i) {
        if (!wb.sheet(i).hidden()) {
            p.active = i;
            break;
        }
    }
    xlsx::Sheet& s = wb.sheet(p.sheet);
    const std::vector<std::uint8_t> bytes(png.begin(), png.end());
    s.set_row_height(p.row, 75);
    s.set_column_width(p.col, 19.0);
    EXPECT_TRUE(succeeded(s.add_picture_from_bytes({p.row, p.col}, bytes, {kPictureWidth, kPictureHeight, "norvelle-1"})));
    // The same bytes again, one row lower and with width 0. The zero must reach the file as an
    // extent of 0 rather than be replaced by the image's own width, and both pictures must share
    // one media entry.
    EXPECT_TRUE(succeeded(s.add_picture_from_bytes({p.row + 1, p.col}, bytes, {0, 100, "norvelle-2"})));
    // The cell must remain a text cell holding an empty string, not disappear; check_read_back
    // tests both its type and its text.
    s.set_cell_text(p.row, p.col, "");
    // The ampersand and angle brackets need escaping in XML, and the Chinese characters test the
    // encoding on the way out and back.
    s.set_cell_text(p.new_row, 1, "新行 & <新>");
    s.reset_view();
    wb.activate_first_sheet();
    EXPECT_TRUE(succeeded(wb.save(output))) << input;
    return p;
}

// (a) Our own reader sees the edits and every other value as it was.
void check_read_back(const Planned& p) {
    auto saved = Workbook::load(p.output);
    ASSERT_TRUE(saved.has_value()) << p.output << ": " << saved.error().message;
    const xlsx::Sheet& s = saved->sheet(p.sheet);
    EXPECT_EQ(s.value(p.row, p.col).type, CellType::Text);
    EXPECT_EQ(s.value(p.row, p.col).text, "");
    // Compares optionals, so a cell that had no link before must not have gained one.
    EXPECT_EQ(s.hyperlink_target(p.row, p.col), p.link);
    EXPECT_EQ(s.value(p.new_row, 1).text, "新行 & <新>");
    for (const auto& [pos, text] : p.values) {
        // The edited cell is the one old position whose text was meant to change.
        if (pos == std::make_pair(p.row, p.col)) continue;
        EXPECT_EQ(s.value(pos.first, pos.second).text, text) << pos.first << "," << pos.second;
    }
}

// (b) openpyxl (and the XML itself, read by Python) sees pictures, sizes and views.
void check_report(const Planned& p, const QJsonObject& report, bool openpyxl_reads_input) {
    ASSERT_FALSE(report.contains("error")) << report.value("error").toString().toStdString();
    EXPECT_EQ(report.value("active_sheet_index").toInt(), static_cast<int>(p.active));
    const QJsonObject sheet = report_sheet(report, QString::fromStdString(p.title));
    ASSERT_FALSE(sheet.isEmpty());
    // For inputs that openpyxl cannot read, its error is tolerated in the output too, but the
    // remaining checks on the report still apply.
    if (openpyxl_reads_input) {
        EXPECT_FALSE(sheet.contains("openpyxl_error")) << sheet.value("openpyxl_error").toString().toStdString();
    }
    std::map<QString, QJsonObject> ours;
    for (const auto& v : sheet.value("images").toArray()) {
        const QJsonObject image = v.toObject();
        // The input may bring its own pictures; ours are told apart by the name given to
        // add_picture_from_bytes, which the report shows as descr.
        if (image.value("descr").toString().startsWith("norvelle-")) ours[image.value("descr").toString()] = image;
    }
    // Must come before the lookups below, since operator[] on a map would quietly insert an empty
    // object for a missing picture.
    ASSERT_EQ(ours.size(), 2u);
    const QJsonObject first = ours["norvelle-1"], second = ours["norvelle-2"];
    EXPECT_EQ(first.value("anchor").toString(), "oneCell");
    // Anchors count from zero and Planned from one: cell C5 is from_col 2 and from_row 4. The
    // second picture sits one row lower, so its from_row equals p.row without subtraction.
    EXPECT_EQ(first.value("from_col").toInt(), static_cast<int>(p.col - 1));
    EXPECT_EQ(first.value("from_row").toInt(), static_cast<int>(p.row - 1));
    EXPECT_EQ(first.value("col_off").toInt(), 0);
    EXPECT_EQ(first.value("row_off").toInt(), 0);
    // Drawing extents are in EMU, 914400 to the inch, which is 9525 per pixel at 96 dpi. Width 100
    // gives 952500 and height 50 gives 476250.
    EXPECT_EQ(first.value("cx").toDouble(), kPictureWidth * 9525.0);
    EXPECT_EQ(first.value("cy").toDouble(), kPictureHeight * 9525.0);
    EXPECT_EQ(first.value("pixel_size").toArray(), (QJsonArray{100, 50}));
    EXPECT_EQ(second.value("from_row").toInt(), static_cast<int>(p.row));
    EXPECT_EQ(second.value("cx").toDouble(), 0.0);
    EXPECT_EQ(second.value("cy").toDouble(), 100 * 9525.0);
    EXPECT_EQ(first.value("media").toString(), second.value("media").toString());  // one image, two pictures
    // Row heights are keyed by the decimal row number, column widths below by letter, so column 3
    // is looked up as "C".
    const QJsonObject height = sheet.value("row_heights").toObject().value(QString::number(p.row)).toObject();
    EXPECT_EQ(height.value("height").toDouble(), 75.0);
    EXPECT_TRUE(height.value("custom").toBool());
    const QJsonObject width =
        sheet.value("col_widths").toObject().value(QString::fromStdString(xlsx::column_letter(p.col))).toObject();
    EXPECT_EQ(width.value("width").toDouble(), 19.0);
    EXPECT_TRUE(width.value("custom").toBool());
    const QJsonObject views = sheet.value("views").toObject();
    EXPECT_EQ(views.value("top_left_cell").toString(), "A1");
    const QJsonArray selections = views.value("selections").toArray();
    ASSERT_FALSE(selections.isEmpty());
    EXPECT_EQ(selections.first().toObject().value("active_cell").toString(), "A1");
    EXPECT_EQ(selections.first().toObject().value("sqref").toString(), "A1");
    // Exactly one tab may be selected. Several selected tabs would open as a group in Excel, where
    // typing in one sheet changes them all.
    int selected = 0;
    const QJsonArray sheets = report.value("sheets").toArray();
    for (int i = 0; i < sheets.size(); ++i) {
        if (sheets[i].toObject().value("views").toObject().value("tab_selected").toBool()) {
            ++selected;
            EXPECT_EQ(i, static_cast<int>(p.active));
        }
    }
    EXPECT_EQ(selected, 1);
}

// (d) What we did not change keeps its bytes, in its place; new entries come after.
void check_entries(const Planned& p) {
    auto before = entry_stats(p.input);
    const auto after = entry_stats(p.output);
    // The calculation chain goes when a formula cell was given a text.
    before.erase(std::remove_if(before.begin(), before.end(),
                                [&](const EntryStat& e) {
                                    // Drops the calculation chain from the expected list only when
                                    // the output lacks it. One that is still there is compared
                                    // like any other entry.
                                    return e.name.find("calcChain") != std::string::npos &&
                                           std::none_of(after.begin(), after.end(), [&](const EntryStat& a) { return a.name == e.name; });
                                }),
                 before.end());
    // Guards the indexing below; extra entries at the end of the output are allowed.
    ASSERT_GE(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        const EntryStat& b = before[i];
        const EntryStat& a = after[i];
        // Compares by position, so order matters as well as presence. It stops at the first
        // mismatch, because every later pair would be shifted too.
        ASSERT_EQ(a.name, b.name) << p.input;
        // Matches on parts of the path, so relationship files such as
        // xl/worksheets/_rels/sheet1.xml.rels are covered as well. Shared strings and styles are
        // not in the list: the edits must leave xl/sharedStrings.xml and xl/styles.xml byte for
        // byte as they were.
        const bool part_we_write = b.name.find("worksheets/") != std::string::npos ||
                                   b.name.find("chartsheets/") != std::string::npos ||
                                   b.name.find("drawings/") != std::string::npos ||
                                   b.name.find("workbook.xml") != std::string::npos || b.name == "[Content_Types].xml" ||
                                   b.name.find("sheets/") != std::string::npos;
        if (part_we_write) continue;
        EXPECT_EQ(a.crc, b.crc) << p.input << " " << b.name;
        EXPECT_EQ(a.size, b.size) << p.input << " " << b.name;
        if (b.size == 0) continue;  // an empty entry has no data to keep (libzip writes an empty deflate stream)
        // Equal checksum and size only prove equal content. Compressed size and method also catch
        // an entry that was unpacked and compressed again.
        EXPECT_EQ(a.compressed_size, b.compressed_size) << p.input << " " << b.name;
        EXPECT_EQ(a.method, b.method) << p.input << " " << b.name;
    }
}

// Bare file names, without folder, for which check_all leaves out or relaxes one check. An empty
// set means that check applies to every workbook.
struct Exceptions {
    std::set<std::string> openpyxl_cannot_read;  // the input already fails in openpyxl
    std::set<std::string> strict;                // the Python inspector reads transitional namespaces only
    std::set<std::string> libreoffice_hangs;     // LibreOffice does not finish the input itself
};

void check_all(const std::vector<Planned>& planned, const Exceptions& except) {
    std::vector<std::string> outputs, office;
    for (const Planned& p : planned) {
        outputs.push_back(p.output);
        // The office list may be shorter than the planned one, while outputs keeps every entry so
        // that reports[i] belongs to planned[i].
        if (!except.libreoffice_hangs.count(std::filesystem::u8path(p.input).filename().u8string())) office.push_back(p.output);
    }
    // (c) LibreOffice opens and converts every result: one process for the whole batch,
    // running while openpyxl reads them.
    auto office_result = std::async(std::launch::async, [office] { return libreoffice_check(office); });
    const std::vector<QJsonObject> reports = inspect_workbooks(outputs);
    for (std::size_t i = 0; i < planned.size(); ++i) {
        SCOPED_TRACE(planned[i].input);
        check_read_back(planned[i]);
        const std::string name = std::filesystem::u8path(planned[i].input).filename().u8string();
        // Strict files skip the report entirely but still go through our own reader and the entry
        // comparison.
        if (!except.strict.count(name)) check_report(planned[i], reports[i], !except.openpyxl_cannot_read.count(name));
        check_entries(planned[i]);
    }
    EXPECT_TRUE(succeeded(office_result.get()));
}

TEST(XlsxRoundTrip, WorkbooksFromOtherProducers) {
    TempDir dir;
    const std::string png = make_png(kPictureWidth, kPictureHeight, 0xCC3333);
    const std::string picture = dir.file("existing.png");
    write_file(picture, make_png(20, 20));

    // openpyxl: styles, hyperlinks, merges, freeze panes, an existing picture and a chart.
    const std::string by_openpyxl = dir.file("openpyxl.xlsx");
    QJsonObject cells{{"A1", "title"},
                      {"B2", QJsonObject{{"value", "https://example.com/a.png"}, {"hyperlink", "https://example.com/a.png"}, {"bold", true}}},
                      {"C3", 3.5},
                      {"D4", "=SUM(C3:C3)"}};
    QJsonObject main{{"title", "数据 1"},
                     {"cells", cells},
                     {"merged", QJsonArray{"E1:F2"}},
                     {"col_widths", QJsonObject{{"B", 40}}},
                     {"row_heights", QJsonObject{{"2", 30}}},
                     {"freeze", "B2"},
                     {"images", QJsonArray{QJsonObject{{"cell", "H8"}, {"path", QString::fromStdString(picture)}, {"width", 20}, {"height", 20}}}},
                     {"charts", QJsonArray{QJsonObject{{"cell", "J2"}, {"data", "C3:C3"}, {"data_sheet", "数据 1"}}}}};
    // The hidden first sheet pushes the first visible one to index 1, while the spec makes index 2
    // active. The edit therefore has to move the active tab, not just keep it.
    QJsonObject spec{{"sheets", QJsonArray{QJsonObject{{"title", "Hidden"}, {"state", "hidden"}, {"cells", QJsonObject{{"A1", 1}}}},
                                           main, QJsonObject{{"title", "Last"}}}},
                     {"active", 2}};
    ASSERT_TRUE(succeeded(make_workbook(spec, by_openpyxl)));

    // LibreOffice: a workbook converted from CSV.
    const std::string csv = dir.file("lo.csv");
    write_file(csv, std::string("name,link\nx,https://example.com/b.png\n"));
    const std::string lo_dir = dir.file("lo");
    const ProcessResult converted = run_process(
        system_python(), {xlsx_tools_script(), "convert", "--to", "xlsx", "--outdir", lo_dir, "--any-format", csv}, {}, 240000);
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    const std::string by_libreoffice = lo_dir + "/0_lo.xlsx";
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::u8path(by_libreoffice))) << converted.out;

    // Hand-written: no styles, no r attributes, inline strings, a prefixed namespace.
    const std::string by_hand = dir.file("hand.xlsx");
    // Without r attributes a cell's place follows from its order: the link text is A1 and the
    // number A2. The edit then empties A1 and writes its new text to row 4.
    write_zip(by_hand, workbook_parts({{"手写", worksheet_xml("<sheetData><row><c t=\"inlineStr\"><is><t>https://example.com/c.png</t></is></c></row>"
                                                              "<row><c><v>2</v></c></row></sheetData>")}}));

    std::vector<Planned> planned;
    for (const std::string& in : {by_openpyxl, by_libreoffice, by_hand})
        planned.push_back(edit_and_save(in, in + ".out.xlsx", png));
    EXPECT_EQ(planned[0].title, "数据 1");
    EXPECT_EQ(planned[0].active, 1u);  // the first sheet is hidden
    check_all(planned, Exceptions{});
    for (const Planned& p : planned) EXPECT_TRUE(succeeded(validate_package(p.output))) << p.input;
}

TEST(XlsxRoundTrip, RealWorldCorpus) {
    if (!corpus_available()) GTEST_SKIP() << "no corpus";
    log::Capture capture;  // some corpus files log warnings
    // Deliberately broken files and the message each must give.
    const std::map<std::string, std::string> broken = {
        {"58616.xlsx", "密码"},
        {"protected_passtika.xlsx", "密码"},
        {"clusterfuzz-testcase-minimized-POIFuzzer-5040805309710336.xlsx", "zip"},
        {"clusterfuzz-testcase-minimized-POIXSSFFuzzer-4828727001088000.xlsx", "zip"},
        {"clusterfuzz-testcase-minimized-XLSX2CSVFuzzer-5636439151607808.xlsx", "zip"},
        {"crash-274d6342e4842d61be0fb48eaadad6208ae767ae.xlsx", "zip"},
        {"duplicate-filename.xlsx", "重名"},
        {"duplicate-filename-case-insensitive.xlsx", "重名"},
        {"poc-xmlbomb.xlsx", "DTD"},
        {"poc-xmlbomb-empty.xlsx", "DTD"},
        {"xlsx-corrupted.xlsx", "不是有效的 XML"},
    };
    Exceptions except;
    except.openpyxl_cannot_read = {"LO_tdf100709.xlsx", "picture.xlsx", "style-alternate-content.xlsx", "wtf_path.xlsx",
                                   "xlsx-stream-d-date-cell.xlsx"};
    except.strict = {"sample.strict.xlsx", "SampleSS.strict.xlsx", "SimpleStrict.xlsx", "sheet_visibility_strict.xlsx",
                     "LO_universal-content-strict.xlsx"};
    // A comment at XFD1048576: LibreOffice 7.4 converts the original for minutes.
    except.libreoffice_hangs = {"comment03.xlsx"};
    TempDir dir;
    const std::string png = make_png(kPictureWidth, kPictureHeight, 0x33CC33);
    std::vector<Planned> planned;
    std::size_t refused = 0;
    std::vector<std::filesystem::path> files;
    // The corpus is two levels deep, a folder per source with the workbooks inside.
    for (const auto& folder : std::filesystem::directory_iterator(std::filesystem::u8path(corpus_path("xlsx")))) {
        for (const auto& f : std::filesystem::directory_iterator(folder.path())) files.push_back(f.path());
    }
    // Directory iteration has no specified order; sorting makes runs and their failure output
    // repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string name = file.filename().u8string();
        const std::string input = file.u8string();
        SCOPED_TRACE(input);
        if (auto it = broken.find(name); it != broken.end()) {
            auto wb = Workbook::load(input);
            ASSERT_FALSE(wb.has_value());
            EXPECT_NE(wb.error().message.find(it->second), std::string::npos) << wb.error().message;
            ++refused;
            continue;
        }
        // The folder name goes in front so that equal file names from two folders do not overwrite
        // each other: WithDrawing.xlsx in poi becomes poi_WithDrawing.xlsx.out.xlsx. The schema
        // check at the end of this test relies on this pattern.
        const std::string output = dir.file(file.parent_path().filename().u8string() + "_" + name + ".out.xlsx");
        planned.push_back(edit_and_save(input, output, png));
    }
    // Also fails when a listed file is absent from the corpus, which the loop alone would not
    // notice.
    EXPECT_EQ(refused, broken.size());
    check_all(planned, except);
    // The parts we write follow the schemas, for a few producers.
    for (const char* name : {"libxlsxwriter_image05.xlsx", "poi_WithDrawing.xlsx", "closedxml_NoReferencesOnRowsOrCells.xlsx",
                                    "sheetjs_freeze.xlsx", "generated_x_hopper_png.xlsx"}) {
        EXPECT_TRUE(succeeded(validate_package(dir.file(name + std::string(".out.xlsx"))))) << name;
    }
}

}  // namespace
}  // namespace norvelle::test

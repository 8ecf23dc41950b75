// Loading a workbook and reading its cells, hyperlinks and sheets.
#include <gtest/gtest.h>

#include <cstring>

#include "package_fixture.h"
#include "support/test_support.h"
#include "xlsx/package.h"
#include "xlsx/workbook.h"

namespace norvelle::test {
namespace {

using xlsx::CellPos;
using xlsx::CellType;
using xlsx::Workbook;

// Zips the parts into the test's own temporary directory and loads the result. A refused load
// first records a failure carrying the loader's message, so the log says why the markup was not
// accepted.
Workbook load_parts(const TempDir& dir, const Parts& parts, const std::string& name = "book.xlsx") {
    const std::string path = dir.file(name);
    write_zip(path, parts);
    auto wb = Workbook::load(path);
    EXPECT_TRUE(wb.has_value()) << (wb ? "" : wb.error().message);
    // GoogleTest's ASSERT macros need a function returning void, so the throw is what stops the
    // test here. Without it the return below would dereference an empty result.
    if (!wb) throw std::runtime_error("load failed");
    return std::move(*wb);
}

// Turns positions into plain pairs that GoogleTest can compare and print. The order is kept, so
// every comparison built on this checks the order of the positions as well as their set.
std::vector<std::pair<std::uint32_t, std::uint32_t>> as_pairs(const std::vector<CellPos>& positions) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const CellPos& p : positions) out.emplace_back(p.row, p.col);
    return out;
}

// One row holds a cell of each kind, and each column is then checked for type, text and formula.
// Columns are numbered from 1, so A1 is column 1 and L1 is column 12.
TEST(XlsxRead, CellValuesOfEveryKind) {
    // Four strings, indexed from 0. Index 1 joins its two runs into "rich text" and must leave out
    // the phonetic text, index 2 holds an escape that reads as a carriage return, and index 3 is
    // nothing but two spaces that must survive.
    const std::string strings =
        "<si><t>plain</t></si>"
        "<si><r><t xml:space=\"preserve\">rich </t></r><r><rPr><b/></rPr><t>text</t></r><rPh sb=\"0\" eb=\"1\"><t>ruby</t></rPh></si>"
        "<si><t>a_x000D_b</t></si>"
        "<si><t xml:space=\"preserve\">  </t></si>";
    // The dimension claims A1 alone while the cells run to L1, so a reader that trusted it would
    // lose eleven of the twelve cells.
    const std::string sheet = worksheet_xml(
        "<dimension ref=\"A1\"/><sheetData><row r=\"1\">"
        "<c r=\"A1\" t=\"s\"><v>0</v></c>"
        "<c r=\"B1\" t=\"s\"><v>1</v></c>"
        "<c r=\"C1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line &amp; &#x4E2D;</t></r></is></c>"
        "<c r=\"D1\"><v>3.50</v></c>"
        "<c r=\"E1\" t=\"b\"><v>1</v></c>"
        "<c r=\"F1\" t=\"e\"><v>#N/A</v></c>"
        "<c r=\"G1\" t=\"str\"><f>CONCAT(\"a\",\"b\")</f><v>ab</v></c>"
        "<c r=\"H1\" s=\"3\"/>"
        "<c r=\"I1\" t=\"s\"><v>2</v></c>"
        "<c r=\"J1\" t=\"s\"><v>3</v></c>"
        "<c r=\"K1\"><f>1+1</f><v>2</v></c>"
        "<c r=\"L1\" t=\"s\"><v>99</v></c>"
        "</row></sheetData>");
    TempDir dir;
    Workbook wb = load_parts(dir, workbook_parts({{"S", sheet}}, strings));
    const xlsx::Sheet& s = wb.sheet(0);
    struct Case {
        std::uint32_t col;
        CellType type;
        std::string text;
        std::string formula;
    };
    // Numbers keep their stored spelling, so 3.50 does not become 3.5, while a boolean 1 reads as
    // TRUE. H1 carries only a style and reads as empty. L1 asks for string 99 of a table of four
    // and also reads as empty, without an error.
    const std::vector<Case> cases = {
        {1, CellType::Text, "plain", ""},       {2, CellType::Text, "rich text", ""},
        {3, CellType::Text, "inline & 中", ""}, {4, CellType::Number, "3.50", ""},
        {5, CellType::Boolean, "TRUE", ""},     {6, CellType::Error, "#N/A", ""},
        {7, CellType::Text, "ab", "CONCAT(\"a\",\"b\")"},
        {8, CellType::Empty, "", ""},           {9, CellType::Text, "a\rb", ""},
        {10, CellType::Text, "  ", ""},         {11, CellType::Number, "2", "1+1"},
        {12, CellType::Empty, "", ""},  // an index past the table
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("column " + xlsx::column_letter(c.col));
        const xlsx::CellValue v = s.value(1, c.col);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.formula, c.formula);
    }
    // Positions that no cell is stored for, in a missing row or past the last column, read as
    // empty too.
    EXPECT_EQ(s.value(2, 1).type, CellType::Empty);
    EXPECT_EQ(s.value(1, 13).type, CellType::Empty);
    // H1 and L1 are stored but have no value, so columns 8 and 12 are left out. J1 stays in: two
    // spaces count as content.
    const auto positions = as_pairs(s.content_positions());
    const decltype(positions) expected = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 9}, {1, 10}, {1, 11}};
    EXPECT_EQ(positions, expected);
}

TEST(XlsxRead, PositionsFollowTheStoredCellsNotTheDimension) {
    // r is optional on rows and cells: a row follows the previous row, a cell the previous cell.
    const std::string sheet = worksheet_xml(
        "<dimension ref=\"A1:Z99\"/><sheetData>"
        "<row><c><v>1</v></c><c><v>2</v></c></row>"
        "<row r=\"5\"><c r=\"C5\"><v>3</v></c><c><v>4</v></c></row>"
        "<row><c><v>5</v></c></row>"
        "<row r=\"9\" ht=\"30\" customHeight=\"1\"/>"
        "</sheetData>");
    // The first row has no r and becomes row 1, with cells A1 and B1. In row 5 the cell after C5
    // becomes D5. The row after that becomes row 6, and its only cell starts over at column A.
    TempDir dir;
    Workbook wb = load_parts(dir, workbook_parts({{"S", sheet}}));
    const xlsx::Sheet& s = wb.sheet(0);
    // The result is neither the 99 of the dimension nor the 9 of the row that only sets a height.
    // The last row with a cell is 6, and the widest cell is D5, hence column 4.
    EXPECT_EQ(s.max_row(), 6u);  // a row without cells does not count
    EXPECT_EQ(s.max_column(), 4u);
    const auto positions = as_pairs(s.content_positions());
    const decltype(positions) expected = {{1, 1}, {1, 2}, {5, 3}, {5, 4}, {6, 1}};
    EXPECT_EQ(positions, expected);
    EXPECT_EQ(s.value(5, 4).text, "4");
    EXPECT_EQ(s.value(6, 1).text, "5");
}

// The file stores B3, A3 and A1 in that order. Positions must still come out by row and then by
// column, and a look-up must not depend on the stored order.
TEST(XlsxRead, RowsAndCellsOutOfOrderAreFoundByPosition) {
    const std::string sheet = worksheet_xml(
        "<sheetData><row r=\"3\"><c r=\"B3\"><v>32</v></c><c r=\"A3\"><v>31</v></c></row>"
        "<row r=\"1\"><c r=\"A1\"><v>11</v></c></row></sheetData>");
    TempDir dir;
    Workbook wb = load_parts(dir, workbook_parts({{"S", sheet}}));
    const auto positions = as_pairs(wb.sheet(0).content_positions());
    const decltype(positions) expected = {{1, 1}, {3, 1}, {3, 2}};
    EXPECT_EQ(positions, expected);
    EXPECT_EQ(wb.sheet(0).value(3, 1).text, "31");
}

TEST(XlsxRead, HyperlinksAndMergedRanges) {
    const std::string sheet = worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>caption</t></is></c>"
        "<c r=\"E1\" t=\"inlineStr\"><is><t>top</t></is></c></row>"
        "<row r=\"2\"><c r=\"F2\" t=\"inlineStr\"><is><t>under the merge</t></is></c></row>"
        "<row r=\"4\"><c r=\"D4\"><v>1</v></c></row></sheetData>"
        "<mergeCells count=\"1\"><mergeCell ref=\"E1:F2\"/></mergeCells>"
        "<hyperlinks>"
        "<hyperlink ref=\"A1\" r:id=\"rId1\"/>"
        "<hyperlink ref=\"B1:B3\" r:id=\"rId2\"/>"
        "<hyperlink ref=\"C1\" location=\"'Other'!A1\" display=\"go\"/>"
        "<hyperlink ref=\"D1\" r:id=\"rId9\"/>"
        "<hyperlink ref=\"E1:F2\" r:id=\"rId3\"/>"
        "</hyperlinks>");
    // The relationship part defines rId1 to rId3 only, so the rId9 used on D1 leads nowhere. The
    // workbook has to load all the same.
    TempDir dir;
    Workbook wb = load_parts(
        dir, workbook_parts({{"S", sheet,
                              hyperlink_rels({"https://a.test/1.png", "https://a.test/range.png", "https://a.test/m.png"})}}));
    const xlsx::Sheet& s = wb.sheet(0);
    EXPECT_EQ(s.hyperlink_target(1, 1), std::optional<std::string>("https://a.test/1.png"));
    // A hyperlink over a range answers for each of its cells, here B1 to B3, though none of them
    // is stored. The row below the range has no target.
    for (std::uint32_t row = 1; row <= 3; ++row)
        EXPECT_EQ(s.hyperlink_target(row, 2), std::optional<std::string>("https://a.test/range.png")) << row;
    EXPECT_EQ(s.hyperlink_target(4, 2), std::nullopt);
    EXPECT_EQ(s.hyperlink_target(1, 3), std::nullopt);  // a place inside the workbook has no target
    EXPECT_EQ(s.hyperlink_target(1, 4), std::nullopt);  // a relationship that does not exist
    // Only the top-left cell of a merged range has a value or a hyperlink.
    EXPECT_EQ(s.hyperlink_target(1, 5), std::optional<std::string>("https://a.test/m.png"));
    // F2 lies under the merge E1:F2. Both its stored text and the hyperlink that covers it are
    // hidden, while E1 keeps its own.
    EXPECT_EQ(s.hyperlink_target(2, 6), std::nullopt);
    EXPECT_EQ(s.value(2, 6).type, CellType::Empty);
    EXPECT_EQ(s.value(1, 5).text, "top");
    // B1, B2 and B3 are listed for their hyperlink alone. C1 and D1 are missing because they have
    // neither a stored cell nor a target, and the merge contributes E1 once.
    const auto positions = as_pairs(s.content_positions());
    const decltype(positions) expected = {{1, 1}, {1, 2}, {1, 5}, {2, 2}, {3, 2}, {4, 4}};
    EXPECT_EQ(positions, expected);
}

TEST(XlsxRead, HugeRangesCostTheStoredCells) {
    // The used range reaches XFD1048576 and a hyperlink covers the whole sheet.
    const std::string sheet = worksheet_xml(
        "<sheetData><row r=\"2\"><c r=\"B2\"><v>1</v></c></row>"
        "<row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"A1:XFD1048576\" r:id=\"rId1\"/></hyperlinks>");
    // A second sheet: the same hyperlink over a small used range is spelled out cell by cell.
    const std::string small = worksheet_xml(
        "<sheetData><row r=\"2\"><c r=\"B2\"><v>1</v></c></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"A1:XFD1048576\" r:id=\"rId1\"/></hyperlinks>");
    // The whole sheet is 1048576 rows by 16384 columns, about 17 billion positions. Walking them
    // all for one hyperlink would never finish in practice, so the big sheet must answer from its
    // stored cells.
    TempDir dir;
    Workbook wb = load_parts(dir, workbook_parts({{"Big", sheet, hyperlink_rels({"https://a.test/x"})},
                                                  {"Small", small, hyperlink_rels({"https://a.test/x"})}}));
    EXPECT_EQ(wb.sheet(0).max_row(), 1048576u);
    EXPECT_EQ(wb.sheet(0).max_column(), 16384u);
    // Only the two stored cells are listed, although the hyperlink covers everything between them.
    const auto big = as_pairs(wb.sheet(0).content_positions());
    const decltype(big) expected_big = {{2, 2}, {1048576, 16384}};
    EXPECT_EQ(big, expected_big);
    // A direct look-up still finds the target on a position that the list above leaves out. Code
    // that walks the positions therefore does not see every linked cell of a sheet like this.
    EXPECT_EQ(wb.sheet(0).hyperlink_target(77, 77), std::optional<std::string>("https://a.test/x"));
    // Here the used range ends at B2, so the hyperlink is cut to two rows by two columns. That
    // gives four positions, three of them without a stored cell.
    const auto small_positions = as_pairs(wb.sheet(1).content_positions());
    const decltype(small_positions) expected_small = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    EXPECT_EQ(small_positions, expected_small);
}

// Writes everything a cell value carries as one line of text, so two walks can be compared as
// strings. The type is printed as its enumerator's number: the 61 in A6 gives a line starting "6,1
// t2 [61] f0". The literals searched for below depend on that numbering and on this format.
std::string line(const CellPos& p, const xlsx::CellValue& v) {
    return std::to_string(p.row) + "," + std::to_string(p.col) + " t" + std::to_string(static_cast<int>(v.type)) + " [" +
           v.text + "] f" + std::to_string(v.has_formula) + "[" + v.formula + "] vm" + std::to_string(v.value_metadata) +
           "\n";
}
// What a walk over the sheet reads: in one pass, and by a look-up per position.
std::string stream_of(const xlsx::Sheet& s) {
    // Lines are appended in the order of the calls, so a walk that visits the right cells in the
    // wrong order also fails the comparison.
    std::string out;
    s.for_each_content([&](const CellPos& p, const xlsx::CellValue& v) { out += line(p, v); });
    return out;
}
// The reference for stream_of: it takes the positions first and then reads each one on its own.
// The two must give the same string for any sheet, including one with repeated cells or unsaved
// edits.
std::string looked_up(const xlsx::Sheet& s) {
    std::string out;
    for (const CellPos& p : s.content_positions()) out += line(p, s.value(p.row, p.col));
    return out;
}

// The one-pass walk and the look-ups must not disagree on any sheet, so the test compares them on
// awkward markup, first as loaded and then after edits.
TEST(XlsxRead, OnePassReadsWhatPositionsAndValuesRead) {
    // The table has three strings, the last of them empty. C1 uses that empty one, and D1 asks for
    // index 7, past the end.
    const std::string strings =
        "<si><t>https://a.test/1.png</t></si>"
        "<si><r><t xml:space=\"preserve\">rich </t></r><r><rPr><b/></rPr><t>text</t></r><rPh sb=\"0\" eb=\"1\"><t>ruby</t></rPh></si>"
        "<si><t/></si>";
    // Every kind of value, rows and cells without r, out of order, repeated
    // (which Excel never writes, yet files carry), and cells under a merge.
    const std::string cells =
        "<sheetData>"
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"s\"><v>2</v></c>"
        "<c r=\"D1\" t=\"s\"><v>7</v></c><c r=\"E1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line &amp; &#x4E2D;</t></r></is></c>"
        "<c r=\"F1\" t=\"str\"><f>A1</f><v>https://a.test/1.png</v></c><c r=\"G1\" t=\"e\"><v>#N/A</v></c>"
        "<c r=\"H1\" t=\"b\"><v>0</v></c><c r=\"I1\" s=\"2\"><v>1.5</v></c><c r=\"J1\"/><c r=\"K1\" s=\"1\"/>"
        "<c r=\"L1\" t=\"d\"><v>2024-01-02</v></c><c r=\"M1\" t=\"e\" vm=\"1\"><v>#VALUE!</v></c><c r=\"N1\"><v></v></c></row>"
        "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" ref=\"A2:A4\" si=\"0\">B2*2</f><v>4</v></c><c r=\"B2\"><v>2</v></c></row>"
        "<row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/><v>6</v></c><c><v>3</v></c><c t=\"inlineStr\"><is><t>no r</t></is></c></row>"
        "<row><c r=\"A4\"><f t=\"shared\" si=\"0\"/></c><c r=\"C4\" t=\"str\"><f>_xlfn.DISPIMG(\"ID_1\",1)</f><v>=DISPIMG</v></c></row>"
        "<row r=\"6\"><c r=\"C6\"><v>63</v></c><c r=\"A6\"><v>61</v></c><c r=\"A6\"><v>61 again</v></c>"
        "<c r=\"B6\"/><c r=\"B6\" t=\"inlineStr\"><is><t>after an empty twin</t></is></c></row>"
        "<row r=\"5\"><c r=\"A5\" t=\"inlineStr\"><is><t>top of merge</t></is></c><c r=\"B5\"><v>hidden</v></c></row>"
        "<row r=\"8\"/><row r=\"8\"><c r=\"A8\"><v>in a repeated row</v></c></row>"
        "<row r=\"9\"><c r=\"A9\"><v>91</v></c></row><row r=\"9\"><c r=\"A9\"><v>92</v></c><c r=\"B9\"><v>93</v></c></row>"
        "</sheetData>"
        "<mergeCells count=\"1\"><mergeCell ref=\"A5:B5\"/></mergeCells>";
    // The same cells with hyperlinks, over stored and unstored cells.
    const std::string links = "<hyperlinks><hyperlink ref=\"J1\" r:id=\"rId1\"/><hyperlink ref=\"D7:E8\" r:id=\"rId2\"/>"
                              "<hyperlink ref=\"A2\" location=\"'S'!A1\"/></hyperlinks>";
    // Both sheets hold the same cells and differ only in the hyperlinks, so the walk is tried with
    // and without positions that come from a link alone.
    TempDir dir;
    Workbook wb = load_parts(
        dir, workbook_parts({{"Plain", worksheet_xml(cells)},
                             {"Linked", worksheet_xml(cells + links), hyperlink_rels({"https://a.test/j", "https://a.test/r"})}},
                            strings));
    for (std::size_t i = 0; i < wb.sheet_count(); ++i) {
        xlsx::Sheet& s = wb.sheet(i);
        SCOPED_TRACE(s.title());
        // This alone would pass if both ways shared a mistake. The searches below therefore pin
        // the exact lines for the difficult cells.
        EXPECT_EQ(stream_of(s), looked_up(s));
        // The awkward cases are there: a value only the first of two twins has,
        // the repeated row read as value() reads it, the shared formula's members.
        const std::string stream = stream_of(s);
        // A6 is stored twice, as 61 and as "61 again", and the first one wins.
        EXPECT_NE(stream.find("6,1 t2 [61] f0"), std::string::npos) << stream;
        // B6 is stored empty first and with text second. The position is visited, but the value
        // read is that of the first twin, hence type 0 and no text.
        EXPECT_NE(stream.find("6,2 t0 [] f0"), std::string::npos) << stream;
        // Row 9 occurs twice and B9 is only in the second one. The position is visited, yet the
        // value comes from the first row 9, which has no such cell.
        EXPECT_NE(stream.find("9,2 t0 []"), std::string::npos) << stream;
        // A3 belongs to a shared formula and stores no formula text of its own. It is reported as
        // having a formula, with an empty text.
        EXPECT_NE(stream.find("3,1 t2 [6] f1[]"), std::string::npos) << stream;
        // B5 lies under the merge A5:B5, so its stored value must not show up in the walk.
        EXPECT_EQ(stream.find("5,2 "), std::string::npos) << stream;

        // After edits: texts over a shared formula's master and into new rows and
        // cells, a formula, a row whose only change is its height.
        s.set_cell_text(2, 1, "https://a.test/edited.png");
        s.set_cell_text(3, 9, "new cell");
        s.set_cell_text(7, 2, "new row");
        s.set_cell_text(12, 1, "");
        // Row 9 is already there, twice, while row 20 exists for its height alone. Sizes are not
        // content, and neither these nor the column width may make the two walks differ.
        s.set_row_height(9, 30);
        s.set_row_height(20, 30);
        s.set_column_width(3, 10);
        // Nothing is saved or loaded again in between, so this compares the two ways of reading on
        // the edited sheet in memory.
        EXPECT_EQ(stream_of(s), looked_up(s));
        // A2 held the text of the shared formula, B2*2, and has just been overwritten. A3 must not
        // lose its formula with it: moved down one row, the text becomes B3*2, where it was empty
        // before the edit.
        EXPECT_NE(stream_of(s).find("3,1 t2 [6] f1[B3*2]"), std::string::npos) << stream_of(s);
    }
}

TEST(XlsxRead, CellBodiesReadTheSameHoweverTheyAreSpelled) {
    // Each cell twice: row 1 as producers write it, row 2 with a comment and
    // spaces around its body, which the short way of reading does not take.
    const std::vector<std::pair<std::string, std::string>> cells = {
        {" t=\"s\"", "<v>1</v>"},
        {" t=\"s\"", "<v>7</v>"},
        {"", "<v>2.5</v>"},
        {"", "<v></v>"},
        {" t=\"str\"", "<v>a &amp; b &#x4E2D; _x000D_</v>"},
        {" t=\"e\"", "<v>#DIV/0!</v>"},
        {" t=\"b\"", "<v>true</v>"},
        {" t=\"d\"", "<v>2024-01-02T03:04:05</v>"},
        {" t=\"inlineStr\"", "<is><t>x &lt; y_x000D_</t></is>"},
        {" t=\"inlineStr\"", "<is><t></t></is>"},
        {"", "<is><t>inline without a type</t></is>"},
        {" t=\"s\"", "<is><t>inline in a shared-string cell</t></is>"},
        {" t=\"inlineStr\"", "<v>https://a.test/v.png</v>"},
        {" t=\"str\"", "<v>bad &bogus; reference</v>"},
        {" t=\"inlineStr\"", "<is><t>bad &bogus; reference</t></is>"},
    };
    const std::string strings = "<si><t>zero</t></si><si><t>https://a.test/1.png</t></si>";
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    // The whole comparison runs twice, with the spreadsheet namespace as the default and bound to
    // the prefix x, since both spellings mean the same XML.
    for (const std::string prefix : {"", "x:"}) {
        SCOPED_TRACE("prefix '" + prefix + "'");
        // The comment and the spaces stand next to the value element, not inside it, so they must
        // not change the value.
        const auto spaced = [](const std::string& body) { return " <!-- --> " + body + " "; };
        // Puts the prefix into each opening and closing tag, so <v>1</v> becomes <x:v>1</x:v>.
        // Comments are skipped, as a prefix would break them. The prefix has no angle bracket, so
        // searching on from the next character cannot find the same tag again.
        const auto with_prefix = [&](std::string body) {
            for (std::size_t at = body.find('<'); at != std::string::npos; at = body.find('<', at + 1)) {
                if (body[at + 1] == '!') continue;
                body.insert(at + (body[at + 1] == '/' ? 2 : 1), prefix);
            }
            return body;
        };
        // Both rows hold the same cells in the same columns, so a column number selects one
        // spelling pair. The cell at index 0 becomes A1 in the first row and A2 in the second.
        std::string rows;
        for (int row = 1; row <= 2; ++row) {
            rows += "<" + prefix + "row r=\"" + std::to_string(row) + "\">";
            for (std::size_t i = 0; i < cells.size(); ++i) {
                const std::string body = with_prefix(row == 1 ? cells[i].second : spaced(cells[i].second));
                rows += "<" + prefix + "c r=\"" + xlsx::column_letter(static_cast<std::uint32_t>(i + 1)) + std::to_string(row) +
                        "\"" + cells[i].first + ">" + body + "</" + prefix + "c>";
            }
            rows += "</" + prefix + "row>";
        }
        // The root is written by hand because worksheet_xml has a fixed root without a prefix. The
        // attributes on the cells have no prefix in either spelling, as unprefixed attributes are
        // in no namespace.
        const std::string ns = prefix.empty() ? " xmlns=\"" + main + "\"" : " xmlns:x=\"" + main + "\"";
        const std::string sheet = "<" + prefix + "worksheet" + ns + "><" + prefix + "sheetData>" + rows + "</" + prefix +
                                  "sheetData></" + prefix + "worksheet>";
        TempDir dir;
        Workbook wb = load_parts(dir, workbook_parts({{"S", sheet}}, strings));
        const xlsx::Sheet& s = wb.sheet(0);
        // Row 2 is printed under the position of row 1 on purpose. The position would otherwise
        // make every pair differ, and only the values are to be compared.
        for (std::uint32_t col = 1; col <= cells.size(); ++col)
            EXPECT_EQ(line({1, col}, s.value(1, col)), line({1, col}, s.value(2, col))) << cells[col - 1].second;
        // Equal rows could still be wrong in the same way, so some values are fixed here. Row 1 is
        // enough, because the loop above ties row 2 to it.
        EXPECT_EQ(s.value(1, 1).text, "https://a.test/1.png");
        // Entities, character references and the _x000D_ escape are all decoded, which leaves a
        // real carriage return at the end.
        EXPECT_EQ(s.value(1, 5).text, "a & b 中 \r");
        EXPECT_EQ(s.value(1, 9).text, "x < y\r");
        EXPECT_EQ(s.value(1, 11).text, "inline without a type");
        EXPECT_EQ(s.value(1, 12).type, CellType::Empty);  // a shared string needs its index
        // An empty v element gives no value at all, whereas the empty inline string in column 10
        // still counts as text.
        EXPECT_EQ(s.value(1, 4).type, CellType::Empty);
        EXPECT_EQ(s.value(1, 10).type, CellType::Text);
    }
    // Tags that do not match are refused whichever way the cell is read.
    TempDir dir;
    // The first two cells close with the wrong name, one inside the cell and one at its end. The
    // third never closes its is element.
    for (const std::string cell : {"<c r=\"A1\"><v>1</w></c>", "<c r=\"A1\"><v>1</v></x>", "<c r=\"A1\"><is><t>1</t></c>"}) {
        const std::string path = dir.file("bad.xlsx");
        write_zip(path, workbook_parts({{"S", worksheet_xml("<sheetData><row r=\"1\">" + cell + "</row></sheetData>")}}));
        auto wb = Workbook::load(path);
        // The message may be read only after the load is known to have failed, so this has to stop
        // the test rather than merely record a failure.
        ASSERT_FALSE(wb.has_value()) << cell;
        EXPECT_NE(wb.error().message.find("不是有效的 XML"), std::string::npos) << wb.error().message;
    }
}

// The titles go into the XML as given, so the second one is passed escaped and must read back as
// B&C. The file name with Chinese characters and a space checks that such a path can be opened.
TEST(XlsxRead, SheetsInWorkbookOrderWithTitlesAndStates) {
    const std::string empty = worksheet_xml("<sheetData/>");
    TempDir dir;
    Workbook wb = load_parts(dir, workbook_parts({{"数据 1", empty}, {"B&amp;C", empty, "", "hidden"},
                                                  {"Z", empty, "", "veryHidden"}}),
                             "中文 路径.xlsx");
    ASSERT_EQ(wb.sheet_count(), 3u);
    EXPECT_EQ(wb.sheet_titles(), (std::vector<std::string>{"数据 1", "B&C", "Z"}));
    EXPECT_FALSE(wb.sheet(0).hidden());
    // Both hidden states give the same answer here, so hidden() does not tell them apart.
    EXPECT_TRUE(wb.sheet(1).hidden());
    EXPECT_TRUE(wb.sheet(2).hidden());
    EXPECT_EQ(wb.sheet(0).kind(), xlsx::SheetKind::Worksheet);
    // A sheet without rows reports 0 as its last row, which no real row can have, since rows count
    // from 1.
    EXPECT_EQ(wb.sheet(0).max_row(), 0u);
    EXPECT_TRUE(wb.sheet(0).content_positions().empty());
}

TEST(XlsxRead, StrictWorkbooksReadLikeTransitionalOnesAndSheetKinds) {
    if (!corpus_available()) GTEST_SKIP() << "no corpus";
    // The same workbook saved both ways.
    auto transitional = Workbook::load(corpus_path("xlsx/poi/sample.xlsx"));
    auto strict = Workbook::load(corpus_path("xlsx/poi/sample.strict.xlsx"));
    // Both results are dereferenced from here on, so the test stops if either file did not load.
    ASSERT_TRUE(transitional.has_value() && strict.has_value());
    // Equal titles also mean an equal number of sheets, so one index is valid for both workbooks
    // in the loop.
    ASSERT_EQ(strict->sheet_titles(), transitional->sheet_titles());
    for (std::size_t i = 0; i < strict->sheet_count(); ++i) {
        const auto positions = transitional->sheet(i).content_positions();
        EXPECT_EQ(as_pairs(strict->sheet(i).content_positions()), as_pairs(positions));
        // The position lists were just compared, so walking those of one workbook covers the
        // other. Only type and text are compared, not formulas.
        for (const CellPos& p : positions) {
            const auto a = transitional->sheet(i).value(p.row, p.col);
            const auto b = strict->sheet(i).value(p.row, p.col);
            EXPECT_EQ(b.type, a.type) << p.row << "," << p.col;
            EXPECT_EQ(b.text, a.text) << p.row << "," << p.col;
        }
    }
    auto chart = Workbook::load(corpus_path("xlsx/libxlsxwriter/chartsheet01.xlsx"));
    ASSERT_TRUE(chart.has_value());
    // A chart sheet keeps its place among the sheets, so indexes match the workbook's order. It
    // has no cells, and its last row is 0.
    std::vector<xlsx::SheetKind> kinds;
    for (std::size_t i = 0; i < chart->sheet_count(); ++i) kinds.push_back(chart->sheet(i).kind());
    EXPECT_EQ(kinds, (std::vector<xlsx::SheetKind>{xlsx::SheetKind::Worksheet, xlsx::SheetKind::Chartsheet}));
    EXPECT_EQ(chart->sheet(1).max_row(), 0u);
    auto visibility = Workbook::load(corpus_path("xlsx/sheetjs/sheet_visibility_strict.xlsx"));
    ASSERT_TRUE(visibility.has_value());
    std::vector<bool> hidden;
    for (std::size_t i = 0; i < visibility->sheet_count(); ++i) hidden.push_back(visibility->sheet(i).hidden());
    EXPECT_EQ(hidden, (std::vector<bool>{false, true, true}));
}

// Each file is refused for a different reason, and the message has to name that reason. The file
// name is no help to the loader, as almost all of these end in .xlsx.
TEST(XlsxLoad, RefusesWhatIsNoWorkbookWithAClearMessage) {
    TempDir dir;
    const std::string good_sheet = worksheet_xml("<sheetData/>");
    // The file is 512 zero bytes whose first eight are replaced by the signature. The signature is
    // kept as unsigned char because several of its values do not fit a signed char.
    std::string ole(512, '\0');
    const unsigned char magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(ole.data(), magic, 8);
    std::string encrypted = ole;
    // Appends the name with a zero byte after each character, which is UTF-16LE for ASCII. This
    // tail is the only difference from the file above, so it alone must change the answer from the
    // 97-2003 message to the password one.
    for (const char c : std::string("EncryptionInfo")) encrypted += std::string{c, '\0'};

    Parts no_workbook = workbook_parts({{"S", good_sheet}});
    // The index depends on the order in which workbook_parts lists its parts. The other uses of
    // index 2 in this test do too, so a change of that order has to be carried over to all of
    // them.
    no_workbook.erase(no_workbook.begin() + 2);  // xl/workbook.xml
    // The offset of 56 is tied to the fixed text at the start of the fixture's parts and must move
    // with it. std::string::insert throws if the part is shorter than that.
    Parts dtd = workbook_parts({{"S", worksheet_xml("<sheetData/>").insert(56, "<!DOCTYPE x [<!ENTITY a \"aaaa\">]>")}});
    Parts dtd_in_workbook = workbook_parts({{"S", good_sheet}});
    dtd_in_workbook[2].second.insert(56, "<!DOCTYPE workbook>");

    // The maker receives the full path and writes the file there. The message is only a fragment,
    // so the wording around it can change without breaking the test.
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing.xlsx", [](const std::string&) {}, "文件不存在"},
        // What users pick by mistake gets words that say what to do.
        {"text.xlsx", [](const std::string& p) { write_file(p, std::string("just some text")); }, "CSV 或文本文件"},
        {"商品.csv.xlsx", [](const std::string& p) { write_file(p, std::string("\xEF\xBB\xBF名称,图片\r\n帽子,http://x/a.jpg\r\n")); },
         "请用 Excel 或 WPS 打开它，点“另存为”，保存类型选“Excel 工作簿(*.xlsx)”"},
        {"empty.xlsx", [](const std::string& p) { write_file(p, std::string()); }, "文件是空的(0 字节)"},
        {"half.xlsx",
         [&](const std::string& p) {
             // A zip archive keeps its directory at the end, so cutting a valid one in half
             // removes the list of entries while the start still looks like a zip.
             write_zip(p, workbook_parts({{"S", good_sheet}}));
             auto bytes = read_file(p);
             bytes.resize(bytes.size() / 2);
             write_file(p, std::string(bytes.begin(), bytes.end()));
         },
         "文件不完整或已损坏(zip 压缩包: "},
        {"binary.xlsx", [](const std::string& p) { write_file(p, std::string("\x01\x02\x03 binary", 10)); }, "不是完好的 zip"},
        {"old.xls", [&](const std::string& p) { write_file(p, ole); }, "97-2003"},
        {"locked.xlsx", [&](const std::string& p) { write_file(p, encrypted); }, "密码"},
        {"plain.zip", [](const std::string& p) { write_zip(p, {{"a.txt", "x"}}); }, "[Content_Types].xml"},
        {"noworkbook.xlsx", [&](const std::string& p) { write_zip(p, no_workbook); }, "缺少工作簿部件 xl/workbook.xml"},
        {"badsheet.xlsx",
         [&](const std::string& p) { write_zip(p, workbook_parts({{"S", worksheet_xml("<sheetData><row></sheetData>")}})); },
         "xl/worksheets/sheet1.xml 不是有效的 XML"},
        {"badworkbook.xlsx",
         [&](const std::string& p) {
             Parts parts = workbook_parts({{"S", good_sheet}});
             // Without its last five characters the workbook XML ends before its root element is
             // closed.
             parts[2].second.resize(parts[2].second.size() - 5);
             write_zip(p, parts);
         },
         "xl/workbook.xml 不是有效的 XML"},
        {"dtdsheet.xlsx", [&](const std::string& p) { write_zip(p, dtd); }, "DTD"},
        {"dtdworkbook.xlsx", [&](const std::string& p) { write_zip(p, dtd_in_workbook); }, "DTD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // The maker has to run before the load. For missing.xlsx it does nothing, which is the
        // point of that case.
        c.make(path);
        auto wb = Workbook::load(path);
        ASSERT_FALSE(wb.has_value());
        EXPECT_NE(wb.error().message.find(c.message), std::string::npos) << wb.error().message;
    }
    // A directory exists but cannot be read as a file, and it gets a message of its own.
    auto folder = Workbook::load(dir.str());
    ASSERT_FALSE(folder.has_value());
    EXPECT_NE(folder.error().message.find("文件夹"), std::string::npos);
}

// A part of one MiB of zeros compresses to very little, which makes a small archive that expands a
// great deal. It is opened under three tight limits and then under the defaults.
TEST(XlsxLoad, BoundsDecompressedSizes) {
    TempDir dir;
    const std::string path = dir.file("bomb.xlsx");
    write_zip(path, workbook_parts({{"S", worksheet_xml("<sheetData/>")}}, {}, {{"xl/media/zeros.bin", std::string(1 << 20, '\0')}}));
    // The archive is kept in memory, so all four attempts open exactly the same bytes.
    const auto bytes = read_file(path);
    const std::string archive(bytes.begin(), bytes.end());

    // Each set of limits tightens one rule and leaves the others at their defaults, so the message
    // shows which rule refused the archive. Here 512 << 10 is 524288 bytes, half of the
    // zero-filled part.
    xlsx::PackageLimits entry_limit;
    entry_limit.max_entry_size = 512 << 10;
    xlsx::PackageLimits total_limit;
    total_limit.max_total_size = 512 << 10;
    // Deflate shrinks a long run of zeros about a thousandfold, far beyond the allowed 100.
    xlsx::PackageLimits ratio_limit;
    ratio_limit.ratio_min_size = 1 << 10;
    ratio_limit.max_ratio = 100;
    for (const auto& [limits, message] : std::vector<std::pair<xlsx::PackageLimits, std::string>>{
             {entry_limit, "解压后过大"}, {total_limit, "总大小过大"}, {ratio_limit, "压缩比异常"}}) {
        auto reader = xlsx::PackageReader::open_bytes(archive, "bomb.xlsx", limits);
        ASSERT_FALSE(reader.has_value()) << message;
        EXPECT_NE(reader.error().message.find(message), std::string::npos) << reader.error().message;
    }
    // The same bytes open under the default limits, which shows that the refusals above come from
    // the limits and not from a damaged archive.
    auto fine = xlsx::PackageReader::open_bytes(archive, "bomb.xlsx");
    ASSERT_TRUE(fine.has_value());
    auto zeros = fine->read("XL/MEDIA/zeros.bin");  // part names compare case-insensitively
    ASSERT_TRUE(zeros.has_value());
    // The part comes back at its full size of 1048576 bytes, not cut short.
    EXPECT_EQ(zeros->size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace norvelle::test

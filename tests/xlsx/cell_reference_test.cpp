// A1 references: column letters and numbers, cell and range references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xlsx/cell_reference.h"
#include "xlsx/formula_shift.h"

namespace norvelle::test {
namespace {

// Checks the conversions between A1 text and one-based row and column numbers, from tables of
// inputs and expected results. Accepted cells and columns are also converted back to text, so
// parser and formatter must agree. Where letter case may differ, both sides go through one
// lowercasing helper first.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

TEST(XlsxCellReference, ColumnLettersAndNumbersMeetAtEveryCarryAndAtTheSheetsEdge) {
    // Letters act as base-26 digits from 1 to 26 with no zero, so ZZ is 26*26+26 = 702 and the
    // next column needs a third letter. XFD is 24*676 + 6*26 + 4 = 16384, the last column.
    const std::vector<std::pair<std::uint32_t, std::string>> columns = {
        {1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
    for (const auto& [number, letters] : columns) {
        EXPECT_EQ(xlsx::column_letter(number), letters);
        EXPECT_EQ(xlsx::column_number(letters), number) << letters;
        EXPECT_EQ(xlsx::column_number(lower(letters)), number) << letters;
    }
    // Zero signals failure, which works because valid columns start at 1.
    for (const char* not_a_column : {"", "XFE", "AAAA", "A1", "$A", "A-", "\xC3\x84"})
        EXPECT_EQ(xlsx::column_number(not_a_column), 0u) << not_a_column;
}

TEST(XlsxCellReference, CellReferencesAreLettersOfOneCaseThenARowOnTheSheet) {
    struct Case {
        const char* ref;
        bool ok;
        std::uint32_t row, col;
    };
    const std::vector<Case> cases = {
        {"B12", true, 12, 2},
        {"b12", true, 12, 2},
        {"XFD1048576", true, 1048576, 16384},
        {"xfd1", true, 1, 16384},
        {"Ab1", false, 0, 0},
        {"aB1", false, 0, 0},
        {"XFE1", false, 0, 0},
        {"A0", false, 0, 0},
        {"A1048577", false, 0, 0},
        {"A1234567890", false, 0, 0},
        {"$A1", false, 0, 0},
        {"A$1", false, 0, 0},
        {"Sheet1!A1", false, 0, 0},
        {"A", false, 0, 0},
        {"12", false, 0, 0},
        {"A1 ", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t row = 0, col = 0;
        EXPECT_EQ(xlsx::parse_cell_reference(c.ref, row, col), c.ok) << c.ref;
        // Row and column are compared only after a successful parse; what a refused reference
        // leaves in them is not pinned down.
        if (c.ok) {
            EXPECT_EQ(row, c.row) << c.ref;
            EXPECT_EQ(col, c.col) << c.ref;
            EXPECT_EQ(lower(xlsx::cell_reference(row, col)), lower(c.ref));
        }
    }
}

TEST(XlsxCellReference, RangesIgnoreDollarsAndOrderTheirCorners) {
    struct Case {
        const char* ref;
        bool ok;
        std::uint32_t r1, c1, r2, c2;
    };
    // Rows and columns are ordered separately: C1:A3 names the top-right and bottom-left corners,
    // yet gives 1,1 to 3,3. A lone cell is a range with equal corners.
    const std::vector<Case> cases = {
        {"A1:C3", true, 1, 1, 3, 3},
        {"$C$3:$A$1", true, 1, 1, 3, 3},
        {"C1:A3", true, 1, 1, 3, 3},
        {"B2", true, 2, 2, 2, 2},
        {"A1:", false, 0, 0, 0, 0},
        {"A1:B", false, 0, 0, 0, 0},
        {"A:A", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
        EXPECT_EQ(xlsx::parse_range_reference(c.ref, r1, c1, r2, c2), c.ok) << c.ref;
        if (c.ok) {
            EXPECT_EQ((std::vector<std::uint32_t>{r1, c1, r2, c2}), (std::vector<std::uint32_t>{c.r1, c.c1, c.r2, c.c2}))
                << c.ref;
        }
    }
}

TEST(XlsxCellReference, FormulaReferencesInAnyCaseMoveAndComeOutUpperCase) {
    // Shifts by no rows and one column: AB (28) becomes AC, XFC (16383) becomes XFD, and XFD would
    // pass the last column, hence #REF!. Mixed case is accepted here, though parse_cell_reference
    // refuses it.
    EXPECT_EQ(xlsx::shift_formula("aB2+xfc1+Xfd1", 0, 1), "AC2+XFD1+#REF!");
}

}  // namespace
}  // namespace norvelle::test

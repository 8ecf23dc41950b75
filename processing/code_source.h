#pragma once
// Pictures by product code: which column holds the codes and which one takes
// the pictures, in each worksheet, and for every row below the header the
// source of its picture (a file of the folder or an address made by the
// pattern) or why it has none. Read once after loading, in walk order.
#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.h"
#include "processing/address_scan.h"
#include "processing/image_folder.h"
#include "processing/settings.h"
#include "processing/url_template.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {

// The header text of a default target column.
inline constexpr const char* TARGET_HEADER = "图片";

// The column `name` stands for in `sheet`: the first header of row 1 equal to
// it (blanks trimmed), else a column letter (either case, A to XFD); 0 when
// neither. A letter past the used range counts only when `beyond_used_range`.
std::uint32_t find_column(const xlsx::Sheet& sheet, const std::string& name, bool beyond_used_range);

// The texts of row 1 that are not empty, left to right.
std::vector<std::string> header_texts(const xlsx::Sheet& sheet);

struct CodeSheetPlan {
    bool used = false;            // the sheet has the code column
    std::uint32_t code_col = 0;
    std::uint32_t target_col = 0;
    bool write_header = false;    // a new column: row 1 gets TARGET_HEADER
};

struct CodePlan {
    std::vector<CodeSheetPlan> sheets;  // one per sheet of the workbook
    AddressScan scan;                   // the rows as the walk takes them
};

// The rows of every worksheet that has the code column. Fails, naming the
// headers there are, when no worksheet has the code column, or one that has it
// lacks the target column or a column the pattern names.
Expected<CodePlan> plan_code_rows(const xlsx::Workbook& workbook, const JobSettings& settings,
                                  const ImageFolder* folder, const UrlTemplate* pattern);

// Row 1 of each new target column gets its header.
void write_target_headers(xlsx::Workbook& workbook, const CodePlan& plan);

}  // namespace norvelle::processing

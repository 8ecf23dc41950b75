/*
 * Works out which cell of each data row gets a picture and from where, or why the row gets none.
 * Columns are found by header text or letter, one pass over a worksheet gathers its rows and
 * texts, and these are joined with the folder's matches or the expanded pattern into the entries
 * of the plan. Planning takes the workbook as const, so an error leaves no sheet half changed.
 * Writing the headers of new columns is a separate step that needs a finished plan.
 */
#include "processing/code_source.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/log.h"
#include "xlsx/cell_reference.h"

namespace norvelle::processing {
namespace {

constexpr std::uint32_t MAX_COLUMN = 16384;  // XFD

// "B" -> 2, "xfd" -> 16384; 0 for anything else.
std::uint32_t column_number(const std::string& name) {
    // Three letters at most keep the sum small: "ZZZ" gives 18278, which the last line turns into
    // 0 as past XFD.
    if (name.empty() || name.size() > 3) return 0;
    std::uint32_t col = 0;
    for (char c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') return 0;
        // Base 26 with digits 1 to 26 and no zero: "AB" is 1 * 26 + 2 = 28.
        col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    }
    return col <= MAX_COLUMN ? col : 0;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// "工作表 [Sheet1] 的表头: 货号, 名称" for every worksheet, for a message naming a missing column.
std::string headers_text(const xlsx::Workbook& workbook) {
    std::string out;
    for (std::size_t i = 0; i < workbook.sheet_count(); ++i) {
        const xlsx::Sheet& sheet = workbook.sheet(i);
        if (sheet.kind() != xlsx::SheetKind::Worksheet) continue;
        const std::vector<std::string> headers = header_texts(sheet);
        out += "\n工作表 [" + sheet.title() + "] 的表头: " + (headers.empty() ? "（没有）" : join(headers));
    }
    return out;
}

// A formula whose result is an empty text still counts as content, so its cell is treated as
// taken.
bool is_empty_value(const xlsx::CellValue& value) {
    return value.type == xlsx::CellType::Empty || (value.type == xlsx::CellType::Text && value.text.empty() && !value.has_formula);
}

// One worksheet's rows, below the header, with the texts the plan reads.
struct SheetRows {
    // A set, so the plan later walks the rows from top to bottom whatever order the cells were
    // read in.
    std::set<std::uint32_t> rows;                         // rows holding anything outside the target column
    std::map<std::uint32_t, std::map<std::uint32_t, std::string>> texts;  // row -> column -> text
    std::set<std::uint32_t> target_taken;                 // rows whose target cell holds a value
};

SheetRows read_rows(const xlsx::Sheet& sheet, const std::set<std::uint32_t>& columns, std::uint32_t target_col) {
    SheetRows read;
    sheet.for_each_content([&](const xlsx::CellPos& pos, const xlsx::CellValue& value) {
        if (pos.row < 2) return;
        // A cell holding a picture counts as filled even if its value reads as empty.
        const bool empty = is_empty_value(value) && !sheet.holds_cell_picture(value);
        // The target column never makes a row by itself: a row with content only there is not
        // planned, and its value is merely noted as taken.
        if (pos.col == target_col) {
            if (!empty) read.target_taken.insert(pos.row);
            return;
        }
        if (empty) return;
        // Content in any other column is enough, so a row lacking its code is still planned and
        // can report that.
        read.rows.insert(pos.row);
        // Texts are kept only for the code and pattern columns, and untrimmed; text_at() in
        // plan_code_rows() trims them.
        if (columns.count(pos.col)) read.texts[pos.row][pos.col] = value.text;
    });
    return read;
}

}  // namespace

std::vector<std::string> header_texts(const xlsx::Sheet& sheet) {
    std::vector<std::string> headers;
    if (sheet.max_row() < 1) return headers;
    const std::uint32_t last = std::min(sheet.max_column(), MAX_COLUMN);
    for (std::uint32_t col = 1; col <= last; ++col) {
        std::string text = trimmed_value(sheet.value(1, col).text);
        // Blank headers are left out, so an index in the result is not a column number.
        if (!text.empty()) headers.push_back(std::move(text));
    }
    return headers;
}

// Returns the 1-based column, or 0 when there is none. Header texts are tried before letters and
// the first match wins: with "B" as the header of column D, the name "B" gives 4, not 2.
// `beyond_used_range` lets a letter name a column to the right of the used ones, which suits a
// target but not a column to be read.
std::uint32_t find_column(const xlsx::Sheet& sheet, const std::string& name, bool beyond_used_range) {
    const std::string wanted = trimmed_value(name);
    if (wanted.empty()) return 0;
    const std::uint32_t last = std::min(sheet.max_column(), MAX_COLUMN);
    if (sheet.max_row() >= 1) {
        for (std::uint32_t col = 1; col <= last; ++col)
            if (trimmed_value(sheet.value(1, col).text) == wanted) return col;
    }
    const std::uint32_t col = column_number(wanted);
    if (col == 0 || (!beyond_used_range && col > last)) return 0;
    return col;
}

Expected<CodePlan> plan_code_rows(const xlsx::Workbook& workbook, const JobSettings& settings,
                                  const ImageFolder* folder, const UrlTemplate* pattern) {
    CodePlan plan;
    // Both lists are indexed like the workbook's sheets; skipped sheets keep an empty entry so
    // that the indexes still agree.
    plan.sheets.resize(workbook.sheet_count());
    plan.scan.resize(workbook.sheet_count());
    const std::vector<std::string> names = pattern ? pattern->names() : std::vector<std::string>{};
    bool any = false;
    for (std::size_t i = 0; i < workbook.sheet_count(); ++i) {
        const xlsx::Sheet& sheet = workbook.sheet(i);
        if (sheet.kind() != xlsx::SheetKind::Worksheet) continue;
        CodeSheetPlan& sp = plan.sheets[i];
        sp.code_col = find_column(sheet, settings.code_column, false);
        // A sheet without the code column is passed over; it is an error only if no worksheet has
        // one. A missing target or pattern column, by contrast, fails the whole plan.
        if (sp.code_col == 0) {
            log::info("工作表 [" + sheet.title() + "] 中没有货号列 " + settings.code_column + "，跳过");
            continue;
        }
        sp.used = any = true;
        if (settings.target_column.empty()) {
            if (sheet.max_column() >= MAX_COLUMN) return Error{"工作表 [" + sheet.title() + "] 右侧没有空列可放图片"};
            // The first column right of the used range: with A to E in use, column 6.
            sp.target_col = sheet.max_column() + 1;
            sp.write_header = true;
        } else {
            sp.target_col = find_column(sheet, settings.target_column, true);
            if (sp.target_col == 0)
                return Error{"找不到图片列 " + settings.target_column + "（工作表 [" + sheet.title() + "]）" +
                             headers_text(workbook)};
        }
        if (sp.target_col == sp.code_col) return Error{"图片列不能与货号列相同: " + settings.target_column};
        std::vector<std::uint32_t> name_cols;
        for (const std::string& name : names) {
            const std::uint32_t col = find_column(sheet, name, false);
            if (col == 0)
                return Error{"找不到链接模板中的列 {" + name + "}（工作表 [" + sheet.title() + "]）" +
                             headers_text(workbook)};
            // Kept in the order of `names`, repeats included, since the values given to expand()
            // are built from this list.
            name_cols.push_back(col);
        }
        std::set<std::uint32_t> wanted(name_cols.begin(), name_cols.end());
        wanted.insert(sp.code_col);
        const SheetRows read = read_rows(sheet, wanted, sp.target_col);
        const bool in_cell = processing::in_cell(settings.placement);
        const std::string target_letter = xlsx::column_letter(sp.target_col);
        for (const std::uint32_t row : read.rows) {
            AddressCell cell;
            // The position is that of the cell to receive the picture; the code's own cell is kept
            // only as text in code_cell.
            cell.pos = {row, sp.target_col};
            CodeRow code;
            code.code_cell = xlsx::column_letter(sp.code_col) + std::to_string(row);
            const auto texts = read.texts.find(row);
            auto text_at = [&](std::uint32_t col) -> std::string {
                // A row has no entry when all its code and pattern cells are empty.
                if (texts == read.texts.end()) return {};
                const auto found = texts->second.find(col);
                return found == texts->second.end() ? std::string() : trimmed_value(found->second);
            };
            code.code = text_at(sp.code_col);
            code.keeps_value = read.target_taken.count(row) > 0;
            if (code.code.empty()) {
                code.not_found = "该行没有货号（" + code.code_cell + " 为空）";
            } else if (const std::string refusal = code_refusal(code.code); !refusal.empty() && folder) {
                // A refused code matters only for a folder search; with a pattern alone the code
                // goes on to expand(). The folder is also tested first, so it wins if both are
                // given.
                code.not_found = refusal + ": " + code.code;
            } else if (folder) {
                const std::vector<FolderMatch> matches = folder->find(code.code);
                if (matches.empty()) {
                    code.not_found = "图片文件夹中没有货号 " + code.code + " 的图片";
                } else {
                    // The plain name, else the lowest number; names that match equally go in path order.
                    const FolderMatch& chosen = matches.front();
                    if (matches.size() > 1 && matches[1].plain == chosen.plain && matches[1].number == chosen.number &&
                        settings.several_links != SeveralLinks::All)
                        log::warning("货号 " + code.code + " 有多个同样匹配的文件，使用 " + chosen.relative + "，另有 " +
                                     matches[1].relative);
                    cell.address = chosen.relative;
                    // The address holds the path within the folder, while this one is the path of
                    // the file to open.
                    code.local_file = chosen.path;
                    // Side by side: every match, plain name first, then in the order of its number.
                    if (settings.several_links == SeveralLinks::All && matches.size() > 1) {
                        cell.several = true;
                        // The two lists run in parallel, so piece k is the name of file k; the
                        // first match is in them as well as in the cell's own address.
                        for (const FolderMatch& m : matches) {
                            cell.pieces.push_back(m.relative);
                            cell.piece_files.push_back(m.path);
                        }
                    }
                }
            } else if (pattern) {
                std::vector<std::string> values;
                for (std::uint32_t col : name_cols) values.push_back(text_at(col));
                const Expected<std::string> address = pattern->expand(values);
                if (address) {
                    cell.address = *address;
                } else {
                    code.not_found = "链接模板无法用于货号 " + code.code + ": " + address.error().message;
                }
            }
            // Set only for a row that has a picture, so a row never carries both reasons.
            // Placements outside the cell go ahead and leave the value in place.
            if (code.not_found.empty() && code.keeps_value && in_cell)
                code.refused = "目标单元格 " + target_letter + std::to_string(row) +
                               " 已有内容，嵌入单元格的图片不会覆盖它";
            cell.by_code = std::move(code);
            plan.scan[i].push_back(std::move(cell));
        }
    }
    if (!any) return Error{"找不到货号列 " + settings.code_column + headers_text(workbook)};
    return plan;
}

void write_target_headers(xlsx::Workbook& workbook, const CodePlan& plan) {
    for (std::size_t i = 0; i < plan.sheets.size(); ++i) {
        const CodeSheetPlan& sp = plan.sheets[i];
        // Only columns the plan itself added get a header; one named in the settings keeps what
        // its first row holds.
        if (sp.used && sp.write_header) workbook.sheet(i).set_cell_text(1, sp.target_col, TARGET_HEADER);
    }
}

}  // namespace norvelle::processing

#pragma once
// Which cells of a workbook hold a web address, read once after loading: the
// count for the progress and the walk both come from it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "processing/settings.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {

// A row's picture by its product code: where it comes from, or why it has none.
struct CodeRow {
    std::string code;       // the code cell's text, trimmed
    std::string code_cell;  // "B5"
    std::string local_file; // a folder's file to take in place of a download
    std::string not_found;  // no picture for the row (未找到图片): the reason
    std::string refused;    // the target cell keeps its value and refuses an in-cell picture: the reason
    bool keeps_value = false;  // the target cell holds a value, which stays
};

// A stored cell the walk has something to do with: it yields an address (from
// its text or its hyperlink), or more than one, which the walk skips.
struct AddressCell {
    xlsx::CellPos pos;
    std::string address;
    bool from_hyperlink = false;
    bool several = false;  // two or more addresses: skipped unless the run takes the first or all
    std::vector<std::string> pieces;  // several: the addresses, split (split_addresses)
    // Pictures by code from a folder with several matches: each piece's file
    // (pieces then hold the files' paths within the folder).
    std::vector<std::string> piece_files;
    // Pictures by code: `pos` is the target cell and `address` the pattern's
    // address or the file's path within the folder.
    std::optional<CodeRow> by_code;
};

// Per worksheet, in walk order.
using AddressScan = std::vector<std::vector<AddressCell>>;

// Every worksheet's address cells in walk order, read once after loading: the
// count for the progress and the walk both come from it. Only the cell being
// committed changes, so what later cells yield stays as read.
AddressScan scan_address_cells(const xlsx::Workbook& workbook);

// The cells of the workbook's worksheets that the walk hands to the image
// steps: those yielding exactly one address.
// With SeveralLinks other than Skip, those with several too.
int count_address_cells(const AddressScan& scan, SeveralLinks several = SeveralLinks::Skip);
int count_address_cells(const xlsx::Workbook& workbook);

// Non-overlapping matches of "https?://", case-sensitive.
int count_address_prefixes(const std::string& text);

// A text with several addresses cut at each "http://" or "https://" start;
// around each piece the separators go: blanks, line breaks, tabs, "," ";" "|"
// and their full-width forms, "、" and the ideographic space. Pieces stay in
// order, repeats included; one that is no address after that stays too (the
// walk fails it alone, see piece_problem).
std::vector<std::string> split_addresses(const std::string& text);

// Why a piece of a split text is no address ("链接无效: ..."), or empty when it is one:
// it needs a host, and no blank or control character within.
std::string piece_problem(const std::string& piece);

}  // namespace norvelle::processing

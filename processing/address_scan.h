#pragma once
// Which cells of a workbook hold a web address, read once after loading: the
// count for the progress and the walk both come from it.
#include <cstdint>
#include <string>
#include <vector>

#include "xlsx/workbook.h"

namespace norvelle::processing {

// A stored cell the walk has something to do with: it yields an address (from
// its text or its hyperlink), or more than one, which the walk skips.
struct AddressCell {
    xlsx::CellPos pos;
    std::string address;
    bool from_hyperlink = false;
    bool several = false;  // two or more addresses: skipped, not counted
};

// Per worksheet, in walk order.
using AddressScan = std::vector<std::vector<AddressCell>>;

// Every worksheet's address cells in walk order, read once after loading: the
// count for the progress and the walk both come from it. Only the cell being
// committed changes, so what later cells yield stays as read.
AddressScan scan_address_cells(const xlsx::Workbook& workbook);

// The cells of the workbook's worksheets that the walk hands to the image
// steps: those yielding exactly one address.
int count_address_cells(const AddressScan& scan);
int count_address_cells(const xlsx::Workbook& workbook);

// The address a cell yields: its text when that is one, else its hyperlink's
// web target; empty when neither, and for a cell whose value is a picture
// (either in-cell form) whatever its hyperlink. Logs "超链接值为{address}" for a hyperlink.
std::string cell_address(const xlsx::Sheet& sheet, std::uint32_t row, std::uint32_t col);

// Non-overlapping matches of "https?://", case-sensitive.
int count_address_prefixes(const std::string& text);

}  // namespace norvelle::processing

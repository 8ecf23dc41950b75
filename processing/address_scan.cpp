#include "processing/address_scan.h"

#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace norvelle::processing {
namespace {

// Exact and case-sensitive; nothing is trimmed.
bool has_web_prefix(const std::string& text) {
    return text::starts_with(text, "http://") || text::starts_with(text, "https://");
}

}  // namespace

int count_address_prefixes(const std::string& text) {
    int count = 0;
    std::size_t i = 0;
    while ((i = text.find("http", i)) != std::string::npos) {
        std::size_t after = i + 4;
        if (after < text.size() && text[after] == 's') ++after;
        if (text.compare(after, 3, "://") == 0) {
            ++count;
            i = after + 3;
        } else {
            i += 4;
        }
    }
    return count;
}

namespace {

// The address and whether it came from the hyperlink; `value` is the cell's value.
std::pair<std::string, bool> find_cell_address(const xlsx::Sheet& sheet, const xlsx::CellPos& pos,
                                               const xlsx::CellValue& value) {
    // A picture placed in its cell by an earlier run keeps the hyperlink it came from.
    if (sheet.holds_cell_picture(value)) return {};
    // Only a text value is read as an address. A formula cell is judged by its
    // formula, which never begins with a web prefix, so a computed copy of an
    // address elsewhere is not fetched twice; that holds for the cells that
    // share another cell's formula too.
    if (value.type == xlsx::CellType::Text && !value.has_formula && has_web_prefix(value.text)) return {value.text, false};
    const std::optional<std::string> target = sheet.hyperlink_target(pos.row, pos.col);
    if (target && has_web_prefix(*target)) return {*target, true};
    return {};
}

}  // namespace

std::string cell_address(const xlsx::Sheet& sheet, std::uint32_t row, std::uint32_t col) {
    auto [address, from_hyperlink] = find_cell_address(sheet, {row, col}, sheet.value(row, col));
    if (from_hyperlink) log::info("超链接值为" + address);
    return address;
}

AddressScan scan_address_cells(const xlsx::Workbook& workbook) {
    AddressScan scan(workbook.sheet_count());
    for (std::size_t i = 0; i < workbook.sheet_count(); ++i) {
        const xlsx::Sheet& sheet = workbook.sheet(i);
        // A chart sheet (or any other non-worksheet) has no cells.
        if (sheet.kind() != xlsx::SheetKind::Worksheet) continue;
        // Only stored cells can yield an address: a used range reaching
        // XFD1048576 costs what the sheet stores.
        sheet.for_each_content([&](const xlsx::CellPos& pos, const xlsx::CellValue& value) {
            auto [address, from_hyperlink] = find_cell_address(sheet, pos, value);
            if (address.empty()) return;
            const bool several = count_address_prefixes(address) >= 2;
            scan[i].push_back({pos, std::move(address), from_hyperlink, several, std::nullopt});
        });
    }
    return scan;
}

int count_address_cells(const AddressScan& scan) {
    int count = 0;
    for (const auto& sheet : scan)
        for (const AddressCell& cell : sheet) count += !cell.several;
    return count;
}

int count_address_cells(const xlsx::Workbook& workbook) { return count_address_cells(scan_address_cells(workbook)); }

}  // namespace norvelle::processing

#include "processing/address_scan.h"

#include <string>
#include <utility>

#include "common/text.h"

namespace norvelle::processing {
namespace {

// Exact and case-sensitive; nothing is trimmed.
bool has_web_prefix(const std::string& text) {
    return text::starts_with(text, "http://") || text::starts_with(text, "https://");
}

}  // namespace

namespace {

// Where each "https?://" starts, non-overlapping.
std::vector<std::size_t> address_starts(const std::string& text) {
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    while ((i = text.find("http", i)) != std::string::npos) {
        std::size_t after = i + 4;
        if (after < text.size() && text[after] == 's') ++after;
        if (text.compare(after, 3, "://") == 0) {
            starts.push_back(i);
            i = after + 3;
        } else {
            i += 4;
        }
    }
    return starts;
}

// The separator that `text` has at `at` (its length in bytes), or 0.
std::size_t separator_at(const std::string& text, std::size_t at, bool backwards) {
    static const char* const WIDE[] = {"，", "；", "｜", "、", "　"};
    const char c = backwards ? text[at - 1] : text[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '|') return 1;
    for (const char* wide : WIDE) {
        const std::size_t n = std::char_traits<char>::length(wide);
        if (backwards ? at >= n && text.compare(at - n, n, wide) == 0 : text.compare(at, n, wide) == 0) return n;
    }
    return 0;
}

}  // namespace

int count_address_prefixes(const std::string& text) { return static_cast<int>(address_starts(text).size()); }

std::vector<std::string> split_addresses(const std::string& text) {
    const std::vector<std::size_t> starts = address_starts(text);
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t begin = starts[k];
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
        while (end > begin) {
            const std::size_t n = separator_at(text, end, true);
            if (n == 0) break;
            end -= n;
        }
        pieces.push_back(text.substr(begin, end - begin));
    }
    return pieces;
}

std::string piece_problem(const std::string& piece) {
    const std::size_t scheme = piece.find("://");
    const std::size_t host_end = piece.find_first_of("/?#", scheme + 3);
    const std::string host = piece.substr(scheme + 3, host_end == std::string::npos ? std::string::npos : host_end - scheme - 3);
    bool bad = host.empty() || host.find('@') == 0;
    for (const char c : piece)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) bad = true;
    if (piece.find("　") != std::string::npos) bad = true;  // the ideographic space is a blank too
    return bad ? "链接无效: " + piece : std::string();
}

namespace {

// The address a cell yields: its text when that is one, else its hyperlink's web
// target; empty when neither, and for a cell whose value is a picture (either
// in-cell form) whatever its hyperlink. With it, whether it came from the
// hyperlink; `value` is the cell's value.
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
            std::vector<std::string> pieces;
            if (several) pieces = split_addresses(address);
            scan[i].push_back({pos, std::move(address), from_hyperlink, several, std::move(pieces), {}, std::nullopt});
        });
    }
    return scan;
}

int count_address_cells(const AddressScan& scan, SeveralLinks several) {
    int count = 0;
    for (const auto& sheet : scan)
        for (const AddressCell& cell : sheet) count += !cell.several || several != SeveralLinks::Skip;
    return count;
}

int count_address_cells(const xlsx::Workbook& workbook) { return count_address_cells(scan_address_cells(workbook)); }

}  // namespace norvelle::processing

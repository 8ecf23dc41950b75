/*
 * Builds the unit of work for one address of a cell and settles its file names. make_unit fills in
 * the position, the name parts, a lower-case key for comparing names and any earlier download; a
 * problem with the address is kept as the error in `name`. name_unit comes later and looks at the
 * originals folder, so its result depends on the files present at that moment. names_may_meet
 * compares two units by their keys alone, before any file name is final.
 */
#include "processing/unit.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/clock.h"
#include "common/platform.h"
#include "common/text.h"
#include "fetch/fetch.h"
#include "xlsx/cell_reference.h"

namespace norvelle::processing {
namespace {

// A malformed workbook can carry a sheet title with "/" or "\"; Windows also refuses
// : * ? " < > | and control characters. Any of them in a download name could put the
// file outside the originals folder (or into an NTFS stream), so they become "_".
// Only the file name changes; the title keeps its real form in every text.
std::string safe_file_name(std::string name) {
    for (char& c : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
        // count as below 0x20 and turn into "_".
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::strchr("/\\:*?\"<>|", c) != nullptr) c = '_';
    }
    return name;
}

}  // namespace

std::string reuse_key(const std::string& sheet_title, const std::string& coordinate, const std::string& address) {
    // The line breaks keep the parts apart: without them "SA" with "B1" and "S" with "AB1" would
    // give the same key. Entries of RunState::reusable are found only if their keys were built in
    // this form.
    return sheet_title + '\n' + coordinate + '\n' + address;
}

std::string blanks_to_underscores(std::string title) {
    for (char& c : title) {
        if (c == ' ') c = '_';
    }
    return title;
}

Expected<DownloadName> download_name(const std::string& sheet_title, const CellContext& cell,
                                     const std::string& address) {
    Expected<std::string> ext = fetch::path_extension(address);
    if (!ext) return ext.error();
    if (ext->empty()) *ext = ".jpg";
    const std::string sheet = blanks_to_underscores(sheet_title);
    // Row 3, column 2 of "My Sheet" gives "3_2_My_Sheet". Stem and extension stay separate so that
    // a suffix can still go between them.
    return DownloadName{safe_file_name(std::to_string(cell.row) + "_" + std::to_string(cell.col) + "_" + sheet),
                        safe_file_name(*ext)};
}

std::string unique_filename(const std::string& downloaded_images_dir, const DownloadName& name) {
    const std::string plain = name.cell_reference + name.extension;
    if (!platform::is_regular_file(platform::join_path(downloaded_images_dir, plain))) return plain;
    // A taken name gets the time in milliseconds, as in "3_2_Sheet1_1700000000000.jpg", so the
    // file already there is not overwritten.
    return name.cell_reference + "_" + std::to_string(clock::unix_millis(clock::now())) + name.extension;
}

Unit make_unit(const std::string& sheet_title, const AddressCell& found, std::string address, std::uint32_t total_rows,
               const RunState& run, int piece, int pieces) {
    Unit unit;
    unit.cell.row = found.pos.row;
    unit.cell.col = found.pos.col;
    unit.cell.column_letter = xlsx::column_letter(found.pos.col);
    unit.cell.coordinate = unit.cell.column_letter + std::to_string(found.pos.row);
    unit.sheet_title = sheet_title;
    unit.address = std::move(address);
    unit.total_rows = total_rows;
    unit.by_code = found.by_code;
    unit.piece = piece;
    unit.pieces = pieces;
    // Pieces count from 1 and the vector from 0, so piece 2 takes piece_files[1]. `pieces` is 0
    // for a cell that is not split.
    if (pieces > 0 && unit.by_code && static_cast<std::size_t>(piece) <= found.piece_files.size())
        unit.by_code->local_file = found.piece_files[static_cast<std::size_t>(piece) - 1];
    else if (pieces > 0)
        unit.piece_problem = piece_problem(unit.address);
    const std::string local_file = unit.by_code ? unit.by_code->local_file : std::string();
    // The order decides: a local file wins over a problem with the address, and that over a
    // download.
    if (!local_file.empty()) {
        // Named after the cell as a download is, with the file's own extension.
        unit.name = download_name(unit.sheet_title, unit.cell, "http://local/");
        // The address above serves only to build the stem; the extension it yields is replaced
        // here.
        if (unit.name) unit.name->extension = safe_file_name(platform::to_utf8(platform::to_path(local_file).extension()));
        if (unit.name && unit.name->extension.empty()) unit.name->extension = ".jpg";
        // The first piece keeps the plain name and the second becomes "3_2_Sheet1_2", so pieces of
        // one cell do not share a stem.
        if (unit.name && piece >= 2) unit.name->cell_reference += "_" + std::to_string(piece);
    } else if (!unit.piece_problem.empty()) {
        unit.name = Error{unit.piece_problem};
    } else if (!unit.by_code || !unit.address.empty()) {
        unit.name = download_name(unit.sheet_title, unit.cell, unit.address);
        if (unit.name && piece >= 2) unit.name->cell_reference += "_" + std::to_string(piece);
    }  // else a row by code with nothing to fetch: no name
    // Lower case because Windows treats file names that differ only in case as the same file.
    if (unit.name) unit.name_key = text::to_lower_ascii(unit.name->cell_reference);
    if (!run.reusable.empty()) {
        // This `found` hides the parameter of the same name within the block. The address is part
        // of the key, so a cell whose address has changed finds no earlier download.
        const auto found = run.reusable.find(reuse_key(unit.sheet_title, unit.cell.coordinate, unit.address));
        if (found != run.reusable.end()) unit.earlier_download = found->second;
    }
    return unit;
}

std::string unit_position(const Unit& unit) {
    if (unit.pieces == 0) return unit.cell.coordinate;
    return unit.cell.coordinate + " 第" + std::to_string(unit.piece) + "张";
}

bool names_may_meet(const Unit& earlier, const Unit& later) {
    if (!earlier.name || !later.name) return false;
    const std::string& a = earlier.name_key;
    const std::string& b = later.name_key;
    const std::size_t n = std::min(a.size(), b.size());
    // A prefix is enough, since unique_filename may lengthen either name: "3_2_sheet1" meets
    // "3_2_sheet1_2". The answer can be yes for names that end up different.
    return a.compare(0, n, b, 0, n) == 0;
}

void name_unit(Unit& unit, const UnitSetup& setup) {
    if (!unit.name) return;
    UnitFiles files;
    files.originals_dir = setup.originals_dir;
    files.compressed_dir = setup.compressed_dir;
    files.download = unique_filename(setup.originals_dir, *unit.name);
    // Cut from the final name, so the stem includes a time suffix if one was added. SharedDownload
    // relies on the unit's files starting with this stem.
    files.stem = files.download.substr(0, files.download.size() - unit.name->extension.size());
    unit.files = std::move(files);
}

}  // namespace norvelle::processing

#pragma once
// The unit of work: one address of one cell. The walk makes it (make_unit),
// names its files in walk order (name_unit), has it prepared (image_cell.h)
// and commits it (commit.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.h"
#include "processing/address_scan.h"
#include "processing/image_folder.h"
#include "processing/run_journal.h"
#include "processing/run_state.h"
#include "processing/run_stop.h"
#include "processing/settings.h"

namespace norvelle::processing {

class SharedDownload;

// "{row}_{column}_{sheet}" and {ext} of a unit's download, without the {ms} rule.
struct DownloadName {
    std::string cell_reference;  // made safe as a file name
    std::string extension;
};

// A sheet's title as its files and the log's cell texts name it: blanks become '_'.
std::string blanks_to_underscores(std::string title);

// Fails for an address the splitter refuses.
Expected<DownloadName> download_name(const std::string& sheet_title, const CellContext& cell,
                                     const std::string& address);

// Applies the {ms} rule against the originals folder as it is now.
std::string unique_filename(const std::string& downloaded_images_dir, const DownloadName& name);

// A unit's own file names. Every file the unit writes is named "{stem}{rest}":
// the stem is the unit's own, the rest is what its address and the steps made
// of it (the extension, one the download appended, the sniffer's correction,
// AVIF's ".jpg"). Two units with one address differ only in their stems.
struct UnitFiles {
    std::string originals_dir;
    std::string compressed_dir;
    std::string download;  // the download's name, the {ms} rule applied
    std::string stem;      // that name without its extension
};

// One download per address: the first unit of a pass with an address
// publishes what its steps got; each later one copies that instead.
struct DownloadShare {
    enum class Role { Alone, Publishes, Copies };
    Role role = Role::Alone;
    std::shared_ptr<SharedDownload> record;
};

// Fixed for the pass and read by every worker.
struct UnitSetup {
    std::size_t sheet_count = 0;
    int img_height = DEFAULT_IMG_HEIGHT;
    PictureSize picture_size = PictureSize::Full;
    std::string originals_dir;   // "原图" in the run folder
    std::string compressed_dir;  // "压缩后图片" in the run folder
    std::string run_dir;         // a later pass: where the earlier downloads lie
    const ImageFolder* image_folder = nullptr;  // pictures by code from a folder
    const RunStop* stop = nullptr;
    // Each download goes in as soon as its picture is made, from the thread that made it.
    RunJournal* journal = nullptr;
};

struct Unit {
    CellContext cell;
    std::string sheet_title;
    std::string address;
    std::uint32_t total_rows = 0;
    // The download's name without the {ms} rule, or why the address gives
    // none: the unit fails with that once it needs a name.
    Expected<DownloadName> name = Error{};
    std::string name_key;  // its cell reference lower-cased, for names_may_meet
    // Set by name_unit, when `name` holds one.
    std::optional<UnitFiles> files;
    // A later pass: this cell's download of an earlier pass, used again when
    // its file still matches the line.
    std::optional<JournalEntry> earlier_download;
    // Pictures by code: the row's source; the cell is its target cell.
    std::optional<CodeRow> by_code;
    DownloadShare share;
    // A gallery's picture: its place among the cell's addresses (1-based) and
    // how many the cell's strip has; 0 for a cell of one address.
    int piece = 0;
    int pieces = 0;
    std::string piece_problem;  // a piece that is no address: it fails with this
};

// The one place a unit is filled, but for its files (name_unit) and its share.
// `address`: the cell's, or empty for a row by code that has none.
// A gallery's piece (`piece` from 1 of `pieces`) after the first names its
// files "{cell reference}_{piece}".
Unit make_unit(const std::string& sheet_title, const AddressCell& found, std::string address, std::uint32_t total_rows,
               const RunState& run, int piece = 0, int pieces = 0);

// The failure list's and log's name of a unit's place: "B3", or "B3 第2张" for a gallery's piece.
std::string unit_position(const Unit& unit);

// Whether two units' files could ever want one name: only when one cell
// reference begins the other, as every file a unit writes begins with its own.
bool names_may_meet(const Unit& earlier, const Unit& later);

// Decides the unit's file names against the originals folder as it is now. In
// walk order, once no earlier unit whose names may meet this one's is still
// to be prepared: its files then lie in the folder already.
void name_unit(Unit& unit, const UnitSetup& setup);

}  // namespace norvelle::processing

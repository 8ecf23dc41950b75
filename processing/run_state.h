#pragma once
// What the job thread keeps while it walks a workbook: the pass's counts and
// records, each sheet's state and the cell being committed.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "processing/failure_list.h"
#include "processing/image_folder.h"
#include "processing/run_journal.h"
#include "processing/settings.h"

namespace norvelle::processing {

// The running state of one pass, from the start of the walk to the summary.
struct RunState {
    int total_cells = 0;
    int processed_images = 0;
    int error_images = 0;
    int cache_hits = 0;  // cells whose download came from the download cache
    std::vector<std::string> error_messages;
    int img_height = DEFAULT_IMG_HEIGHT;
    Placement placement = Placement::Floating;
    PictureSize picture_size = PictureSize::Full;
    SeveralLinks several_links = SeveralLinks::Skip;
    int gallery_cells = 0;  // cells of several addresses taken (first or all)
    std::size_t sheet_count = 0;
    std::string downloaded_images_dir;  // "原图" in the run folder
    std::string compressed_dir;         // "压缩后图片" in the run folder
    std::vector<FailureRow> failures;  // one per failed cell, in walk order
    // Pictures by code: the cells are the rows' target cells; the folder, when
    // it is the source, outlives the walk.
    bool by_code = false;
    const ImageFolder* image_folder = nullptr;
    int not_found = 0;  // rows without a code or a match, among error_images

    // The run folder's journal: a line for each download whose picture was placed.
    RunJournal* journal = nullptr;
    // A later pass: the earlier downloads by reuse_key; their files are
    // checked against their lines before use.
    std::string run_dir;
    std::map<std::string, JournalEntry> reusable;
};

// The key a download is journalled and found again under.
std::string reuse_key(const std::string& sheet_title, const std::string& coordinate, const std::string& address);

// Set at the start of each sheet.
struct SheetState {
    std::string sheet_name;  // the title, then its underscore form once a download was named
    std::uint32_t total_rows = 0;
    std::map<std::string, double> column_widths;  // by column letter
};

struct CellContext {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    std::string column_letter;  // "B"
    std::string coordinate;     // "B3"
};

}  // namespace norvelle::processing

#pragma once
// The first stage of a unit: classification and probe, download, compression
// and the display size, on any thread and without the workbook. Every failure
// is the outcome's; commit.h takes it from there on the job thread.
#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.h"
#include "processing/image_fetcher.h"
#include "processing/job_events.h"
#include "processing/run_journal.h"
#include "processing/unit.h"

namespace norvelle::processing {

// A unit's picture, ready for its cell.
struct Picture {
    std::string file_to_embed;
    // The picture as PNG, for a file the spreadsheet would not show as it is
    // (empty: the file goes in), or why that encoding failed: placing then
    // fails with it, after the row and column are sized.
    Expected<std::vector<std::uint8_t>> png = std::vector<std::uint8_t>{};
    int width = 0;
    int height = 0;
    std::uint32_t new_width = 0;
    // The download to journal once the picture is placed: the original under
    // its final name and its digest; empty for a download an earlier pass made.
    std::string journal_file;
    FileDigest journal_digest;
};

struct UnitOutcome {
    enum class Kind {
        NotImage,
        DownloadFailed,  // `error`: the download's reason
        DownloadMissing, // downloaded, but no file where it was said to be
        Placed,          // `picture`
        ImageFailed,     // `error`: the image's own failure
        CellFailed,      // `error`: the cell fails as a whole (its note, the ERROR record)
        Cancelled,       // cut short or not prepared: the job was stopped
        NotFound,        // `error`: pictures by code, no picture for the row (未找到图片)
        Refused,         // `error`: the target cell keeps its value and takes no in-cell picture
    };
    Kind kind = Kind::NotImage;
    std::string error;
    // DownloadFailed and NotImage: what ended the download or the probe, for the failure list's 说明.
    fetch::FailureCause cause = fetch::FailureCause::None;
    long http_status = 0;
    bool named = false;       // the steps reached the download name: the sheet's name takes its underscore form
    bool from_cache = false;  // the download came from the download cache (fresh or confirmed)
    Picture picture;  // Placed
    // Every file the steps may have written (downloads under each name they had,
    // compressed copies, debug dumps): removed again when the unit is never committed.
    std::vector<std::string> files;
};

struct PreparedUnit {
    UnitOutcome outcome;
    std::vector<CellEvent> events;
};

// A unit failed as a whole before it was named.
UnitOutcome cell_failed(std::string error);

// Everything up to the display size, its texts and this thread's records to
// `recorder`. A unit that copies a shared download is prepared after the one
// that publishes it (SharedDownload::wait).
UnitOutcome prepare_unit(const Unit& unit, const UnitSetup& setup, ImageFetcher& fetcher, EventRecorder& recorder);

// Removes the files of a unit that was prepared but will not be committed.
void discard_files(const UnitOutcome& outcome);

}  // namespace norvelle::processing

#pragma once
// One cell from a web address to a picture in the workbook, in two stages:
// prepare (classification, download, compression, size; any thread, no
// workbook) and commit (placement, counts, reports; the job thread, in walk order).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "processing/address_scan.h"
#include "processing/image_folder.h"
#include "processing/job_events.h"
#include "processing/run_journal.h"
#include "processing/run_state.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {

// One address's probe, download and compression as the first cell of the run
// with that address got them. The later cells with the address take them from
// here instead of the network and the compressor, under their own file names;
// a step the first cell never reached they take themselves.
struct SharedDownload {
    SharedDownload(std::string sheet_title, std::string coordinate)
        : sheet_title(std::move(sheet_title)), coordinate(std::move(coordinate)) {}

    // The first cell is prepared, or never will be: what follows is complete.
    void finish();
    void wait();

    const std::string sheet_title;  // of the first cell, for the log
    const std::string coordinate;
    // Its file names without their extensions, in each folder: the later
    // cells' names differ from these in that part only.
    std::string originals_prefix;
    std::string compressed_prefix;
    std::optional<fetch::ProbeAnswer> probe;
    std::string download_target;
    std::optional<fetch::DownloadResult> download;
    std::string compress_source;
    std::string compress_target;
    std::optional<imaging::CompressResult> compress;

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
};

// Decided on the job thread, in walk order, before the cell is prepared.
struct CellTask {
    CellContext cell;
    std::string address;
    std::string sheet_title;
    std::uint32_t total_rows = 0;
    std::size_t sheet_count = 0;
    int img_height = 100;
    PictureSize picture_size = PictureSize::Full;
    std::string downloaded_images_dir;
    std::string compressed_dir;
    std::string cell_reference;   // "{row}_{column}_{sheet}", made safe as a file name
    std::string unique_filename;  // its download name, the {ms} rule applied
    std::string name_stem;        // that name without its extension
    std::string name_error;       // the address gave no name: the cell fails with this once it needs one
    // Once set, a probe or download cut short leaves the cell as it was and no file.
    const std::atomic<bool>* stop = nullptr;
    // A later pass: this cell's download of an earlier pass, used again when
    // its file still matches the line.
    std::optional<JournalEntry> earlier_download;
    std::string run_dir;
    // One download per address: the record this cell fills as the first with
    // its address, or the one it is prepared from, once that one is complete.
    std::shared_ptr<SharedDownload> leads;
    std::shared_ptr<SharedDownload> follows;
    // Pictures by code: the row's source, and the folder its file comes from.
    std::optional<CodeRow> by_code;
    const ImageFolder* image_folder = nullptr;
};

// "{row}_{column}_{sheet}" and {ext} of a cell's download, without the {ms} rule.
struct DownloadName {
    std::string cell_reference;
    std::string extension;
};
// Fails for an address the splitter refuses.
Expected<DownloadName> download_name(const std::string& sheet_title, const CellContext& cell,
                                     const std::string& address);

// Applies the {ms} rule against the originals folder as it is now.
std::string unique_filename(const std::string& downloaded_images_dir, const DownloadName& name);

// Names the task's download. `before_check` runs once the cell reference is
// known, before the folder is looked at; it returns false to leave the name
// undecided. Fails for an address the splitter refuses: the caller keeps the
// failure in `name_error`, as only a cell that gets as far as its download fails for it.
Status name_task(CellTask& task, const std::function<bool(const DownloadName&)>& before_check);

struct CellOutcome {
    enum class Kind {
        NotImage,
        DownloadFailed,  // `error`: the download's reason
        DownloadMissing, // downloaded, but no file where it was said to be
        Placed,          // `file_to_embed` (or `png`), W x H and the display width
        ImageFailed,     // `error`: under the per-image guard
        CellFailed,      // `error`: the cell fails as a whole (its note, the ERROR record)
        Cancelled,       // cut short or not prepared: the job was stopped
        NotFound,        // `error`: pictures by code, no picture for the row (未找到图片)
        Refused,         // `error`: the target cell keeps its value and takes no in-cell picture
    };
    Kind kind = Kind::NotImage;
    std::string error;
    // DownloadFailed: what ended the download, for the failure list's 说明.
    fetch::FailureCause cause = fetch::FailureCause::None;
    long http_status = 0;
    bool named = false;  // the steps reached the download name: the sheet's name takes its underscore form
    bool from_cache = false;  // the download came from the download cache (fresh or confirmed)
    std::string file_to_embed;
    std::vector<std::uint8_t> png;  // set when the spreadsheet would not show the file as it is
    std::string embed_error;        // embedding will fail with this, after the row and column are sized
    int width = 0;
    int height = 0;
    std::uint32_t new_width = 0;
    // The download to journal once the picture is placed: the original under
    // its final name and its digest; empty for a download an earlier pass made.
    std::string journal_file;
    FileDigest journal_digest;
    // Every file the steps may have written (downloads under each name they had,
    // compressed copies, debug dumps): removed again when the cell is never committed.
    std::vector<std::string> files;
};

struct PreparedCell {
    CellOutcome outcome;
    std::vector<CellEvent> events;
};

// Everything up to the display size; every failure is the outcome's. With a
// live target its texts and records are out already, and the result holds none.
PreparedCell prepare_cell(const CellTask& task, fetch::Fetcher& fetcher, const LiveTarget* live = nullptr);

// A later pass: the earlier pass's download of the task's cell and address, if any.
void set_earlier_download(CellTask& task, const RunState& run);

// Removes the files of a cell that was prepared but will not be committed.
void discard_files(const CellOutcome& outcome);

// Everything from the row height on, and the held-back texts. Fails, having
// counted nothing, when the cell fails as a whole: commit_cell_failure then
// commits that failure.
Status commit_cell(xlsx::Sheet& sheet, const CellTask& task, PreparedCell prepared, RunState& run,
                   SheetState& sheet_state, JobEvents& events);

// A cell that failed as a whole: the note in the cell, the ERROR record, the
// problems list, and the cell counted as failed. Fails only when the note
// cannot be written, which ends the pass.
Status commit_cell_failure(xlsx::Sheet& sheet, const CellTask& task, const std::string& error, RunState& run,
                           const SheetState& sheet_state, JobEvents& events);

// Emits the running counts with the cell's row and the sheet's name.
void report_status(const CellContext& cell, const SheetState& sheet_state, const RunState& run, JobEvents& events);

// Both stages at once, on this thread.
Status process_image_cell(xlsx::Sheet& sheet, const CellContext& cell, const std::string& address, RunState& run,
                          SheetState& sheet_state, fetch::Fetcher& fetcher, JobEvents& events);

}  // namespace norvelle::processing

#pragma once
// One run from the input workbook to the saved copy, without any thread:
// ProcessThread drives it on the job thread, norvelle-cli and the tests on
// their own thread. Every text for the user goes to a JobEvents sink.
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/expected.h"
#include "fetch/fetch.h"
#include "processing/image_cell.h"
#include "processing/settings.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {

// Test seam: per-cell steps that run whole at the cell's commit, one cell at a
// time, in place of prepare and commit.
using CellHandler = std::function<void(xlsx::Sheet& sheet, const CellContext& cell, const std::string& address,
                                       RunState& run, SheetState& sheet_state, JobEvents& events)>;

// How a run ended: what finish_signal carries.
struct JobOutcome {
    bool success = false;
    std::string message;     // "任务完成" or "处理失败: {error}"
    std::string output_dir;  // the run folder on success, else empty
    std::string failure_list;  // the failure list written, else empty (also after a failed run)
    int failed_images = 0;
    bool stopped = false;  // ended early on the finish-early flag, saved all the same
};

// "已停止: 已处理 {done} / {total}": the outcome of a run stopped and saved.
std::string stopped_message(int done, int total);

// A stored cell the walk has something to do with: it yields an address (from
// its text or its hyperlink), or more than one, which the walk skips.
struct AddressCell {
    xlsx::CellPos pos;
    std::string address;
    bool from_hyperlink = false;
    bool several = false;  // two or more addresses: skipped, not counted
};

// Every worksheet's address cells in walk order, read once after loading: the
// count for the progress and the walk both come from it. Only the cell being
// committed changes, so what later cells yield stays as read.
std::vector<std::vector<AddressCell>> scan_address_cells(const xlsx::Workbook& workbook);

// The cells of the workbook's worksheets that the walk hands to the image
// steps: those yielding exactly one address.
int count_address_cells(const std::vector<std::vector<AddressCell>>& scan);
int count_address_cells(const xlsx::Workbook& workbook);

// The entry `img_height` of the job's parameters: a decimal whole number,
// DEFAULT_IMG_HEIGHT when absent.
Expected<int> parse_img_height(const std::optional<std::string>& text);

// How many cells are prepared at once: `jobs`, or the number of cores for 0.
int worker_count(const JobSettings& settings);
// The placement by its command-line and parameter name: "floating",
// "excel-cell" or "wps-cell"; none for anything else.
std::optional<Placement> parse_placement(const std::string& text);
const char* placement_name(Placement placement);

// The address a cell yields: its text when that is one, else its hyperlink's
// web target; empty when neither, and for a cell whose value is a picture
// (either in-cell form) whatever its hyperlink. Logs "超链接值为{address}" for a hyperlink.
std::string cell_address(const xlsx::Sheet& sheet, std::uint32_t row, std::uint32_t col);

// Non-overlapping matches of "https?://", case-sensitive.
int count_address_prefixes(const std::string& text);

// The file name without its folder: base and last extension (with its dot, as
// written; empty when none). "report.final.xlsx" -> {"report.final", ".xlsx"}.
struct NameParts {
    std::string base;
    std::string extension;
};
NameParts split_file_name(const std::string& path);

class Job {
public:
    Job(std::string input_file, std::string output_file, JobEvents& events);

    // Options for the run's requests (one network loop for all workers; with
    // one worker, one client). Without an abort flag of their own, the stop flag ends them.
    void set_fetch_options(const fetch::FetchOptions& options) { fetch_options_ = options; }

    // Test seam: replaces the cell steps, so a walk needs no network.
    void set_cell_handler_for_testing(CellHandler handler) { cell_handler_ = std::move(handler); }

    // Checked between cells, between sheets and before saving: once set, the
    // pass ends there with "任务已取消" and saves nothing; transfers in flight
    // are aborted and cells not yet started are not prepared. The flag must outlive the run.
    void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }

    // Stop-and-save: checked between cells; once set, the walk ends there,
    // transfers in flight are aborted, the workbook is saved with the pictures
    // placed so far and the outcome is stopped_message. The flag must outlive the run.
    void set_finish_early_flag(const std::atomic<bool>* flag) { finish_early_ = flag; }

    // A second pass over an earlier run folder: the input, the output folder,
    // the height and the placement come from the folder's settings, every
    // download whose file still matches its journal line is used again, and the
    // new workbook and failure list go into the same folder under a new stamp.
    void set_retry_run(std::string run_dir) { retry_run_ = std::move(run_dir); }

    // Told the run folder as soon as it is chosen.
    void set_output_dir_listener(std::function<void(const std::string&)> listener) {
        output_dir_listener_ = std::move(listener);
    }

    // The thread body: the pass and its outcome. Never throws.
    JobOutcome run(const JobSettings& settings);

    // The workbook pass. A failure outside the per-cell guard ends it.
    Status process_xlsx(const JobSettings& settings);

    const std::string& output_dir() const { return output_dir_; }

private:
    class Walker;
    struct Pending;
    class Pass;

    Status prepare_folders(const JobSettings& settings);
    void open_records();
    std::string free_stamp() const;
    void write_failures(const std::string& stamp);
    // Sets `stamp` to the one in the saved workbook's name.
    Status save(xlsx::Workbook& workbook, std::string& stamp);
    void summarise(const RunState& run);
    bool stop_requested() const { return stop_ && stop_->load(); }
    bool finish_early_requested() const { return finish_early_ && finish_early_->load(); }
    void end_cell(RunState& run);

    std::string input_file_;
    std::string output_file_;
    JobEvents& events_;
    fetch::FetchOptions fetch_options_;
    CellHandler cell_handler_;
    const std::atomic<bool>* stop_ = nullptr;
    const std::atomic<bool>* finish_early_ = nullptr;
    std::function<void(const std::string&)> output_dir_listener_;
    std::string output_dir_;
    bool finished_early_ = false;
    int cells_total_ = 0;
    int cells_done_ = 0;
    std::string retry_run_;
    RunState run_;
    std::optional<RunJournal> journal_;
    std::string failure_list_;
};

}  // namespace norvelle::processing

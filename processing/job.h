#pragma once
// One run from the input workbook to the saved copy, without any thread:
// ProcessThread drives it on the job thread, norvelle-cli and the tests on
// their own thread. Every text for the user goes to a JobEvents sink.
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "fetch/fetch.h"
#include "processing/image_fetcher.h"
#include "processing/image_folder.h"
#include "processing/job_events.h"
#include "processing/run_folder.h"
#include "processing/run_journal.h"
#include "processing/run_state.h"
#include "processing/run_stop.h"
#include "processing/scheduler.h"
#include "processing/settings.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {

// How a run ended: what finish_signal carries.
struct JobOutcome {
    bool success = false;
    std::string message;     // "任务完成" or "处理失败: {error}"
    std::string output_dir;  // the run folder on success, else empty
    std::string failure_list;  // the failure list written, else empty (also after a failed run)
    int failed_images = 0;
    bool stopped = false;  // ended early on the finish-early flag, saved all the same
    std::string run_log;   // the run's own log in its run folder, else empty
    // Failed on what was asked for (a column the workbook lacks, a picture
    // folder that is none): the command's usage error.
    bool bad_input = false;
    // The failed cells by their 说明: "图片不存在或链接已失效: 12 张", the most frequent first.
    std::vector<std::string> failure_groups;
    int skipped_cells = 0;  // listed as 已跳过: several addresses, or an answer that is no picture
};

// "已停止: 已处理 {done} / {total}": the outcome of a run stopped and saved.
std::string stopped_message(int done, int total);

class Job {
public:
    Job(std::string input_file, std::string output_file, JobEvents& events);

    // Options for the run's requests (one network loop for all workers; with
    // one worker, one client). Without an abort flag of their own, the stop flag ends them.
    void set_fetch_options(const fetch::FetchOptions& options) { fetch_options_ = options; }

    // Test and benchmark seam: false fetches every cell with an address itself,
    // as if no two cells had the same address.
    void set_share_downloads_for_testing(bool share) { share_downloads_ = share; }

    // Test seam: where each thread's fetcher comes from, in place of the network.
    void set_fetchers_for_testing(FetcherMaker make) { make_fetcher_ = std::move(make); }

    // Checked between cells, between sheets and before saving: once set, the
    // pass ends there with "任务已取消" and saves nothing; transfers in flight
    // are aborted and cells not yet started are not prepared. The flag must outlive the run.
    void set_stop_flag(const std::atomic<bool>* stop) { stop_.cancel = stop; }

    // Stop-and-save: checked between cells; once set, the walk ends there,
    // transfers in flight are aborted, the workbook is saved with the pictures
    // placed so far and the outcome is stopped_message. The flag must outlive the run.
    void set_finish_early_flag(const std::atomic<bool>* flag) { stop_.finish_early = flag; }

    // A second pass over an earlier run folder: the input, the output folder,
    // the height and the placement come from the folder's settings, every
    // download whose file still matches its journal line is used again, and the
    // new workbook and failure list go into the same folder under a new stamp.
    void set_retry_run(std::string run_dir) { retry_run_ = std::move(run_dir); }

    // Told the run folder as soon as it is chosen.
    void set_output_dir_listener(std::function<void(const std::string&)> listener) {
        output_dir_listener_ = std::move(listener);
    }

    // The thread body: the pass and its outcome. Never throws. While it runs,
    // every log record also goes to the run folder's RUN_LOG_FILE_NAME (one
    // run at a time per process).
    JobOutcome run(const JobSettings& settings);

    // The workbook pass. A failure outside the per-cell guard ends it.
    Status process_xlsx(const JobSettings& settings);

    const std::string& output_dir() const { return output_dir_; }

private:
    JobOutcome run_pass(const JobSettings& settings);
    Status prepare_folders(const JobSettings& settings);
    void open_run_log();
    void open_records();
    void write_failures(const std::string& stamp);
    // Sets `stamp` to the one in the saved workbook's name.
    Status save(xlsx::Workbook& workbook, std::string& stamp);
    void summarise(const RunState& run);
    // Pictures by code: the folder indexed or the pattern read, and each row's source.
    Expected<AddressScan> plan_by_code(xlsx::Workbook& workbook, const JobSettings& settings);
    // A run folder made by this pass for a run refused before its first cell.
    void remove_unused_run_folder();

    std::string input_file_;
    std::string output_file_;
    JobEvents& events_;
    fetch::FetchOptions fetch_options_;
    FetcherMaker make_fetcher_;
    bool share_downloads_ = true;
    RunStop stop_;
    std::function<void(const std::string&)> output_dir_listener_;
    std::string output_dir_;
    int cells_total_ = 0;
    int cells_done_ = 0;
    std::string retry_run_;
    std::optional<MadeRunFolder> made_run_folder_;  // this pass made its run folder (not a second pass)
    bool walk_begun_ = false;  // the cells' walk has begun: the run folder is the run's from here
    bool bad_input_ = false;
    std::optional<ImageFolder> image_folder_;
    RunState run_;
    std::optional<RunJournal> journal_;
    std::string failure_list_;
    std::string run_log_;
};

}  // namespace norvelle::processing

/*
 * Runs one pass over a workbook, from the choice of a run folder to the saved copy, the failure
 * list and the summary. run calls run_pass, which turns errors and exceptions into an outcome, and
 * run_pass calls process_xlsx, where the steps have a fixed order: the folder comes before the
 * journal kept in it, and each cell's picture source is settled before walk_cells starts. Results
 * gather in members such as run_, output_dir_ and failure_list_, so a pass that fails halfway can
 * still report what it had. made_run_folder_ and walk_begun_ together decide whether a failed run
 * may take its folder away again.
 */
#include "processing/job.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "fetch/download_cache.h"
#include "processing/address_scan.h"
#include "processing/code_source.h"
#include "processing/commit.h"
#include "processing/memory_policy.h"
#include "processing/run_folder.h"

namespace norvelle::processing {
namespace {

using platform::join_path;

// The separator goes before each item but the first: {"a", "b"} with ", " gives "a, b", and an
// empty list gives "".
std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// The failures by their 说明, indented under the list's line of the summary.
std::string failure_groups_text(const std::vector<FailureRow>& rows) {
    // Each line brings its own line break, so the text can follow the list's path directly and
    // adds nothing when there are no groups.
    std::string text;
    for (const std::string& line : failure_group_lines(rows)) text += "\n  " + line;
    return text;
}

// Resolved against the working folder, with "." and ".." removed by text alone ("a/../b" ends in
// "b"), so links are not followed. A path the system cannot resolve comes back as it was given.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(platform::to_path(path), ec);
    if (ec) return path;
    return platform::native_separators(platform::to_utf8(absolute.lexically_normal()));
}

}  // namespace

std::string stopped_message(int done, int total) {
    return "已停止: 已处理 " + std::to_string(done) + " / " + std::to_string(total);
}

Job::Job(std::string input_file, std::string output_file, JobEvents& events)
    // Native separators from the start: every path the job derives, logs or
    // reports is then written one way, whatever the picker or command line gave.
    : input_file_(platform::native_separators(input_file)),
      output_file_(platform::native_separators(output_file)),
      events_(events) {}

JobOutcome Job::run(const JobSettings& given) {
    // Errors of the pass arrive here as an outcome, not as an exception, so the closing and
    // removing below also happen after a failed pass.
    JobOutcome outcome = run_pass(given);
    // Closed before anything may move or remove the run folder.
    log::close_run_file();
    // A start that failed before any cell leaves the output folder as it was;
    // its reason stays on screen and in the user's log.
    if (!outcome.success && !walk_begun_) remove_unused_run_folder();
    // Read after the removal above, which clears run_log_, so the outcome does not name a log that
    // went with its folder.
    outcome.run_log = run_log_;
    outcome.failure_groups = failure_group_lines(run_.failures);
    outcome.skipped_cells = skipped_count(run_.failures);
    return outcome;
}

JobOutcome Job::run_pass(const JobSettings& given) {
    std::string error;
    try {
        // A copy, because a second pass replaces it with the settings of the earlier run.
        JobSettings settings = given;
        if (!retry_run_.empty()) {
            // The earlier pass's own settings, so the second pass runs the same way.
            const Expected<RunSettings> earlier = read_run_settings(retry_run_);
            // The values stand in the field order of JobOutcome. The log path, the failure groups
            // and the skipped count stay blank in each return of this method, since run fills them
            // in afterwards.
            if (!earlier) return {false, "处理失败: " + earlier.error().message, {}, {}, 0, false, {}, false, {}, 0};
            input_file_ = earlier->input_file;
            output_file_ = earlier->output_file;
            settings = earlier->settings;
            // Neither the number of workers nor the cache changes a result: this pass's own.
            settings.jobs = given.jobs;
            settings.use_cache = given.use_cache;
        }
        const Status pass = process_xlsx(settings);
        if (pass) {
            // A run stopped early still counts as a success, because its workbook was saved; only
            // the message and the stopped field differ.
            const bool stopped = stop_.walk_ended;
            const std::string message = stopped ? stopped_message(cells_done_, cells_total_) : "任务完成";
            return {true, message, output_dir_, failure_list_, run_.error_images, stopped, {}, false, {}, 0};
        }
        error = pass.error().message;
    } catch (const std::exception& e) {
        error = platform::exception_text(e);
    } catch (...) {
        error = "未知错误";
    }
    // The cells done before the failure still get their list.
    if (failure_list_.empty() && !run_.failures.empty() && !output_dir_.empty()) {
        // Anything thrown here is swallowed, so that the error which ended the pass remains the
        // one reported. The stamp is a new one, since the one in process_xlsx is local to it.
        try {
            write_failures(free_stamp(output_dir_, input_file_));
        } catch (...) {
        }
    }
    return {false, "处理失败: " + error, {}, failure_list_, run_.error_images, false, {}, bad_input_, {}, 0};
}

// Settles output_dir_ first, then tells the listener and opens the run log, so later messages
// reach that log. A second pass leaves made_run_folder_ empty, which keeps
// remove_unused_run_folder from touching the folder of an earlier run.
Status Job::prepare_folders(const JobSettings& settings) {
    if (!retry_run_.empty()) {
        output_dir_ = retry_run_;
        if (output_dir_listener_) output_dir_listener_(output_dir_);
        open_run_log();
        log::info("处理xlsx格式");
        events_.progress("重试运行文件夹: " + output_dir_);
    } else {
        const Expected<MadeRunFolder> made = make_run_folder(output_file_, input_file_, stamp_now());
        if (made) {
            output_dir_ = made->path;
            made_run_folder_ = *made;
            if (output_dir_listener_) output_dir_listener_(output_dir_);
            open_run_log();
        }
        // Logged between the attempt and its check: with a folder made, the line also reaches the
        // run log, and without one it still precedes the error.
        log::info("处理xlsx格式");
        if (!made) return made.error();
        if (!made->taken.empty())
            events_.progress("运行文件夹 " + made->taken + " 已存在，本次使用 " +
                             platform::to_utf8(platform::to_path(output_dir_).filename()));
        events_.progress("创建输出目录: " + output_dir_);
    }
    if (Status made = ensure_folder(join_path(output_dir_, ORIGINALS_FOLDER)); !made) return made;
    if (Status made = ensure_folder(join_path(output_dir_, COMPRESSED_FOLDER)); !made) return made;
    // What a later pass needs to run this one again; a second pass keeps the first one's.
    if (retry_run_.empty()) {
        // Absolute, so that a later pass finds the workbook from any working folder.
        RunSettings kept{absolute_path(input_file_), absolute_path(output_file_), settings};
        // An empty folder setting skips the path resolution, so that "none given" is kept as such.
        if (!kept.settings.image_folder.empty()) kept.settings.image_folder = absolute_path(kept.settings.image_folder);
        const Status written = write_run_settings(output_dir_, kept);
        // Only a warning, because this pass works from the settings in memory; the file matters to
        // a later pass alone.
        if (!written) log::warning(written.error().message);
    }
    return {};
}

// A log that cannot be opened does not end the run. run_log_ is set only after the opening
// succeeds, and while it is empty the summary leaves out its log line.
void Job::open_run_log() {
    const std::string path = join_path(output_dir_, RUN_LOG_FILE_NAME);
    if (const Status opened = log::open_run_file(path); !opened) {
        log::warning("无法写入运行日志: " + opened.error().message);
        return;
    }
    run_log_ = path;
}

void Job::open_records() {
    journal_.emplace(output_dir_);
    // run_ points into journal_ from here on, so journal_ must not be reset or replaced while
    // cells are being worked on.
    run_.journal = &*journal_;
    if (retry_run_.empty()) return;
    run_.run_dir = output_dir_;
    // The last line of a cell wins: a later pass may have fetched it anew.
    for (JournalEntry& entry : read_journal(output_dir_)) {
        // The key is built before the entry is moved into the map, as the move may empty the texts
        // it is made from.
        const std::string key = reuse_key(entry.sheet, entry.cell, entry.address);
        run_.reusable[key] = std::move(entry);
    }
    log::info("下载记录中可复用的图片: " + std::to_string(run_.reusable.size()) + " 张");
}

// failure_list_ is set only once the file is written, so the outcome and the summary never name a
// list whose writing failed. Such a failure is logged and does not change the result of the pass.
void Job::write_failures(const std::string& stamp) {
    const std::string path = join_path(output_dir_, failure_list_file_name(stamp));
    if (Status written = write_failure_list(path, run_.failures); !written) {
        log::error(written.error().message);
        return;
    }
    failure_list_ = path;
    log::info("失败清单已保存为: " + path);
}

Status Job::process_xlsx(const JobSettings& settings) {
    events_.progress("开始处理Excel文件: " + input_file_);
    events_.progress("输出目录: " + output_file_);
    // The checks ahead of prepare_folders come first so that a refused request makes no run
    // folder. They set bad_input_, which tells a wrong request from a failure of the work.
    if (Status fits = check_image_source(settings); !fits) {
        bad_input_ = true;
        return fits;
    }
    if (Status fits = check_several_links(settings); !fits) {
        bad_input_ = true;
        return fits;
    }
    if (settings.image_source == ImageSource::Folder) {
        // With the error code, a path that cannot be examined counts as no folder instead of
        // throwing.
        std::error_code ec;
        // No run folder for a picture folder that is none.
        if (!std::filesystem::is_directory(platform::to_path(settings.image_folder), ec)) {
            bad_input_ = true;
            return Error{"图片文件夹不存在或不是文件夹: " + settings.image_folder};
        }
    }
    if (Status ready = prepare_folders(settings); !ready) return ready;
    open_records();

    events_.phase(JobPhase::Loading);
    Expected<xlsx::Workbook> loaded = xlsx::Workbook::load(input_file_);
    // A workbook that does not load needs no clean-up here: walk_begun_ is still false, so run
    // removes the folder this pass made.
    if (!loaded) return loaded.error();
    xlsx::Workbook& workbook = *loaded;
    AddressScan scan;
    if (settings.image_source == ImageSource::Cells) {
        scan = scan_address_cells(workbook);
    } else {
        Expected<AddressScan> planned = plan_by_code(workbook, settings);
        if (!planned) return planned.error();
        scan = std::move(*planned);
    }
    // Counted before the walk, because the progress events, the walk's setup and the stop message
    // all quote this total.
    cells_total_ = count_address_cells(scan, settings.several_links);
    events_.cells_counted(cells_total_);
    events_.phase(JobPhase::Processing);

    const std::vector<std::string> titles = workbook.sheet_titles();
    const std::string contents =
        "Excel文件包含 " + std::to_string(titles.size()) + " 个工作表: " + join(titles, ", ");
    log::info(contents);
    events_.progress(contents);
    // A workbook without sheets ends as a success with nothing saved, and its run folder stays,
    // since run removes one only after a failure.
    if (workbook.sheet_count() == 0) {
        events_.progress("无法读取到工作表");
        return {};
    }

    RunState& run = run_;
    run.img_height = settings.img_height;
    run.placement = settings.placement;
    run.picture_size = settings.picture_size;
    run.several_links = settings.several_links;
    run.sheet_count = workbook.sheet_count();
    run.downloaded_images_dir = join_path(output_dir_, ORIGINALS_FOLDER);
    run.compressed_dir = join_path(output_dir_, COMPRESSED_FOLDER);
    // Points into the member image_folder_, which therefore has to stay in place during the walk;
    // null when the pictures come from cell addresses or a URL template.
    run.image_folder = image_folder_ ? &*image_folder_ : nullptr;
    run.by_code = settings.image_source != ImageSource::Cells;

    const int threads = apply_memory_policy(worker_count(settings));
    // A copy, so that the cache chosen for this pass does not alter the options the caller set.
    fetch::FetchOptions fetch_options = fetch_options_;
    // Switching the cache off also drops one the caller supplied; otherwise a supplied cache takes
    // precedence over the default folder.
    if (!settings.use_cache) {
        fetch_options.cache.reset();
    } else if (!fetch_options.cache) {
        // One cache for every worker of the run; none where the user has no cache folder.
        const std::string folder = fetch::DownloadCache::default_folder();
        if (!folder.empty()) fetch_options.cache = std::make_shared<fetch::DownloadCache>(folder);
    }
    WalkSetup setup{events_, fetch_options, stop_, cells_total_, share_downloads_, make_fetcher_};
    // Set before the call, so that a walk that fails partway keeps the run folder with whatever it
    // already holds.
    walk_begun_ = true;
    const Expected<WalkResult> walked = walk_cells(setup, workbook, scan, run, threads);
    if (!walked) return walked.error();
    cells_done_ = walked->cells_done;
    if (stop_.walk_ended) events_.progress(stopped_message(cells_done_, cells_total_));

    // save fills this in, and the failure list then takes the same stamp, so the two files of a
    // pass can be matched by name.
    std::string stamp;
    if (Status saved = save(workbook, stamp); !saved) return saved;
    if (!run.failures.empty()) write_failures(stamp);
    summarise(run);
    return {};
}

// Sets up one source, the indexed folder or the parsed template, and passes plan_code_rows a null
// pointer for the other. Each refusal sets bad_input_ and removes the run folder at once, because
// the request was at fault before a cell was begun.
Expected<AddressScan> Job::plan_by_code(xlsx::Workbook& workbook, const JobSettings& settings) {
    std::optional<UrlTemplate> pattern;
    if (settings.image_source == ImageSource::Folder) {
        events_.progress("正在读取图片文件夹: " + settings.image_folder);
        const auto started = std::chrono::steady_clock::now();
        Expected<ImageFolder> indexed = ImageFolder::index(settings.image_folder);
        if (!indexed) {
            bad_input_ = true;
            remove_unused_run_folder();
            return indexed.error();
        }
        // Kept in a member because run_ points to it during the walk, whereas the template is
        // needed only for planning and stays local.
        image_folder_ = std::move(*indexed);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        log::info("图片文件夹索引用时 " + text::format_fixed(seconds, 2) + " 秒");
        events_.progress("图片文件夹中有 " + std::to_string(image_folder_->file_count()) + " 个图片文件" +
                         (image_folder_->links_refused() > 0
                              ? "（跳过 " + std::to_string(image_folder_->links_refused()) + " 个指向文件夹之外的链接）"
                              : std::string()));
    } else {
        Expected<UrlTemplate> parsed = UrlTemplate::parse(settings.url_template);
        if (!parsed) {
            bad_input_ = true;
            remove_unused_run_folder();
            return parsed.error();
        }
        pattern = std::move(*parsed);
    }
    Expected<CodePlan> plan =
        plan_code_rows(workbook, settings, image_folder_ ? &*image_folder_ : nullptr, pattern ? &*pattern : nullptr);
    if (!plan) {
        bad_input_ = true;
        remove_unused_run_folder();
        return plan.error();
    }
    // The headers are written only after the whole plan has succeeded.
    write_target_headers(workbook, *plan);
    return std::move(plan->scan);
}

// May be called twice in one run, by plan_by_code and then by run: the reset at the end makes the
// second call return at once. The log is closed first because Windows removes no open file, so the
// message about the removal goes to the user's log alone.
void Job::remove_unused_run_folder() {
    if (!made_run_folder_) return;
    log::close_run_file();
    run_log_.clear();
    if (remove_run_folder_beginnings(*made_run_folder_)) log::info("已删除未使用的运行文件夹: " + output_dir_);
    made_run_folder_.reset();
}

Status Job::save(xlsx::Workbook& workbook, std::string& stamp) {
    // The last look at the cancel flag. Finishing early is not tested here, as that kind of stop
    // is meant to save.
    if (stop_.cancel_requested()) return Error{CANCELLED_TEXT};
    log::info("开始保存文件");
    events_.phase(JobPhase::Saving);
    workbook.activate_first_sheet();
    events_.progress("\n开始保存Excel文件...");
    workbook.reset_all_views();

    stamp = free_stamp(output_dir_, input_file_);
    const std::string file_name = saved_workbook_name(input_file_, stamp);
    // The layer writes a temporary file beside the target and renames it into
    // place, so a failed save leaves no half-written workbook under this name.
    if (Status saved = workbook.save(join_path(output_dir_, file_name)); !saved) return saved;
    events_.progress("Excel文件已保存为: " + file_name);
    return {};
}

void Job::summarise(const RunState& run) {
    // Before the summary, so that on a terminal the summary comes last.
    if (!run.error_messages.empty()) log::warning("处理过程中遇到以下问题：\n" + join(run.error_messages, "\n"));
    // With 7 placed, 2 failed and 3 skipped, the total reads 9 and the 3 get a line of their own.
    const int total = run.processed_images + run.error_images;
    // Cells with several addresses, and addresses that answered with no picture: listed, not counted.
    const int skipped = skipped_count(run.failures);
    // The lines for not found, cache, skipped and several-picture cells appear only above zero,
    // and those for the failure list and the log only when such a file was written.
    events_.progress("\n处理完成:\n- 成功处理图片: " + std::to_string(run.processed_images) + " 张\n- 处理失败: " +
                     std::to_string(run.error_images) + " 张" +
                     (run.not_found > 0 ? "\n- 其中未找到图片: " + std::to_string(run.not_found) + " 行" : std::string()) +
                     "\n- 总计处理: " + std::to_string(total) + " 张" +
                     (run.cache_hits > 0 ? "\n- 来自缓存: " + std::to_string(run.cache_hits) + " 张" : std::string()) +
                     (skipped > 0 ? "\n- 已跳过: " + std::to_string(skipped) + " 个单元格" : std::string()) +
                     (run.gallery_cells > 0 ? "\n- 多图单元格: " + std::to_string(run.gallery_cells) + " 个" : std::string()) +
                     "\n- 输出目录: " + output_dir_ +
                     (failure_list_.empty() ? std::string()
                                            : "\n- 失败清单: " + failure_list_ + failure_groups_text(run.failures)) +
                     (run_log_.empty() ? std::string() : "\n- 运行日志: " + run_log_));
}

}  // namespace norvelle::processing

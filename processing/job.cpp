#include "processing/job.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"

namespace norvelle::processing {
namespace {

constexpr const char* STAMP_PATTERN = "%Y%m%d_%H%M%S";
constexpr const char* CANCELLED = "任务已取消";

// Exact and case-sensitive; nothing is trimmed.
bool has_web_prefix(const std::string& text) {
    return text::starts_with(text, "http://") || text::starts_with(text, "https://");
}

using platform::join_path;

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// Creates `path` as a folder unless one is there; a file in its place is a failure.
Status ensure_folder(const std::string& path) {
    const auto native = platform::to_path(path);
    std::error_code ec;
    if (std::filesystem::is_directory(native, ec)) return {};
    std::filesystem::create_directories(native, ec);
    if (ec) return Error{"无法创建文件夹 " + path + ": " + platform::error_text(ec)};
    if (!std::filesystem::is_directory(native, ec)) return Error{"无法创建文件夹 " + path + ": 该位置已有同名文件"};
    return {};
}

}  // namespace

Expected<int> parse_img_height(const std::optional<std::string>& text) {
    if (!text) return DEFAULT_IMG_HEIGHT;
    const std::string& s = *text;
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return Error{"图片高度不是十进制整数: '" + s + "'"};
    long long value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return Error{"图片高度不是十进制整数: '" + s + "'"};
        value = value * 10 + (s[i] - '0');
        if (value > std::numeric_limits<int>::max()) return Error{"图片高度超出范围: '" + s + "'"};
    }
    // A picture needs a height: zero or less would give an empty or inverted anchor.
    if (negative || value == 0) return Error{"图片高度必须是正整数: '" + s + "'"};
    return static_cast<int>(value);
}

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
constexpr std::pair<Placement, const char*> PLACEMENT_NAMES[] = {
    {Placement::Floating, "floating"}, {Placement::ExcelCell, "excel-cell"}, {Placement::WpsCell, "wps-cell"}};
}  // namespace

std::optional<Placement> parse_placement(const std::string& text) {
    for (const auto& [placement, name] : PLACEMENT_NAMES)
        if (text == name) return placement;
    return std::nullopt;
}

const char* placement_name(Placement placement) {
    for (const auto& [p, name] : PLACEMENT_NAMES)
        if (p == placement) return name;
    return "floating";
}

namespace {

std::string find_cell_address(const xlsx::Sheet& sheet, std::uint32_t row, std::uint32_t col, bool log_hyperlink) {
    // A picture placed in its cell by an earlier run keeps the hyperlink it came from.
    if (sheet.holds_cell_picture(row, col)) return {};
    // Only a text value is read as an address. A formula cell is judged by its
    // formula, which never begins with a web prefix, so a computed copy of an
    // address elsewhere is not fetched twice; that holds for the cells that
    // share another cell's formula too.
    const xlsx::CellValue value = sheet.value(row, col);
    if (value.type == xlsx::CellType::Text && !value.has_formula && has_web_prefix(value.text)) return value.text;
    const std::optional<std::string> target = sheet.hyperlink_target(row, col);
    if (target && has_web_prefix(*target)) {
        if (log_hyperlink) log::info("超链接值为" + *target);
        return *target;
    }
    return {};
}

}  // namespace

std::string cell_address(const xlsx::Sheet& sheet, std::uint32_t row, std::uint32_t col) {
    return find_cell_address(sheet, row, col, true);
}

int count_address_cells(const xlsx::Workbook& workbook) {
    int count = 0;
    for (std::size_t i = 0; i < workbook.sheet_count(); ++i) {
        const xlsx::Sheet& sheet = workbook.sheet(i);
        if (sheet.kind() != xlsx::SheetKind::Worksheet) continue;
        for (const xlsx::CellPos& pos : sheet.content_positions()) {
            const std::string address = find_cell_address(sheet, pos.row, pos.col, false);
            if (!address.empty() && count_address_prefixes(address) < 2) ++count;
        }
    }
    return count;
}

std::string stopped_message(int done, int total) {
    return "已停止: 已处理 " + std::to_string(done) + " / " + std::to_string(total);
}

NameParts split_file_name(const std::string& path) {
    const std::string name = platform::to_utf8(platform::to_path(path).filename());
    // Leading dots belong to the name: ".xlsx" has no extension.
    const std::size_t first_other = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (first_other == std::string::npos || dot == std::string::npos || dot < first_other) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

Job::Job(std::string input_file, std::string output_file, JobEvents& events)
    // Native separators from the start: every path the job derives, logs or
    // reports is then written one way, whatever the picker or command line gave.
    : input_file_(platform::native_separators(input_file)),
      output_file_(platform::native_separators(output_file)),
      events_(events) {}

JobOutcome Job::run(const std::optional<std::string>& img_height_text) {
    std::string error;
    JobOutcome outcome;
    try {
        std::optional<std::string> height_text = img_height_text;
        if (!retry_run_.empty()) {
            // The earlier pass's own settings, so the second pass runs the same way.
            const Expected<RunSettings> settings = read_run_settings(retry_run_);
            if (!settings) return {false, "处理失败: " + settings.error().message, {}, {}, 0};
            const std::optional<Placement> placement = parse_placement(settings->placement);
            if (!placement) return {false, "处理失败: 运行设置中的图片放置方式无效: " + settings->placement, {}, {}, 0};
            input_file_ = settings->input_file;
            output_file_ = settings->output_file;
            height_text = std::to_string(settings->img_height);
            placement_ = *placement;
        }
        const Expected<int> img_height = parse_img_height(height_text);
        if (!img_height) {
            error = img_height.error().message;
        } else {
            const Status pass = process_xlsx(*img_height);
            if (pass) {
                const std::string message = finished_early_ ? stopped_message(cells_done_, cells_total_) : "任务完成";
                outcome = {true, message, output_dir_, failure_list_, run_.error_images, finished_early_};
                return outcome;
            }
            error = pass.error().message;
        }
    } catch (const std::exception& e) {
        error = platform::exception_text(e);
    } catch (...) {
        error = "未知错误";
    }
    // The cells done before the failure still get their list.
    if (failure_list_.empty() && !run_.failures.empty() && !output_dir_.empty()) {
        try {
            write_failures(free_stamp());
        } catch (...) {
        }
    }
    return {false, "处理失败: " + error, {}, failure_list_, run_.error_images};
}

Status Job::prepare_folders(int img_height) {
    const NameParts name = split_file_name(input_file_);
    if (!retry_run_.empty()) {
        output_dir_ = retry_run_;
        if (output_dir_listener_) output_dir_listener_(output_dir_);
        log::info("处理xlsx格式");
        events_.progress("重试运行文件夹: " + output_dir_);
    } else {
        const std::string stamp = clock::format_local_now(STAMP_PATTERN);
        output_dir_ = join_path(output_file_, name.base + "_" + stamp);
        if (output_dir_listener_) output_dir_listener_(output_dir_);
        log::info("处理xlsx格式");

        std::error_code ec;
        const bool existed = std::filesystem::exists(platform::to_path(output_dir_), ec);
        if (Status made = ensure_folder(output_dir_); !made) return made;
        if (!existed) events_.progress("创建输出目录: " + output_dir_);
    }
    if (Status made = ensure_folder(join_path(output_dir_, ORIGINALS_FOLDER)); !made) return made;
    if (Status made = ensure_folder(join_path(output_dir_, COMPRESSED_FOLDER)); !made) return made;
    // What a later pass needs to run this one again; a second pass keeps the first one's.
    if (retry_run_.empty()) {
        const Status written = write_run_settings(output_dir_, {input_file_, output_file_, img_height, placement_name(placement_)});
        if (!written) log::warning(written.error().message);
    }
    return {};
}

void Job::open_records() {
    journal_.emplace(output_dir_);
    run_.journal = &*journal_;
    if (retry_run_.empty()) return;
    run_.run_dir = output_dir_;
    // The last line of a cell wins: a later pass may have fetched it anew.
    for (JournalEntry& entry : read_journal(output_dir_)) {
        const std::string key = reuse_key(entry.sheet, entry.cell, entry.address);
        run_.reusable[key] = std::move(entry);
    }
    log::info("下载记录中可复用的图片: " + std::to_string(run_.reusable.size()) + " 张");
}

// The stamp of the workbook and failure list: now, or a little later when an
// earlier pass of the same second already used it.
std::string Job::free_stamp() const {
    const NameParts name = split_file_name(input_file_);
    for (int tries = 0;; ++tries) {
        const std::string stamp = clock::format_local_now(STAMP_PATTERN);
        std::error_code ec;
        const bool taken =
            std::filesystem::exists(platform::to_path(join_path(output_dir_, name.base + "_处理完成_" + stamp +
                                                                              name.extension)), ec) ||
            std::filesystem::exists(platform::to_path(join_path(output_dir_, failure_list_file_name(stamp))), ec);
        if (!taken || tries >= 30) return stamp;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void Job::write_failures(const std::string& stamp) {
    const std::string path = join_path(output_dir_, failure_list_file_name(stamp));
    if (Status written = write_failure_list(path, run_.failures); !written) {
        log::error(written.error().message);
        return;
    }
    failure_list_ = path;
    log::info("失败清单已保存为: " + path);
}

Status Job::process_xlsx(int img_height) {
    events_.progress("开始处理Excel文件: " + input_file_);
    events_.progress("输出目录: " + output_file_);
    if (Status ready = prepare_folders(img_height); !ready) return ready;
    open_records();

    events_.phase(JobPhase::Loading);
    Expected<xlsx::Workbook> loaded = xlsx::Workbook::load(input_file_);
    if (!loaded) return loaded.error();
    xlsx::Workbook& workbook = *loaded;
    cells_total_ = count_address_cells(workbook);
    cells_done_ = 0;
    events_.cells_counted(cells_total_);
    events_.phase(JobPhase::Processing);

    const std::vector<std::string> titles = workbook.sheet_titles();
    const std::string contents =
        "Excel文件包含 " + std::to_string(titles.size()) + " 个工作表: " + join(titles, ", ");
    log::info(contents);
    events_.progress(contents);
    if (workbook.sheet_count() == 0) {
        events_.progress("无法读取到工作表");
        return {};
    }

    RunState& run = run_;
    run.img_height = img_height;
    run.placement = placement_;
    run.sheet_count = workbook.sheet_count();
    run.downloaded_images_dir = join_path(output_dir_, ORIGINALS_FOLDER);
    run.compressed_dir = join_path(output_dir_, COMPRESSED_FOLDER);
    run.finish_early = finish_early_;

    std::optional<fetch::Fetcher> fetcher;
    CellHandler handler = cell_handler_;
    if (!handler) {
        fetch::FetchOptions options = fetch_options_;
        if (!options.abort_flag) options.abort_flag = finish_early_;
        // Waits before a retry end as soon as the run is being stopped.
        if (!options.wait) options.wait = fetch::stoppable_waiter(stop_);
        fetcher.emplace(options);
        handler = [&fetcher](xlsx::Sheet& sheet, const CellContext& cell, const std::string& address, RunState& state,
                             SheetState& sheet_state, JobEvents& events) {
            process_image_cell(sheet, cell, address, state, sheet_state, *fetcher, events);
        };
    }

    for (std::size_t i = 0; i < workbook.sheet_count(); ++i) {
        if (stop_requested()) return Error{CANCELLED};
        if (finish_early_requested()) finished_early_ = true;
        if (finished_early_) break;
        walk_sheet(workbook.sheet(i), run, handler);
        if (stopped_) return Error{CANCELLED};
    }
    if (finished_early_) events_.progress(stopped_message(cells_done_, cells_total_));

    std::string stamp;
    if (Status saved = save(workbook, stamp); !saved) return saved;
    if (!run.failures.empty()) write_failures(stamp);
    summarise(run);
    return {};
}

void Job::walk_sheet(xlsx::Sheet& sheet, RunState& run, const CellHandler& handler) {
    events_.progress("\n开始处理工作表: " + sheet.title());
    SheetState sheet_state;
    sheet_state.sheet_name = sheet.title();
    sheet_state.total_rows = sheet.max_row();

    // The walk visits A1 onwards in row/column order, but only stored cells can
    // yield an address, so it steps from one of them to the next: a used range
    // reaching XFD1048576 costs what the sheet stores. A chart sheet (or any
    // other non-worksheet) has no cells: it is announced and closed, nothing more.
    if (sheet.kind() == xlsx::SheetKind::Worksheet) {
        // Taken once: the per-cell steps change cells while the walk goes on.
        const std::vector<xlsx::CellPos> positions = sheet.content_positions();
        for (const xlsx::CellPos& pos : positions) {
            if (stop_requested()) {
                stopped_ = true;
                return;
            }
            if (finish_early_requested() || run.cell_interrupted) {
                finished_early_ = true;
                break;
            }
            process_cell(sheet, pos, run, sheet_state, handler);
        }
    }
    log::info("完成处理工作表: " + sheet_state.sheet_name);
}

void Job::process_cell(xlsx::Sheet& sheet, xlsx::CellPos pos, RunState& run, SheetState& sheet_state,
                       const CellHandler& handler) {
    const std::string address = cell_address(sheet, pos.row, pos.col);
    if (count_address_prefixes(address) >= 2) {
        log::info("这个单元格含有多个图片链接，跳过处理");
        events_.progress("检测到单元格含有多个图片链接，跳过处理");
        return;
    }
    if (address.empty()) return;
    ++run.total_cells;

    CellContext cell;
    cell.row = pos.row;
    cell.col = pos.col;
    cell.column_letter = xlsx::column_letter(pos.col);
    cell.coordinate = cell.column_letter + std::to_string(pos.row);

    const int counted = run.processed_images + run.error_images;
    std::string error;
    try {
        handler(sheet, cell, address, run, sheet_state, events_);
        end_cell(run);
        return;
    } catch (const std::exception& e) {
        error = platform::exception_text(e);
    } catch (...) {
        error = "未知错误";
    }
    const std::string message = "处理图片时出错 " + address + ": " + error;
    sheet.set_cell_text(pos.row, pos.col, "处理图片时出错 " + error + " " + address);
    log::error(message);
    run.error_messages.push_back(message);
    // Counted once: a failure after the cell's own outcome was counted adds nothing.
    if (run.processed_images + run.error_images == counted) {
        ++run.error_images;
        run.failures.push_back({sheet.title(), cell.coordinate, address, FailureKind::Cell, message});
        report_status(cell, sheet_state, run, events_);
    }
    end_cell(run);
}

void Job::end_cell(RunState& run) {
    // A cell that a stop cut short is not done: it keeps its address.
    if (run.cell_interrupted) return;
    ++cells_done_;
    events_.cell_finished(cells_done_, cells_total_);
}

Status Job::save(xlsx::Workbook& workbook, std::string& stamp) {
    if (stop_requested()) return Error{CANCELLED};
    log::info("开始保存文件");
    events_.phase(JobPhase::Saving);
    workbook.activate_first_sheet();
    events_.progress("\n开始保存Excel文件...");
    workbook.reset_all_views();

    const NameParts name = split_file_name(input_file_);
    stamp = free_stamp();
    const std::string file_name = name.base + "_处理完成_" + stamp + name.extension;
    // The layer writes a temporary file beside the target and renames it into
    // place, so a failed save leaves no half-written workbook under this name.
    if (Status saved = workbook.save(join_path(output_dir_, file_name)); !saved) return saved;
    events_.progress("Excel文件已保存为: " + file_name);
    return {};
}

void Job::summarise(const RunState& run) {
    const int total = run.processed_images + run.error_images;
    events_.progress("\n处理完成:\n- 成功处理图片: " + std::to_string(run.processed_images) + " 张\n- 处理失败: " +
                     std::to_string(run.error_images) + " 张\n- 总计处理: " + std::to_string(total) +
                     " 张\n- 输出目录: " + output_dir_ +
                     (failure_list_.empty() ? std::string() : "\n- 失败清单: " + failure_list_));
    if (!run.error_messages.empty()) log::warning("处理过程中遇到以下问题：\n" + join(run.error_messages, "\n"));
}

}  // namespace norvelle::processing

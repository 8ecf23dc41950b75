#include "processing/job.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"

namespace norvelle::processing {
namespace {

constexpr const char* STAMP_PATTERN = "%Y%m%d_%H%M%S";
constexpr const char* ORIGINALS_FOLDER = "原图";
constexpr const char* COMPRESSED_FOLDER = "压缩后图片";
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

std::optional<Placement> parse_placement(const std::string& text) {
    if (text == "floating") return Placement::Floating;
    if (text == "excel-cell") return Placement::ExcelCell;
    if (text == "wps-cell") return Placement::WpsCell;
    return std::nullopt;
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
    try {
        const Expected<int> img_height = parse_img_height(img_height_text);
        if (!img_height) {
            error = img_height.error().message;
        } else {
            const Status pass = process_xlsx(*img_height);
            if (pass && finished_early_) return {true, stopped_message(cells_done_, cells_total_), output_dir_, true};
            if (pass) return {true, "任务完成", output_dir_};
            error = pass.error().message;
        }
    } catch (const std::exception& e) {
        error = platform::exception_text(e);
    } catch (...) {
        error = "未知错误";
    }
    return {false, "处理失败: " + error, {}};
}

Status Job::prepare_folders() {
    const NameParts name = split_file_name(input_file_);
    const std::string stamp = clock::format_local_now(STAMP_PATTERN);
    output_dir_ = join_path(output_file_, name.base + "_" + stamp);
    if (output_dir_listener_) output_dir_listener_(output_dir_);
    log::info("处理xlsx格式");

    std::error_code ec;
    const bool existed = std::filesystem::exists(platform::to_path(output_dir_), ec);
    if (Status made = ensure_folder(output_dir_); !made) return made;
    if (!existed) events_.progress("创建输出目录: " + output_dir_);
    if (Status made = ensure_folder(join_path(output_dir_, ORIGINALS_FOLDER)); !made) return made;
    if (Status made = ensure_folder(join_path(output_dir_, COMPRESSED_FOLDER)); !made) return made;
    return {};
}

Status Job::process_xlsx(int img_height) {
    events_.progress("开始处理Excel文件: " + input_file_);
    events_.progress("输出目录: " + output_file_);
    if (Status ready = prepare_folders(); !ready) return ready;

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

    RunState run;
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

    if (Status saved = save(workbook); !saved) return saved;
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
    end_cell(run);
}

void Job::end_cell(RunState& run) {
    // A cell that a stop cut short is not done: it keeps its address.
    if (run.cell_interrupted) return;
    ++cells_done_;
    events_.cell_finished(cells_done_, cells_total_);
}

Status Job::save(xlsx::Workbook& workbook) {
    if (stop_requested()) return Error{CANCELLED};
    log::info("开始保存文件");
    events_.phase(JobPhase::Saving);
    workbook.activate_first_sheet();
    events_.progress("\n开始保存Excel文件...");
    workbook.reset_all_views();

    const NameParts name = split_file_name(input_file_);
    const std::string file_name =
        name.base + "_处理完成_" + clock::format_local_now(STAMP_PATTERN) + name.extension;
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
                     " 张\n- 输出目录: " + output_dir_);
    if (!run.error_messages.empty()) log::warning("处理过程中遇到以下问题：\n" + join(run.error_messages, "\n"));
}

}  // namespace norvelle::processing

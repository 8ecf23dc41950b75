#include "processing/convert_job.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "common/log.h"
#include "common/platform.h"
#include "imaging/header_size.h"
#include "processing/picture_index.h"
#include "processing/picture_job_common.h"
#include "processing/run_folder.h"
#include "xlsx/cell_reference.h"

namespace norvelle::processing {

namespace {

// The placement a floating picture sized with its cell has, in the index.
constexpr const char* kSizedText = "浮动，随单元格移动和缩放";

// Why a floating picture cannot become its cell's value; empty when it can.
std::string occupied(const xlsx::Sheet& sheet, xlsx::CellPos at) {
    if (sheet.hidden_by_merge(at.row, at.col)) return "单元格在合并区域内";
    const xlsx::CellValue value = sheet.value(at.row, at.col);
    if (sheet.holds_cell_picture(value)) return "单元格中已有图片";
    if (value.has_formula) return "单元格中已有公式";
    if (value.type != xlsx::CellType::Empty) return "单元格中已有内容";
    return {};
}

// `spec` (its cell's size on entry) made as large as the picture fits in it, its sides
// in their own proportion (where its header says them), as a spreadsheet shows a
// picture in a cell.
void fit_in_cell(std::string_view bytes, xlsx::PictureSpec& spec) {
    if (!spec.width_px || !spec.height_px) return;
    const auto size = imaging::header_size(bytes);
    if (!size) return;
    const double scale = std::min(static_cast<double>(spec.width_px) / size->width,
                                  static_cast<double>(spec.height_px) / size->height);
    spec.width_px = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(size->width * scale)));
    spec.height_px = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(size->height * scale)));
}

}  // namespace

ConvertSettings convert_settings_for(Placement placement, std::string sheet) {
    ConvertSettings settings;
    settings.sheet = std::move(sheet);
    switch (placement) {
    case Placement::Floating: settings.placement = xlsx::PictureForm::Floating; break;
    case Placement::ExcelCell: settings.placement = xlsx::PictureForm::ExcelCell; break;
    case Placement::WpsCell: settings.placement = xlsx::PictureForm::WpsCell; break;
    case Placement::FloatingSized:
        settings.placement = xlsx::PictureForm::Floating;
        settings.sized_with_cell = true;
        break;
    }
    return settings;
}

std::string convert_folder_name(const std::string& input_file, const std::string& stamp) {
    return picture_folder_name(input_file, "转换", stamp);
}

PictureJobOutcome ConvertJob::run(const ConvertSettings& settings) {
    return run_guarded([&] { return convert(settings); });
}

PictureJobOutcome ConvertJob::convert(const ConvertSettings& settings) {
    const xlsx::PictureForm to = settings.placement;
    const bool sized = to == xlsx::PictureForm::Floating && settings.sized_with_cell;
    const std::string target_text = sized ? kSizedText : xlsx::picture_form_text(to);
    events_.progress("开始转换图片: " + input_file_ + " -> " + target_text);
    events_.phase(JobPhase::Loading);
    LoadResult result = load_pictures(input_file_, settings.sheet, events_);
    if (!result.loaded) return result.outcome;
    xlsx::Workbook& workbook = result.loaded->workbook;
    const std::vector<xlsx::WorkbookPicture>& pictures = result.loaded->pictures;
    const int total = static_cast<int>(pictures.size());
    events_.cells_counted(total);
    events_.phase(JobPhase::Processing);

    PictureJobOutcome outcome;
    outcome.success = true;
    outcome.message = "任务完成";
    if (pictures.empty()) {
        events_.progress("\n转换完成: 工作簿中没有图片，未创建工作簿");
        return outcome;
    }
    const std::string stamp = stamp_now();
    const Expected<std::string> folder = make_new_folder(output_dir_, convert_folder_name(input_file_, stamp));
    if (!folder) return failed_outcome(folder.error().message);
    outcome.output_dir = *folder;
    events_.progress("创建输出目录: " + *folder);

    std::vector<PictureIndexRow> index;
    index.reserve(pictures.size());
    std::map<std::string, int> reasons;  // why pictures stayed, counted
    int already = 0, done = 0;
    for (const xlsx::WorkbookPicture& picture : pictures) {
        if (stop_now(outcome.stopped)) break;
        const xlsx::Sheet& sheet = workbook.sheet(picture.sheet);
        PictureIndexRow row;
        row.sheet = sheet.title();
        row.name = picture.descr;
        row.placement = picture.sized_with_cell ? kSizedText : xlsx::picture_form_text(picture.form);
        row.size = size_text(picture.width_px, picture.height_px);
        std::string stays;
        if (picture.no_cell != xlsx::NoCell::None) {
            stays = no_cell_note(picture.no_cell);
        } else {
            row.cell = xlsx::cell_reference(picture.cell.row, picture.cell.col);
            if (!picture.problem.empty()) stays = picture.problem;
            else if (picture.form == to && !(sized && !picture.sized_with_cell)) row.note = "已是目标放置方式";
            else if (picture.in_group) stays = "图片在组合中";
            else if (picture.form == xlsx::PictureForm::Floating && to != xlsx::PictureForm::Floating)
                stays = occupied(sheet, picture.cell);
        }
        // Its bytes, read once: a part that is no picture is not moved.
        Expected<std::string> bytes = std::string();
        if (stays.empty() && row.note.empty()) {
            bytes = workbook.read_part(picture.media_part);
            if (!bytes) stays = bytes.error().message;
            else if (!picture_format(*bytes)) stays = "图片部件不是可识别的图片: " + picture.media_part;
        }
        if (stays.empty() && row.note.empty()) {
            xlsx::PictureSpec spec;
            spec.descr = picture.descr;
            const std::uint32_t cell_w = sheet.column_width_px(picture.cell.col);
            const std::uint32_t cell_h = sheet.row_height_px(picture.cell.row);
            const bool own_size = picture.width_px && picture.height_px && to != xlsx::PictureForm::Floating;
            // Into WPS's form: the picture's own size where it has one, else its cell's.
            spec.width_px = own_size ? picture.width_px : cell_w;
            spec.height_px = own_size ? picture.height_px : cell_h;
            // To floating: as large as it showed in its cell, which fits it in, undistorted;
            // a floating one put on an anchor sized with its cell keeps the size it has.
            const bool keeps_size = picture.form == xlsx::PictureForm::Floating && picture.width_px && picture.height_px;
            if (keeps_size) {
                spec.width_px = picture.width_px;
                spec.height_px = picture.height_px;
            } else if (to == xlsx::PictureForm::Floating) {
                fit_in_cell(*bytes, spec);
            }
            spec.sized_with_cell = sized;
            if (Status moved = workbook.move_picture(picture, to, spec); !moved) {
                stays = moved.error().message;
            } else {
                row.placement = target_text;
                row.size = size_text(spec.width_px, spec.height_px);
                row.note = "已转换";
                ++outcome.moved_or_written;
            }
        }
        if (!stays.empty()) {
            row.note = "保持原样: " + stays;
            ++reasons[picture.no_cell != xlsx::NoCell::None ? no_cell_note(picture.no_cell) : stays];
            ++outcome.skipped;
            log::info("工作表 [" + row.sheet + "] " + (row.cell.empty() ? std::string() : "单元格 " + row.cell + " ") +
                      "的图片保持原样: " + stays);
        } else if (row.note == "已是目标放置方式") {
            ++already;
        }
        index.push_back(std::move(row));
        events_.cell_finished(++done, total);
    }

    events_.phase(JobPhase::Saving);
    const std::string file_name = convert_folder_name(input_file_, stamp) + split_file_name(input_file_).extension;
    const std::string path = platform::join_path(*folder, file_name);
    events_.progress("\n开始保存Excel文件...");
    if (Status saved = workbook.save(path); !saved) return failed_outcome(saved.error().message, *folder);
    events_.progress("Excel文件已保存为: " + file_name);
    const std::string index_path = platform::join_path(*folder, PICTURE_INDEX_FILE_NAME);
    if (Status w = write_picture_index(index_path, index); !w) return failed_outcome(w.error().message, *folder);
    if (outcome.stopped) {
        outcome.message = "已停止: 已处理 " + std::to_string(done) + " / " + std::to_string(total);
        events_.progress(outcome.message);
    }
    std::string why;
    for (const auto& [reason, count] : reasons) why += "\n  - " + reason + ": " + std::to_string(count) + " 张";
    events_.progress("\n转换完成:\n- 转换图片: " + std::to_string(outcome.moved_or_written) + " 张\n- 保持原样: " +
                     std::to_string(outcome.skipped) + " 张" + why + "\n- 已是目标放置方式: " + std::to_string(already) +
                     " 张\n- 输出目录: " + *folder + "\n- 工作簿: " + file_name + "\n- 图片清单: " + index_path);
    return outcome;
}

}  // namespace norvelle::processing

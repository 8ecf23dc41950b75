/*
 * Writes the pictures of a workbook's cells as image files into a new run folder and records them
 * in a CSV index. The workbook is loaded and the name column resolved before the folder is made,
 * so a failure in either step creates no folder. One loop then reads a picture's bytes, picks a
 * name, writes the file and adds an index row, while a FileNames object remembers the names
 * already given. The index is written once, after the loop, and for a stopped run too.
 */
#include "processing/export_job.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "common/image_signatures.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/sha256.h"
#include "imaging/header_size.h"
#include "imaging/imaging.h"
#include "processing/export_names.h"
#include "processing/picture_index.h"
#include "processing/picture_job_common.h"
#include "processing/run_folder.h"
#include "xlsx/cell_reference.h"

namespace norvelle::processing {

namespace {

// Whole names stay under Windows' 260-character path limit where the folder allows it.
constexpr std::size_t kMaxPath = 259;
constexpr std::size_t kMaxNameUnits = 120;
// The lower bound wins over the path limit: in a very deep folder a name may still take 16 units,
// so that it stays recognizable, and the whole path then runs past kMaxPath.
constexpr std::size_t kMinNameUnits = 16;

// Closes the stream before testing it, because buffered bytes may reach the disk only at close; a
// full disk would otherwise go unnoticed. An open that failed shows in the same test.
Status write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(platform::to_path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return Error{"无法写入图片文件 " + path};
    return {};
}

}  // namespace

std::string export_folder_name(const std::string& input_file, const std::string& stamp) {
    return picture_folder_name(input_file, "导出图片", stamp);
}

PictureJobOutcome ExportJob::run(const ExportSettings& settings) {
    return run_guarded([&] { return export_pictures(settings); });
}

PictureJobOutcome ExportJob::export_pictures(const ExportSettings& settings) {
    events_.progress("开始导出图片: " + input_file_);
    events_.phase(JobPhase::Loading);
    LoadResult result = load_pictures(input_file_, settings.sheet, events_);
    if (!result.loaded) return result.outcome;
    // Points into `result`, as do the references taken from it below, so `result` has to live
    // until the end of the function.
    LoadedPictures* loaded = &*result.loaded;
    xlsx::Workbook& workbook = loaded->workbook;
    const std::vector<xlsx::WorkbookPicture>& pictures = loaded->pictures;
    // Resolved before the check for an empty picture list, so a name column that cannot be
    // resolved is reported even when the workbook holds no pictures.
    const NameColumnsResult resolved = resolve_name_columns(workbook, loaded->sheets, settings.name_column);
    if (!resolved.columns) return resolved.outcome;
    const NameColumns* columns = &*resolved.columns;

    const int total = static_cast<int>(pictures.size());
    events_.cells_counted(total);
    events_.phase(JobPhase::Processing);
    PictureJobOutcome outcome;
    outcome.success = true;
    outcome.message = "任务完成";
    if (pictures.empty()) {
        events_.progress("\n导出完成: 工作簿中没有图片，未创建导出文件夹");
        return outcome;
    }

    const Expected<std::string> folder =
        make_new_folder(output_dir_, export_folder_name(input_file_, stamp_now()));
    if (!folder) return failed_outcome(folder.error().message);
    outcome.output_dir = *folder;
    events_.progress("创建输出目录: " + *folder);

    const bool date1904 = workbook.uses_1904_dates();
    // Counted in UTF-16 units, as Windows counts paths, not in UTF-8 bytes; the extra one is the
    // separator between folder and file name.
    const std::size_t folder_units = utf16_length(*folder) + 1;
    FileNames names;
    std::vector<PictureIndexRow> index;
    index.reserve(pictures.size());
    int written_files = 0, no_cell = 0, unreadable = 0, done = 0;
    for (const xlsx::WorkbookPicture& picture : pictures) {
        // Tested before a picture is begun, so a stop never leaves one half handled; pictures not
        // reached get no index row.
        if (stop_now(outcome.stopped)) break;
        const xlsx::Sheet& sheet = workbook.sheet(picture.sheet);
        PictureIndexRow row;
        row.sheet = sheet.title();
        row.placement = xlsx::picture_form_text(picture.form);
        if (picture.no_cell != xlsx::NoCell::None) {
            row.note = no_cell_note(picture.no_cell);
            ++no_cell;
        } else {
            row.cell = xlsx::cell_reference(picture.cell.row, picture.cell.col);
            // A picture that already carries a problem is not read; its problem text takes the
            // place of a read error, so both cases end in the same branch below.
            Expected<std::string> bytes = picture.problem.empty() ? workbook.read_part(picture.media_part)
                                                                  : Expected<std::string>(Error{picture.problem});
            const image_signatures::ImageSignature* format = nullptr;
            if (bytes) format = picture_format(*bytes);
            if (!bytes || !format) {
                // Two ways to get here: the part could not be read, and the error says why, or it
                // was read but its bytes match no known picture format. Either way the run goes on
                // with the next picture.
                row.note = bytes ? "图片部件不是可识别的图片: " + picture.media_part : bytes.error().message;
                ++unreadable;
                log::warning("跳过工作表 [" + row.sheet + "] 单元格 " + row.cell + " 的图片: " + row.note);
            } else {
                std::string wanted;
                if (const auto col = columns->column_of(picture.sheet)) {
                    const xlsx::CellValue value = sheet.value(picture.cell.row, *col);
                    // A picture or an error in the name column names nothing ("#VALUE!" is no name).
                    if (!sheet.holds_cell_picture(value) && value.type != xlsx::CellType::Error)
                        wanted = name_text(value, sheet.shows_date(picture.cell.row, *col), date1904);
                }
                const std::string extension = format->extension;
                // What the path limit leaves for the base name, with 8 units kept free for a
                // suffix such as _2. The comparison comes first because the sizes are unsigned and
                // the subtraction would wrap around. A folder path of 200 units and ".png" give
                // 259 - 201 - 4 - 8 = 46; one of 250 units gives 0, which the clamp raises to 16.
                const std::size_t room = kMaxPath > folder_units + extension.size() + 8
                                             ? kMaxPath - folder_units - extension.size() - 8
                                             : 0;
                const std::size_t limit = std::clamp(room, kMinNameUnits, kMaxNameUnits);
                std::string base = windows_safe_name(wanted, limit);
                // Without a usable name the sheet and cell serve instead, as in "Sheet1_B3". The
                // index keeps the wanted text as it was read, while the file gets the safe and
                // perhaps shortened form.
                if (base.empty()) base = windows_safe_name(row.sheet + "_" + row.cell, limit);
                row.name = wanted.empty() ? base : wanted;
                bool is_new = false;
                row.file = names.claim(base, extension, sha256_hex(*bytes), is_new);
                row.format = format->format_name;
                const std::string path = platform::join_path(*folder, row.file);
                // Not new means that the same bytes were already written under this base and
                // extension, so the file is there and this picture's row just points to it.
                if (is_new) {
                    if (Status w = write_bytes(path, *bytes); !w) return failed_outcome(w.error().message, *folder);
                    ++written_files;
                }
                // Most headers say it; the image library reads the rest (TIFF, AVIF) from the file.
                if (const auto size = imaging::header_size(*bytes))
                    row.size = size_text(size->width, size->height);
                else if (const auto info = imaging::read_image_info(path))
                    row.size = size_text(info->width, info->height);
                // Counts pictures, not files: three rows with the same name and the same picture
                // add 3 here and 1 to written_files.
                ++outcome.moved_or_written;
            }
        }
        index.push_back(std::move(row));
        // Skipped pictures advance the progress too, so a run that is not stopped ends at `total`.
        events_.cell_finished(++done, total);
    }
    // Pictures of no cell count as skipped but not as failed; unreadable ones count as both.
    outcome.skipped = no_cell + unreadable;
    outcome.failed_images = unreadable;

    events_.phase(JobPhase::Saving);
    const std::string index_path = platform::join_path(*folder, PICTURE_INDEX_FILE_NAME);
    if (Status w = write_picture_index(index_path, index); !w) return failed_outcome(w.error().message, *folder);
    if (outcome.stopped) {
        outcome.message = "已停止: 已导出 " + std::to_string(done) + " / " + std::to_string(total);
        events_.progress(outcome.message);
    }
    events_.progress("\n导出完成:\n- 导出图片: " + std::to_string(outcome.moved_or_written) + " 张 (写入文件 " +
                     std::to_string(written_files) + " 个)\n- 跳过: " + std::to_string(outcome.skipped) +
                     " 张 (不属于任何单元格 " + std::to_string(no_cell) + " 张, 无法读取 " +
                     std::to_string(unreadable) + " 张)\n- 输出目录: " + *folder + "\n- 图片清单: " + index_path);
    return outcome;
}

}  // namespace norvelle::processing

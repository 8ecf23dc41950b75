#include "processing/image_cell.h"

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/clock.h"
#include "common/image_signatures.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "imaging/imaging.h"

namespace norvelle::processing {
namespace {

std::string blanks_to_underscores(std::string title) {
    for (char& c : title) {
        if (c == ' ') c = '_';
    }
    return title;
}

// A malformed workbook can carry a sheet title with "/" or "\"; Windows also refuses
// : * ? " < > | and control characters. Any of them in a download name could put the
// file outside the originals folder (or into an NTFS stream), so they become "_".
// Only the file name changes; the title keeps its real form in every text.
std::string safe_file_name(std::string name) {
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::strchr("/\\:*?\"<>|", c) != nullptr) c = '_';
    }
    return name;
}

using platform::join_path;

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(platform::to_path(path), ec);
}

// Excel shows PNG, JPEG, GIF and BMP pictures; other formats may not show there.
bool spreadsheet_shows(const std::string& path) {
    std::array<char, image_signatures::HEAD_BYTES> head{};
    std::ifstream in(platform::to_path(path), std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const auto* s = image_signatures::match(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())),
                                            image_signatures::Use::Workbook);
    return s && s->shown_by_spreadsheets;
}

std::string cell_position_text(const CellContext& cell) {
    return "[" + std::to_string(cell.row) + ", " + std::to_string(cell.col) + "]";
}

struct PixelSize {
    int width = 0;
    int height = 0;
};

// A probe or download that the stop flag cut short says nothing about the
// address: the cell keeps it, and a partial file goes.
bool interrupted_by_stop(RunState& run, const std::string& partial_file = {}) {
    if (!run.finish_early || !run.finish_early->load()) return false;
    run.cell_interrupted = true;
    if (!partial_file.empty()) {
        std::error_code ec;
        std::filesystem::remove(platform::to_path(partial_file), ec);
    }
    log::info("已停止，单元格保持原样");
    return true;
}

PixelSize embed_size(const imaging::CompressResult& result, const std::string& file_to_embed) {
    if (result.success && result.output_width > 0 && result.output_height > 0) {
        return {result.output_width, result.output_height};
    }
    // The original that compression could not take is embedded only when it
    // decodes completely: a truncated file would be a broken picture.
    auto info = result.success ? imaging::read_image_info(file_to_embed)
                               : imaging::read_complete_image_info(file_to_embed);
    if (!info) throw std::runtime_error(info.error().message);
    return {info->width, info->height};
}

// The original's final name (after the extension fix) goes into the journal,
// so a later pass finds it. A journal that cannot be written only costs that
// later pass a download.
void journal_download(const xlsx::Sheet& sheet, const CellContext& cell, const std::string& address,
                      const std::string& original, RunState& run) {
    const Expected<FileDigest> digest = digest_file(original);
    if (!digest) {
        log::warning("无法记录下载: " + digest.error().message);
        return;
    }
    JournalEntry entry;
    entry.sheet = sheet.title();
    entry.cell = cell.coordinate;
    entry.address = address;
    entry.file = std::string(ORIGINALS_FOLDER) + "/" + platform::to_utf8(platform::to_path(original).filename());
    entry.size = digest->size;
    entry.sha256 = digest->sha256;
    if (Status written = run.journal->append(entry); !written) log::warning(written.error().message);
}

// Steps from compression to the status record; every failure here is the image's own.
void compress_and_place(xlsx::Sheet& sheet, const CellContext& cell, const std::string& address,
                        const std::string& image_path, const std::string& unique_filename, RunState& run,
                        SheetState& sheet_state, JobEvents& events, bool journal) {
    const std::string compressed_path = join_path(run.compressed_dir, unique_filename);
    const imaging::CompressResult result = imaging::compress_image(image_path, compressed_path);
    if (result.image_failed) throw std::runtime_error(result.error);

    std::string file_to_embed;
    if (result.success) {
        file_to_embed = result.output_path;
        log::info("成功压缩图片: " + file_to_embed);
    } else {
        file_to_embed = result.image_path;
        log::warning("图片压缩失败，将使用原图: " + file_to_embed);
    }
    events.progress("成功压缩图片");

    const PixelSize size = embed_size(result, file_to_embed);
    if (size.width <= 0 || size.height <= 0) {
        throw std::runtime_error("图片尺寸无效: " + std::to_string(size.width) + "x" + std::to_string(size.height));
    }
    const int img_height = run.img_height;
    if (img_height <= 0) throw std::runtime_error("图片高度无效: " + std::to_string(img_height));

    // The quotient first, then the product, truncated: 97x97 at 100 gives 99.
    const double scaled = size.width * (img_height / static_cast<double>(size.height));
    if (scaled >= 4294967296.0) throw std::runtime_error("显示宽度过大: " + text::format_double_repr(scaled));
    const auto new_width = static_cast<std::uint32_t>(std::trunc(scaled));
    log::info("计算显示尺寸: 原始 " + std::to_string(size.width) + "x" + std::to_string(size.height) + " -> 显示尺寸 " +
              std::to_string(new_width) + "x" + std::to_string(img_height));

    sheet.set_row_height(cell.row, img_height * 0.75);

    const double col_width = new_width / 7.0;
    const auto recorded = sheet_state.column_widths.find(cell.column_letter);
    const bool has_recorded = recorded != sheet_state.column_widths.end();
    const double recorded_width = has_recorded ? recorded->second : 0.0;
    const std::string recorded_text = has_recorded ? text::format_double_repr(recorded_width) : "0";
    if (col_width > recorded_width) {
        log::info("更新列 " + cell.column_letter + " 宽度: " + recorded_text + " -> " +
                  text::format_double_repr(col_width));
        sheet_state.column_widths[cell.column_letter] = col_width;
        sheet.set_column_width(cell.col, col_width);
    } else {
        log::info("保持列 " + cell.column_letter + " 现有宽度: " + recorded_text +
                  "，当前图片所需宽度: " + text::format_double_repr(col_width));
    }

    const xlsx::PictureSpec spec{new_width, static_cast<std::uint32_t>(img_height), address};
    const xlsx::CellPos at{cell.row, cell.col};
    const bool floating = run.placement == Placement::Floating;
    const auto form = run.placement == Placement::WpsCell ? xlsx::CellPictureForm::Wps : xlsx::CellPictureForm::Excel;
    Status added;
    if (spreadsheet_shows(file_to_embed)) {
        // Added from its file: the package reads the bytes at save time, so a long
        // run never holds its images in memory.
        added = floating ? sheet.add_picture_from_file(at, file_to_embed, spec)
                         : sheet.add_cell_picture_from_file(at, file_to_embed, spec, form);
    } else {
        auto png = imaging::encode_png(file_to_embed);
        if (!png) throw std::runtime_error(png.error().message);
        added = floating ? sheet.add_picture_from_bytes(at, std::move(*png), spec)
                         : sheet.add_cell_picture_from_bytes(at, std::move(*png), spec, form);
    }
    if (!added) throw std::runtime_error(added.error().message);

    // A picture in the cell is the cell's value already.
    if (floating) sheet.set_cell_text(cell.row, cell.col, "");

    ++run.processed_images;
    const int total = run.processed_images + run.error_images;
    log::info("成功处理图片(" + std::to_string(run.processed_images) + "/" + std::to_string(run.total_cells) +
              "): " + address + ", 显示尺寸: " + std::to_string(new_width) + "x" + std::to_string(img_height) +
              ", 原始尺寸: " + std::to_string(size.width) + "x" + std::to_string(size.height));
    log::info("当前处理行数" + std::to_string(cell.row) + "/" + std::to_string(sheet_state.total_rows) +
              "，当前sheet名称" + sheet_state.sheet_name + "，成功数量" + std::to_string(run.processed_images) +
              "，失败数量" + std::to_string(run.error_images) + "，共计" + std::to_string(total));

    if (journal && run.journal) journal_download(sheet, cell, address, result.image_path, run);
    report_status(cell, sheet_state, run, events);
}

}  // namespace

std::string reuse_key(const std::string& sheet_title, const std::string& coordinate, const std::string& address) {
    return sheet_title + '\n' + coordinate + '\n' + address;
}

void report_status(const CellContext& cell, const SheetState& sheet_state, const RunState& run, JobEvents& events) {
    StatusRecord record;
    record.row = QString::fromStdString(std::to_string(cell.row) + "/" + std::to_string(sheet_state.total_rows));
    record.sheet = QString::fromStdString(sheet_state.sheet_name);
    record.success = run.processed_images;
    record.failed = run.error_images;
    record.total = run.processed_images + run.error_images;
    events.status(record);
}

namespace {

// An earlier pass's download of this very cell and address whose file still
// matches its journal line; empty when there is none.
std::string reusable_download(const xlsx::Sheet& sheet, const CellContext& cell, const std::string& address,
                              const RunState& run) {
    if (run.reusable.empty()) return {};
    const auto found = run.reusable.find(reuse_key(sheet.title(), cell.coordinate, address));
    if (found == run.reusable.end()) return {};
    if (!entry_matches(run.run_dir, found->second)) {
        log::warning("已下载的图片与下载记录不符，重新下载: " + entry_path(run.run_dir, found->second));
        return {};
    }
    return entry_path(run.run_dir, found->second);
}

// A name in `folder` that no earlier file has: `name`, or "{stem}_{ms}{ext}".
// An AVIF source is written as .jpg, so that name must be free too.
std::string fresh_name(const std::string& folder, const std::string& name) {
    const std::filesystem::path p = platform::to_path(name);
    const std::string stem = platform::to_utf8(p.stem());
    const std::string ext = platform::to_utf8(p.extension());
    if (!file_exists(join_path(folder, name)) && !file_exists(join_path(folder, stem + ".jpg"))) return name;
    return stem + "_" + std::to_string(clock::unix_millis(clock::now())) + ext;
}

void record_failure(const xlsx::Sheet& sheet, const CellContext& cell, const std::string& address,
                    FailureKind kind, const std::string& reason, RunState& run) {
    ++run.error_images;
    run.failures.push_back({sheet.title(), cell.coordinate, address, kind, reason});
}

}  // namespace

void process_image_cell(xlsx::Sheet& sheet, const CellContext& cell, const std::string& address, RunState& run,
                        SheetState& sheet_state, fetch::Fetcher& fetcher, JobEvents& events) {

    log::info("\n---------------共计[" + std::to_string(run.sheet_count) + "] 个工作表，当前工作表 [" +
              sheet_state.sheet_name + "]，当前处理表格行数[" + std::to_string(cell.row) + "/" +
              std::to_string(sheet_state.total_rows) + "]--------------");
    events.progress("判断URL是否为图片" + address);

    // A download an earlier pass finished needs neither the probe nor the
    // network; otherwise the download's own re-check takes this probe's answer.
    const std::string reused = reusable_download(sheet, cell, address, run);
    std::optional<fetch::ProbeAnswer> probe;
    if (reused.empty() && !fetch::is_image_url(address)) probe = fetcher.probe(address);
    if (probe && !probe->image) {
        if (interrupted_by_stop(run)) return;
        events.progress("非图片URL，跳过处理");
        log::info("工作表 [" + sheet_state.sheet_name + "] 单元格 " + cell_position_text(cell) +
                  " 包含非图片URL，跳过处理: " + address);
        return;
    }
    log::info("确认工作表 [" + sheet_state.sheet_name + "] 单元格 " + cell_position_text(cell) +
              " 包含图片URL: " + address);
    events.progress("确认为图片URL准备下载");

    std::string ext = fetch::path_extension(address);
    if (ext.empty()) ext = ".jpg";
    sheet_state.sheet_name = blanks_to_underscores(sheet.title());
    const std::string cell_reference =
        safe_file_name(std::to_string(cell.row) + "_" + std::to_string(cell.col) + "_" + sheet_state.sheet_name);
    const std::string safe_ext = safe_file_name(ext);
    std::string unique_filename = cell_reference + safe_ext;
    std::string image_path;
    if (!reused.empty()) {
        image_path = reused;
        // The earlier pass's compressed copy stays as it was.
        unique_filename = fresh_name(run.compressed_dir, platform::to_utf8(platform::to_path(reused).filename()));
        events.progress("使用已下载的图片: " + image_path);
    } else {
        if (file_exists(join_path(run.downloaded_images_dir, unique_filename))) {
            unique_filename =
                cell_reference + "_" + std::to_string(clock::unix_millis(clock::now())) + safe_ext;
        }
        image_path = join_path(run.downloaded_images_dir, unique_filename);
        events.progress("准备下载图片: " + address + " 保存到: " + image_path);

        const fetch::DownloadResult download = fetcher.download_image(address, image_path, probe);
        if (!download.success()) {
            if (interrupted_by_stop(run, download.image_path)) return;
            const std::string& reason = download.error_msg;
            const std::string failure = "下载图片失败: " + address + ", 原因: " + reason;
            log::error(failure);
            events.progress(failure);
            sheet.set_cell_text(cell.row, cell.col,
                                "[下载图片失败], 原因: " + reason + "，请添加客服微信获取本地处理工具，可无限制处理" +
                                    address);
            run.error_messages.push_back("工作表 [" + sheet_state.sheet_name + "] 单元格 " +
                                         cell_position_text(cell) + " 下载图片失败: " + reason);
            record_failure(sheet, cell, address, FailureKind::Download, reason, run);
            report_status(cell, sheet_state, run, events);
            return;
        }
        image_path = download.image_path;
    }
    events.progress("下载图片成功");
    if (!file_exists(image_path)) {
        log::warning("无法找到下载的图片: " + image_path);
        return;
    }

    try {
        compress_and_place(sheet, cell, address, image_path, unique_filename, run, sheet_state, events,
                           reused.empty());
    } catch (const std::exception& e) {
        const std::string message = "图片处理出错: " + platform::exception_text(e);
        log::error(message);
        run.error_messages.push_back(message);
        record_failure(sheet, cell, address, FailureKind::Image, message, run);
        report_status(cell, sheet_state, run, events);
    }
}

}  // namespace norvelle::processing

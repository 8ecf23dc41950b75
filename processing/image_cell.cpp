#include "processing/image_cell.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "common/clock.h"
#include "common/image_signatures.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "imaging/imaging.h"
#include "processing/local_picture.h"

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

std::string sheet_position_text(const CellContext& cell) { return " 单元格 " + cell_position_text(cell); }

CellOutcome failure(CellOutcome::Kind kind, std::string error, bool named) {
    CellOutcome outcome;
    outcome.kind = kind;
    outcome.error = std::move(error);
    outcome.named = named;
    return outcome;
}

// Runs a call into a library that may throw (the address splitter, the workbook
// layer's setters) and hands what it throws on as a value, the per-cell text.
template <class Call>
Status guarded(Call&& call) {
    try {
        call();
        return {};
    } catch (const std::exception& e) {
        return Error{platform::exception_text(e)};
    } catch (...) {
        return Error{"未知错误"};
    }
}

// Where a cell's probe, download and compression come from: the network and
// the compressor, or the first cell with the same address (SharedDownload),
// whose files this cell gets under its own names. A step that cannot be taken
// from there as a fresh one would have gone is done here instead.
class Sources {
public:
    Sources(const CellTask& task, fetch::Fetcher& fetcher)
        : task_(task), fetcher_(fetcher), lead_(task.leads.get()), from_(task.follows.get()) {
        if (lead_ && !task.name_stem.empty()) {
            lead_->originals_prefix = join_path(task.downloaded_images_dir, task.name_stem);
            lead_->compressed_prefix = join_path(task.compressed_dir, task.name_stem);
        }
    }

    fetch::ProbeAnswer probe(const std::string& url) {
        if (from_ && from_->probe && from_->probe->url == url) {
            log::info("复用" + leader_text() + "的检查结果: " + url);
            fetch::ProbeAnswer answer = *from_->probe;
            answer.from_cache = false;
            return answer;
        }
        fetch::ProbeAnswer answer = fetcher_.probe(url);
        if (lead_) lead_->probe = answer;
        return answer;
    }

    fetch::DownloadResult download(const std::string& url, const std::string& target,
                                   const std::optional<fetch::ProbeAnswer>& probe) {
        if (from_) {
            if (std::optional<fetch::DownloadResult> shared = shared_download(target)) {
                log::info("复用" + leader_text() + "的下载: " + url);
                return *shared;
            }
        }
        fetch::DownloadResult result = fetcher_.download_image(url, target, probe);
        if (lead_) {
            lead_->download_target = target;
            lead_->download = result;
        }
        return result;
    }

    // Every cell of a run compresses at the run's settings, so a follower may take its leader's result.
    imaging::CompressResult compress(const std::string& image_path, const std::string& compressed_path,
                                     const imaging::CompressSettings& settings) {
        if (downloaded_from_leader_) {
            if (std::optional<imaging::CompressResult> shared = shared_compress(image_path, compressed_path))
                return *shared;
        }
        imaging::CompressResult result = imaging::compress_image(image_path, compressed_path, settings);
        if (lead_) {
            lead_->compress_source = image_path;
            lead_->compress_target = compressed_path;
            lead_->compress = result;
        }
        return result;
    }

private:
    std::string leader_text() const {
        return "工作表 [" + from_->sheet_title + "] 单元格 " + from_->coordinate + " ";
    }

    // The leader's file name in this cell's name: only the part the cell's name gives differs.
    std::optional<std::string> rebased(const std::string& path, bool compressed) const {
        const std::string& prefix = compressed ? from_->compressed_prefix : from_->originals_prefix;
        if (prefix.empty() || task_.name_stem.empty() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
        return join_path(compressed ? task_.compressed_dir : task_.downloaded_images_dir, task_.name_stem) +
               path.substr(prefix.size());
    }

    // A reason that names the leader's files names this cell's.
    std::string rebased_text(std::string text) const {
        for (bool compressed : {false, true}) {
            const std::string& from = compressed ? from_->compressed_prefix : from_->originals_prefix;
            if (from.empty()) continue;
            const std::string to =
                join_path(compressed ? task_.compressed_dir : task_.downloaded_images_dir, task_.name_stem);
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        }
        return text;
    }

    std::optional<fetch::DownloadResult> shared_download(const std::string& target) {
        if (!from_->download || rebased(from_->download_target, false) != target) return std::nullopt;
        const fetch::DownloadResult& led = *from_->download;
        const std::optional<std::string> path = rebased(led.image_path, false);
        if (!path) return std::nullopt;
        fetch::DownloadResult result = led;
        result.image_path = *path;
        result.error_msg = rebased_text(led.error_msg);
        result.from_cache = false;  // this run's own download
        if (led.success()) {
            // The leader's original where it lies now: its compression may have renamed it.
            const bool moved = from_->compress && from_->compress_source == led.image_path;
            const std::string source = moved ? from_->compress->image_path : led.image_path;
            if (const Status linked = platform::link_or_copy_file(source, *path); !linked) {
                log::warning("无法复用同一网址的下载，重新下载: " + linked.error().message);
                return std::nullopt;
            }
            downloaded_from_leader_ = true;
            return result;
        }
        // What a failed download leaves (the debug dump of a body that is no
        // image), copied: a later download under that name rewrites it in place.
        const std::pair<std::string, std::string> leftovers[] = {
            {from_->download_target + ".debug.txt", target + ".debug.txt"}, {led.image_path, *path}};
        for (const auto& [from, to] : leftovers) {
            std::error_code ec;
            if (file_exists(from))
                std::filesystem::copy_file(platform::to_path(from), platform::to_path(to),
                                           std::filesystem::copy_options::overwrite_existing, ec);
        }
        return result;
    }

    std::optional<imaging::CompressResult> shared_compress(const std::string& image_path,
                                                           const std::string& compressed_path) {
        if (!from_->compress || rebased(from_->compress_source, false) != image_path ||
            rebased(from_->compress_target, true) != compressed_path)
            return std::nullopt;
        const imaging::CompressResult& led = *from_->compress;
        const std::optional<std::string> source = rebased(led.image_path, false);
        const std::optional<std::string> output = rebased(led.output_path, true);
        if (!source || !output) return std::nullopt;
        const bool written = file_exists(led.output_path);
        if (written) {
            if (const Status linked = platform::link_or_copy_file(led.output_path, *output); !linked) {
                log::warning("无法复用同一网址的压缩图片，重新压缩: " + linked.error().message);
                return std::nullopt;
            }
        }
        // The extension correction, as the compressor's sniffer makes it: refused
        // by a file already under the new name, and then left to the compressor.
        if (*source != image_path && !platform::rename_no_replace(image_path, *source)) {
            std::error_code ec;
            if (written) std::filesystem::remove(platform::to_path(*output), ec);
            return std::nullopt;
        }
        imaging::CompressResult result = led;
        result.image_path = *source;
        result.output_path = *output;
        result.error = rebased_text(led.error);
        return result;
    }

    const CellTask& task_;
    fetch::Fetcher& fetcher_;
    SharedDownload* lead_;
    SharedDownload* from_;
    bool downloaded_from_leader_ = false;
};

// Steps 15 to 20: compression, the file to embed, its size; a failure is the image's own.
Status compress_and_measure(const CellTask& task, Sources& sources, const std::string& image_path,
                            const std::string& compressed_name, bool reused,
                            const std::optional<FileDigest>& downloaded, EventRecorder& recorder,
                            CellOutcome& outcome) {
    const std::string compressed_path = join_path(task.compressed_dir, compressed_name);
    outcome.files.push_back(compressed_path);
    imaging::CompressSettings compress;
    // Twice the displayed height: sharp on a screen at 200 %.
    if (task.picture_size == PictureSize::Display)
        compress.target_height = static_cast<int>(std::min<long long>(2LL * task.img_height, INT_MAX));
    const imaging::CompressResult result = sources.compress(image_path, compressed_path, compress);
    // An earlier pass's download is never removed with this cell's files.
    if (!reused) outcome.files.push_back(result.image_path);
    outcome.files.push_back(result.output_path);
    if (result.kind == imaging::CompressResult::Kind::ImageFailed) return Error{result.error};

    if (result.success()) {
        outcome.file_to_embed = result.output_path;
        log::info("成功压缩图片: " + outcome.file_to_embed);
    } else {
        outcome.file_to_embed = result.image_path;
        log::warning("图片压缩失败，将使用原图: " + outcome.file_to_embed);
    }
    recorder.progress("成功压缩图片");

    if (result.success() && result.full_width > 0 && result.full_height > 0) {
        // A display-size picture is placed as large as its full-size form would be.
        outcome.width = result.full_width;
        outcome.height = result.full_height;
    } else if (result.success() && result.output_width > 0 && result.output_height > 0) {
        outcome.width = result.output_width;
        outcome.height = result.output_height;
    } else {
        // The original that compression could not take is embedded only when it
        // decodes completely: a truncated file would be a broken picture.
        auto info = result.success() ? imaging::read_image_info(outcome.file_to_embed)
                                   : imaging::read_complete_image_info(outcome.file_to_embed);
        if (!info) return info.error();
        outcome.width = info->width;
        outcome.height = info->height;
    }
    if (outcome.width <= 0 || outcome.height <= 0)
        return Error{"图片尺寸无效: " + std::to_string(outcome.width) + "x" + std::to_string(outcome.height)};
    const int img_height = task.img_height;
    if (img_height <= 0) return Error{"图片高度无效: " + std::to_string(img_height)};

    // The quotient first, then the product, truncated: 97x97 at 100 gives 99.
    const double scaled = outcome.width * (img_height / static_cast<double>(outcome.height));
    if (scaled >= 4294967296.0) return Error{"显示宽度过大: " + text::format_double_repr(scaled)};
    outcome.new_width = static_cast<std::uint32_t>(std::trunc(scaled));
    log::info("计算显示尺寸: 原始 " + std::to_string(outcome.width) + "x" + std::to_string(outcome.height) +
              " -> 显示尺寸 " + std::to_string(outcome.new_width) + "x" + std::to_string(img_height));

    // A format the spreadsheet may not show goes in as PNG; the encoding is image
    // work, so it is done here, and its failure is reported where placing fails.
    if (!spreadsheet_shows(outcome.file_to_embed)) {
        auto png = imaging::encode_png(outcome.file_to_embed);
        if (png) {
            outcome.png = std::move(*png);
        } else {
            outcome.embed_error = png.error().message;
        }
    }
    // Journalled once placed, so a later pass can use the download again; the
    // digest is file work, done here rather than at the commit.
    if (!reused) {
        // The download was hashed as it was written; a renamed file is the same bytes.
        std::error_code ec;
        const bool same_file = downloaded && std::filesystem::file_size(platform::to_path(result.image_path), ec) ==
                                                 downloaded->size && !ec;
        const Expected<FileDigest> digest = same_file ? Expected<FileDigest>(*downloaded) : digest_file(result.image_path);
        if (digest) {
            outcome.journal_file = result.image_path;
            outcome.journal_digest = *digest;
        } else {
            log::warning("无法记录下载: " + digest.error().message);
        }
    }
    outcome.kind = CellOutcome::Kind::Placed;
    return {};
}

// An earlier pass's download of this very cell and address whose file still
// matches its journal line; empty when there is none.
std::string reusable_download(const CellTask& task) {
    if (!task.earlier_download) return {};
    if (!entry_matches(task.run_dir, *task.earlier_download)) {
        log::warning("已下载的图片与下载记录不符，重新下载: " + entry_path(task.run_dir, *task.earlier_download));
        return {};
    }
    return entry_path(task.run_dir, *task.earlier_download);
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

// A probe or download that a stop cut short says nothing about the address.
bool stopped(const CellTask& task) {
    if (!task.stop || !task.stop->load()) return false;
    log::info("已停止，单元格保持原样");
    return true;
}

// `named` is set as soon as the download name is taken, for the guard around the steps.
CellOutcome prepare_steps(const CellTask& task, fetch::Fetcher& fetcher, EventRecorder& recorder, bool& named) {
    CellOutcome outcome;
    Sources sources(task, fetcher);
    const CellContext& cell = task.cell;
    const std::string& address = task.address;
    recorder.sheet_log("\n---------------共计[" + std::to_string(task.sheet_count) + "] 个工作表，当前工作表 [",
                       "]，当前处理表格行数[" + std::to_string(cell.row) + "/" + std::to_string(task.total_rows) +
                           "]--------------");
    if (task.by_code && !task.by_code->not_found.empty()) {
        recorder.progress("未找到图片: " + task.by_code->not_found);
        log::warning("工作表 [" + task.sheet_title + "] 单元格 " + cell.coordinate + " 未找到图片: " +
                     task.by_code->not_found);
        return failure(CellOutcome::Kind::NotFound, task.by_code->not_found, false);
    }
    if (task.by_code && !task.by_code->refused.empty()) {
        recorder.progress(task.by_code->refused);
        log::warning(task.by_code->refused);
        return failure(CellOutcome::Kind::Refused, task.by_code->refused, false);
    }
    // A file of the code folder: no address to judge, no network.
    const std::string local_file = task.by_code ? task.by_code->local_file : std::string();
    if (local_file.empty()) recorder.progress("判断URL是否为图片" + address);

    // A download an earlier pass finished needs neither the probe nor the
    // network; otherwise the download's own re-check takes this probe's answer.
    const std::string reused = reusable_download(task);
    std::optional<fetch::ProbeAnswer> probe;
    if (local_file.empty() && reused.empty()) {
        const Expected<bool> by_address = fetch::is_image_url(address);
        if (!by_address) return failure(CellOutcome::Kind::CellFailed, by_address.error().message, false);
        const Status probed = guarded([&] {
            if (!*by_address) probe = sources.probe(address);
        });
        if (!probed) return failure(CellOutcome::Kind::CellFailed, probed.error().message, false);
    }
    if (probe && !probe->image && stopped(task)) {
        outcome.kind = CellOutcome::Kind::Cancelled;
        return outcome;
    }
    if (probe && !probe->image) {
        recorder.progress("非图片URL，跳过处理");
        recorder.sheet_log("工作表 [", "]" + sheet_position_text(cell) + " 包含非图片URL，跳过处理: " + address);
        outcome.kind = CellOutcome::Kind::NotImage;
        return outcome;
    }
    if (local_file.empty()) {
        recorder.sheet_log("确认工作表 [", "]" + sheet_position_text(cell) + " 包含图片URL: " + address);
        recorder.progress("确认为图片URL准备下载");
    }

    if (!task.name_error.empty()) return failure(CellOutcome::Kind::CellFailed, task.name_error, false);
    outcome.named = named = true;
    std::string image_path;
    std::string compressed_name = task.unique_filename;
    std::optional<FileDigest> downloaded;
    if (!reused.empty()) {
        image_path = reused;
        // The earlier pass's compressed copy stays as it was.
        compressed_name = fresh_name(task.compressed_dir, platform::to_utf8(platform::to_path(reused).filename()));
        recorder.progress("使用已下载的图片: " + image_path);
    } else {
        image_path = join_path(task.downloaded_images_dir, task.unique_filename);
        if (local_file.empty()) {
            recorder.progress("准备下载图片: " + address + " 保存到: " + image_path);
        } else {
            recorder.progress("复制本地图片: " + local_file + " 保存到: " + image_path);
        }

        fetch::DownloadResult download;
        if (Status fetched = guarded([&] {
                download = local_file.empty() ? sources.download(address, image_path, probe)
                                              : take_local_picture(*task.image_folder, local_file, image_path);
            });
            !fetched)
            return failure(CellOutcome::Kind::CellFailed, fetched.error().message, true);
        if (!local_file.empty() && !download.success()) {
            // A file of the folder that is no picture, or cannot be taken: the row has none.
            outcome.kind = CellOutcome::Kind::NotFound;
            outcome.error = download.error_msg;
            outcome.named = true;
            log::warning("工作表 [" + task.sheet_title + "] 单元格 " + cell.coordinate + " 未找到图片: " + outcome.error);
            recorder.progress("未找到图片: " + outcome.error);
            return outcome;
        }
        outcome.files = {image_path, image_path + ".debug.txt", download.image_path};
        if (!download.success() && stopped(task)) {
            // What came of the body so far is no download.
            std::error_code ec;
            std::filesystem::remove(platform::to_path(download.image_path), ec);
            outcome.kind = CellOutcome::Kind::Cancelled;
            return outcome;
        }
        if (!download.success()) {
            outcome.kind = CellOutcome::Kind::DownloadFailed;
            outcome.error = download.error_msg;
            outcome.cause = download.cause;
            outcome.http_status = download.http_status;
            const std::string failure = "下载图片失败: " + address + ", 原因: " + download.error_msg;
            log::error(failure);
            recorder.progress(failure);
            return outcome;
        }
        image_path = download.image_path;
        outcome.from_cache = download.from_cache;
        if (!download.body_sha256.empty()) downloaded = FileDigest{download.body_size, download.body_sha256};
    }
    recorder.progress("下载图片成功");
    if (!file_exists(image_path)) {
        log::warning("无法找到下载的图片: " + image_path);
        outcome.kind = CellOutcome::Kind::DownloadMissing;
        return outcome;
    }

    const Status measured = compress_and_measure(task, sources, image_path, compressed_name, !reused.empty(), downloaded, recorder,
                                                outcome);
    if (!measured) {
        std::vector<std::string> files = std::move(outcome.files);
        outcome = failure(CellOutcome::Kind::ImageFailed, "图片处理出错: " + measured.error().message, true);
        outcome.files = std::move(files);
        log::error(outcome.error);
    }
    return outcome;
}

void record_failure(const CellTask& task, FailureKind kind, const std::string& reason, RunState& run,
                    const CellOutcome* download = nullptr) {
    ++run.error_images;
    FailureRow row{task.sheet_title, task.cell.coordinate, task.address, kind, reason};
    if (download) {
        row.cause = download->cause;
        row.http_status = download->http_status;
    }
    run.failures.push_back(std::move(row));
}

void count_image_failure(const CellTask& task, const std::string& message, RunState& run,
                         const SheetState& sheet_state, JobEvents& events) {
    run.error_messages.push_back(message);
    record_failure(task, FailureKind::Image, message, run);
    report_status(task.cell, sheet_state, run, events);
}

void journal_download(const CellTask& task, const CellOutcome& outcome, RunState& run) {
    if (!run.journal || outcome.journal_file.empty()) return;
    JournalEntry entry;
    entry.sheet = task.sheet_title;
    entry.cell = task.cell.coordinate;
    entry.address = task.address;
    entry.file = platform::join_path(ORIGINALS_FOLDER, platform::to_utf8(platform::to_path(outcome.journal_file).filename()));
    entry.size = outcome.journal_digest.size;
    entry.sha256 = outcome.journal_digest.sha256;
    // A journal that cannot be written only costs a later pass a download.
    if (Status written = run.journal->append(entry); !written) log::warning(written.error().message);
}

// Steps 21 to 27: the row, the column, the picture, the cell text, the counts
// and the status record. A failure is the image's own; nothing is counted then.
Status place(xlsx::Sheet& sheet, const CellTask& task, CellOutcome& outcome, RunState& run, SheetState& sheet_state,
             JobEvents& events) {
    const CellContext& cell = task.cell;
    const int img_height = run.img_height;
    if (Status set = guarded([&] { sheet.set_row_height(cell.row, img_height * 0.75); }); !set) return set;

    const double col_width = outcome.new_width / 7.0;
    const auto recorded = sheet_state.column_widths.find(cell.column_letter);
    const bool has_recorded = recorded != sheet_state.column_widths.end();
    const double recorded_width = has_recorded ? recorded->second : 0.0;
    const std::string recorded_text = has_recorded ? text::format_double_repr(recorded_width) : "0";
    if (col_width > recorded_width) {
        log::info("更新列 " + cell.column_letter + " 宽度: " + recorded_text + " -> " +
                  text::format_double_repr(col_width));
        sheet_state.column_widths[cell.column_letter] = col_width;
        if (Status set = guarded([&] { sheet.set_column_width(cell.col, col_width); }); !set) return set;
    } else {
        log::info("保持列 " + cell.column_letter + " 现有宽度: " + recorded_text +
                  "，当前图片所需宽度: " + text::format_double_repr(col_width));
    }

    if (!outcome.embed_error.empty()) return Error{outcome.embed_error};
    const xlsx::PictureSpec spec{outcome.new_width, static_cast<std::uint32_t>(img_height), task.address};
    const xlsx::CellPos at{cell.row, cell.col};
    const bool floating = run.placement == Placement::Floating;
    const auto form = run.placement == Placement::WpsCell ? xlsx::CellPictureForm::Wps : xlsx::CellPictureForm::Excel;
    Status added;
    const Status called = guarded([&] {
        if (outcome.png.empty()) {
            // Added from its file: the package reads the bytes at save time, so a long
            // run never holds its images in memory.
            added = floating ? sheet.add_picture_from_file(at, outcome.file_to_embed, spec)
                             : sheet.add_cell_picture_from_file(at, outcome.file_to_embed, spec, form);
        } else {
            added = floating ? sheet.add_picture_from_bytes(at, std::move(outcome.png), spec)
                             : sheet.add_cell_picture_from_bytes(at, std::move(outcome.png), spec, form);
        }
    });
    if (!called) return called;
    if (!added) return added;

    // A picture in the cell is the cell's value already; a target cell by code keeps its value.
    if (floating && !task.by_code) {
        if (Status set = guarded([&] { sheet.set_cell_text(cell.row, cell.col, ""); }); !set) return set;
    }

    ++run.processed_images;
    const int total = run.processed_images + run.error_images;
    log::info("成功处理图片(" + std::to_string(run.processed_images) + "/" + std::to_string(run.total_cells) +
              "): " + task.address + ", 显示尺寸: " + std::to_string(outcome.new_width) + "x" +
              std::to_string(img_height) + ", 原始尺寸: " + std::to_string(outcome.width) + "x" +
              std::to_string(outcome.height));
    log::info("当前处理行数" + std::to_string(cell.row) + "/" + std::to_string(sheet_state.total_rows) +
              "，当前sheet名称" + sheet_state.sheet_name + "，成功数量" + std::to_string(run.processed_images) +
              "，失败数量" + std::to_string(run.error_images) + "，共计" + std::to_string(total));

    journal_download(task, outcome, run);
    report_status(cell, sheet_state, run, events);
    return {};
}

}  // namespace

std::string reuse_key(const std::string& sheet_title, const std::string& coordinate, const std::string& address) {
    return sheet_title + '\n' + coordinate + '\n' + address;
}

void report_status(const CellContext& cell, const SheetState& sheet_state, const RunState& run, JobEvents& events) {
    StatusRecord record;
    record.row = std::to_string(cell.row) + "/" + std::to_string(sheet_state.total_rows);
    record.sheet = sheet_state.sheet_name;
    record.success = run.processed_images;
    record.failed = run.error_images;
    record.total = run.processed_images + run.error_images;
    events.status(record);
}

Expected<DownloadName> download_name(const std::string& sheet_title, const CellContext& cell,
                                     const std::string& address) {
    Expected<std::string> split = fetch::path_extension(address);
    if (!split) return split.error();
    std::string ext = std::move(*split);
    if (ext.empty()) ext = ".jpg";
    const std::string sheet = blanks_to_underscores(sheet_title);
    return DownloadName{safe_file_name(std::to_string(cell.row) + "_" + std::to_string(cell.col) + "_" + sheet),
                        safe_file_name(ext)};
}

Status name_task(CellTask& task, const std::function<bool(const DownloadName&)>& before_check) {
    if (task.by_code && task.by_code->local_file.empty() && task.address.empty()) return {};  // nothing to fetch
    Expected<DownloadName> name = DownloadName{};
    if (task.by_code && !task.by_code->local_file.empty()) {
        // Named after the cell as a download is, with the file's own extension.
        name = download_name(task.sheet_title, task.cell, "http://local/");
        if (name) name->extension = safe_file_name(platform::to_utf8(platform::to_path(task.by_code->local_file).extension()));
        if (name && name->extension.empty()) name->extension = ".jpg";
    } else {
        name = download_name(task.sheet_title, task.cell, task.address);
    }
    if (!name) return name.error();
    task.cell_reference = name->cell_reference;
    if (!before_check(*name)) return {};
    task.unique_filename = unique_filename(task.downloaded_images_dir, *name);
    task.name_stem = task.unique_filename.substr(0, task.unique_filename.size() - name->extension.size());
    return {};
}

std::string unique_filename(const std::string& downloaded_images_dir, const DownloadName& name) {
    const std::string plain = name.cell_reference + name.extension;
    if (!file_exists(join_path(downloaded_images_dir, plain))) return plain;
    return name.cell_reference + "_" + std::to_string(clock::unix_millis(clock::now())) + name.extension;
}

void SharedDownload::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
}

void SharedDownload::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
}

PreparedCell prepare_cell(const CellTask& task, fetch::Fetcher& fetcher, const LiveTarget* live) {
    if (task.follows) task.follows->wait();
    PreparedCell prepared;
    EventRecorder recorder(live);
    bool named = false;
    // The steps return their failures; what still escapes them (memory, the
    // file system) fails this cell alone, as the walk's per-cell guard.
    try {
        prepared.outcome = prepare_steps(task, fetcher, recorder, named);
    } catch (const std::exception& e) {
        prepared.outcome = failure(CellOutcome::Kind::CellFailed, platform::exception_text(e), named);
    } catch (...) {
        prepared.outcome = failure(CellOutcome::Kind::CellFailed, "未知错误", named);
    }
    if (task.leads) task.leads->finish();
    prepared.events = recorder.take();
    return prepared;
}

Status commit_cell(xlsx::Sheet& sheet, const CellTask& task, PreparedCell prepared, RunState& run,
                   SheetState& sheet_state, JobEvents& events) {
    replay(prepared.events, sheet_state.sheet_name, events);
    CellOutcome& outcome = prepared.outcome;
    if (outcome.named) sheet_state.sheet_name = blanks_to_underscores(sheet.title());
    if (outcome.from_cache && outcome.kind != CellOutcome::Kind::Cancelled) {
        ++run.cache_hits;
        events.cache_hit();
    }
    const CellContext& cell = task.cell;
    switch (outcome.kind) {
    case CellOutcome::Kind::NotImage:
    case CellOutcome::Kind::DownloadMissing:
    case CellOutcome::Kind::Cancelled:
        return {};
    case CellOutcome::Kind::CellFailed:
        return Error{outcome.error};
    case CellOutcome::Kind::NotFound:
        ++run.not_found;
        record_failure(task, FailureKind::NotFound, outcome.error, run);
        report_status(cell, sheet_state, run, events);
        return {};
    case CellOutcome::Kind::Refused:
        run.error_messages.push_back(outcome.error);
        record_failure(task, FailureKind::Cell, outcome.error, run);
        report_status(cell, sheet_state, run, events);
        return {};
    case CellOutcome::Kind::DownloadFailed:
        // A target cell that holds a value keeps it; the failure list has the reason.
        if (task.by_code && task.by_code->keeps_value) {
            run.error_messages.push_back("工作表 [" + sheet_state.sheet_name + "]" + sheet_position_text(cell) +
                                         " 下载图片失败: " + outcome.error);
            record_failure(task, FailureKind::Download, outcome.error, run);
            report_status(cell, sheet_state, run, events);
            return {};
        }
        if (Status noted = guarded([&] {
                sheet.set_cell_text(cell.row, cell.col,
                                    "[下载图片失败], 原因: " + outcome.error +
                                        "，请添加客服微信获取本地处理工具，可无限制处理" + task.address);
            });
            !noted)
            return noted;
        run.error_messages.push_back("工作表 [" + sheet_state.sheet_name + "]" + sheet_position_text(cell) +
                                     " 下载图片失败: " + outcome.error);
        record_failure(task, FailureKind::Download, outcome.error, run, &outcome);
        report_status(cell, sheet_state, run, events);
        return {};
    case CellOutcome::Kind::ImageFailed:  // logged when it happened
        count_image_failure(task, outcome.error, run, sheet_state, events);
        return {};
    case CellOutcome::Kind::Placed:
        if (Status placed = place(sheet, task, outcome, run, sheet_state, events); !placed) {
            const std::string message = "图片处理出错: " + placed.error().message;
            log::error(message);
            count_image_failure(task, message, run, sheet_state, events);
        }
        return {};
    }
    return {};
}

void set_earlier_download(CellTask& task, const RunState& run) {
    if (run.reusable.empty()) return;
    const auto found = run.reusable.find(reuse_key(task.sheet_title, task.cell.coordinate, task.address));
    if (found == run.reusable.end()) return;
    task.earlier_download = found->second;
    task.run_dir = run.run_dir;
}

void discard_files(const CellOutcome& outcome) {
    for (const std::string& file : outcome.files) {
        std::error_code ec;
        if (!file.empty()) std::filesystem::remove(platform::to_path(file), ec);
    }
}

Status commit_cell_failure(xlsx::Sheet& sheet, const CellTask& task, const std::string& error, RunState& run,
                           const SheetState& sheet_state, JobEvents& events) {
    const std::string message = "处理图片时出错 " + task.address + ": " + error;
    const CellContext& cell = task.cell;
    if (Status noted = guarded([&] { sheet.set_cell_text(cell.row, cell.col, "处理图片时出错 " + error + " " + task.address); });
        !noted)
        return noted;
    log::error(message);
    run.error_messages.push_back(message);
    record_failure(task, FailureKind::Cell, message, run);
    report_status(cell, sheet_state, run, events);
    return {};
}

Status process_image_cell(xlsx::Sheet& sheet, const CellContext& cell, const std::string& address, RunState& run,
                          SheetState& sheet_state, fetch::Fetcher& fetcher, JobEvents& events) {
    CellTask task;
    task.cell = cell;
    task.address = address;
    task.sheet_title = sheet.title();
    task.total_rows = sheet_state.total_rows;
    task.sheet_count = run.sheet_count;
    task.img_height = run.img_height;
    task.picture_size = run.picture_size;
    task.downloaded_images_dir = run.downloaded_images_dir;
    task.compressed_dir = run.compressed_dir;
    set_earlier_download(task, run);
    if (Status named = name_task(task, [](const DownloadName&) { return true; }); !named)
        task.name_error = named.error().message;
    const LiveTarget live{events, sheet_state.sheet_name};
    const Status committed = commit_cell(sheet, task, prepare_cell(task, fetcher, &live), run, sheet_state, events);
    if (!committed) return commit_cell_failure(sheet, task, committed.error().message, run, sheet_state, events);
    return {};
}

}  // namespace norvelle::processing

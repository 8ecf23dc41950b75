#include "processing/image_cell.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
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
#include "processing/shared_download.h"

namespace norvelle::processing {
namespace {

using platform::join_path;
using Kind = UnitOutcome::Kind;

// Excel shows PNG, JPEG, GIF and BMP pictures; other formats may not show there.
bool spreadsheet_shows(const std::string& path) {
    // Only the bytes really read are matched, so a short file is not judged on the zero padding. A
    // file that cannot be opened gives an empty view.
    std::array<char, image_signatures::HEAD_BYTES> head{};
    std::ifstream in(platform::to_path(path), std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const auto* s = image_signatures::match(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())),
                                            image_signatures::Use::Workbook);
    return s && s->shown_by_spreadsheets;
}

std::string sheet_position_text(const CellContext& cell) {
    return " 单元格 [" + std::to_string(cell.row) + ", " + std::to_string(cell.col) + "]";
}

UnitOutcome outcome_of(Kind kind, std::string error = {}, bool named = true) {
    UnitOutcome outcome;
    outcome.kind = kind;
    outcome.error = std::move(error);
    outcome.named = named;
    return outcome;
}

// A probe or download that a stop cut short says nothing about the address.
bool cut_short(const UnitSetup& setup) {
    if (!setup.stop || !setup.stop->cut_requested()) return false;
    log::info("已停止，单元格保持原样");
    return true;
}

// An earlier pass's download of this very cell and address whose file still
// matches its journal line; empty when there is none.
std::string reusable_download(const Unit& unit, const UnitSetup& setup) {
    if (!unit.earlier_download) return {};
    if (!entry_matches(setup.run_dir, *unit.earlier_download)) {
        log::warning("已下载的图片与下载记录不符，重新下载: " + entry_path(setup.run_dir, *unit.earlier_download));
        return {};
    }
    return entry_path(setup.run_dir, *unit.earlier_download);
}

// A name in `folder` that no earlier file has: `name`, or "{stem}_{ms}{ext}".
// An AVIF source is written as .jpg, so that name must be free too.
std::string fresh_name(const std::string& folder, const std::string& name) {
    const std::filesystem::path p = platform::to_path(name);
    const std::string stem = platform::to_utf8(p.stem());
    const std::string ext = platform::to_utf8(p.extension());
    if (!platform::is_regular_file(join_path(folder, name)) &&
        !platform::is_regular_file(join_path(folder, stem + ".jpg")))
        return name;
    return stem + "_" + std::to_string(clock::unix_millis(clock::now())) + ext;
}

SharedDownload* publishes(const Unit& unit) {
    return unit.share.role == DownloadShare::Role::Publishes ? unit.share.record.get() : nullptr;
}
const SharedDownload* copies(const Unit& unit) {
    return unit.share.role == DownloadShare::Role::Copies ? unit.share.record.get() : nullptr;
}

fetch::ProbeAnswer probe(const Unit& unit, ImageFetcher& fetcher) {
    if (const SharedDownload* first = copies(unit)) {
        if (std::optional<fetch::ProbeAnswer> answer = first->probe()) {
            log::info("复用" + first->first_unit_text() + "的检查结果: " + unit.address);
            return *answer;
        }
    }
    fetch::ProbeAnswer answer = fetcher.probe(unit.address);
    if (SharedDownload* record = publishes(unit)) record->publish_probe(answer);
    return answer;
}

// The unit's download, its own or a copy of the first one's with that address.
CopiedDownload download(const Unit& unit, const UnitFiles& files, const std::string& target, ImageFetcher& fetcher,
                        const std::optional<fetch::ProbeAnswer>& probe) {
    if (const SharedDownload* first = copies(unit)) {
        if (std::optional<CopiedDownload> copied = first->copy_download(files)) {
            log::info("复用" + first->first_unit_text() + "的下载: " + unit.address);
            return std::move(*copied);
        }
    }
    CopiedDownload own;
    own.download = fetcher.download(unit.address, target, probe);
    if (SharedDownload* record = publishes(unit)) record->publish_download(files, own.download);
    return own;
}

imaging::CompressResult compress(const Unit& unit, const UnitSetup& setup, const std::string& image_path,
                                 const std::string& compressed_path, CopiedDownload& fetched) {
    if (fetched.compression) return std::move(*fetched.compression);
    if (!fetched.compression_not_copied.empty()) log::warning(fetched.compression_not_copied);
    imaging::CompressSettings settings;
    // Twice the displayed height: sharp on a screen at 200 %.
    if (setup.picture_size == PictureSize::Display)
        settings.target_height = static_cast<int>(std::min<long long>(2LL * setup.img_height, INT_MAX));
    imaging::CompressResult result = imaging::compress_image(image_path, compressed_path, settings);
    if (SharedDownload* record = publishes(unit)) record->publish_compression(*unit.files, result);
    return result;
}

// The file to embed, its size, the PNG form and the journal's
// digest, from the compression's result; a failure is the image's own.
Status size_picture(const UnitSetup& setup, Picture& picture);

Expected<Picture> measure(const UnitSetup& setup, const imaging::CompressResult& result, bool reused,
                          const std::optional<FileDigest>& downloaded, EventRecorder& recorder) {
    Picture picture;
    if (result.kind == imaging::CompressResult::Kind::ImageFailed) return Error{result.error};
    if (result.success()) {
        picture.file_to_embed = result.output_path;
        log::info("成功压缩图片: " + picture.file_to_embed);
    } else {
        picture.file_to_embed = result.image_path;
        log::warning("图片压缩失败，将使用原图: " + picture.file_to_embed);
    }
    recorder.progress("成功压缩图片");

    if (result.success() && result.full_width > 0 && result.full_height > 0) {
        // A display-size picture is placed as large as its full-size form would be.
        picture.width = result.full_width;
        picture.height = result.full_height;
    } else if (result.success() && result.output_width > 0 && result.output_height > 0) {
        picture.width = result.output_width;
        picture.height = result.output_height;
    } else {
        // The original that compression could not take is embedded only when it
        // decodes completely: a truncated file would be a broken picture.
        auto info = result.success() ? imaging::read_image_info(picture.file_to_embed)
                                     : imaging::read_complete_image_info(picture.file_to_embed);
        if (!info) return info.error();
        picture.width = info->width;
        picture.height = info->height;
    }
    if (Status sized = size_picture(setup, picture); !sized) return sized.error();
    // Journalled as soon as the picture is made, so a later pass can use the
    // download again; the digest is file work, done here rather than at the commit.
    if (!reused) {
        // The download was hashed as it was written; a renamed file is the same bytes.
        std::error_code ec;
        const bool same_file = downloaded && std::filesystem::file_size(platform::to_path(result.image_path), ec) ==
                                                 downloaded->size && !ec;
        const Expected<FileDigest> digest = same_file ? Expected<FileDigest>(*downloaded) : digest_file(result.image_path);
        if (digest) {
            picture.journal_file = result.image_path;
            picture.journal_digest = *digest;
        } else {
            log::warning("无法记录下载: " + digest.error().message);
        }
    }
    return picture;
}

// The display width and, for a format the spreadsheet may not show, the PNG
// form, from the picture's file and size.
Status size_picture(const UnitSetup& setup, Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0)
        return Error{"图片尺寸无效: " + std::to_string(picture.width) + "x" + std::to_string(picture.height)};
    const int img_height = setup.img_height;
    if (img_height <= 0) return Error{"图片高度无效: " + std::to_string(img_height)};

    // The quotient first, then the product, truncated: 97x97 at 100 gives 99.
    const double scaled = picture.width * (img_height / static_cast<double>(picture.height));
    if (scaled >= 4294967296.0) return Error{"显示宽度过大: " + text::format_double_repr(scaled)};
    picture.new_width = static_cast<std::uint32_t>(std::trunc(scaled));
    log::info("计算显示尺寸: 原始 " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
              " -> 显示尺寸 " + std::to_string(picture.new_width) + "x" + std::to_string(img_height));

    // A format the spreadsheet may not show goes in as PNG; the encoding is image
    // work, so it is done here, and its failure is reported where placing fails.
    if (!spreadsheet_shows(picture.file_to_embed)) picture.png = imaging::encode_png(picture.file_to_embed);
    return {};
}

// The path relative to the run folder that the journal keeps: "{folder}/{name}".
std::string journal_name(const char* folder, const std::string& path) {
    return platform::join_path(folder, platform::to_utf8(platform::to_path(path).filename()));
}

// The download's line, with the picture made from it when that is a compressed copy.
void journal(const Unit& unit, const UnitSetup& setup, const Picture& picture, const imaging::CompressResult& made) {
    if (!setup.journal || picture.journal_file.empty()) return;
    JournalEntry entry;
    entry.sheet = unit.sheet_title;
    entry.cell = unit.cell.coordinate;
    entry.address = unit.address;
    entry.file = journal_name(ORIGINALS_FOLDER, picture.journal_file);
    entry.size = picture.journal_digest.size;
    entry.sha256 = picture.journal_digest.sha256;
    if (made.success() && picture.file_to_embed == made.output_path) {
        if (const Expected<FileDigest> digest = digest_file(made.output_path)) {
            entry.compressed = CompressedCopy{journal_name(COMPRESSED_FOLDER, made.output_path), digest->size,
                                              digest->sha256, picture.width, picture.height,
                                              compression_key(setup.picture_size, setup.img_height)};
        }
    }
    // A journal that cannot be written only costs a later pass a download.
    if (Status written = setup.journal->append(entry); !written) log::warning(written.error().message);
}

// An earlier pass's picture of this very download, made at the run's settings
// and unchanged since: placed again as it is, without compressing anew.
std::optional<Picture> earlier_picture(const Unit& unit, const UnitSetup& setup) {
    const JournalEntry& earlier = *unit.earlier_download;
    if (!earlier.compressed || earlier.compressed->made_with != compression_key(setup.picture_size, setup.img_height))
        return std::nullopt;
    if (!compressed_matches(setup.run_dir, earlier)) {
        log::warning("已压缩的图片与下载记录不符，重新压缩: " + compressed_path(setup.run_dir, earlier));
        return std::nullopt;
    }
    Picture picture;
    picture.file_to_embed = compressed_path(setup.run_dir, earlier);
    picture.width = earlier.compressed->width;
    picture.height = earlier.compressed->height;
    if (!size_picture(setup, picture)) return std::nullopt;
    log::info("使用已压缩的图片: " + picture.file_to_embed);
    return picture;
}

}  // namespace

UnitOutcome cell_failed(std::string error) { return outcome_of(Kind::CellFailed, std::move(error), false); }

UnitOutcome prepare_unit(const Unit& unit, const UnitSetup& setup, ImageFetcher& fetcher, EventRecorder& recorder) {
    const CellContext& cell = unit.cell;
    const std::string& address = unit.address;
    recorder.sheet_log("\n---------------共计[" + std::to_string(setup.sheet_count) + "] 个工作表，当前工作表 [",
                       "]，当前处理表格行数[" + std::to_string(cell.row) + "/" + std::to_string(unit.total_rows) +
                           "]--------------");
    if (unit.by_code && !unit.by_code->not_found.empty()) {
        recorder.progress("未找到图片: " + unit.by_code->not_found);
        log::warning("工作表 [" + unit.sheet_title + "] 单元格 " + cell.coordinate + " 未找到图片: " +
                     unit.by_code->not_found);
        return outcome_of(Kind::NotFound, unit.by_code->not_found, false);
    }
    if (unit.by_code && !unit.by_code->refused.empty()) {
        recorder.progress(unit.by_code->refused);
        log::warning(unit.by_code->refused);
        return outcome_of(Kind::Refused, unit.by_code->refused, false);
    }
    // A gallery's piece that is no address fails alone.
    if (!unit.piece_problem.empty()) {
        log::error(unit.piece_problem);
        return cell_failed(unit.piece_problem);
    }
    // A file of the code folder: no address to judge, no network.
    const std::string local_file = unit.by_code ? unit.by_code->local_file : std::string();
    if (local_file.empty()) recorder.progress("判断URL是否为图片" + address);

    // A download an earlier pass finished needs neither the probe nor the
    // network; otherwise the download's own re-check takes this probe's answer.
    const std::string reused = reusable_download(unit, setup);
    std::optional<fetch::ProbeAnswer> answer;
    if (local_file.empty() && reused.empty()) {
        const Expected<bool> image = fetch::is_image_url(address);
        if (!image) return cell_failed(image.error().message);
        if (!*image) answer = probe(unit, fetcher);
    }
    if (answer && !answer->image && cut_short(setup)) return outcome_of(Kind::Cancelled, {}, false);
    if (answer && !answer->image) {
        recorder.progress("非图片URL，跳过处理");
        recorder.sheet_log("工作表 [", "]" + sheet_position_text(cell) + " 包含非图片URL，跳过处理: " + address);
        UnitOutcome skipped = outcome_of(Kind::NotImage, {}, false);
        skipped.cause = answer->cause;
        skipped.http_status = answer->http_status;
        return skipped;
    }
    if (local_file.empty()) {
        recorder.sheet_log("确认工作表 [", "]" + sheet_position_text(cell) + " 包含图片URL: " + address);
        recorder.progress("确认为图片URL准备下载");
    }

    if (!unit.name) return cell_failed(unit.name.error().message);
    const UnitFiles& files = *unit.files;
    UnitOutcome outcome = outcome_of(Kind::Placed);
    std::string image_path;
    std::string compressed_name = files.download;
    std::optional<FileDigest> downloaded;
    CopiedDownload fetched;
    if (!reused.empty()) {
        image_path = reused;
        // The earlier pass's compressed copy stays as it was.
        compressed_name = fresh_name(files.compressed_dir, platform::to_utf8(platform::to_path(reused).filename()));
        recorder.progress("使用已下载的图片: " + image_path);
    } else {
        image_path = join_path(files.originals_dir, files.download);
        if (local_file.empty()) {
            recorder.progress("准备下载图片: " + address + " 保存到: " + image_path);
            fetched = download(unit, files, image_path, fetcher, answer);
        } else {
            recorder.progress("复制本地图片: " + local_file + " 保存到: " + image_path);
            fetched.download = take_local_picture(*setup.image_folder, local_file, image_path);
            if (!fetched.download.success()) {
                // A file of the folder that is no picture, or cannot be taken: the row has none.
                outcome.kind = Kind::NotFound;
                outcome.error = fetched.download.error_msg;
                log::warning("工作表 [" + unit.sheet_title + "] 单元格 " + cell.coordinate + " 未找到图片: " +
                             outcome.error);
                recorder.progress("未找到图片: " + outcome.error);
                return outcome;
            }
        }
        const fetch::DownloadResult& result = fetched.download;
        outcome.files = {image_path, image_path + ".debug.txt", result.image_path};
        if (!result.success() && cut_short(setup)) {
            // What came of the body so far is no download.
            std::error_code ec;
            std::filesystem::remove(platform::to_path(result.image_path), ec);
            outcome.kind = Kind::Cancelled;
            return outcome;
        }
        if (!result.success()) {
            outcome.kind = Kind::DownloadFailed;
            outcome.error = result.error_msg;
            outcome.cause = result.cause;
            outcome.http_status = result.http_status;
            const std::string failure = "下载图片失败: " + address + ", 原因: " + result.error_msg;
            log::error(failure);
            recorder.progress(failure);
            return outcome;
        }
        image_path = result.image_path;
        outcome.from_cache = result.from_cache;
        if (!result.body_sha256.empty()) downloaded = FileDigest{result.body_size, result.body_sha256};
    }
    recorder.progress("下载图片成功");
    if (!platform::is_regular_file(image_path)) {
        log::warning("无法找到下载的图片: " + image_path);
        outcome.kind = Kind::DownloadMissing;
        return outcome;
    }

    if (!reused.empty()) {
        if (std::optional<Picture> earlier = earlier_picture(unit, setup)) {
            recorder.progress("成功压缩图片");
            outcome.picture = std::move(*earlier);
            return outcome;
        }
    }
    const std::string compressed_path = join_path(files.compressed_dir, compressed_name);
    outcome.files.push_back(compressed_path);
    const imaging::CompressResult result = compress(unit, setup, image_path, compressed_path, fetched);
    // An earlier pass's download is never removed with this unit's files.
    if (reused.empty()) outcome.files.push_back(result.image_path);
    outcome.files.push_back(result.output_path);
    Expected<Picture> measured = measure(setup, result, !reused.empty(), downloaded, recorder);
    if (!measured) {
        outcome.kind = Kind::ImageFailed;
        outcome.error = "图片处理出错: " + measured.error().message;
        outcome.from_cache = false;  // counted as a failure only
        log::error(outcome.error);
        return outcome;
    }
    journal(unit, setup, *measured, result);
    outcome.picture = std::move(*measured);
    return outcome;
}

void discard_files(const UnitOutcome& outcome) {
    for (const std::string& file : outcome.files) {
        std::error_code ec;
        if (!file.empty()) std::filesystem::remove(platform::to_path(file), ec);
    }
}

}  // namespace norvelle::processing

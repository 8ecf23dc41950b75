/*
 * Lets later units with the same address reuse what the first unit fetched and compressed. The
 * first unit's thread fills the optional fields through the publish calls, then finish() sets
 * done_ under the mutex. A later thread that returns from wait() has seen done_ under the same
 * mutex, and so sees those writes too. The fields themselves are not locked, so nothing may be
 * published after finish() or read before wait(). copy_download then recreates the content under
 * the later unit's own names.
 */
#include "processing/shared_download.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/platform.h"

namespace norvelle::processing {
namespace {

using platform::join_path;

// The rest of a unit's file name after its stem; none for a file that does
// not follow the rule (see UnitFiles), which is then not shared.
std::optional<std::string> rest_after_stem(const std::string& path, const std::string& folder,
                                           const std::string& stem) {
    // With stem "3_2_Sheet1", the path of "3_2_Sheet1.jpg" in the folder gives ".jpg". An empty
    // stem is refused because every file in the folder would match it.
    const std::string prefix = join_path(folder, stem);
    if (stem.empty() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return path.substr(prefix.size());
}

}  // namespace

SharedDownload::SharedDownload(std::string sheet_title, std::string coordinate)
    : sheet_title_(std::move(sheet_title)), coordinate_(std::move(coordinate)) {}

void SharedDownload::publish_probe(const fetch::ProbeAnswer& answer) { probe_ = answer; }

void SharedDownload::publish_download(const UnitFiles& files, const fetch::DownloadResult& result) {
    const std::optional<std::string> rest = rest_after_stem(result.image_path, files.originals_dir, files.stem);
    // Publishing nothing makes copy_download return empty, so later units download for themselves.
    if (!rest) return;
    Download download;
    download.kind = result.kind;
    download.reason = result.error_msg;
    download.cause = result.cause;
    download.http_status = result.http_status;
    download.rest = *rest;
    download.lies_at = result.image_path;
    download.body_sha256 = result.body_sha256;
    download.body_size = result.body_size;
    if (!result.success()) {
        // What a failed download leaves, copied: a later download under that name rewrites it in place.
        const std::string dump = join_path(files.originals_dir, files.download) + ".debug.txt";
        // For the download "3_2_Sheet1.jpg" the rest is ".jpg.debug.txt". Neither leftover has to
        // exist; copy_download tests for each file before copying it.
        download.leftovers.push_back({dump, files.download.substr(files.stem.size()) + ".debug.txt"});
        download.leftovers.push_back({result.image_path, *rest});
    }
    download_ = std::move(download);
}

void SharedDownload::publish_compression(const UnitFiles& files, const imaging::CompressResult& result) {
    // A compression is only usable together with its download, and copy_download gives up before
    // looking at it when there is none.
    if (!download_) return;
    const std::optional<std::string> source = rest_after_stem(result.image_path, files.originals_dir, files.stem);
    const std::optional<std::string> output = rest_after_stem(result.output_path, files.compressed_dir, files.stem);
    if (!source || !output) return;
    compression_ = Compression{result, *source, {result.output_path, *output}};
    // The compressor may have renamed the original to correct its extension, so later copies must
    // start from the path it reports.
    download_->lies_at = result.image_path;
}

void SharedDownload::finish() {
    {
        // Setting the flag under the lock keeps a waiter from testing it, missing the notification
        // and then sleeping for good.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
}

void SharedDownload::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wake-ups, and also a finish() that came before this call.
    finished_.wait(lock, [this] { return done_; });
}

std::optional<fetch::ProbeAnswer> SharedDownload::probe() const {
    if (!probe_) return std::nullopt;
    fetch::ProbeAnswer answer = *probe_;
    // This unit's answer comes from the first unit, even if that one had it from the cache.
    answer.from_cache = false;
    return answer;
}

std::string SharedDownload::first_unit_text() const { return "工作表 [" + sheet_title_ + "] 单元格 " + coordinate_ + " "; }

std::optional<CopiedDownload> SharedDownload::copy_download(const UnitFiles& own) const {
    if (!download_) return std::nullopt;
    const Download& first = *download_;
    const std::string originals = join_path(own.originals_dir, own.stem);
    const std::string compressed = join_path(own.compressed_dir, own.stem);
    CopiedDownload copied;
    fetch::DownloadResult& result = copied.download;
    result.kind = first.kind;
    result.error_msg = first.reason;
    result.cause = first.cause;
    result.http_status = first.http_status;
    result.body_sha256 = first.body_sha256;
    result.body_size = first.body_size;
    if (!result.success()) {
        // A failure is replayed with the same reason, cause and status, but with the path it would
        // have had under this unit's stem.
        result.image_path = originals + first.rest;
        for (const File& left : first.leftovers) {
            std::error_code ec;
            // The error code is ignored: a leftover that cannot be copied does not change the
            // outcome.
            if (platform::is_regular_file(left.path))
                std::filesystem::copy_file(platform::to_path(left.path), platform::to_path(originals + left.rest),
                                           std::filesystem::copy_options::overwrite_existing, ec);
        }
        return copied;
    }

    // The original goes under the name the first unit's file has now, the
    // sniffer's correction included, when the compression is copied too.
    std::string original = originals + first.rest;
    std::string output_copied;
    if (compression_) {
        const Compression& c = *compression_;
        // If the first unit's ".jpg" was corrected to ".png", `original` ends in ".jpg" and
        // `source` in ".png". The corrected name is taken only when no file of this unit has it
        // yet.
        const std::string source = originals + c.source_rest;
        const std::string output = compressed + c.output.rest;
        // A correction refused by a file already under the new name is left to the compressor.
        const bool renamed_freely = source == original || !platform::is_regular_file(source);
        const bool written = platform::is_regular_file(c.output.path);
        // With no output file to link, the default Status counts as success, so the measurements
        // are still passed on.
        const Status linked = renamed_freely && written ? platform::link_or_copy_file(c.output.path, output) : Status{};
        if (!linked) {
            copied.compression_not_copied = "无法复用同一网址的压缩图片，重新压缩: " + linked.error().message;
        } else if (renamed_freely) {
            // The measured values hold for identical content; only the two paths must become this
            // unit's.
            imaging::CompressResult measured = c.measured;
            measured.image_path = source;
            measured.output_path = output;
            copied.compression = std::move(measured);
            original = source;
            if (written) output_copied = output;
        }
    }
    if (const Status linked = platform::link_or_copy_file(first.lies_at, original); !linked) {
        log::warning("无法复用同一网址的下载，重新下载: " + linked.error().message);
        std::error_code ec;
        // The unit will now download and compress for itself, so the output linked above must not
        // stay behind under its name.
        if (!output_copied.empty()) std::filesystem::remove(platform::to_path(output_copied), ec);
        return std::nullopt;
    }
    result.image_path = original;
    return copied;
}

}  // namespace norvelle::processing

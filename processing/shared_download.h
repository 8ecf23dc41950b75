#pragma once
// One download per address. The first unit of a pass with an address
// publishes what its steps got: the probe's answer, the downloaded file and
// its digest, the measured compression and its output, or the reason of a
// failure. Each later unit with the address waits until the first one is
// prepared, then copies that content under its own file names in one call
// (copy_download) and makes its own texts from it. A step the first unit never
// reached, or whose content cannot be copied, the later unit takes itself.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "processing/unit.h"

namespace norvelle::processing {

// What a later unit got from the first one, naming its own files.
struct CopiedDownload {
    fetch::DownloadResult download;  // as its own download would have said; never from the cache
    // The first unit's compression with this unit's files; empty: the unit compresses itself.
    std::optional<imaging::CompressResult> compression;
    // Why the compressed copy could not be made, for the log at the compression; else empty.
    std::string compression_not_copied;
};

class SharedDownload {
public:
    SharedDownload(std::string sheet_title, std::string coordinate);

    // The first unit's side: each at most once, in this order, on its thread.
    void publish_probe(const fetch::ProbeAnswer& answer);
    void publish_download(const UnitFiles& files, const fetch::DownloadResult& result);
    void publish_compression(const UnitFiles& files, const imaging::CompressResult& result);
    // The first unit is prepared, or never will be: what was published is complete.
    void finish();

    // A later unit's side: wait() first.
    void wait();
    std::optional<fetch::ProbeAnswer> probe() const;
    // The download (and its compression, where the first unit made one) as
    // files under `own` names. Empty when the first unit published no download
    // or its file cannot be copied (logged): the unit downloads itself.
    std::optional<CopiedDownload> copy_download(const UnitFiles& own) const;
    // "工作表 [{sheet}] 单元格 {cell} " of the first unit, for the log.
    std::string first_unit_text() const;

private:
    // Content as the first unit's file, and the rest of that file's name after its stem.
    struct File {
        std::string path;
        std::string rest;
    };
    struct Download {
        fetch::DownloadResult::Kind kind = fetch::DownloadResult::Kind::Failed;
        std::string reason;
        fetch::FailureCause cause = fetch::FailureCause::None;  // and the status, for the failure list's 说明
        long http_status = 0;
        std::string rest;     // of the download's name, or of the path it failed at
        std::string lies_at;  // downloaded: where the file is now (the compression may have renamed it)
        std::string body_sha256;
        std::uint64_t body_size = 0;
        std::vector<File> leftovers;  // a failed download's: the debug dump of a body that was no image
    };
    struct Compression {
        imaging::CompressResult measured;  // its paths are the first unit's
        std::string source_rest;           // the original's, once the sniffer corrected its extension
        File output;
    };

    const std::string sheet_title_;
    const std::string coordinate_;
    std::optional<fetch::ProbeAnswer> probe_;
    std::optional<Download> download_;
    std::optional<Compression> compression_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
};

}  // namespace norvelle::processing

#pragma once
// The zip package: reading the input archive from memory, and writing the new
// archive in which unchanged entries are copied with their compressed bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/expected.h"

struct zip;
struct zip_source;

namespace norvelle::xlsx {

// One move-only owner per libzip handle.
class ZipArchive {
public:
    ZipArchive() = default;
    explicit ZipArchive(zip* z) : z_(z) {}
    ZipArchive(ZipArchive&& o) noexcept : z_(o.z_) { o.z_ = nullptr; }
    ZipArchive& operator=(ZipArchive&& o) noexcept;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive();  // discards: nothing is written unless close() succeeded
    zip* get() const { return z_; }
    // zip_close; on failure the archive is discarded and the message returned.
    Status close();

private:
    zip* z_ = nullptr;
};

class ZipSource {
public:
    ZipSource() = default;
    explicit ZipSource(zip_source* s) : s_(s) {}
    ZipSource(ZipSource&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    ZipSource& operator=(ZipSource&& o) noexcept;
    ZipSource(const ZipSource&) = delete;
    ZipSource& operator=(const ZipSource&) = delete;
    ~ZipSource();
    zip_source* get() const { return s_; }
    zip_source* release() {
        zip_source* s = s_;
        s_ = nullptr;
        return s;
    }

private:
    zip_source* s_ = nullptr;
};

// Bounds against zip bombs. Parts are decompressed only when read, and each
// read is bounded by the entry's declared size.
struct PackageLimits {
    std::uint64_t max_file_size = 2ull << 30;       // the .xlsx itself
    std::uint64_t max_entry_size = 1ull << 30;      // declared uncompressed size of any entry
    std::uint64_t max_total_size = 8ull << 30;      // sum of declared uncompressed sizes
    std::uint64_t max_ratio = 1000;                 // uncompressed / compressed, for entries ...
    std::uint64_t ratio_min_size = 16ull << 20;     // ... larger than this
};

struct PackageEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::int32_t compression_method = 0;  // ZIP_CM_*
    bool is_directory = false;
};

class PackageReader {
public:
    // Reads the whole file into memory first (so any UTF-8 path works on every
    // platform), then opens the archive from that buffer.
    static Expected<PackageReader> open_file(const std::string& utf8_path, const PackageLimits& limits = {});
    // The same checks, but the parts are read from the file as they are asked
    // for, so the package is never all in memory: for jobs that read each part
    // about once (the picture export and conversion). The file stays open.
    static Expected<PackageReader> open_file_streamed(const std::string& utf8_path, const PackageLimits& limits = {});
    static Expected<PackageReader> open_bytes(std::string bytes, const std::string& display_name,
                                              const PackageLimits& limits = {});

    PackageReader(PackageReader&&) noexcept = default;
    PackageReader& operator=(PackageReader&&) noexcept = default;

    const std::vector<PackageEntry>& entries() const { return entries_; }
    // Part names compare case-insensitively; a leading '/' is ignored.
    std::optional<std::size_t> find(std::string_view part_name) const;
    bool contains(std::string_view part_name) const { return find(part_name).has_value(); }
    Expected<std::string> read(std::size_t index) const;
    Expected<std::string> read(std::string_view part_name) const;
    zip* archive() const { return archive_.get(); }
    const std::string& display_name() const { return display_name_; }

private:
    PackageReader() = default;
    // Opens the archive from `source` (which it then owns) and lists its entries.
    static Expected<PackageReader> open_source(PackageReader reader, zip_source* source, std::uint64_t file_size,
                                               const PackageLimits& limits);
    std::unique_ptr<std::string> bytes_;  // the archive in memory, if it is; libzip reads from it until we go
    ZipArchive archive_;
    std::vector<PackageEntry> entries_;
    std::unordered_map<std::string, std::size_t> by_lower_name_;
    std::string display_name_;
};

// One entry of the package being written.
struct OutputEntry {
    enum Kind { CopyFromInput, Bytes, File };
    Kind kind = Bytes;
    std::string name;
    std::size_t input_index = 0;   // CopyFromInput: copied with its compressed data
    std::string bytes;             // Bytes: these, or the external ones (which must outlive the call)
    const void* external_data = nullptr;
    std::size_t external_size = 0;
    std::string file_path;         // File: streamed at save time ...
    std::uint64_t file_size = 0;   // ... and checked against the size and hash
    std::string file_sha256;       //     taken when the picture was added
    bool compress = true;
};

// Writes the entries in order to `utf8_path` (which must not be the input).
Status write_package(const std::string& utf8_path, const PackageReader& input, std::vector<OutputEntry>& entries);

// Lower-case ASCII; part names and extensions compare this way.
std::string lower_ascii(std::string_view s);

}  // namespace norvelle::xlsx

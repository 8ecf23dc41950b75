#include "xlsx/package.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/platform.h"
#include "common/sha256.h"

namespace norvelle::xlsx {

namespace {

// Entries we write get this time, so that saving twice gives the same bytes.
constexpr std::time_t kFixedEntryTime = 1262304000;  // 2010-01-01
// Spreadsheet XML deflates about ten to one; a bound on the first buffer, not a limit.
constexpr std::uint64_t kTypicalTextRatio = 16;

const unsigned char kOleMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

std::string archive_error(zip_t* z) {
    const char* text = z ? zip_strerror(z) : nullptr;
    // libzip describes system errors with strerror, in the local code page on Windows.
    return text ? platform::local_text(text) : "unknown zip error";
}

// Puts a zero byte after each character, which is how ASCII text looks in UTF-16LE: "En" is
// searched for as 45 00 6E 00.
bool contains_utf16(const std::string& bytes, const char* ascii) {
    std::string needle;
    for (const char* p = ascii; *p; ++p) {
        needle += *p;
        needle += '\0';
    }
    return bytes.find(needle) != std::string::npos;
}

// Used both to fill the name index and to search it, so the two agree: "/xl/Workbook.xml" and
// "xl/workbook.xml" give the same key.
std::string normalise_part_name(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return lower_ascii(name);
}

// Text rather than a package: a byte-order mark, or no byte below 0x20 in
// the first few kilobytes but tabs and line ends. A zip starts with control bytes.
bool looks_like_text(const std::string& bytes) {
    static const char* const marks[] = {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
    for (const char* mark : marks)
        if (bytes.compare(0, std::strlen(mark), mark) == 0) return true;
    const std::size_t head = std::min<std::size_t>(bytes.size(), 4096);
    for (std::size_t i = 0; i < head; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f') return false;
    }
    return head > 0;
}

}  // namespace

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters pass
    // through as they are.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
    if (this != &o) {
        // The archive held so far is dropped without being written. The self-assignment test keeps
        // this from discarding the very handle that is to be kept.
        if (z_) zip_discard(z_);
        z_ = o.z_;
        o.z_ = nullptr;
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    // Discarding throws pending changes away, so output reaches the disk only through close(), and
    // an early return leaves nothing committed.
    if (z_) zip_discard(z_);
}

Status ZipArchive::close() {
    if (!z_) return Error{"zip archive is not open"};
    if (zip_close(z_) == 0) {
        z_ = nullptr;
        return {};
    }
    std::string message = archive_error(z_);
    // A full disk or a folder that takes no file shows only here, as the system's error.
    const zip_error_t* error = zip_get_error(z_);
    if (zip_error_system_type(error) == ZIP_ET_SYS) {
        const std::string problem =
            platform::write_problem_text(std::error_code(zip_error_code_system(error), std::generic_category()));
        if (!problem.empty()) message = problem + " (" + message + ")";
    }
    zip_discard(z_);
    z_ = nullptr;
    return Error{message};
}

ZipSource& ZipSource::operator=(ZipSource&& o) noexcept {
    if (this != &o) {
        if (s_) zip_source_free(s_);
        s_ = o.s_;
        o.s_ = nullptr;
    }
    return *this;
}

ZipSource::~ZipSource() {
    if (s_) zip_source_free(s_);
}

namespace {

// Excel and WPS lock a workbook they have open; a browser holds one it is still saving.
Error open_failure(const std::string& utf8_path, int error) {
    const platform::FileProblem problem = platform::file_problem(std::error_code(error, std::generic_category()));
    if (problem == platform::FileProblem::NoPermission || problem == platform::FileProblem::HeldByAnotherProgram)
        return Error{"无法打开文件：文件被其他程序占用(例如仍在下载，或在 Excel、WPS 中打开)或没有读取权限，"
                     "请关闭该程序或等下载完成后再试: " +
                     utf8_path + " (" + platform::errno_text(error) + ")"};
    return Error{"无法打开文件: " + utf8_path + ": " + platform::errno_text(error)};
}

// What both ways of opening check before the archive: the file is there, not too big.
Expected<std::uint64_t> checked_file_size(const std::string& utf8_path, const PackageLimits& limits) {
    const auto native = platform::to_path(utf8_path);
    std::error_code ec;
    if (!std::filesystem::exists(native, ec)) return Error{"文件不存在: " + utf8_path};
    if (std::filesystem::is_directory(native, ec)) return Error{"路径是文件夹，不是工作簿文件: " + utf8_path};
    const auto size = std::filesystem::file_size(native, ec);
    if (ec) return Error{"无法读取文件: " + utf8_path + ": " + platform::error_text(ec)};
    if (size > limits.max_file_size) return Error{"文件过大，拒绝读取(" + std::to_string(size) + " 字节): " + utf8_path};
    return static_cast<std::uint64_t>(size);
}

Expected<std::string> read_whole(const std::string& utf8_path, std::uint64_t size) {
    std::ifstream in(platform::to_path(utf8_path), std::ios::binary);
    if (!in) return open_failure(utf8_path, errno);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size) return Error{"无法读取文件: " + utf8_path};
    return bytes;
}

}  // namespace

Expected<PackageReader> PackageReader::open_file(const std::string& utf8_path, const PackageLimits& limits) {
    const Expected<std::uint64_t> size = checked_file_size(utf8_path, limits);
    if (!size) return size.error();
    Expected<std::string> bytes = read_whole(utf8_path, *size);
    if (!bytes) return bytes.error();
    return open_bytes(std::move(*bytes), utf8_path, limits);
}

Expected<PackageReader> PackageReader::open_file_streamed(const std::string& utf8_path, const PackageLimits& limits) {
    const Expected<std::uint64_t> size = checked_file_size(utf8_path, limits);
    if (!size) return size.error();
    {
        // Anything but a zip archive gets the reasons the whole file's checks give.
        std::ifstream in(platform::to_path(utf8_path), std::ios::binary);
        if (!in) return open_failure(utf8_path, errno);
        char head[4] = {};
        in.read(head, sizeof head);
        if (in.gcount() != static_cast<std::streamsize>(sizeof head) || std::memcmp(head, "PK\x03\x04", 4) != 0) {
            Expected<std::string> bytes = read_whole(utf8_path, *size);
            if (!bytes) return bytes.error();
            return open_bytes(std::move(*bytes), utf8_path, limits);
        }
    }
    zip_error_t error;
    zip_error_init(&error);
#ifdef _WIN32
    zip_source* source = zip_source_win32w_create(platform::to_path(utf8_path).wstring().c_str(), 0, -1, &error);
#else
    zip_source* source = zip_source_file_create(platform::to_path(utf8_path).c_str(), 0, -1, &error);
#endif
    if (!source) {
        const std::string reason = platform::local_text(zip_error_strerror(&error));
        zip_error_fini(&error);
        return Error{"无法打开文件: " + utf8_path + ": " + reason};
    }
    zip_error_fini(&error);
    PackageReader reader;
    reader.display_name_ = utf8_path;
    return open_source(std::move(reader), source, *size, limits);
}

Expected<PackageReader> PackageReader::open_bytes(std::string bytes, const std::string& display_name,
                                                  const PackageLimits& limits) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kOleMagic, 8) == 0) {
        if (contains_utf16(bytes, "EncryptionInfo") || contains_utf16(bytes, "EncryptedPackage"))
            return Error{"工作簿已用密码加密，无法读取；请在 Excel 中取消密码保护后再试: " + display_name};
        return Error{"文件是旧版 Excel 97-2003 二进制格式(.xls)，不是 xlsx 工作簿；请在 Excel 中另存为 .xlsx 后再试: " +
                     display_name};
    }
    if (bytes.empty())
        return Error{"文件是空的(0 字节)，不是 xlsx 工作簿：可能还在下载或没有保存完整，请等下载完成或重新保存后再试: " +
                     display_name};
    const bool zip_signature = bytes.compare(0, 4, "PK\x03\x04", 4) == 0;
    if (!zip_signature && looks_like_text(bytes))
        return Error{"文件是 CSV 或文本文件，不是 xlsx 工作簿：请用 Excel 或 WPS 打开它，点“另存为”，保存类型选"
                     "“Excel 工作簿(*.xlsx)”，再选择另存的 .xlsx 文件: " +
                     display_name};
    PackageReader reader;
    reader.display_name_ = display_name;
    reader.bytes_ = std::make_unique<std::string>(std::move(bytes));
    zip_error_t error;
    zip_error_init(&error);
    zip_source* source = zip_source_buffer_create(reader.bytes_->data(), reader.bytes_->size(), 0, &error);
    zip_error_fini(&error);
    if (!source) return Error{"无法读取文件: " + display_name};
    const std::uint64_t size = reader.bytes_->size();
    return open_source(std::move(reader), source, size, limits);
}

Expected<PackageReader> PackageReader::open_source(PackageReader reader, zip_source* raw_source, std::uint64_t file_size,
                                                   const PackageLimits& limits) {
    const std::string& display_name = reader.display_name_;
    ZipSource source(raw_source);
    zip_error_t error;
    zip_error_init(&error);
    zip_t* z = zip_open_from_source(source.get(), ZIP_RDONLY, &error);
    if (!z) {
        const std::string reason = platform::local_text(zip_error_strerror(&error));
        zip_error_fini(&error);
        // It began as a package (a streamed file is opened so only when it does):
        // the end is missing, as in a download not yet finished.
        const bool zip_signature = !reader.bytes_ || reader.bytes_->compare(0, 4, "PK\x03\x04", 4) == 0;
        if (zip_signature)
            return Error{"文件不完整或已损坏(zip 压缩包: " + reason +
                         ")：可能还在下载或没有保存完整，请等下载完成或重新保存后再试: " + display_name};
        return Error{"文件不是有效的 xlsx 工作簿(不是完好的 zip 压缩包: " + reason + "): " + display_name};
    }
    zip_error_fini(&error);
    source.release();  // the archive owns it now
    reader.archive_ = ZipArchive(z);

    const zip_int64_t count = zip_get_num_entries(z, 0);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return Error{"压缩包目录损坏: " + display_name};
        PackageEntry entry;
        entry.name = st.name;
        entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        entry.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        entry.compression_method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_DEFLATE;
        entry.is_directory = !entry.name.empty() && entry.name.back() == '/';
        if (entry.compressed_size > file_size)
            return Error{"压缩包条目 " + entry.name + " 的压缩大小超出文件本身，工作簿已损坏: " + display_name};
        if (entry.size > limits.max_entry_size)
            return Error{"压缩包条目 " + entry.name + " 解压后过大(" + std::to_string(entry.size) +
                         " 字节)，疑似压缩炸弹，拒绝读取: " + display_name};
        total += entry.size;
        if (total > limits.max_total_size)
            return Error{"压缩包解压后总大小过大，疑似压缩炸弹，拒绝读取: " + display_name};
        if (entry.size > limits.ratio_min_size &&
            entry.size / std::max<std::uint64_t>(entry.compressed_size, 1) > limits.max_ratio)
            return Error{"压缩包条目 " + entry.name + " 的压缩比异常，疑似压缩炸弹，拒绝读取: " + display_name};
        const std::string key = normalise_part_name(entry.name);
        if (!entry.is_directory && !reader.by_lower_name_.emplace(key, reader.entries_.size()).second)
            return Error{"压缩包中有重名的条目 " + entry.name + "(部件名不区分大小写)，工作簿已损坏: " + display_name};
        reader.entries_.push_back(std::move(entry));
    }
    return reader;
}

std::optional<std::size_t> PackageReader::find(std::string_view part_name) const {
    const auto it = by_lower_name_.find(normalise_part_name(part_name));
    if (it == by_lower_name_.end()) return std::nullopt;
    return it->second;
}

Expected<std::string> PackageReader::read(std::string_view part_name) const {
    const auto index = find(part_name);
    if (!index) return Error{"工作簿缺少部件 " + std::string(part_name)};
    return read(*index);
}

Expected<std::string> PackageReader::read(std::size_t index) const {
    const PackageEntry& entry = entries_.at(index);
    zip_file_t* f = zip_fopen_index(archive_.get(), index, 0);
    if (!f) return Error{"无法读取压缩包条目 " + entry.name + ": " + archive_error(archive_.get())};
    // The buffer grows with the bytes that really come, never straight to the declared
    // size: a small file that declares a huge entry costs what it holds. The first
    // step is what the compressed bytes (which are in the file) inflate to as text
    // usually does, so that a big part mostly lands in one buffer without regrowing.
    std::string data;
    std::uint64_t got = 0;
    bool ok = true;
    // For an entry of 1,000,000 bytes held in 10,000, the first step is 160,000. The buffer then
    // doubles to 320,000 and 640,000, and the last step is cut to the 360,000 that remain.
    const std::uint64_t first_step = std::max<std::uint64_t>(entry.compressed_size * kTypicalTextRatio, 1u << 16);
    while (got < entry.size) {
        if (got == data.size()) {
            const std::uint64_t step =
                std::min<std::uint64_t>(entry.size - got, std::max<std::uint64_t>(got, got ? 1u << 16 : first_step));
            data.resize(static_cast<std::size_t>(got + step));
        }
        const zip_int64_t n = zip_fread(f, data.data() + got, data.size() - got);
        if (n < 0) {
            ok = false;
            break;
        }
        // An early end is not an error yet; the comparison with entry.size below catches it.
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    data.resize(static_cast<std::size_t>(got));
    // One more byte must not exist: the declared size bounds what we inflate.
    char extra = 0;
    // This read past the end also lets libzip compare the CRC, and a mismatch comes back as a
    // negative result. Either outcome other than 0 rejects the entry.
    if (ok && zip_fread(f, &extra, 1) != 0) ok = false;
    // Fetched before zip_fclose, which frees the handle the text belongs to.
    std::string reason = ok ? std::string() : platform::local_text(zip_file_strerror(f));
    zip_fclose(f);
    if (!ok || got != entry.size)
        return Error{"压缩包条目 " + entry.name + " 已损坏" + (reason.empty() ? std::string() : ": " + reason)};
    return data;
}

namespace {

// What every source of ours answers alike, past open, read, close and stat.
zip_int64_t other_source_command(zip_error_t* error, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    // The bitmap names only sequential commands, so libzip does not try to seek in these sources.
    // FREE does nothing because write_package owns the state through unique_ptr; freeing it here
    // too would destroy it twice.
    switch (cmd) {
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(error, data, len);
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Streams a picture file into the archive at save time and checks that it is
// still the file that was hashed when the picture was added.
struct FileStream {
    // Points into the entry list given to write_package, which must not be resized while the
    // archive is open.
    OutputEntry* entry = nullptr;
    std::ifstream in;
    Sha256 hash;
    std::uint64_t done = 0;
    zip_error_t error;
    std::string message;

    FileStream() { zip_error_init(&error); }
    ~FileStream() { zip_error_fini(&error); }

    // libzip's error carries only a code, so the readable text is kept in `message`, where
    // write_package looks for it after a failed close.
    zip_int64_t fail(const std::string& what) {
        message = what;
        zip_error_set(&error, ZIP_ER_READ, 0);
        return -1;
    }

    static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<FileStream*>(userdata);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            self->in = std::ifstream(platform::to_path(self->entry->file_path), std::ios::binary);
            if (!self->in) return self->fail("图片文件无法打开: " + self->entry->file_path);
            // Each open starts from nothing, so a second pass over the file does not hash its
            // bytes on top of the first.
            self->hash.reset();
            self->done = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::uint64_t left = self->entry->file_size - self->done;
            // Never asks for more than the recorded size. A file of 100,000 bytes read through an
            // 8,192-byte buffer takes twelve full reads and one of 1,696; the read after that
            // finds nothing left and does the checks below.
            const std::uint64_t want = std::min<std::uint64_t>(len, left);
            if (want == 0) {
                char probe;
                // One byte beyond the recorded size means that the file has grown, which the hash
                // of the first file_size bytes would not show.
                if (self->in.read(&probe, 1); self->in.gcount() != 0)
                    return self->fail("图片文件在添加后被改动: " + self->entry->file_path);
                if (self->hash.hex_result() != self->entry->file_sha256)
                    return self->fail("图片文件在添加后被改动: " + self->entry->file_path);
                return 0;
            }
            self->in.read(static_cast<char*>(data), static_cast<std::streamsize>(want));
            const auto n = static_cast<std::uint64_t>(self->in.gcount());
            // Fewer bytes than recorded means a shrunken file or a failed read; stopping here
            // keeps a truncated picture out of the package.
            if (n != want) return self->fail("图片文件在添加后被改动: " + self->entry->file_path);
            self->hash.add(data, n);
            self->done += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            self->in.close();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
            if (!st) return -1;
            zip_stat_init(st);
            // The size recorded at adding time, not the file's present one. The CRC and compressed
            // size are left unset for libzip to work out as it reads.
            st->size = self->entry->file_size;
            st->mtime = kFixedEntryTime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        default:
            return other_source_command(&self->error, data, len, cmd);
        }
    }
};

// Rewritten parts are deflated here, at level 6, and handed to libzip already
// compressed: libzip's own deflate runs at level 9, which would cost most of the
// save of a big sheet. A big part is cut into pieces deflated on several threads, each
// primed with the 32 KiB before it, and joined as one stream (each piece but
// the last ends on a byte boundary with a sync flush), as pigz does: the size
// stays within a fraction of a percent of one stream's.
constexpr int kDeflateLevel = 6;
// 2 MiB, so a part of 5 MiB becomes three pieces of 2, 2 and 1 MiB, and one up to 2 MiB stays
// whole and needs no helper thread.
constexpr std::size_t kDeflatePiece = 2u << 20;
// The farthest back that a deflate match can reach, so a longer dictionary would gain nothing.
constexpr std::size_t kDeflateWindow = 32u << 10;
// Counts the calling thread as well.
constexpr unsigned kMaxDeflateThreads = 8;

// One entry's deflated bytes, read by libzip as they are.
struct DeflatedSource {
    // Filled completely before libzip gets a pointer to this object, then only read.
    std::vector<unsigned char> data;
    std::uint64_t size = 0;  // uncompressed
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;
    zip_error_t error;

    DeflatedSource() { zip_error_init(&error); }
    ~DeflatedSource() { zip_error_fini(&error); }

    static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<DeflatedSource*>(userdata);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            self->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Once everything has been handed out n is 0, which libzip takes as the end of the
            // data.
            const std::uint64_t n = std::min<std::uint64_t>(len, self->data.size() - self->offset);
            std::memcpy(data, self->data.data() + self->offset, static_cast<std::size_t>(n));
            self->offset += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
            if (!st) return -1;
            zip_stat_init(st);
            // libzip sees only deflated bytes here, so the original size and its CRC have to be
            // supplied along with the method.
            st->size = self->size;
            st->comp_size = self->data.size();
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = self->crc;
            st->mtime = kFixedEntryTime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        default:
            return other_source_command(&self->error, data, len, cmd);
        }
    }
};

// One piece of a raw deflate stream; false when zlib fails.
bool deflate_piece(const unsigned char* data, std::size_t offset, std::size_t length, bool last,
                   std::vector<unsigned char>* out) {
    z_stream z{};
    // Negative window bits give a raw stream with no zlib header or checksum; with those around
    // each piece, the pieces could not be joined into one stream.
    if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    bool ok = true;
    if (offset > 0) {
        // The bytes just before the piece serve as dictionary, so matches can reach back across
        // the cut. An inflater has already produced them when it gets here. It must be set before
        // the first deflate call.
        const std::size_t window = std::min(offset, kDeflateWindow);
        ok = deflateSetDictionary(&z, data + offset - window, static_cast<uInt>(window)) == Z_OK;
    }
    // The one deflate call below has to take the whole piece, so the buffer gets the worst-case
    // size plus some room for the flush marker.
    out->resize(deflateBound(&z, static_cast<uLong>(length)) + 16);
    z.next_in = const_cast<unsigned char*>(data + offset);
    z.avail_in = static_cast<uInt>(length);
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(out->size());
    // Only the last piece may end the stream: an inflater stops at the final block and would
    // ignore all pieces after it.
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    // Finishing reports Z_STREAM_END and a flush reports Z_OK. Input left over would mean that
    // part of the piece is missing from the output.
    ok = ok && deflate(&z, flush) == (last ? Z_STREAM_END : Z_OK) && z.avail_in == 0;
    out->resize(out->size() - z.avail_out);
    deflateEnd(&z);
    return ok;
}

// `size` must be above zero, as write_package ensures: with no pieces, the subtraction that gives
// the helper count would wrap round.
Expected<std::unique_ptr<DeflatedSource>> deflate_bytes(const void* bytes, std::size_t size) {
    const auto* data = static_cast<const unsigned char*>(bytes);
    auto out = std::make_unique<DeflatedSource>();
    out->size = size;
    const std::size_t count = (size + kDeflatePiece - 1) / kDeflatePiece;
    std::vector<std::vector<unsigned char>> pieces(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        // The atomic counter gives each piece to exactly one thread, and each thread writes only
        // the vectors of its own pieces, so no lock is needed. The order in which pieces finish
        // does not matter, as they are joined by index.
        for (std::size_t i = next++; i < count; i = next++) {
            const std::size_t offset = i * kDeflatePiece;
            if (!deflate_piece(data, offset, std::min(kDeflatePiece, size - offset), i + 1 == count, &pieces[i]))
                failed = true;
        }
    };
    // hardware_concurrency may return 0 when the number is unknown; this then counts as one, and
    // no helpers are started.
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    // One less because the calling thread works too. With 16 hardware threads and three pieces,
    // the smaller of 8 and 3 leaves two helpers.
    const std::size_t helpers = std::min<std::size_t>(std::min(hardware, kMaxDeflateThreads), count) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to spare: the pieces left are deflated here
        }
    }
    work();
    // Taken over the original bytes, since that is what a zip entry's CRC covers.
    out->crc = static_cast<std::uint32_t>(crc32_z(0, data, size));  // while the helpers finish
    // The pieces and the failure flag are read only after this, when no helper can still be
    // writing them.
    for (std::thread& t : threads) t.join();
    if (failed) return Error{"deflate failed"};
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    out->data.reserve(total);
    for (auto& p : pieces) {
        out->data.insert(out->data.end(), p.begin(), p.end());
        // Frees each piece once it is copied, so that the pieces and the joined stream are not all
        // held in full together.
        std::vector<unsigned char>().swap(p);
    }
    return out;
}

Expected<ZipArchive> create_archive(const std::string& utf8_path) {
    zip_error_t error;
    zip_error_init(&error);
#ifdef _WIN32
    // The wide-character call takes any Unicode path, whatever the system's code page.
    ZipSource file(zip_source_win32w_create(platform::to_path(utf8_path).wstring().c_str(), 0, -1, &error));
#else
    ZipSource file(zip_source_file_create(platform::to_path(utf8_path).c_str(), 0, -1, &error));
#endif
    if (!file.get()) {
        const std::string reason = platform::local_text(zip_error_strerror(&error));
        zip_error_fini(&error);
        return Error{"无法创建文件 " + utf8_path + ": " + reason};
    }
    // Truncating makes libzip ignore what an existing file holds. The new content is written when
    // the archive is closed, not here.
    zip_t* z = zip_open_from_source(file.get(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) {
        const std::string reason = platform::local_text(zip_error_strerror(&error));
        zip_error_fini(&error);
        return Error{"无法创建文件 " + utf8_path + ": " + reason};
    }
    zip_error_fini(&error);
    file.release();
    return ZipArchive(z);
}

}  // namespace

Status write_package(const std::string& utf8_path, const PackageReader& input, std::vector<OutputEntry>& entries) {
    // The sources' state is declared before the archive: it must outlive the
    // archive, whose discard on an early return still calls back into it.
    std::vector<std::unique_ptr<FileStream>> streams;
    std::vector<std::unique_ptr<DeflatedSource>> deflated;
    auto created = create_archive(utf8_path);
    if (!created) return created.error();
    ZipArchive out = std::move(*created);

    for (OutputEntry& entry : entries) {
        const auto fail = [&](const std::string& what) {
            return Error{"写入压缩包条目 " + entry.name + " 失败: " + what};
        };
        // A directory has no data to copy and is added by name alone.
        if (entry.kind == OutputEntry::CopyFromInput && input.entries().at(entry.input_index).is_directory) {
            if (zip_dir_add(out.get(), entry.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return fail(archive_error(out.get()));
            continue;
        }
        ZipSource source;
        bool precompressed = false;
        switch (entry.kind) {
        case OutputEntry::CopyFromInput:
            // Start 0 and length -1 take the whole entry. Its data is fetched from the input
            // archive during close.
            source = ZipSource(zip_source_zip(out.get(), input.archive(), entry.input_index, 0, 0, -1));
            break;
        case OutputEntry::Bytes: {
            const void* data = entry.external_data ? entry.external_data : entry.bytes.data();
            const std::size_t size = entry.external_data ? entry.external_size : entry.bytes.size();
            // An empty part takes the plain buffer path, as there is nothing to cut into pieces.
            if (entry.compress && size > 0) {
                auto packed = deflate_bytes(data, size);
                if (!packed) return fail(packed.error().message);
                // The deflated copy is all the archive reads from now on.
                if (!entry.external_data) std::string().swap(entry.bytes);
                // libzip keeps this raw pointer. Moving the unique_ptr into `deflated` does not
                // move the object, so the pointer stays good.
                source = ZipSource(zip_source_function(out.get(), &DeflatedSource::callback, packed->get()));
                deflated.push_back(std::move(*packed));
                precompressed = true;
            } else {
                // The buffer is not copied or freed by libzip, so the entry's bytes or the
                // external data must last until close.
                source = ZipSource(zip_source_buffer(out.get(), data, size, 0));
            }
            break;
        }
        case OutputEntry::File: {
            auto stream = std::make_unique<FileStream>();
            stream->entry = &entry;
            // The picture is not opened yet: that happens when close reads this source, so only
            // then does a missing or changed file show up.
            source = ZipSource(zip_source_function(out.get(), &FileStream::callback, stream.get()));
            streams.push_back(std::move(stream));
            break;
        }
        }
        if (!source.get()) return fail(archive_error(out.get()));
        // On success the archive owns the source, hence the release after the check. On failure
        // `source` still frees it, while the stream or deflated data behind it is alive.
        const zip_int64_t index = zip_file_add(out.get(), entry.name.c_str(), source.get(), ZIP_FL_ENC_UTF_8);
        if (index < 0) return fail(archive_error(out.get()));
        source.release();
        const auto idx = static_cast<zip_uint64_t>(index);
        if (entry.kind == OutputEntry::CopyFromInput) {
            // The same method as in the input, so that libzip copies the compressed data as it is.
            // (A method libzip cannot write, such as Deflate64, is re-deflated instead.)
            const std::int32_t method = input.entries().at(entry.input_index).compression_method;
            zip_set_file_compression(out.get(), idx, method, 0);
        } else {
            // Deflated already: the same method again makes libzip copy the bytes as they are.
            const std::int32_t method = precompressed || entry.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
            // The fixed time is set on the entry as well, because plain buffer sources do not
            // carry it in their stat as the two callback sources do.
            if (zip_set_file_compression(out.get(), idx, method, 0) != 0 ||
                zip_file_set_mtime(out.get(), idx, kFixedEntryTime, 0) != 0)
                return fail(archive_error(out.get()));
        }
    }
    // Here libzip runs the callbacks and writes the archive, so most failures of the sources
    // surface at this point.
    Status closed = out.close();
    if (!closed) {
        // A stream's own message names the picture at fault, where libzip would only report a read
        // error, so it is preferred.
        for (const auto& s : streams) {
            if (!s->message.empty()) return Error{s->message};
        }
        return Error{"保存工作簿失败: " + closed.error().message};
    }
    return {};
}

}  // namespace norvelle::xlsx

/*
 * Takes pictures from files or from memory, recognises their format by signature and gives each
 * distinct content one record and one part name. add_file and add_bytes enforce the size limit and
 * hand over to add, which hashes the bytes and returns the index of the item already stored if the
 * hash is known. Items are only appended, so an index handed out keeps its meaning. set_taken has
 * to come before the first add if names already in the package are to be avoided.
 */
#include "xlsx/media_store.h"

#include <cstring>
#include <fstream>
#include <system_error>

#include "common/image_signatures.h"
#include "common/platform.h"
#include "common/sha256.h"

namespace norvelle::xlsx {

namespace {
// Larger pictures than this are refused: the package would be unusable anyway.
constexpr std::uint64_t kMaxImageSize = 512ull << 20;

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::string_view bytes) {
    const auto* s = image_signatures::match(bytes.substr(0, image_signatures::HEAD_BYTES),
                                            image_signatures::Use::Workbook);
    if (!s) return std::nullopt;
    return ImageFormat{s->part_extension, s->mime_type};
}

Expected<std::size_t> MediaStore::add_file(const std::string& utf8_path) {
    const auto native = platform::to_path(utf8_path);
    std::error_code ec;
    const auto size = std::filesystem::file_size(native, ec);
    if (ec) return Error{"图片文件无法读取: " + utf8_path + ": " + platform::error_text(ec)};
    if (size > kMaxImageSize) return Error{"图片文件过大: " + utf8_path};
    std::ifstream in(native, std::ios::binary);
    if (!in) return Error{"图片文件无法打开: " + utf8_path};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank after file_size was taken gives a short read and is refused here.
    if (static_cast<std::uint64_t>(in.gcount()) != size) return Error{"图片文件无法读取: " + utf8_path};
    return add(bytes, utf8_path, nullptr);
}

Expected<std::size_t> MediaStore::add_bytes(std::vector<std::uint8_t> bytes) {
    if (bytes.size() > kMaxImageSize) return Error{"图片数据过大"};
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return add(view, {}, &bytes);
}

Expected<std::size_t> MediaStore::add(std::string_view bytes, const std::string& file_path,
                                      std::vector<std::uint8_t>* keep) {
    const std::string what = file_path.empty() ? std::string("图片数据") : "图片文件 " + file_path;
    if (bytes.empty()) return Error{what + " 是空的"};
    const auto format = sniff_image_format(bytes);
    if (!format) return Error{what + " 不是可嵌入的图片格式(支持 PNG、JPEG、GIF、BMP、TIFF、WEBP)"};
    const std::string hash = sha256_hex(bytes);
    // Looked up before a name is made, so a duplicate uses up no number. The item keeps the path
    // or bytes it was first added with.
    if (auto it = by_hash_.find(hash); it != by_hash_.end()) return it->second;
    MediaItem item;
    item.part_name = next_part_name(format->extension);
    item.content_type = format->content_type;
    item.sha256 = hash;
    item.size = bytes.size();
    item.file_path = file_path;
    // Moved only now, after sniffing and hashing, because `bytes` is a view into this same vector.
    if (keep) item.bytes = std::move(*keep);
    items_.push_back(std::move(item));
    by_hash_.emplace(hash, items_.size() - 1);
    return items_.size() - 1;
}

std::string MediaStore::next_part_name(const char* extension) {
    // The counter moves on past taken names and is shared by all extensions: with image1.png and
    // image2.png taken, the next png is image3.png and next_number_ ends at 4.
    for (;;) {
        std::string name = "xl/media/image" + std::to_string(next_number_++) + "." + extension;
        if (!taken_ || !taken_(name)) return name;
    }
}

}  // namespace norvelle::xlsx

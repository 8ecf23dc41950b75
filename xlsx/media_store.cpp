#include "xlsx/media_store.h"

#include <QCryptographicHash>

#include <cstring>
#include <fstream>
#include <system_error>

#include "common/platform.h"

namespace norvelle::xlsx {

namespace {
// Larger pictures than this are refused: the package would be unusable anyway.
constexpr std::uint64_t kMaxImageSize = 512ull << 20;

bool starts_with_bytes(std::string_view s, const char* magic, std::size_t n) {
    return s.size() >= n && std::memcmp(s.data(), magic, n) == 0;
}
}  // namespace

std::optional<ImageFormat> sniff_image_format(std::string_view b) {
    if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n", 8)) return ImageFormat{"png", "image/png"};
    if (starts_with_bytes(b, "\xFF\xD8\xFF", 3)) return ImageFormat{"jpeg", "image/jpeg"};
    if (starts_with_bytes(b, "GIF87a", 6) || starts_with_bytes(b, "GIF89a", 6)) return ImageFormat{"gif", "image/gif"};
    if (b.size() >= 12 && starts_with_bytes(b, "RIFF", 4) && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
        return ImageFormat{"webp", "image/webp"};
    if (starts_with_bytes(b, "II*\0", 4) || starts_with_bytes(b, "MM\0*", 4) || starts_with_bytes(b, "II+\0", 4) ||
        starts_with_bytes(b, "MM\0+", 4))
        return ImageFormat{"tiff", "image/tiff"};
    if (b.size() >= 26 && starts_with_bytes(b, "BM", 2)) {
        // "BM" alone is weak: the DIB header size must be one of the known ones.
        const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
        const std::uint32_t dib = u(14) | (u(15) << 8) | (u(16) << 16) | (u(17) << 24);
        if (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124)
            return ImageFormat{"bmp", "image/bmp"};
    }
    return std::nullopt;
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
    const std::string hash =
        QCryptographicHash::hash(QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size())),
                                 QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    if (auto it = by_hash_.find(hash); it != by_hash_.end()) return it->second;
    MediaItem item;
    item.part_name = next_part_name(format->extension);
    item.content_type = format->content_type;
    item.sha256 = hash;
    item.size = bytes.size();
    item.file_path = file_path;
    if (keep) item.bytes = std::move(*keep);
    items_.push_back(std::move(item));
    by_hash_.emplace(hash, items_.size() - 1);
    return items_.size() - 1;
}

std::string MediaStore::next_part_name(const char* extension) {
    for (;;) {
        std::string name = "xl/media/image" + std::to_string(next_number_++) + "." + extension;
        if (!taken_ || !taken_(name)) return name;
    }
}

}  // namespace norvelle::xlsx

#pragma once
// Pictures' image data, stored once per distinct content (SHA-256 of the bytes).
//
// Memory: a picture added from a file is read, checked and hashed when it is
// added, and then only its path, size and hash are kept; its bytes are streamed
// from the file into the package at save time (and checked against the hash
// again there). A picture added from bytes keeps those bytes, once per distinct
// content. So 10,000 pictures cost 10,000 small records, not their images.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/expected.h"

namespace norvelle::xlsx {

struct ImageFormat {
    const char* extension;     // "png"
    const char* content_type;  // "image/png"
};

// The format the bytes really are, by their signature: PNG, JPEG, GIF, BMP, TIFF or WEBP.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

struct MediaItem {
    std::string part_name;  // xl/media/imageN.ext
    std::string content_type;
    std::string sha256;     // hex
    std::uint64_t size = 0;
    std::string file_path;             // added from a file: re-read at save time
    std::vector<std::uint8_t> bytes;   // added from bytes
};

class MediaStore {
public:
    Expected<std::size_t> add_file(const std::string& utf8_path);
    Expected<std::size_t> add_bytes(std::vector<std::uint8_t> bytes);

    const MediaItem& item(std::size_t index) const { return items_[index]; }
    const std::vector<MediaItem>& items() const { return items_; }
    // `taken` says whether a part name exists already in the package.
    void set_taken(std::function<bool(const std::string&)> taken) { taken_ = std::move(taken); }

private:
    Expected<std::size_t> add(std::string_view bytes, const std::string& file_path, std::vector<std::uint8_t>* keep);
    std::string next_part_name(const char* extension);

    std::function<bool(const std::string&)> taken_;
    std::vector<MediaItem> items_;
    std::unordered_map<std::string, std::size_t> by_hash_;
    std::size_t next_number_ = 1;
};

}  // namespace norvelle::xlsx

#pragma once
// The width and height an image file's header states, read from its first
// bytes without an image library: PNG, GIF, BMP, JPEG and WEBP. Listing
// thousands of pictures then costs no decoder start-up per picture. As stored:
// a JPEG's EXIF orientation is not applied.
#include <optional>
#include <string_view>

namespace norvelle::imaging {

struct HeaderSize {
    int width = 0;
    int height = 0;
};

// None for another format, or a header that is cut short or states no size.
std::optional<HeaderSize> header_size(std::string_view bytes);

}  // namespace norvelle::imaging

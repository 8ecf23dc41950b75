#pragma once
// Decoding of the primary image of an AVIF file with libheif, from memory.
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace norvelle::imaging::detail {

// Stays inside the AVIF branch of compress_image, which turns it into its result.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DecodedImage {
    int width = 0;
    int height = 0;
    int bands = 0;                     // 3 (RGB) or 4 (RGBA)
    std::vector<std::uint8_t> pixels;  // rows of width * bands bytes, no padding
};

// Throws ImageError with libheif's message when the data cannot be decoded,
// and when the image has more than MAX_IMAGE_PIXELS pixels.
DecodedImage decode_avif(const std::uint8_t* data, std::size_t size);

}  // namespace norvelle::imaging::detail

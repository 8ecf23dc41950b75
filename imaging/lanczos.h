#pragma once
// Horizontal Lanczos-3 reduction of 8-bit images, several rows at a time.
// libvips 8.14 reduces across a row one sample at a time, and that was the
// largest single cost of shrinking a photo; down a column it is vectorised already.
#include <vips/vips8>

#include <cstdint>
#include <vector>

namespace norvelle::imaging::detail {

// `image` (8 bits per sample, any number of bands) narrowed to `width` pixels,
// `width` no larger than its own; the height and the metadata stay. The result
// is computed as it is read, from top to bottom, like any libvips image.
vips::VImage reduce_width_lanczos3(const vips::VImage& image, int width);

// Pixels in memory (`width` x `height` x `bands`, 8 bits, rows packed) shrunk
// to `out_width` x `out_height`, neither side larger than its own, into `out`,
// without libvips: down the columns with the numbers of libvips' own vertical
// reduction (so the result is the pixels of resizing with libvips, then the
// function above), then across the rows as above. `scratch` holds the
// intermediate rows. False, having produced nothing, where libvips would first
// box-shrink the columns (a factor of 4 or more).
bool shrink_lanczos3(const std::uint8_t* in, int width, int height, int bands, int out_width, int out_height,
                     std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out);

}  // namespace norvelle::imaging::detail

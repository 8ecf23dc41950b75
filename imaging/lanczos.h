#pragma once
// Horizontal Lanczos-3 reduction of 8-bit images, several rows at a time.
// libvips 8.14 reduces across a row one sample at a time, and that was the
// largest single cost of shrinking a photo; down a column it is vectorised already.
#include <vips/vips8>

namespace norvelle::imaging::detail {

// `image` (8 bits per sample, any number of bands) narrowed to `width` pixels,
// `width` no larger than its own; the height and the metadata stay. The result
// is computed as it is read, from top to bottom, like any libvips image.
vips::VImage reduce_width_lanczos3(const vips::VImage& image, int width);

}  // namespace norvelle::imaging::detail

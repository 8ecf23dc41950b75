#pragma once
// JPEG to JPEG without libvips: libvips' per-image objects, locks and writer
// thread cost more than the pixel work of a thumbnail, and its shared locks
// slow many photos compressed at once. The bytes written are the ones libvips'
// jpegsave writes for the same picture; whatever this path cannot match goes to libvips.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvelle::imaging::detail {

// What the header tells, read the way libvips' JPEG loader reads it.
struct PlainJpeg {
    int width = 0;   // stored orientation
    int height = 0;
    int components = 0;  // 3 (decoded as RGB) or 1 (greyscale)
    int orientation = 1;  // EXIF orientation, 1 to 8
    double xres = 0;      // pixels per millimetre, as libvips keeps them
    double yres = 0;
    bool swaps_sides() const { return orientation >= 5 && orientation <= 8; }
    int upright_width() const { return swaps_sides() ? height : width; }
    int upright_height() const { return swaps_sides() ? width : height; }
};

// The header of a JPEG this path handles: 8-bit RGB or greyscale without a
// colour profile, and a resolution unit libvips knows. Nothing otherwise.
std::optional<PlainJpeg> read_plain_jpeg(const std::uint8_t* data, std::size_t size);

// A baseline or extended sequential JPEG, which libjpeg decodes a few rows at a
// time; a progressive one holds every coefficient until its last scan. False
// when the frame header is not among the bytes given.
bool is_one_scan_jpeg(const std::uint8_t* data, std::size_t size);

// The pixels at 1/`shrink` of the stored size (1, 2, 4 or 8: libjpeg's scaled
// decoding), cut to whole pixels as libvips' loader cuts them: `width` x
// `height` x components into `pixels`. False when the decoder complains at all,
// a warning included: the caller then goes through libvips, which decides what
// such a file gives.
bool decode_plain_jpeg(const std::uint8_t* data, std::size_t size, const PlainJpeg& header, int shrink,
                       std::vector<std::uint8_t>& pixels, int& width, int& height);

// The same rows of the file at `path`, top to bottom, each handed to `take` as
// it is decoded (`width` / `shrink` x components samples). Only a few rows and
// a piece of the file are held.
bool decode_plain_jpeg_file_rows(const std::string& path, const PlainJpeg& header, int shrink,
                                 const std::function<void(const std::uint8_t*)>& take);

// Turned upright by an EXIF orientation as libvips' autorot turns it; `out`
// holds the result, with the sides swapped for orientations 5 to 8.
void make_upright(const std::uint8_t* in, int width, int height, int bands, int orientation,
                  std::vector<std::uint8_t>& out);

// Encoded as libvips' jpegsave encodes a picture without metadata of its own:
// libjpeg's defaults at `quality` with optimised Huffman tables, and libvips'
// EXIF block with the resolution (pixels per millimetre) and the size.
bool encode_plain_jpeg(const std::uint8_t* pixels, int width, int height, int bands, int quality, double xres,
                       double yres, std::vector<std::uint8_t>& out);

// The same, row by row: a picture that is never held whole. Only its
// coefficients are (optimised Huffman tables need them all before writing).
class JpegWriter {
public:
    explicit JpegWriter(std::vector<std::uint8_t>& out);
    ~JpegWriter();
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;

    bool start(int width, int height, int bands, int quality, double xres, double yres);
    // `count` packed rows, the next ones down.
    bool write(const std::uint8_t* rows, int count);
    // After the last row: `out` then holds the file.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A worker's buffers are kept between pictures while they stay small: a
// thumbnail then costs no allocation, and a large picture leaves nothing behind.
void release_if_large(std::vector<std::uint8_t>& buffer);

}  // namespace norvelle::imaging::detail

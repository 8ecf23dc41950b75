#pragma once
// Which way a picture is decoded, and at what size: one choice made from the
// image's header and the settings, before any pixel is read. Each path then
// executes its plan (compress.cpp).
#include <string>

#include "common/image_signatures.h"
#include "imaging/imaging.h"

namespace norvelle::imaging::detail {

using image_signatures::Format;

enum class DecodePath {
    Avif,          // libheif decodes, libvips resizes and writes a JPEG
    JpegWhole,     // libjpeg decodes and encodes, the picture held whole (turned upright on the way)
    JpegStreamed,  // libjpeg's rows go through our filter into the encoder as they are decoded
    Vips,          // libvips decodes, resizes and writes
};

// The paths a test or a benchmark turns off, to compare one with another; a
// run always has both on.
struct DecodeSwitches {
    // A JPEG decoded at 1/2, 1/4 or 1/8 of its size, a WEBP at display size by
    // libwebp's scaler; false decodes every pixel.
    bool reduced_decoding = true;
    // The libjpeg paths; false sends every JPEG through libvips.
    bool libjpeg = true;
};

// What is known of the picture before its pixels: which reader read it, and
// what that reader found.
struct ImageHeader {
    enum class Reader {
        Sniffer,  // the first bytes only: the format (sizes 0)
        Libjpeg,  // read_plain_jpeg took it: 8-bit RGB or greyscale, no colour profile
        Libvips,  // libvips' loader opened it
    };
    Reader read_by = Reader::Libvips;
    Format format = Format::Jpeg;
    int width = 0;  // stored orientation
    int height = 0;
    int orientation = 1;    // EXIF orientation, 1 to 8
    bool one_scan = false;  // a JPEG whose decoder needs only a few rows at a time
    // The file name's extension, upper-cased, without the dot: a resized picture
    // is written in the format its name says.
    std::string extension;

    bool swaps_sides() const { return orientation >= 5 && orientation <= 8; }
    int upright_width() const { return swaps_sides() ? height : width; }
    int upright_height() const { return swaps_sides() ? width : height; }
};

struct PlanSettings {
    CompressSettings compress;
    DecodeSwitches switches;
    // How many images may be compressed at once (set_pixels_in_flight); 0 or 1:
    // this one is alone.
    int images_at_once = 0;
};

// The upright size a picture is written at.
struct TargetSize {
    bool resize = false;
    int width = 0;
    int height = 0;
    bool display = false;  // the display size, smaller than the full-size rule's
};

struct DecodePlan {
    DecodePath path = DecodePath::Vips;
    TargetSize target;
    int shrink = 1;           // JPEG shrink-on-load: 1, 2, 4 or 8
    double webp_scale = 1.0;  // below 1: libwebp's scaler
    // The target in the stored orientation, which the resize makes before the picture is turned.
    int resized_width = 0;
    int resized_height = 0;
    // What the decoder hands over, in the stored orientation.
    int decoded_width = 0;
    int decoded_height = 0;
    long long charge = 0;  // pixels counted against the bound while the picture is decoded
    // The writer's format: the extension's when resized, else the content's.
    std::string save_format;
    // Composited onto white before it is resized (a WEBP at display size, written as JPEG).
    bool flatten_first = false;
};

// A header read by libjpeg gets a libjpeg path where one fits; where none does
// the plan says Vips, and the picture is planned again from libvips' header. A
// sniffed AVIF gets the Avif path, its target from the decoded size once known.
DecodePlan plan_decode(const ImageHeader& header, const PlanSettings& settings);

// Within MAX_WIDTH x MAX_HEIGHT: the ratio of the limited side, both sides truncated.
TargetSize full_size_target(int width, int height);

// Exactly `target_height` high and proportionally wide, rounded; never enlarged.
TargetSize display_size_target(int width, int height, int target_height);

// The format's name as the log and ImageInfo give it ("JPEG").
const char* format_name(Format format);

// The same as compress_image, with paths turned off.
CompressResult compress_image(const std::string& image_path, const std::string& output_path,
                              const CompressSettings& settings, const DecodeSwitches& switches);

}  // namespace norvelle::imaging::detail

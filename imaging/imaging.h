#pragma once
// Image normalisation: signature sniffing with extension correction, and
// shrinking/re-encoding with libvips (libheif for AVIF).
#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include "common/expected.h"
#include "common/image_signatures.h"

namespace norvelle::imaging {

inline constexpr int MAX_WIDTH = 1920;
inline constexpr int MAX_HEIGHT = 2600;
inline constexpr int JPEG_QUALITY = 70;
inline constexpr int PNG_COMPRESS_LEVEL = 3;
// Images with more pixels than this are refused before decoding (decompression bombs).
inline constexpr long long MAX_IMAGE_PIXELS = 180'000'000;

struct SniffResult {
    std::string image_path;  // after any rename
    std::optional<image_signatures::Format> format;  // JPEG, PNG, GIF, WEBP or AVIF; none for others
    // "JPEG", "PNG", "GIF", "WEBP", "AVIF", or empty for none.
    std::string format_name() const { return format ? image_signatures::row(*format).format_name : ""; }
};

SniffResult detect_image_type_and_fix_extension(const std::string& image_path);

struct CompressResult {
    enum class Kind {
        Compressed,     // the picture is at `output_path`
        NotCompressed,  // compression failed; the original at `image_path` may serve instead
        ImageFailed,    // the image itself failed (the AVIF branch, the source's size query): nothing to embed
    };
    Kind kind = Kind::NotCompressed;
    std::string output_path;
    std::string image_path;
    std::string error;  // the failure's description; empty when compressed
    // Pixel size of the written output when known (0 otherwise), so callers need not decode it again.
    int output_width = 0;
    int output_height = 0;
    // The size the full-size rule gives the picture (the output's size when
    // target_height is 0), when known: a display-size picture is placed by it,
    // so it shows exactly as large as the full-size one.
    int full_width = 0;
    int full_height = 0;

    bool success() const { return kind == Kind::Compressed; }
};

struct CompressSettings {
    // Display-size pictures: above 0, a picture taller than this is shrunk to
    // exactly this height, proportionally wide (width rounded, at least 1), and
    // never enlarged; AVIF sources too. It applies on top of the MAX_WIDTH x
    // MAX_HEIGHT rule: whichever makes the picture smaller wins. 0, the default,
    // keeps the full-size rule alone. Callers pass twice the displayed height.
    int target_height = 0;
};

// Never throws. Re-encoded output carries no metadata of the source but its ICC
// profile: no EXIF, XMP, IPTC, text chunks or comments. A JPEG that shrinks by 2
// or more is decoded at 1/2, 1/4 or 1/8 of its size (the largest that still
// covers the target), and at a display size a WEBP that shrinks by 4 or more at
// twice the target (libwebp's scaler); then resampled to the target. A plain
// JPEG (8-bit RGB or greyscale, no colour profile) written as JPEG goes through
// libjpeg directly, which writes the bytes libvips would without its per-image
// cost (decode_plan.h says which path a picture takes).
CompressResult compress_image(const std::string& image_path, const std::string& output_path,
                              const CompressSettings& settings = {});

struct ImageInfo {
    int width = 0;
    int height = 0;
    std::string format;  // "JPEG", "PNG", "GIF", "BMP", "TIFF", "WEBP", "AVIF", ... as identified from the content
};

// Width and height stored in the file, from its header; fails when the library
// cannot identify an image in it.
Expected<ImageInfo> read_image_info(const std::string& path);

// The same, after decoding every pixel of the first frame: fails also on a
// truncated or corrupt file, which would show broken in a workbook.
Expected<ImageInfo> read_complete_image_info(const std::string& path);

// A PNG encoding of the file's first frame, for formats a spreadsheet may not show.
Expected<std::vector<std::uint8_t>> encode_png(const std::string& path);

// Once per process: libvips start-up, no operation cache, its warnings into our log.
// Safe to call more than once; the operations above call it themselves. It may
// run on a thread of its own (libvips loads its format modules meanwhile): the
// operations wait for it.
void global_init();

// The heap settings global_init makes first. A caller that starts libvips on
// another thread makes them itself beforehand, so that they hold for every
// thread created afterwards.
void configure_heap();

// libvips threads per image: one. With two, a decoding error met by one thread
// can reach the other only as a warning (libvips' line cache), and a corrupt
// file then compresses "successfully" with a black band in it.
inline constexpr int DEFAULT_THREADS_PER_IMAGE = 1;

// Bounds what compress_image works on at once, over all threads: at most
// `images` images (a call waits before it reads its file), holding at most
// `pixels` pixels (an image waits after reading its header until its pixels fit;
// one larger than the bound runs alone). An image counts the pixels it holds:
// a JPEG decoded at reduced size counts that size, a baseline JPEG that is
// resized on its way counts its output, and half of it where it streams on into
// the encoder. 0, the default, sets no bound. With a bound of more than one
// image, large baseline JPEGs also take the libjpeg path, one thread each.
void set_pixels_in_flight(long long pixels, int images);

// A thread that called any of the operations above calls this before it ends,
// so libvips frees that thread's buffers.
void thread_shutdown();

}  // namespace norvelle::imaging

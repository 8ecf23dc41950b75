// Shrinking and re-encoding with libvips; AVIF decoding goes through libheif.
#include <atomic>
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "imaging/avif_decoder.h"
#include "imaging/direct_jpeg.h"
#include "imaging/imaging.h"
#include "imaging/lanczos.h"
#include "imaging/pixel_budget.h"

#include <libheif/heif.h>

namespace norvelle::imaging {

namespace {

using vips::VImage;

// libvips often reports a decoder's complaint as a warning and leaves an empty
// error; the last warning then serves as the description of the failure.
std::mutex g_warning_mutex;
std::string g_last_warning;

void vips_log_handler(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message, gpointer) {
    const std::string text = message ? message : "";
    {
        std::lock_guard<std::mutex> lock(g_warning_mutex);
        g_last_warning = text;
    }
    log::debug("VIPS: " + text);
}

void forget_last_warning() {
    std::lock_guard<std::mutex> lock(g_warning_mutex);
    g_last_warning.clear();
}

std::string last_warning() {
    std::lock_guard<std::mutex> lock(g_warning_mutex);
    return g_last_warning;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The description of a libvips failure; clears libvips' error buffer, which
// would otherwise carry this message into the next one.
// libvips reports one line per layer, often the same line twice; the log
// wants one line, so they are joined without repeats.
std::string one_line(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        start = end + 1;
    }
    std::string joined;
    for (const auto& line : lines) joined += (joined.empty() ? "" : "; ") + line;
    return joined;
}

std::string describe(const vips::VError& error) {
    std::string message = one_line(error.what());
    vips_error_clear();
    if (message.empty()) message = last_warning();
    if (message.empty()) message = "the image library failed without a description";
    return message;
}

// Runs `work`, turning any failure into a description.
template <class Work>
bool guarded(Work&& work, std::string* error) {
    try {
        work();
        return true;
    } catch (const vips::VError& e) {
        *error = describe(e);
    } catch (const std::exception& e) {
        *error = platform::exception_text(e);
    }
    return false;
}

// The file's bytes, or its first `limit` bytes when it is longer.
std::vector<std::uint8_t> read_file(const std::string& path, std::streamoff limit) {
    std::ifstream in(platform::to_path(path), std::ios::binary);
    if (!in) throw std::runtime_error(platform::errno_text(errno) + ": '" + path + "'");
    std::vector<std::uint8_t> bytes;
    in.seekg(0, std::ios::end);
    const std::streamoff file_size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (file_size < 0) throw std::runtime_error("cannot read '" + path + "'");
    const std::streamoff size = std::min(file_size, limit);
    bytes.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (in.gcount() != size) throw std::runtime_error("cannot read '" + path + "'");
    return bytes;
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    return read_file(path, std::numeric_limits<std::streamoff>::max());
}

// Enough of a file for libvips to recognise a JPEG by its first bytes (other
// readers, TIFF's among them, may need the whole file to recognise theirs).
constexpr std::streamoff kHeadBytes = 64 * 1024;

void write_whole_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(platform::to_path(path), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(platform::errno_text(errno) + ": '" + path + "'");
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) throw std::runtime_error("cannot write '" + path + "'");
}

std::string pixel_count_error(long long width, long long height) {
    return "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is above the limit of " +
           std::to_string(MAX_IMAGE_PIXELS) + " pixels";
}

// An image opened lazily, from the file or from its bytes: only the header has
// been read. The pixels are decoded as the image is written, from top to bottom.
struct Source {
    std::string path;                 // set when the image reads from the file
    std::vector<std::uint8_t> bytes;  // otherwise the image reads from these; keep them alive
    VImage image;
    std::string loader;               // libvips' loader class
    std::string format;               // "JPEG", "PNG", ..., as identified from the content
    bool palette = false;
    bool one_scan_jpeg = false;       // a JPEG whose decoder needs only a few rows at a time
    int orientation = 1;              // EXIF orientation, 1 to 8
    bool swaps_sides() const { return orientation >= 5 && orientation <= 8; }
    int upright_width() const { return swaps_sides() ? image.height() : image.width(); }
    int upright_height() const { return swaps_sides() ? image.width() : image.height(); }
};

bool contains(const std::string& s, const char* part) { return text::to_lower_ascii(s).find(part) != std::string::npos; }

// libvips offers its HEIF writer whenever libheif is there, also where libheif
// has no encoder for the codec (the Windows build decodes only): that is no writer.
bool heif_encoder_present(const std::string& key) {
    if (key == "AVIF") return heif_have_encoder_for_format(heif_compression_AV1) != 0;
    if (key == "HEIF") return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
    return true;
}

// The options that keep a GIF's own palette belong to libvips' own GIF writer
// (cgif); where GIFs go through ImageMagick instead they do not exist.
bool is_gif_saver(const char* saver) { return saver && std::string(saver).rfind("gifsave", 0) == 0; }

// The loaders we hand downloaded bytes to. ImageMagick reads many more formats
// (vector and document formats among them); only its BMP and ICO readers are let through.
std::string format_for_loader(const std::string& loader, const std::vector<std::uint8_t>& bytes) {
    if (contains(loader, "jpeg")) return "JPEG";
    if (contains(loader, "png")) return "PNG";
    if (contains(loader, "gif")) return "GIF";
    if (contains(loader, "webp")) return "WEBP";
    if (contains(loader, "tiff")) return "TIFF";
    if (contains(loader, "heif")) return "HEIF";
    if (contains(loader, "magick") && bytes.size() >= 4) {
        if (bytes[0] == 'B' && bytes[1] == 'M') return "BMP";
        if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0) return "ICO";
    }
    return "";
}

VImage load(const Source& source, int jpeg_shrink, double webp_scale = 1.0) {
    vips::VOption* options = VImage::option()
                                 ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                 // A truncated file is an error, not an image with a grey tail.
                                 ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    if (jpeg_shrink > 1) options->set("shrink", jpeg_shrink);
    if (webp_scale < 1.0) options->set("scale", webp_scale);
    if (!source.path.empty()) return VImage::new_from_source(vips::VSource::new_from_file(source.path.c_str()), "", options);
    return VImage::new_from_buffer(source.bytes.data(), source.bytes.size(), "", options);
}

Source open_source(const std::string& path) {
    Source source;
    // Camera photos are the large files, and several are compressed at once: their
    // decoder reads the file as it goes instead of holding all of its bytes.
    // (libvips opens the UTF-8 path through GLib, which takes it as Unicode on Windows too.)
    std::vector<std::uint8_t> head = read_file(path, kHeadBytes);
    const char* loader = vips_foreign_find_load_buffer(head.data(), head.size());
    if (loader && format_for_loader(loader, head) == "JPEG") {
        source.path = path;
        source.one_scan_jpeg = detail::is_one_scan_jpeg(head.data(), head.size());
    } else {
        source.bytes = head.size() < static_cast<std::size_t>(kHeadBytes) ? std::move(head) : read_whole_file(path);
        loader = vips_foreign_find_load_buffer(source.bytes.data(), source.bytes.size());
    }
    // The words libvips uses, set here: its error buffer is shared by every
    // thread, and another image's clear could leave this failure without them.
    if (!loader) throw vips::VError("VipsForeignLoad: buffer is not in a known format");
    source.loader = loader;
    source.format = source.path.empty() ? format_for_loader(source.loader, source.bytes) : "JPEG";
    if (source.format.empty()) throw std::runtime_error("image format not supported (" + source.loader + ")");

    source.image = load(source, 1);
    const long long width = source.image.width(), height = source.image.height();
    if (width * height > MAX_IMAGE_PIXELS) throw std::runtime_error(pixel_count_error(width, height));
    if (source.format == "HEIF" && source.image.get_typeof("heif-compression") &&
        std::string(source.image.get_string("heif-compression")) == "av1")
        source.format = "AVIF";
    source.palette = source.image.get_typeof("palette-bit-depth") != 0 || source.format == "GIF";
    if (source.image.get_typeof("orientation")) {
        const int orientation = source.image.get_int("orientation");
        if (orientation >= 1 && orientation <= 8) source.orientation = orientation;
    }
    return source;
}

// libjpeg's scaled decoding rounds each side up, and holds that many pixels.
long long shrunk_side(int side, int factor) { return (static_cast<long long>(side) + factor - 1) / factor; }

// The largest JPEG shrink-on-load factor that keeps both stored sides at least
// at the target size, which is given in the stored orientation. libvips cuts
// the rounded-up part away, so a side shorter than the factor would decode
// to no pixels at all: such a factor is never taken.
int jpeg_shrink_for(int width, int height, int raw_target_width, int raw_target_height) {
    for (int factor : {8, 4, 2}) {
        if (width >= factor && height >= factor && shrunk_side(width, factor) >= raw_target_width &&
            shrunk_side(height, factor) >= raw_target_height)
            return factor;
    }
    return 1;
}

// Lanczos resample to exactly width x height; alpha is premultiplied so that
// transparent pixels lend no colour to their neighbours.
VImage resample(VImage image, int width, int height) {
    const bool alpha = image.has_alpha();
    const VipsBandFormat band_format = image.format();
    if (!alpha && band_format == VIPS_FORMAT_UCHAR && width <= image.width()) {
        // Down the columns with libvips, then across the rows with our own filter.
        if (height != image.height())
            image = image.resize(1.0, VImage::option()
                                          ->set("vscale", static_cast<double>(height) / image.height())
                                          ->set("kernel", VIPS_KERNEL_LANCZOS3));
        image = detail::reduce_width_lanczos3(image, width);
    } else {
        if (alpha) image = image.premultiply();
        image = image.resize(static_cast<double>(width) / image.width(),
                             VImage::option()
                                 ->set("vscale", static_cast<double>(height) / image.height())
                                 ->set("kernel", VIPS_KERNEL_LANCZOS3));
        if (alpha) image = image.unpremultiply().cast(band_format);
    }
    if (image.width() != width || image.height() != height)
        image = image.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return image;
}

// Turns the image upright by its EXIF orientation; the tag goes with it.
VImage upright(VImage image, int orientation) {
    if (orientation == 1) return image;
    // Rotation reads out of order; the decoded image is at most the output size here.
    return image.copy_memory().autorot();
}

// Metadata items a copy keeps: the colour profile, and what steers the encoders
// (a GIF's own palette, bit depths). Everything else the source carried (EXIF with
// its GPS position, XMP, IPTC, PNG text chunks, comments, page layout) stays behind:
// savers write what they find, and a text chunk can be too large for other readers.
bool kept_metadata(const char* name) {
    for (const char* kept : {"icc-profile-data", "gif-palette", "palette-bit-depth", "bits-per-sample"})
        if (std::strcmp(name, kept) == 0) return true;
    return false;
}

// One upright frame with no metadata of the source but its colour profile.
VImage single_upright_frame(const VImage& image) {
    VImage copy = image.copy();
    gchar** fields = vips_image_get_fields(copy.get_image());
    for (gchar** name = fields; name && *name; ++name)
        if (!kept_metadata(*name)) vips_image_remove(copy.get_image(), *name);
    g_strfreev(fields);
    return copy;
}

std::string pixel_mode_name(const VImage& image, bool palette) {
    if (palette) return "P";
    if (!image.has_alpha()) return image.bands() == 1 ? "L" : "RGB";
    return image.bands() == 2 ? "LA" : "RGBA";
}

struct Encoded {
    std::unique_ptr<void, decltype(&g_free)> data{nullptr, &g_free};
    std::size_t size = 0;
};

Encoded encode(const VImage& image, const char* suffix, vips::VOption* options) {
    Encoded out;
    void* data = nullptr;
    image.write_to_buffer(suffix, &data, &out.size, options);
    out.data.reset(data);
    return out;
}

Encoded encode_jpeg(const VImage& image, bool palette, bool optimize_coding) {
    // libvips would drop alpha onto black; such an image cannot be a JPEG as it is.
    if (palette || image.has_alpha())
        throw std::runtime_error("cannot write mode " + pixel_mode_name(image, palette) + " as JPEG");
    return encode(image, ".jpg",
                  VImage::option()->set("Q", JPEG_QUALITY)->set("optimize_coding", optimize_coding));
}

// Composites the image onto opaque white by its own alpha; the result is RGB.
VImage flatten_onto_white(VImage image) {
    if (image.has_alpha()) image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.bands() != 3)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    return image;
}

std::once_flag g_init_once;

std::uintmax_t size_of(const std::string& path) { return std::filesystem::file_size(platform::to_path(path)); }

std::string replace_extension(const std::string& path, const std::string& extension) {
    std::filesystem::path p = platform::to_path(path);
    p.replace_extension(platform::to_path(extension));
    return platform::to_utf8(p);
}

std::string extension_format(const std::string& path) {
    std::string extension = platform::to_utf8(platform::to_path(path).extension());
    if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
    return text::to_upper_ascii(extension);
}

// A missing or empty source ends the call with its ERROR line; a failed size
// query fails the image itself.
bool check_source(const std::string& path, CompressResult& result) {
    std::error_code ec;
    if (!std::filesystem::exists(platform::to_path(path), ec)) {
        log::error("图片文件不存在: " + path);
        result.error = "图片文件不存在: " + path;
        return false;
    }
    std::uintmax_t file_size = 0;
    try {
        file_size = size_of(path);
    } catch (const std::exception& e) {
        result.kind = CompressResult::Kind::ImageFailed;
        result.error = e.what();
        return false;
    }
    if (file_size == 0) {
        log::error("图片文件大小为0: " + path);
        result.error = "图片文件大小为0: " + path;
        return false;
    }
    log::info("原始图片文件大小: " + std::to_string(file_size) + " 字节");
    return true;
}

// The upright size a picture is written at.
struct TargetSize {
    bool resize = false;
    int width = 0;
    int height = 0;
    bool display = false;  // the display size, smaller than the full-size rule's
};

// Within MAX_WIDTH x MAX_HEIGHT: the ratio of the limited side, both sides truncated.
TargetSize full_size_target(int width, int height) {
    TargetSize target{false, width, height};
    if (width <= MAX_WIDTH && height <= MAX_HEIGHT) return target;
    const double width_ratio = width > MAX_WIDTH ? static_cast<double>(MAX_WIDTH) / width : 1.0;
    const double height_ratio = height > MAX_HEIGHT ? static_cast<double>(MAX_HEIGHT) / height : 1.0;
    const double ratio = std::min(width_ratio, height_ratio);
    target.resize = true;
    target.width = static_cast<int>(width * ratio);
    target.height = static_cast<int>(height * ratio);
    return target;
}

// Exactly `target_height` high and proportionally wide, rounded; never enlarged.
TargetSize display_size_target(int width, int height, int target_height) {
    if (target_height <= 0 || height <= target_height) return {false, width, height};
    const long long scaled = (2LL * width * target_height + height) / (2LL * height);
    return {true, static_cast<int>(std::max(1LL, scaled)), target_height, true};
}

// The full-size rule, or the display size where that is smaller.
TargetSize target_size(int width, int height, const CompressSettings& settings) {
    const TargetSize full = full_size_target(width, height);
    const TargetSize display = display_size_target(width, height, settings.target_height);
    return display.resize && display.height < full.height ? display : full;
}

void log_and_check_target(const TargetSize& target) {
    log::info("调整图片尺寸为: " + std::to_string(target.width) + "x" + std::to_string(target.height));
    if (target.width <= 0 || target.height <= 0)
        throw std::runtime_error("cannot resize to " + std::to_string(target.width) + "x" +
                                 std::to_string(target.height) + ": width and height must be > 0");
}

// How the source is decoded: its pixels in the stored orientation, which is
// turned upright after resizing, the JPEG shrink-on-load factor and the WEBP scale.
struct Decoding {
    int raw_width = 0;
    int raw_height = 0;
    int shrink = 1;
    double webp_scale = 1.0;
    long long pixels() const { return static_cast<long long>(raw_width) * raw_height; }
};

Decoding plan_decoding(const Source& source, const TargetSize& target, const CompressSettings& settings) {
    Decoding decoding{source.image.width(), source.image.height(), 1};
    if (!target.resize || !settings.reduced_decoding) return decoding;
    const int raw_width = source.swaps_sides() ? target.height : target.width;
    const int raw_height = source.swaps_sides() ? target.width : target.height;
    if (source.format == "JPEG")
        decoding.shrink = jpeg_shrink_for(source.image.width(), source.image.height(), raw_width, raw_height);
    decoding.raw_width = static_cast<int>(shrunk_side(decoding.raw_width, decoding.shrink));
    decoding.raw_height = static_cast<int>(shrunk_side(decoding.raw_height, decoding.shrink));
    // At display size a WEBP shrinking by four or more is decoded by libwebp's own
    // scaler to twice the target, which the filter then finishes. Full-size
    // pictures are decoded whole, as they always were.
    if (source.format == "WEBP" && target.display) {
        const double scale = 2.0 * std::max(static_cast<double>(raw_width) / decoding.raw_width,
                                            static_cast<double>(raw_height) / decoding.raw_height);
        if (scale <= 0.5) {
            decoding.webp_scale = scale;
            decoding.raw_width = static_cast<int>(std::ceil(decoding.raw_width * scale));
            decoding.raw_height = static_cast<int>(std::ceil(decoding.raw_height * scale));
        }
    }
    return decoding;
}

// The source's pixels at the target size, upright, one frame, without the source's
// metadata. With `flatten` they are composited onto white before they are resized,
// which a picture written as JPEG allows: eight bits then need no premultiplied alpha.
VImage pixels_at_target(const Source& source, const TargetSize& target, const Decoding& decoding, bool flatten) {
    VImage image = decoding.shrink > 1 || decoding.webp_scale < 1.0
                       ? load(source, decoding.shrink, decoding.webp_scale)
                       : source.image;
    if (flatten && image.has_alpha()) image = flatten_onto_white(image);
    if (target.resize) {
        image = resample(image, source.swaps_sides() ? target.height : target.width,
                         source.swaps_sides() ? target.width : target.height);
        log::info("img.resize结束");
    }
    return single_upright_frame(upright(image, source.orientation));
}

void create_output_folder(const std::string& output_path) {
    const std::filesystem::path folder = platform::to_path(output_path).parent_path();
    if (folder.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw std::runtime_error(platform::error_text(error) + ": '" +
                                 platform::native_separators(platform::to_utf8(folder)) + "'");
}

void write_jpeg(const VImage& image, bool palette, const std::string& output_path) {
    const Encoded encoded = encode_jpeg(image, palette, true);
    write_whole_file(output_path, encoded.data.get(), encoded.size);
    log::info("以JPEG格式压缩，质量=" + std::to_string(JPEG_QUALITY));
}

// In the format's own writer when libvips has one that works here, else as JPEG.
void write_in_own_format(const VImage& image, const std::string& key, const std::string& save_format,
                         bool palette, bool resized, const std::string& output_path) {
    // libvips names the AVIF writer by its codec, not by a suffix.
    const std::string suffix = key == "AVIF" ? ".heif" : "." + text::to_lower_ascii(key);
    const char* saver = key.empty() ? nullptr : vips_foreign_find_save_buffer(suffix.c_str());
    vips_error_clear();
    if (!saver || !heif_encoder_present(key)) {
        log::warning("不支持的图片格式: " + save_format + "，将转换为JPEG保存");
        write_jpeg(image, palette, output_path);
        return;
    }
    vips::VOption* options = VImage::option();
    if (key == "AVIF") options->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1);
    // An unresized GIF keeps its own palette, as a palette image would, and is
    // mapped onto it without dithering: no second quantisation noise, and
    // the cheapest effort, since the palette is already chosen.
    if (key == "GIF" && !resized && image.get_typeof("gif-palette") && is_gif_saver(saver)) {
        options->set("reuse", true)->set("dither", 0.0)->set("effort", 1);
    }
    const Encoded encoded = encode(image, suffix.c_str(), options);
    write_whole_file(output_path, encoded.data.get(), encoded.size);
    log::info("保存为原始格式: " + save_format);
}

// The save rules: JPEG and WEBP become JPEG, PNG stays PNG, the rest keep their format.
// Returns the pixels written, which a WEBP's flattening changes.
VImage write_by_save_format(VImage image, const std::string& save_format, bool palette, bool resized,
                            const std::string& output_path) {
    const std::string key = text::to_upper_ascii(save_format);
    if (key == "JPG" || key == "JPEG") {
        write_jpeg(image, palette, output_path);
    } else if (key == "PNG") {
        const Encoded encoded = encode(image, ".png", VImage::option()->set("compression", PNG_COMPRESS_LEVEL));
        write_whole_file(output_path, encoded.data.get(), encoded.size);
        log::info("以PNG格式压缩，压缩级别=" + std::to_string(PNG_COMPRESS_LEVEL));
    } else if (key == "WEBP") {
        image = flatten_onto_white(image);
        const Encoded encoded = encode_jpeg(image, false, true);
        write_whole_file(output_path, encoded.data.get(), encoded.size);
        log::info("将WEBP转换为JPEG格式，质量=" + std::to_string(JPEG_QUALITY));
    } else {
        write_in_own_format(image, key, save_format, palette, resized, output_path);
    }
    return image;
}

void log_size_report(const std::string& image_path, const std::string& output_path) {
    const std::uintmax_t original_size = size_of(image_path);
    const std::uintmax_t compressed_size = size_of(output_path);
    const double reduction = static_cast<double>(original_size) - static_cast<double>(compressed_size);
    const double percentage = original_size > 0 ? reduction / static_cast<double>(original_size) * 100.0 : 0.0;
    log::info("图片压缩完成: " + image_path + " -> " + output_path);
    log::info("文件大小: " + text::format_fixed(static_cast<double>(original_size) / 1024.0, 2) + "KB -> " +
              text::format_fixed(static_cast<double>(compressed_size) / 1024.0, 2) + "KB (减少 " +
              text::format_fixed(percentage, 2) + "%)");
}

CompressResult compress_avif(const std::string& image_path, const std::string& requested_output,
                             const CompressSettings& settings) {
    log::info("格式为AVIF，转换为jpeg");
    CompressResult result;
    result.output_path = requested_output;
    result.image_path = image_path;
    std::vector<std::uint8_t> bytes;
    std::string error;
    detail::DecodedImage decoded;
    const bool read = guarded(
        [&] {
            bytes = read_whole_file(image_path);
            decoded = detail::decode_avif(bytes.data(), bytes.size());
        },
        &error);
    if (!read) {
        result.kind = CompressResult::Kind::ImageFailed;
        result.error = error;
        return result;
    }

    const std::string output_path = replace_extension(requested_output, ".jpg");
    log::info("AVIF转换为全新路径-->" + output_path);
    int width = 0, height = 0, full_width = 0, full_height = 0;
    const bool written = guarded(
        [&] {
            VImage image = VImage::new_from_memory(const_cast<std::uint8_t*>(decoded.pixels.data()),
                                                   decoded.pixels.size(), decoded.width, decoded.height,
                                                   decoded.bands, VIPS_FORMAT_UCHAR)
                               .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
            image = flatten_onto_white(image);
            full_width = image.width();
            full_height = image.height();
            // Only display sizes shrink an AVIF; the full-size limits do not apply to it.
            const TargetSize target = display_size_target(image.width(), image.height(), settings.target_height);
            if (target.resize) image = resample(image, target.width, target.height);
            const Encoded jpeg = encode_jpeg(image, false, false);
            write_whole_file(output_path, jpeg.data.get(), jpeg.size);
            width = image.width();
            height = image.height();
        },
        &error);
    if (!written) {
        result.kind = CompressResult::Kind::ImageFailed;
        result.error = error;
        return result;
    }
    result.kind = CompressResult::Kind::Compressed;
    result.output_path = output_path;
    result.output_width = width;
    result.output_height = height;
    result.full_width = full_width;
    result.full_height = full_height;
    return result;
}

constexpr long long kOneThreadPixels = 1LL << 20;

// A JPEG saved as JPEG, straight through libjpeg: without libvips' per-image
// objects, locks and threads. At its own size the bytes are libvips' bytes;
// resized, it is decoded at reduced size as libvips' path decodes it and
// shrunk by our own filter, which runs no per-image generated code.
// False, having logged nothing, leaves the picture to libvips; throws as opening it there would.
bool compress_plain_jpeg(const SniffResult& sniffed, const std::string& output_path,
                         const CompressSettings& settings, CompressResult& result) {
    if (!settings.direct_jpeg) return false;
    const std::string& image_path = sniffed.image_path;
    std::vector<std::uint8_t> bytes = read_file(image_path, kHeadBytes);
    const std::optional<detail::PlainJpeg> header = detail::read_plain_jpeg(bytes.data(), bytes.size());
    if (!header) return false;
    const TargetSize target = target_size(header->upright_width(), header->upright_height(), settings);
    // A resized image has no format of its own: its extension names it.
    const std::string save_format = target.resize ? extension_format(image_path) : "JPEG";
    if (save_format != "JPG" && save_format != "JPEG") return false;
    if (target.resize && (target.width <= 0 || target.height <= 0)) return false;
    const int raw_width = header->swaps_sides() ? target.height : target.width;
    const int raw_height = header->swaps_sides() ? target.width : target.height;
    const int shrink = target.resize && settings.reduced_decoding
                           ? jpeg_shrink_for(header->width, header->height, raw_width, raw_height)
                           : 1;
    const long long decoded_pixels = shrunk_side(header->width, shrink) * shrunk_side(header->height, shrink);
    const long long output_pixels = static_cast<long long>(target.width) * target.height;
    // A large photo compressed alone is faster through libvips, whose writer thread
    // encodes while the rows are decoded. Among others, one thread each uses the
    // cores as well, without libvips' shared locks, if the decoder needs only a few
    // rows at a time (a progressive one holds every coefficient).
    const bool large = target.resize && decoded_pixels > kOneThreadPixels;
    if (large && (detail::pixel_budget().image_limit() <= 1 || !detail::is_one_scan_jpeg(bytes.data(), bytes.size())))
        return false;
    // libvips' loader keeps whole shrunk pixels only; where that leaves a side short, libvips enlarges it.
    if (header->width / shrink < raw_width || header->height / shrink < raw_height) return false;
    // A resized picture is decoded from its file a piece at a time; one at its own size whole.
    if (!target.resize && bytes.size() == static_cast<std::size_t>(kHeadBytes)) bytes = read_whole_file(image_path);

    thread_local std::vector<std::uint8_t> decoded, resampled, turned, encoded;
    const int bands = header->components;
    // An upright picture goes from the decoder's rows through the filter into the
    // encoder, which then holds the most: its coefficients, half of what a picture
    // held whole with them costs. Others are held whole to be turned.
    const bool streamed = target.resize && header->orientation == 1;
    const long long charge = streamed ? output_pixels / 2 : large ? output_pixels : decoded_pixels;
    bool ok = false;
    {
        const detail::PixelsHeld held(charge);
        int width = header->width, height = header->height;
        const std::vector<std::uint8_t>* pixels = &decoded;
        if (streamed) {
            detail::JpegWriter writer(encoded);
            ok = writer.start(target.width, target.height, bands, JPEG_QUALITY, header->xres, header->yres);
            detail::RowShrinker shrinker(header->width / shrink, header->height / shrink, bands, raw_width,
                                         raw_height, resampled, [&](const std::uint8_t* rows, int count) {
                                             ok = ok && writer.write(rows, count);
                                         });
            ok = ok && shrinker.ok() &&
                 detail::decode_plain_jpeg_file_rows(image_path, *header, shrink,
                                                     [&](const std::uint8_t* row) {
                                                         if (ok && !shrinker.done()) shrinker.push(row);
                                                     }) &&
                 ok && shrinker.done() && writer.finish();
        } else {
            if (target.resize) {
                // Shrunk as the rows are decoded: only the few rows the filter still needs are held.
                detail::RowShrinker shrinker(header->width / shrink, header->height / shrink, bands, raw_width,
                                             raw_height, resampled);
                ok = shrinker.ok() && detail::decode_plain_jpeg_file_rows(image_path, *header, shrink,
                                                                          [&](const std::uint8_t* row) {
                                                                              if (!shrinker.done()) shrinker.push(row);
                                                                          }) &&
                     shrinker.done();
                pixels = &resampled;
                width = raw_width;
                height = raw_height;
            } else {
                ok = detail::decode_plain_jpeg(bytes.data(), bytes.size(), *header, 1, decoded, width, height);
            }
            if (ok && header->orientation != 1) {
                detail::make_upright(pixels->data(), width, height, bands, header->orientation, turned);
                pixels = &turned;
                if (header->swaps_sides()) std::swap(width, height);
            }
            ok = ok && detail::encode_plain_jpeg(pixels->data(), width, height, bands, JPEG_QUALITY, header->xres,
                                                 header->yres, encoded);
        }
        for (auto* buffer : {&decoded, &resampled, &turned}) detail::release_if_large(*buffer);
    }
    if (!ok) {
        detail::release_if_large(encoded);
        return false;
    }

    log::info("原始图片尺寸: " + std::to_string(header->upright_width()) + "x" +
              std::to_string(header->upright_height()));
    if (target.resize) {
        log_and_check_target(target);
        log::info("img.resize结束");
    }
    create_output_folder(output_path);
    log::info("格式1为-->" + save_format);
    log::info("格式2为-->" + sniffed.format_name);
    write_whole_file(output_path, encoded.data(), encoded.size());
    detail::release_if_large(encoded);
    log::info("以JPEG格式压缩，质量=" + std::to_string(JPEG_QUALITY));
    result.output_width = target.width;
    result.output_height = target.height;
    const TargetSize full = full_size_target(header->upright_width(), header->upright_height());
    result.full_width = full.width;
    result.full_height = full.height;
    log_size_report(image_path, output_path);
    return true;
}

// Everything but AVIF, from opening the image to the size report; throws on failure.
void compress_main(const SniffResult& sniffed, const std::string& output_path, const CompressSettings& settings,
                   CompressResult& result) {
    const std::string& image_path = sniffed.image_path;
    log::info("即将打开图片--->" + image_path);
    if (compress_plain_jpeg(sniffed, output_path, settings, result)) return;
    const Source source = open_source(image_path);
    log::info("原始图片尺寸: " + std::to_string(source.upright_width()) + "x" +
              std::to_string(source.upright_height()));

    const TargetSize target = target_size(source.upright_width(), source.upright_height(), settings);
    if (target.resize) log_and_check_target(target);
    const Decoding decoding = plan_decoding(source, target, settings);
    // A one-scan JPEG streams from its file through the resize: what stays is the
    // output's pixels (turned upright) and the encoder's coefficients. Other
    // decoders hold every decoded pixel.
    const long long output_pixels = static_cast<long long>(target.width) * target.height;
    const detail::PixelsHeld held(target.resize && source.one_scan_jpeg ? std::min(decoding.pixels(), output_pixels)
                                                                        : decoding.pixels());
    // A resized image has no format of its own: its extension names it.
    const std::string save_format = target.resize ? extension_format(image_path) : source.format;
    // A WEBP is written as JPEG, onto white: at display size it is flattened first.
    const bool flatten_first = target.display && text::to_upper_ascii(save_format) == "WEBP";
    VImage image = pixels_at_target(source, target, decoding, flatten_first);
    create_output_folder(output_path);

    log::info("格式1为-->" + save_format);
    log::info("格式2为-->" + sniffed.format_name);
    image = write_by_save_format(image, save_format, source.palette, target.resize, output_path);
    result.output_width = image.width();
    result.output_height = image.height();
    const TargetSize full = full_size_target(source.upright_width(), source.upright_height());
    result.full_width = full.width;
    result.full_height = full.height;
    log_size_report(image_path, output_path);
}

}  // namespace

std::atomic<bool> g_started{false};

void configure_heap() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Every thread would otherwise get a heap arena of its own (up to eight per core),
        // each keeping its freed image buffers resident. Eight shared arenas keep the
        // peak near what the images in hand hold, and spare the workers queueing for the
        // heap's lock: with two, a run of small pictures took a fifth longer.
        platform::limit_heap_arenas(8);
        platform::map_large_blocks(1 << 20);
    });
}

void global_init() {
    std::call_once(g_init_once, [] {
        configure_heap();
        if (VIPS_INIT("norvelle")) {
            log::error("libvips start-up failed: " + trimmed(vips_error_buffer()));
            vips_error_clear();
        }
        // A rewritten file at the same path must not come back from the cache.
        vips_cache_set_max(0);
        // One thread per image, also when only one image is compressed at a time (see imaging.h).
        vips_concurrency_set(DEFAULT_THREADS_PER_IMAGE);
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          vips_log_handler, nullptr);
        heif_init(nullptr);
        g_started = true;
    });
}

// libvips keeps per-thread state only once it has started; before that there is nothing to release.
void thread_shutdown() {
    if (g_started) vips_thread_shutdown();
}

CompressResult compress_image(const std::string& given_path, const std::string& output_path,
                              const CompressSettings& settings) {
    global_init();
    const detail::ImageSlot slot;
    CompressResult result;
    result.output_path = output_path;
    result.image_path = given_path;
    if (!check_source(given_path, result)) return result;

    const SniffResult sniffed = detect_image_type_and_fix_extension(given_path);
    result.image_path = sniffed.image_path;
    if (sniffed.format_name == "AVIF") return compress_avif(sniffed.image_path, output_path, settings);

    forget_last_warning();
    std::string error;
    if (!guarded([&] { compress_main(sniffed, output_path, settings, result); }, &error)) {
        log::error("压缩图片时出错: " + error);
        result.error = error;
        result.output_width = result.output_height = 0;
        result.full_width = result.full_height = 0;
        return result;
    }
    result.kind = CompressResult::Kind::Compressed;
    return result;
}

namespace {

Expected<ImageInfo> image_info(const std::string& path, bool decode_every_pixel) {
    global_init();
    forget_last_warning();
    ImageInfo info;
    std::string error;
    const bool ok = guarded(
        [&] {
            const Source source = open_source(path);
            // Reading every pixel makes a truncated or corrupt body fail here (the
            // loader is told to fail on truncation) instead of showing broken later.
            if (decode_every_pixel) (void)source.image.avg();
            info.width = source.upright_width();
            info.height = source.upright_height();
            info.format = source.format;
        },
        &error);
    if (!ok) return Error{error};
    return info;
}

}  // namespace

Expected<ImageInfo> read_image_info(const std::string& path) { return image_info(path, false); }

Expected<ImageInfo> read_complete_image_info(const std::string& path) { return image_info(path, true); }

Expected<std::vector<std::uint8_t>> encode_png(const std::string& path) {
    global_init();
    forget_last_warning();
    std::vector<std::uint8_t> png;
    std::string error;
    const bool ok = guarded(
        [&] {
            const Source source = open_source(path);
            const VImage image = single_upright_frame(upright(source.image, source.orientation));
            const Encoded encoded = encode(image, ".png", nullptr);
            const auto* begin = static_cast<const std::uint8_t*>(encoded.data.get());
            png.assign(begin, begin + encoded.size);
        },
        &error);
    if (!ok) return Error{error};
    return png;
}

}  // namespace norvelle::imaging

// Shrinking and re-encoding with libvips; AVIF decoding goes through libheif.
#include <atomic>
#include <vips/vips8>
#include <vips/vector.h>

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
#include "imaging/decode_plan.h"
#include "imaging/direct_jpeg.h"
#include "imaging/imaging.h"
#include "imaging/lanczos.h"
#include "imaging/pixel_budget.h"

#include <libheif/heif.h>

namespace norvelle::imaging {

namespace {

using detail::DecodePath;
using detail::DecodePlan;
using detail::Format;
using detail::ImageHeader;
using detail::PlanSettings;
using detail::TargetSize;
using detail::full_size_target;
using detail::plan_decode;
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

// Runs `work`, turning what libvips, libheif and the file system throw into a description.
template <class Work>
Status guarded(Work&& work) {
    try {
        work();
        return {};
    } catch (const vips::VError& e) {
        return Error{describe(e)};
    } catch (const std::exception& e) {
        return Error{platform::exception_text(e)};
    }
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
    Format format = Format::Jpeg;     // as identified from the content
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
// (vector and document formats among them); only its BMP and ICO readers are let through,
// known by their leading bytes.
std::optional<Format> format_for_loader(const std::string& loader, const std::vector<std::uint8_t>& bytes) {
    if (contains(loader, "jpeg")) return Format::Jpeg;
    if (contains(loader, "png")) return Format::Png;
    if (contains(loader, "gif")) return Format::Gif;
    if (contains(loader, "webp")) return Format::Webp;
    if (contains(loader, "tiff")) return Format::Tiff;
    if (contains(loader, "heif")) return Format::Heif;
    if (contains(loader, "magick") && bytes.size() >= 4) {
        const std::string_view head(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        for (Format format : {Format::Bmp, Format::Ico})
            if (image_signatures::leads(head, image_signatures::row(format))) return format;
    }
    return std::nullopt;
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
    if (loader && format_for_loader(loader, head) == Format::Jpeg) {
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
    const std::optional<Format> format =
        source.path.empty() ? format_for_loader(source.loader, source.bytes) : Format::Jpeg;
    if (!format) throw std::runtime_error("image format not supported (" + source.loader + ")");
    source.format = *format;

    source.image = load(source, 1);
    const long long width = source.image.width(), height = source.image.height();
    if (width * height > MAX_IMAGE_PIXELS) throw std::runtime_error(pixel_count_error(width, height));
    if (source.format == Format::Heif && source.image.get_typeof("heif-compression") &&
        std::string(source.image.get_string("heif-compression")) == "av1")
        source.format = Format::Avif;
    source.palette = source.image.get_typeof("palette-bit-depth") != 0 || source.format == Format::Gif;
    if (source.image.get_typeof("orientation")) {
        const int orientation = source.image.get_int("orientation");
        if (orientation >= 1 && orientation <= 8) source.orientation = orientation;
    }
    return source;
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

void log_and_check_target(const TargetSize& target) {
    log::info("调整图片尺寸为: " + std::to_string(target.width) + "x" + std::to_string(target.height));
    if (target.width <= 0 || target.height <= 0)
        throw std::runtime_error("cannot resize to " + std::to_string(target.width) + "x" +
                                 std::to_string(target.height) + ": width and height must be > 0");
}

// The source's pixels at the target size, upright, one frame, without the source's
// metadata. With `flatten` they are composited onto white before they are resized,
// which a picture written as JPEG allows: eight bits then need no premultiplied alpha.
VImage pixels_at_target(const Source& source, const DecodePlan& plan) {
    VImage image = plan.shrink > 1 || plan.webp_scale < 1.0 ? load(source, plan.shrink, plan.webp_scale) : source.image;
    if (plan.flatten_first && image.has_alpha()) image = flatten_onto_white(image);
    if (plan.target.resize) {
        image = resample(image, plan.resized_width, plan.resized_height);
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
                             const PlanSettings& settings) {
    log::info("格式为AVIF，转换为jpeg");
    CompressResult result;
    result.output_path = requested_output;
    result.image_path = image_path;
    std::vector<std::uint8_t> bytes;
    detail::DecodedImage decoded;
    if (const Status read = guarded([&] {
            bytes = read_whole_file(image_path);
            decoded = detail::decode_avif(bytes.data(), bytes.size());
        });
        !read) {
        result.kind = CompressResult::Kind::ImageFailed;
        result.error = read.error().message;
        return result;
    }

    const std::string output_path = replace_extension(requested_output, ".jpg");
    log::info("AVIF转换为全新路径-->" + output_path);
    int width = 0, height = 0, full_width = 0, full_height = 0;
    const Status written = guarded([&] {
        VImage image = VImage::new_from_memory(const_cast<std::uint8_t*>(decoded.pixels.data()),
                                               decoded.pixels.size(), decoded.width, decoded.height, decoded.bands,
                                               VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        image = flatten_onto_white(image);
        full_width = image.width();
        full_height = image.height();
        ImageHeader header;
        header.read_by = ImageHeader::Reader::Sniffer;
        header.format = Format::Avif;
        header.width = image.width();
        header.height = image.height();
        const DecodePlan plan = plan_decode(header, settings);
        if (plan.target.resize) image = resample(image, plan.resized_width, plan.resized_height);
        const Encoded jpeg = encode_jpeg(image, false, false);
        write_whole_file(output_path, jpeg.data.get(), jpeg.size);
        width = image.width();
        height = image.height();
    });
    if (!written) {
        result.kind = CompressResult::Kind::ImageFailed;
        result.error = written.error().message;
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

// The libjpeg paths: without libvips' per-image objects, locks and threads, and
// with our own filter, which runs no per-image generated code. False, having
// logged nothing, when the decoder or the encoder complains: the picture then
// goes to libvips, which decides what such a file gives. Throws as the libvips
// path would where the output cannot be written.
bool compress_with_libjpeg(const DecodePlan& plan, const detail::PlainJpeg& header, std::vector<std::uint8_t>& bytes,
                           const SniffResult& sniffed, const std::string& output_path, CompressResult& result) {
    const std::string& image_path = sniffed.image_path;
    const TargetSize& target = plan.target;
    // A resized picture is decoded from its file a piece at a time; one at its own size whole.
    if (!target.resize && bytes.size() == static_cast<std::size_t>(kHeadBytes)) bytes = read_whole_file(image_path);

    thread_local std::vector<std::uint8_t> decoded, resampled, turned, encoded;
    const int bands = header.components;
    const int shrink = plan.shrink;
    bool ok = false;
    {
        const detail::PixelsHeld held(plan.charge);
        int width = header.width, height = header.height;
        const std::vector<std::uint8_t>* pixels = &decoded;
        if (plan.path == DecodePath::JpegStreamed) {
            detail::JpegWriter writer(encoded);
            ok = writer.start(target.width, target.height, bands, JPEG_QUALITY, header.xres, header.yres);
            detail::RowShrinker shrinker(plan.decoded_width, plan.decoded_height, bands, plan.resized_width,
                                         plan.resized_height, resampled, [&](const std::uint8_t* rows, int count) {
                                             ok = ok && writer.write(rows, count);
                                         });
            ok = ok && shrinker.ok() &&
                 detail::decode_plain_jpeg_file_rows(image_path, header, shrink,
                                                     [&](const std::uint8_t* row) {
                                                         if (ok && !shrinker.done()) shrinker.push(row);
                                                     }) &&
                 ok && shrinker.done() && writer.finish();
        } else {
            if (target.resize) {
                // Shrunk as the rows are decoded: only the few rows the filter still needs are held.
                detail::RowShrinker shrinker(plan.decoded_width, plan.decoded_height, bands, plan.resized_width,
                                             plan.resized_height, resampled);
                ok = shrinker.ok() && detail::decode_plain_jpeg_file_rows(image_path, header, shrink,
                                                                          [&](const std::uint8_t* row) {
                                                                              if (!shrinker.done()) shrinker.push(row);
                                                                          }) &&
                     shrinker.done();
                pixels = &resampled;
                width = plan.resized_width;
                height = plan.resized_height;
            } else {
                ok = detail::decode_plain_jpeg(bytes.data(), bytes.size(), header, 1, decoded, width, height);
            }
            if (ok && header.orientation != 1) {
                detail::make_upright(pixels->data(), width, height, bands, header.orientation, turned);
                pixels = &turned;
                if (header.swaps_sides()) std::swap(width, height);
            }
            ok = ok && detail::encode_plain_jpeg(pixels->data(), width, height, bands, JPEG_QUALITY, header.xres,
                                                 header.yres, encoded);
        }
        for (auto* buffer : {&decoded, &resampled, &turned}) detail::release_if_large(*buffer);
    }
    if (!ok) {
        detail::release_if_large(encoded);
        return false;
    }

    log::info("原始图片尺寸: " + std::to_string(header.upright_width()) + "x" +
              std::to_string(header.upright_height()));
    if (target.resize) {
        log_and_check_target(target);
        log::info("img.resize结束");
    }
    create_output_folder(output_path);
    log::info("格式1为-->" + plan.save_format);
    log::info("格式2为-->" + sniffed.format_name());
    write_whole_file(output_path, encoded.data(), encoded.size());
    detail::release_if_large(encoded);
    log::info("以JPEG格式压缩，质量=" + std::to_string(JPEG_QUALITY));
    result.output_width = target.width;
    result.output_height = target.height;
    const TargetSize full = full_size_target(header.upright_width(), header.upright_height());
    result.full_width = full.width;
    result.full_height = full.height;
    log_size_report(image_path, output_path);
    return true;
}

// A JPEG that libjpeg's header reader takes, as libvips' loader reads it.
ImageHeader libjpeg_header(const detail::PlainJpeg& jpeg, const std::vector<std::uint8_t>& head,
                           const std::string& image_path) {
    ImageHeader header;
    header.read_by = ImageHeader::Reader::Libjpeg;
    header.format = Format::Jpeg;
    header.width = jpeg.width;
    header.height = jpeg.height;
    header.orientation = jpeg.orientation;
    header.one_scan = detail::is_one_scan_jpeg(head.data(), head.size());
    header.extension = extension_format(image_path);
    return header;
}

ImageHeader libvips_header(const Source& source, const std::string& image_path) {
    ImageHeader header;
    header.read_by = ImageHeader::Reader::Libvips;
    header.format = source.format;
    header.width = source.image.width();
    header.height = source.image.height();
    header.orientation = source.orientation;
    header.one_scan = source.one_scan_jpeg;
    header.extension = extension_format(image_path);
    return header;
}

// Everything but AVIF, from opening the image to the size report; throws on failure.
void compress_main(const SniffResult& sniffed, const std::string& output_path, const PlanSettings& settings,
                   CompressResult& result) {
    const std::string& image_path = sniffed.image_path;
    log::info("即将打开图片--->" + image_path);
    if (settings.switches.libjpeg) {
        std::vector<std::uint8_t> head = read_file(image_path, kHeadBytes);
        if (const std::optional<detail::PlainJpeg> jpeg = detail::read_plain_jpeg(head.data(), head.size())) {
            const DecodePlan plan = plan_decode(libjpeg_header(*jpeg, head, image_path), settings);
            if (plan.path != DecodePath::Vips &&
                compress_with_libjpeg(plan, *jpeg, head, sniffed, output_path, result))
                return;
        }
    }
    const Source source = open_source(image_path);
    log::info("原始图片尺寸: " + std::to_string(source.upright_width()) + "x" +
              std::to_string(source.upright_height()));

    const DecodePlan plan = plan_decode(libvips_header(source, image_path), settings);
    if (plan.target.resize) log_and_check_target(plan.target);
    const detail::PixelsHeld held(plan.charge);
    VImage image = pixels_at_target(source, plan);
    create_output_folder(output_path);

    log::info("格式1为-->" + plan.save_format);
    log::info("格式2为-->" + sniffed.format_name());
    image = write_by_save_format(image, plan.save_format, source.palette, plan.target.resize, output_path);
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
        // No generated vector code (liborc). libvips compiles a program each time it builds
        // a vertical resize and frees it with the operation; Debian 12's liborc 0.4.33 hands
        // out and frees code memory without a lock, so workers doing this at once corrupted
        // the heap. The C paths are what the Windows build runs anyway (it has no liborc), so
        // both builds write the same pixels.
        vips_vector_set_enabled(FALSE);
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

CompressResult compress_image(const std::string& image_path, const std::string& output_path,
                              const CompressSettings& settings) {
    return detail::compress_image(image_path, output_path, settings, {});
}

CompressResult detail::compress_image(const std::string& given_path, const std::string& output_path,
                                      const CompressSettings& compress, const DecodeSwitches& switches) {
    global_init();
    const detail::ImageSlot slot;
    CompressResult result;
    result.output_path = output_path;
    result.image_path = given_path;
    if (!check_source(given_path, result)) return result;

    const SniffResult sniffed = detect_image_type_and_fix_extension(given_path);
    result.image_path = sniffed.image_path;
    const PlanSettings settings{compress, switches, detail::pixel_budget().image_limit()};
    if (sniffed.format) {
        ImageHeader header;
        header.read_by = ImageHeader::Reader::Sniffer;
        header.format = *sniffed.format;
        if (plan_decode(header, settings).path == DecodePath::Avif)
            return compress_avif(sniffed.image_path, output_path, settings);
    }

    forget_last_warning();
    if (const Status compressed = guarded([&] { compress_main(sniffed, output_path, settings, result); });
        !compressed) {
        const std::string& error = compressed.error().message;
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
    const Status read = guarded([&] {
        const Source source = open_source(path);
        // Reading every pixel makes a truncated or corrupt body fail here (the
        // loader is told to fail on truncation) instead of showing broken later.
        if (decode_every_pixel) (void)source.image.avg();
        info.width = source.upright_width();
        info.height = source.upright_height();
        info.format = detail::format_name(source.format);
    });
    if (!read) return read.error();
    return info;
}

}  // namespace

Expected<ImageInfo> read_image_info(const std::string& path) { return image_info(path, false); }

Expected<ImageInfo> read_complete_image_info(const std::string& path) { return image_info(path, true); }

Expected<std::vector<std::uint8_t>> encode_png(const std::string& path) {
    global_init();
    forget_last_warning();
    std::vector<std::uint8_t> png;
    const Status encoded_png = guarded([&] {
        const Source source = open_source(path);
        const VImage image = single_upright_frame(upright(source.image, source.orientation));
        const Encoded encoded = encode(image, ".png", nullptr);
        const auto* begin = static_cast<const std::uint8_t*>(encoded.data.get());
        png.assign(begin, begin + encoded.size);
    });
    if (!encoded_png) return encoded_png.error();
    return png;
}

}  // namespace norvelle::imaging

#include "imaging/decode_plan.h"

#include <algorithm>
#include <cmath>

namespace norvelle::imaging::detail {
namespace {

// Above this many decoded pixels a resized photo compressed alone is faster
// through libvips, whose writer thread encodes while the rows are decoded.
constexpr long long kOneThreadPixels = 1LL << 20;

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

// The full-size rule, or the display size where that is smaller.
TargetSize target_size(int width, int height, const CompressSettings& settings) {
    const TargetSize full = full_size_target(width, height);
    const TargetSize display = display_size_target(width, height, settings.target_height);
    return display.resize && display.height < full.height ? display : full;
}

DecodePlan planned(DecodePath path, const ImageHeader& header, const TargetSize& target) {
    DecodePlan plan;
    plan.path = path;
    plan.target = target;
    plan.resized_width = header.swaps_sides() ? target.height : target.width;
    plan.resized_height = header.swaps_sides() ? target.width : target.height;
    plan.decoded_width = header.width;
    plan.decoded_height = header.height;
    plan.charge = static_cast<long long>(header.width) * header.height;
    return plan;
}

// Only display sizes shrink an AVIF; the full-size limits do not apply to it.
DecodePlan plan_avif(const ImageHeader& header, const PlanSettings& settings) {
    DecodePlan plan = planned(DecodePath::Avif, header,
                              display_size_target(header.width, header.height, settings.compress.target_height));
    plan.save_format = "JPEG";
    return plan;
}

// A JPEG saved as JPEG goes straight through libjpeg: at its own size the bytes
// are libvips' bytes; resized, it is decoded at reduced size as libvips' path
// decodes it and shrunk by our own filter.
DecodePlan plan_libjpeg(const ImageHeader& header, const PlanSettings& settings) {
    const TargetSize target = target_size(header.upright_width(), header.upright_height(), settings.compress);
    DecodePlan plan = planned(DecodePath::Vips, header, target);
    // A resized image has no format of its own: its extension names it.
    plan.save_format = target.resize ? header.extension : "JPEG";
    if (!settings.switches.libjpeg) return plan;
    if (plan.save_format != "JPG" && plan.save_format != "JPEG") return plan;
    if (target.resize && (target.width <= 0 || target.height <= 0)) return plan;
    const int shrink =
        target.resize && settings.switches.reduced_decoding
            ? jpeg_shrink_for(header.width, header.height, plan.resized_width, plan.resized_height)
            : 1;
    const long long decoded_pixels = shrunk_side(header.width, shrink) * shrunk_side(header.height, shrink);
    const long long output_pixels = static_cast<long long>(target.width) * target.height;
    // Among other images, one thread each uses the cores as well as libvips'
    // writer thread, without its shared locks, if the decoder needs only a few
    // rows at a time (a progressive one holds every coefficient).
    const bool large = target.resize && decoded_pixels > kOneThreadPixels;
    if (large && (settings.images_at_once <= 1 || !header.one_scan)) return plan;
    // libvips' loader keeps whole shrunk pixels only; where that leaves a side short, libvips enlarges it.
    if (header.width / shrink < plan.resized_width || header.height / shrink < plan.resized_height) return plan;

    // An upright picture goes from the decoder's rows through the filter into the
    // encoder, which then holds the most: its coefficients, half of what a picture
    // held whole with them costs. Others are held whole to be turned.
    const bool streamed = target.resize && header.orientation == 1;
    plan.path = streamed ? DecodePath::JpegStreamed : DecodePath::JpegWhole;
    plan.shrink = shrink;
    plan.decoded_width = header.width / shrink;
    plan.decoded_height = header.height / shrink;
    plan.charge = streamed ? output_pixels / 2 : large ? output_pixels : decoded_pixels;
    return plan;
}

DecodePlan plan_libvips(const ImageHeader& header, const PlanSettings& settings) {
    const TargetSize target = target_size(header.upright_width(), header.upright_height(), settings.compress);
    DecodePlan plan = planned(DecodePath::Vips, header, target);
    plan.save_format = target.resize ? header.extension : format_name(header.format);
    if (target.resize && settings.switches.reduced_decoding) {
        if (header.format == Format::Jpeg)
            plan.shrink = jpeg_shrink_for(header.width, header.height, plan.resized_width, plan.resized_height);
        plan.decoded_width = static_cast<int>(shrunk_side(header.width, plan.shrink));
        plan.decoded_height = static_cast<int>(shrunk_side(header.height, plan.shrink));
        // At display size a WEBP shrinking by four or more is decoded by libwebp's own
        // scaler to twice the target, which the filter then finishes. Full-size
        // pictures are decoded whole, as they always were.
        if (header.format == Format::Webp && target.display) {
            const double scale = 2.0 * std::max(static_cast<double>(plan.resized_width) / plan.decoded_width,
                                                static_cast<double>(plan.resized_height) / plan.decoded_height);
            if (scale <= 0.5) {
                plan.webp_scale = scale;
                plan.decoded_width = static_cast<int>(std::ceil(plan.decoded_width * scale));
                plan.decoded_height = static_cast<int>(std::ceil(plan.decoded_height * scale));
            }
        }
    }
    // A one-scan JPEG streams from its file through the resize: what stays is the
    // output's pixels (turned upright) and the encoder's coefficients. Other
    // decoders hold every decoded pixel.
    const long long decoded_pixels = static_cast<long long>(plan.decoded_width) * plan.decoded_height;
    const long long output_pixels = static_cast<long long>(target.width) * target.height;
    plan.charge = target.resize && header.one_scan ? std::min(decoded_pixels, output_pixels) : decoded_pixels;
    // A WEBP is written as JPEG, onto white: at display size it is flattened first.
    plan.flatten_first = target.display && plan.save_format == "WEBP";
    return plan;
}

}  // namespace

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

TargetSize display_size_target(int width, int height, int target_height) {
    if (target_height <= 0 || height <= target_height) return {false, width, height};
    const long long scaled = (2LL * width * target_height + height) / (2LL * height);
    return {true, static_cast<int>(std::max(1LL, scaled)), target_height, true};
}

const char* format_name(Format format) { return image_signatures::row(format).format_name; }

DecodePlan plan_decode(const ImageHeader& header, const PlanSettings& settings) {
    switch (header.read_by) {
    case ImageHeader::Reader::Sniffer:
        if (header.format == Format::Avif) return plan_avif(header, settings);
        break;
    case ImageHeader::Reader::Libjpeg:
        return plan_libjpeg(header, settings);
    case ImageHeader::Reader::Libvips:
        break;
    }
    return plan_libvips(header, settings);
}

}  // namespace norvelle::imaging::detail

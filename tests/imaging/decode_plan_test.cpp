// The decode plan: which path a picture takes, decoded at what size and
// counted as how many pixels, from its header and the settings alone.
#include <gtest/gtest.h>

#include <string>

#include "imaging/decode_plan.h"

namespace norvelle::imaging::detail {
namespace {

using Reader = ImageHeader::Reader;

ImageHeader header(Reader reader, Format format, int width, int height, std::string extension = "JPG",
                   int orientation = 1, bool one_scan = true) {
    ImageHeader h;
    h.read_by = reader;
    h.format = format;
    h.width = width;
    h.height = height;
    h.orientation = orientation;
    h.one_scan = one_scan;
    h.extension = std::move(extension);
    return h;
}

PlanSettings settings(int target_height, int images_at_once = 0, bool reduced = true, bool libjpeg = true) {
    PlanSettings s;
    s.compress.target_height = target_height;
    s.images_at_once = images_at_once;
    s.switches.reduced_decoding = reduced;
    s.switches.libjpeg = libjpeg;
    return s;
}

struct Expected {
    DecodePath path;
    int width;  // the upright target; 0 x 0 when not resized
    int height;
    int shrink;
    double webp_scale;
    int decoded_width;
    int decoded_height;
    long long charge;
    const char* save_format;
    bool flatten_first;
};

struct Case {
    const char* name;
    ImageHeader header;
    PlanSettings settings;
    Expected plan;
};

TEST(DecodePlan, ChoosesThePathTheSizesAndTheCharge) {
    constexpr auto Avif = DecodePath::Avif, Whole = DecodePath::JpegWhole, Streamed = DecodePath::JpegStreamed,
                   Vips = DecodePath::Vips;
    const Case cases[] = {
        // The sniffer's AVIF goes to libheif; only a display size shrinks it.
        {"avif full size", header(Reader::Sniffer, Format::Avif, 5000, 4000), settings(0),
         {Avif, 0, 0, 1, 1.0, 5000, 4000, 20'000'000, "JPEG", false}},
        {"avif display", header(Reader::Sniffer, Format::Avif, 1000, 800), settings(200),
         {Avif, 250, 200, 1, 1.0, 1000, 800, 800'000, "JPEG", false}},
        // At its own size a plain JPEG is decoded whole by libjpeg, whatever its name says.
        {"jpeg own size", header(Reader::Libjpeg, Format::Jpeg, 300, 200), settings(0),
         {Whole, 0, 0, 1, 1.0, 300, 200, 60'000, "JPEG", false}},
        {"jpeg own size named png", header(Reader::Libjpeg, Format::Jpeg, 300, 200, "PNG"), settings(0),
         {Whole, 0, 0, 1, 1.0, 300, 200, 60'000, "JPEG", false}},
        {"jpeg turned own size", header(Reader::Libjpeg, Format::Jpeg, 300, 200, "JPG", 6), settings(0),
         {Whole, 0, 0, 1, 1.0, 300, 200, 60'000, "JPEG", false}},
        // Resized and upright: streamed into the encoder, charged half its output.
        {"jpeg display shrink 2", header(Reader::Libjpeg, Format::Jpeg, 601, 403), settings(200),
         {Streamed, 298, 200, 2, 1.0, 300, 201, 29'800, "JPG", false}},
        {"jpeg display exact decoding", header(Reader::Libjpeg, Format::Jpeg, 601, 403), settings(200, 0, false),
         {Streamed, 298, 200, 1, 1.0, 601, 403, 29'800, "JPG", false}},
        {"jpeg one pixel wide", header(Reader::Libjpeg, Format::Jpeg, 1, 500), settings(100),
         {Streamed, 1, 100, 1, 1.0, 1, 500, 50, "JPG", false}},
        // Resized and turned: shrunk as decoded, held whole to be turned.
        {"jpeg display turned", header(Reader::Libjpeg, Format::Jpeg, 1603, 2405, "JPEG", 6), settings(200),
         {Whole, 300, 200, 8, 1.0, 200, 300, 60'501, "JPEG", false}},
        // A large photo: libjpeg only among others and only when one-scan.
        {"jpeg large alone", header(Reader::Libjpeg, Format::Jpeg, 4000, 3000), settings(0, 1),
         {Vips, 1920, 1440, 1, 1.0, 4000, 3000, 12'000'000, "JPG", false}},
        {"jpeg large among others", header(Reader::Libjpeg, Format::Jpeg, 4000, 3000), settings(0, 4),
         {Streamed, 1920, 1440, 2, 1.0, 2000, 1500, 1'382'400, "JPG", false}},
        {"jpeg large turned among others", header(Reader::Libjpeg, Format::Jpeg, 3000, 4000, "JPG", 8),
         settings(0, 4), {Whole, 1920, 1440, 2, 1.0, 1500, 2000, 2'764'800, "JPG", false}},
        {"jpeg large progressive", header(Reader::Libjpeg, Format::Jpeg, 4000, 3000, "JPG", 1, false),
         settings(0, 4), {Vips, 1920, 1440, 1, 1.0, 4000, 3000, 12'000'000, "JPG", false}},
        // What libjpeg cannot match goes to libvips.
        {"jpeg resized named png", header(Reader::Libjpeg, Format::Jpeg, 601, 403, "PNG"), settings(200),
         {Vips, 298, 200, 1, 1.0, 601, 403, 242'203, "PNG", false}},
        {"jpeg side short after shrink", header(Reader::Libjpeg, Format::Jpeg, 999, 999), settings(250),
         {Vips, 250, 250, 1, 1.0, 999, 999, 998'001, "JPG", false}},
        {"libjpeg off", header(Reader::Libjpeg, Format::Jpeg, 300, 200), settings(0, 0, true, false),
         {Vips, 0, 0, 1, 1.0, 300, 200, 60'000, "JPEG", false}},
        // libvips: JPEG shrink-on-load, a one-scan JPEG charged at most its output.
        {"vips jpeg display", header(Reader::Libvips, Format::Jpeg, 4000, 3000), settings(300),
         {Vips, 400, 300, 8, 1.0, 500, 375, 120'000, "JPG", false}},
        {"vips jpeg progressive display", header(Reader::Libvips, Format::Jpeg, 4000, 3000, "JPG", 1, false),
         settings(300), {Vips, 400, 300, 8, 1.0, 500, 375, 187'500, "JPG", false}},
        {"vips jpeg turned display", header(Reader::Libvips, Format::Jpeg, 1603, 2405, "JPG", 6, false),
         settings(200), {Vips, 300, 200, 8, 1.0, 201, 301, 60'501, "JPG", false}},
        // WEBP at display size: libwebp's scaler to twice the target, flattened first.
        {"vips webp display", header(Reader::Libvips, Format::Webp, 2000, 1000, "WEBP", 1, false), settings(200),
         {Vips, 400, 200, 1, 0.4, 800, 400, 320'000, "WEBP", true}},
        {"vips webp display small shrink", header(Reader::Libvips, Format::Webp, 600, 300, "WEBP", 1, false),
         settings(200), {Vips, 400, 200, 1, 1.0, 600, 300, 180'000, "WEBP", true}},
        {"vips webp full size", header(Reader::Libvips, Format::Webp, 2000, 1000, "WEBP", 1, false), settings(0),
         {Vips, 1920, 960, 1, 1.0, 2000, 1000, 2'000'000, "WEBP", false}},
        {"vips webp exact decoding", header(Reader::Libvips, Format::Webp, 2000, 1000, "WEBP", 1, false),
         settings(200, 0, false), {Vips, 400, 200, 1, 1.0, 2000, 1000, 2'000'000, "WEBP", true}},
        // Not resized, a picture keeps the format of its content, not of its name.
        {"vips png own size named jpg", header(Reader::Libvips, Format::Png, 800, 600, "JPG", 1, false), settings(0),
         {Vips, 0, 0, 1, 1.0, 800, 600, 480'000, "PNG", false}},
        {"vips heif own size", header(Reader::Libvips, Format::Heif, 800, 600, "HEIC", 1, false), settings(0),
         {Vips, 0, 0, 1, 1.0, 800, 600, 480'000, "HEIF", false}},
        {"vips png over the limit", header(Reader::Libvips, Format::Png, 3000, 1000, "PNG", 1, false), settings(0),
         {Vips, 1920, 640, 1, 1.0, 3000, 1000, 3'000'000, "PNG", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodePlan plan = plan_decode(c.header, c.settings);
        EXPECT_EQ(plan.path, c.plan.path);
        EXPECT_EQ(plan.target.resize, c.plan.width > 0);
        if (plan.target.resize) {
            EXPECT_EQ(plan.target.width, c.plan.width);
            EXPECT_EQ(plan.target.height, c.plan.height);
            EXPECT_EQ(plan.resized_width, c.header.swaps_sides() ? c.plan.height : c.plan.width);
        }
        EXPECT_EQ(plan.shrink, c.plan.shrink);
        EXPECT_DOUBLE_EQ(plan.webp_scale, c.plan.webp_scale);
        if (plan.path != DecodePath::Vips || c.header.read_by != Reader::Libjpeg) {
            // A libvips plan made from libjpeg's header is only the choice: libvips' own header plans it.
            EXPECT_EQ(plan.decoded_width, c.plan.decoded_width);
            EXPECT_EQ(plan.decoded_height, c.plan.decoded_height);
            EXPECT_EQ(plan.charge, c.plan.charge);
        }
        EXPECT_EQ(plan.save_format, c.plan.save_format);
        EXPECT_EQ(plan.flatten_first, c.plan.flatten_first);
    }
}

TEST(DecodePlan, SizeRules) {
    // Full size: the limited side's ratio, both sides truncated.
    EXPECT_EQ(full_size_target(4000, 3000).width, 1920);
    EXPECT_EQ(full_size_target(4000, 3000).height, 1440);
    EXPECT_EQ(full_size_target(1000, 5200).width, 500);
    EXPECT_FALSE(full_size_target(1920, 2600).resize);
    // Display: exactly the height, the width rounded and at least 1, never enlarged.
    EXPECT_EQ(display_size_target(601, 403, 200).width, 298);
    EXPECT_EQ(display_size_target(1, 5000, 100).width, 1);
    EXPECT_FALSE(display_size_target(300, 200, 200).resize);
    EXPECT_FALSE(display_size_target(300, 200, 0).resize);
}

}  // namespace
}  // namespace norvelle::imaging::detail

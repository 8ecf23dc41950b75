// Display-size pictures and reduced-size JPEG decoding: which size a picture is
// written at, and that decoding a JPEG at reduced size never changes it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "image_helpers.h"
#include "imaging/imaging.h"
#include "support/test_support.h"

namespace norvelle::imaging {
namespace {

using namespace std::string_literals;
using test::TempDir;
using namespace test_images;

// Smooth colour with some texture, so that a decoder's scaling shows in the pixels.
VImage photo(int width, int height) {
    VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 12.0)->set("mean", 0.0))
                       .gaussblur(1.5);
    return (gradient(width, height) + noise)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

double psnr(const VImage& a, const VImage& b) {
    const VImage difference = a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT);
    const double mse = (difference * difference).avg();
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

class PictureSize : public ::testing::Test {
protected:
    void SetUp() override { global_init(); }
    TempDir dir;

    // A fresh copy of the source per call: the sniffer may rename it.
    std::string write_source(const std::string& name, const VImage& image, vips::VOption* options = nullptr) {
        const std::string path = dir.file(name);
        save(image, path, options);
        return path;
    }
    CompressResult compress(const std::string& source, const std::string& output, const PathSettings& settings) {
        return compress_with(source, dir.file("压缩后图片/" + output), settings);
    }

    // A picture decoded at reduced size against the same one decoded whole: the
    // same size, nearly the same pixels, and other bytes exactly when `reduced`.
    static void expect_like_the_exact_path(const CompressResult& fast, const CompressResult& whole, bool reduced) {
        ASSERT_TRUE(fast.success()) << fast.error;
        ASSERT_TRUE(whole.success()) << whole.error;
        const Decoded a = decode(fast.output_path), b = decode(whole.output_path);
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_EQ(fast.output_width, whole.output_width);
        EXPECT_EQ(fast.output_height, whole.output_height);
        ASSERT_EQ(a.bands, b.bands);
        EXPECT_EQ(test::read_file(fast.output_path) != test::read_file(whole.output_path), reduced);
        EXPECT_GE(psnr(a.image, b.image), 38.0);
    }
};

struct DisplayCase {
    const char* label;
    int width, height;
    const char* extension;
    int target_height;
    int expected_width, expected_height;
};

class DisplaySize : public PictureSize, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplaySize, TwiceTheDisplayHeightAndNeverEnlarged) {
    const DisplayCase& c = GetParam();
    const std::string in = write_source("pic"s + c.extension, gradient(c.width, c.height));
    PathSettings settings;
    settings.target_height = c.target_height;

    const CompressResult result = compress(in, "pic"s + c.extension, settings);

    ASSERT_TRUE(result.success()) << result.error;
    const Decoded d = decode(result.output_path);
    EXPECT_EQ(d.width, c.expected_width);
    EXPECT_EQ(d.height, c.expected_height);
    EXPECT_EQ(result.output_width, c.expected_width);
    EXPECT_EQ(result.output_height, c.expected_height);
}

INSTANTIATE_TEST_SUITE_P(
    PictureSize, DisplaySize,
    ::testing::Values(DisplayCase{"landscape_jpeg", 800, 600, ".jpg", 200, 267, 200},
                      DisplayCase{"portrait_jpeg", 600, 800, ".jpg", 200, 150, 200},
                      DisplayCase{"width_rounds_up", 401, 300, ".png", 100, 134, 100},
                      DisplayCase{"png", 640, 480, ".png", 240, 320, 240},
                      DisplayCase{"small_is_not_enlarged", 120, 90, ".jpg", 200, 120, 90},
                      DisplayCase{"exactly_the_height_stays", 300, 200, ".gif", 200, 300, 200},
                      DisplayCase{"thin_strip_keeps_one_pixel", 4, 2000, ".png", 200, 1, 200},
                      // The full-size limit makes this one smaller than its display size would.
                      DisplayCase{"panorama_keeps_width_limit", 8000, 400, ".jpg", 200, 1920, 96},
                      DisplayCase{"off_keeps_full_size_rule", 4000, 3000, ".jpg", 0, 1920, 1440}),
    [](const auto& info) { return std::string(info.param.label); });

// An RGBA PNG stays a PNG with its alpha after shrinking.
TEST_F(PictureSize, DisplaySizeKeepsAPngsAlpha) {
    const std::string png = write_source("cut.png", halves(400, 200, {0, 0, 0, 0}, {0, 160, 0, 255}));
    PathSettings settings;
    settings.target_height = 100;
    const CompressResult shrunk = compress(png, "cut.png", settings);
    ASSERT_TRUE(shrunk.success()) << shrunk.error;
    const Decoded d = decode(shrunk.output_path);
    EXPECT_EQ(d.loader, "VipsForeignLoadPngFile");
    EXPECT_EQ(d.bands, 4);
    EXPECT_EQ(d.width, 200);
    EXPECT_NEAR(pixel_at(d.image, 150, 50)[1], 160, 2);
    EXPECT_NEAR(pixel_at(d.image, 20, 50)[3], 0, 1);
}

struct AvifCase {
    const char* label;
    int width, height;
    int target_height;
    int expected_width, expected_height;
};

class AvifDisplaySize : public PictureSize, public ::testing::WithParamInterface<AvifCase> {};

TEST_P(AvifDisplaySize, ShrunkLikeEveryOtherPicture) {
    const AvifCase& c = GetParam();
    const std::string made = dir.file("made.avif");
    save(gradient(c.width, c.height), made,
         VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1)->set("effort", 0)->set("Q", 90));
    std::filesystem::create_directories(std::filesystem::u8path(dir.file("压缩后图片")));
    PathSettings settings;
    settings.target_height = c.target_height;

    const CompressResult result = compress(made, "made.avif", settings);

    ASSERT_TRUE(result.success()) << result.error;
    EXPECT_EQ(result.output_path, dir.file("压缩后图片/made.jpg"));
    const Decoded d = decode(result.output_path);
    EXPECT_EQ(d.loader, "VipsForeignLoadJpegFile");
    EXPECT_EQ(d.width, c.expected_width);
    EXPECT_EQ(d.height, c.expected_height);
    EXPECT_EQ(result.output_width, c.expected_width);
    EXPECT_EQ(result.output_height, c.expected_height);
}

INSTANTIATE_TEST_SUITE_P(PictureSize, AvifDisplaySize,
                         ::testing::Values(AvifCase{"landscape", 600, 400, 200, 300, 200},
                                           AvifCase{"portrait", 300, 600, 200, 100, 200},
                                           AvifCase{"small_is_not_enlarged", 160, 120, 200, 160, 120},
                                           // At full size an AVIF is never resized, however large.
                                           AvifCase{"off_never_resizes", 2400, 64, 0, 2400, 64}),
                         [](const auto& info) { return std::string(info.param.label); });

struct DecodeCase {
    const char* label;
    int stored_width, stored_height;
    int orientation;
    int target_height;  // 0 for the full-size rule
    bool reduced;       // whether the decoder's scaling applies, so the pixels differ from the exact path
};

class ReducedDecoding : public PictureSize, public ::testing::WithParamInterface<DecodeCase> {};

// The exact path decodes every pixel; the reduced one must end at the same
// size with nearly the same pixels, and must really have been taken.
TEST_P(ReducedDecoding, SameSizeAsDecodingEveryPixel) {
    const DecodeCase& c = GetParam();
    VImage stored = photo(c.stored_width, c.stored_height).copy();
    if (c.orientation != 1) stored.set("orientation", c.orientation);
    PathSettings reduced, exact;
    reduced.target_height = exact.target_height = c.target_height;
    exact.reduced_decoding = false;

    const CompressResult fast =
        compress(write_source("a.jpg", stored, VImage::option()->set("Q", 95)), "a.jpg", reduced);
    const CompressResult full =
        compress(write_source("b.jpg", stored, VImage::option()->set("Q", 95)), "b.jpg", exact);
    expect_like_the_exact_path(fast, full, c.reduced);
}

// Display target 100 px high from stored heights just around 2, 4 and 8 times
// it: libjpeg scales each side to 1/n rounded up, and the largest n whose
// result still covers the target is taken.
INSTANTIATE_TEST_SUITE_P(
    PictureSize, ReducedDecoding,
    ::testing::Values(DecodeCase{"below_two", 260, 199, 1, 100, false},
                      DecodeCase{"two", 262, 200, 1, 100, true},
                      DecodeCase{"two_rounded_up", 262, 199 + 200, 1, 200, true},
                      DecodeCase{"below_four", 524, 397, 1, 100, true},
                      DecodeCase{"four_rounded_up", 524, 399, 1, 100, true},
                      DecodeCase{"four", 524, 400, 1, 100, true},
                      DecodeCase{"just_above_four", 524, 401, 1, 100, true},
                      DecodeCase{"below_eight", 1040, 790, 1, 100, true},
                      DecodeCase{"eight_rounded_up", 1050, 799, 1, 100, true},
                      DecodeCase{"eight", 1050, 800, 1, 100, true},
                      DecodeCase{"far_above_eight", 2000, 1500, 1, 100, true},
                      // Rotated a quarter: the target's sides swap before the factor is chosen.
                      DecodeCase{"rotated_right", 800, 300, 6, 200, true},
                      DecodeCase{"rotated_left", 401, 1000, 8, 200, true},
                      DecodeCase{"upside_down", 1000, 401, 3, 200, true},
                      DecodeCase{"full_size_two", 3850, 1000, 1, 0, true},
                      DecodeCase{"full_size_just_below_two", 3838, 1000, 1, 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

// At display size a WEBP shrinking by four or more is decoded by libwebp's
// scaler: the size is the exact path's and the pixels nearly so. At full size
// it is decoded whole as before, whatever the setting.
TEST_F(PictureSize, WebpAtDisplaySizeIsDecodedAtReducedSize) {
    const struct {
        const char* label;
        int width, height, target_height;
        bool reduced;
    } cases[] = {
        {"shrunk by eight", 1601, 1203, 150, true},
        {"portrait, by five", 900, 1600, 320, true},
        {"by less than four", 800, 600, 200, false},
        {"full size", 4000, 3000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const VImage stored = photo(c.width, c.height);
        PathSettings reduced, exact;
        reduced.target_height = exact.target_height = c.target_height;
        exact.reduced_decoding = false;
        const CompressResult fast = compress(write_source("a.webp", stored), "a.webp", reduced);
        const CompressResult whole = compress(write_source("b.webp", stored), "b.webp", exact);
        expect_like_the_exact_path(fast, whole, c.reduced);
    }
}

// A WEBP with alpha becomes a JPEG on white, at display size too.
TEST_F(PictureSize, DisplaySizeFlattensAnAlphaWebpOntoWhite) {
    const std::string webp = write_source("cut.webp", halves(800, 400, {0, 0, 0, 0}, {0, 160, 0, 255}),
                                          VImage::option()->set("lossless", true));
    PathSettings settings;
    settings.target_height = 100;
    const CompressResult shrunk = compress(webp, "cut.webp", settings);
    ASSERT_TRUE(shrunk.success()) << shrunk.error;
    const Decoded d = decode(shrunk.output_path);
    EXPECT_EQ(d.loader, "VipsForeignLoadJpegFile");
    EXPECT_EQ(d.bands, 3);
    EXPECT_EQ(d.width, 200);
    EXPECT_EQ(d.height, 100);
    for (double v : pixel_at(d.image, 20, 50)) EXPECT_NEAR(v, 255, 3);
    EXPECT_NEAR(pixel_at(d.image, 180, 50)[1], 160, 4);
}

}  // namespace
}  // namespace norvelle::imaging

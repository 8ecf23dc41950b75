/*
 * Runs compress_image on pictures that the tests write or copy into a temporary folder, and checks
 * what comes back. A typical test saves a source, opens a Capture, calls compress_image, then
 * compares the result's paths and status, the captured log lines and the decoded output file.
 * Expected sizes follow from limits of 1920 pixels in width and 2600 in height, with scaled sides
 * truncated to whole pixels. The Compress fixture holds the folder and the path helpers; SizeRule
 * adds parameters and Avif adds a source encoder. Order matters inside a test: the Capture comes
 * after the source is prepared and before the call, so that the log can be compared as a whole.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "image_helpers.h"
#include "imaging/imaging.h"
#include "support/test_support.h"

namespace norvelle::imaging {
namespace {

using namespace std::string_literals;
using log::Capture;
using log::Level;
using test::TempDir;
using namespace test_images;

// Paths here hold Chinese folder names as UTF-8 bytes. u8path converts them to the platform's
// native form, where a plain path constructor could read them in a local code page.
bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::u8path(path)); }
// file_size throws when the file is missing, so ask for an output's size after success has been
// asserted.
std::uintmax_t size_of(const std::string& path) { return std::filesystem::file_size(std::filesystem::u8path(path)); }

bool has_line(const Capture& capture, Level level, const std::string& line) { return capture.contains(level, line); }

// For lines whose tail is not fixed, such as an error prefix followed by a decoder's own text.
// With a start position of 0, rfind can match at the very beginning or not at all.
bool has_line_starting(const Capture& capture, Level level, const std::string& prefix) {
    for (const auto& m : capture.messages(level))
        if (m.rfind(prefix, 0) == 0) return true;
    return false;
}

// Compares band by band. The actual pixel may carry more bands than expected, for instance an
// alpha band, and these are ignored.
void expect_near_pixel(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance) {
    // ASSERT leaves this helper but not the calling test. It is needed so that the loop cannot
    // index past the end of a pixel with too few bands.
    ASSERT_GE(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "band " << i;
}

// GoogleTest builds a new fixture object for every test, so each test gets its own TempDir and can
// reuse file names freely.
class Compress : public ::testing::Test {
protected:
    // Runs before every test, so global_init has to tolerate repeated calls within one process.
    void SetUp() override { global_init(); }
    TempDir dir;
    std::string source(const std::string& name) const { return dir.file("原图/" + name); }
    std::string output(const std::string& name) const { return dir.file("压缩后图片/" + name); }
    // Makes the source folder alone. Tests on this fixture leave the output folder to
    // compress_image, while make_avif below creates both.
    void make_source_folder() const { std::filesystem::create_directories(std::filesystem::u8path(dir.file("原图"))); }
};

// One row of the size table: the source's size and suffix, and the size expected after
// compression. Equal sizes mean that no resize, and no resize log line, is expected.
struct SizeCase {
    // Becomes part of the generated test name, so it must be unique and use letters, digits and
    // underscores.
    const char* label;
    int width, height;
    const char* extension;
    int expected_width, expected_height;
};

// Compress already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SizeRule : public Compress, public ::testing::WithParamInterface<SizeCase> {};

// JPEG sources go through shrink-on-load where it applies; PNG and GIF sources do not.
TEST_P(SizeRule, OutputHasTruncatedSize) {
    const SizeCase& c = GetParam();
    make_source_folder();
    const std::string in = source("pic"s + c.extension), out = output("pic"s + c.extension);
    save(gradient(c.width, c.height), in);
    Capture capture;

    const CompressResult result = compress_image(in, out);

    // Stops here on failure, printing the logged errors, because decode below needs an output
    // file.
    ASSERT_TRUE(result.success()) << ::testing::PrintToString(capture.messages(Level::Error));
    const Decoded d = decode(out);
    EXPECT_EQ(d.width, c.expected_width);
    EXPECT_EQ(d.height, c.expected_height);
    EXPECT_EQ(result.output_width, c.expected_width);
    EXPECT_EQ(result.output_height, c.expected_height);
    // Either side changing counts as a resize. In the at_limit row both sides are unchanged, so
    // the two log lines below must be absent there.
    const bool resized = c.width != c.expected_width || c.height != c.expected_height;
    // Comparing with resized checks both directions: the line must appear after a resize and must
    // not appear without one.
    EXPECT_EQ(has_line(capture, Level::Info,
                       "调整图片尺寸为: " + std::to_string(c.expected_width) + "x" + std::to_string(c.expected_height)),
              resized);
    EXPECT_EQ(has_line(capture, Level::Info, "img.resize结束"), resized);
}

// The scale is the smaller of 1920/width and 2600/height. For 1000x5000 it is 0.52, giving
// 520x2600; for 1921x100 the height becomes 99.95 and is cut to 99. For 2148x1000 the rounded
// ratio times 2148 lands a hair under 1920, so truncation gives 1919. Rounding to nearest instead
// of truncating would break the last two rows.
INSTANTIATE_TEST_SUITE_P(Compress, SizeRule,
                         ::testing::Values(SizeCase{"at_limit", 1920, 2600, ".png", 1920, 2600},
                                           SizeCase{"camera_jpeg", 4000, 3000, ".jpg", 1920, 1440},
                                           SizeCase{"jpeg_shrinks_on_load_exactly", 3840, 2880, ".jpg", 1920, 1440},
                                           SizeCase{"tall", 1000, 5000, ".png", 520, 2600},
                                           SizeCase{"one_too_wide", 1921, 100, ".gif", 1920, 99},
                                           SizeCase{"limited_side_one_short", 2148, 1000, ".jpg", 1919, 893}),
                         [](const auto& info) { return std::string(info.param.label); });

// Covers the edge where truncation leaves no pixels: height 1 times 1920/1921 is 0.9995, which
// becomes 0. The image must then fail instead of being written.
TEST_F(Compress, SideShrinkingToZeroFails) {
    make_source_folder();
    const std::string in = source("line.png"), out = output("line.png");
    save(flat(1921, 1, {10, 20, 30}), in);
    Capture capture;
    const CompressResult result = compress_image(in, out);
    EXPECT_FALSE(result.success());
    // Both paths are filled in on failure too, so a caller can tell which image failed.
    EXPECT_EQ(result.output_path, out);
    EXPECT_EQ(result.image_path, in);
    // The computed size is logged before the failure, so the zero shows up in the log.
    EXPECT_TRUE(has_line(capture, Level::Info, "调整图片尺寸为: 1920x0"));
    EXPECT_TRUE(has_line_starting(capture, Level::Error, "压缩图片时出错: "));
    EXPECT_FALSE(exists(out));
}

// Pins the complete log of a resized JPEG, in order. Adding, dropping or reordering a message in
// compress_image breaks this test.
TEST_F(Compress, LargeJpegLogsEveryStep) {
    make_source_folder();
    const std::string in = source("1_1_Sheet1.jpg"), out = output("1_1_Sheet1.jpg");
    save(gradient(4000, 3000), in, VImage::option()->set("Q", 95));
    Capture capture;

    const CompressResult result = compress_image(in, out);

    ASSERT_TRUE(result.success());
    EXPECT_EQ(result.output_path, out);
    EXPECT_EQ(result.image_path, in);
    const std::vector<std::string> messages = capture.messages();
    // Must be an ASSERT: the range of ten and messages[10] below would read past the end of a
    // shorter log.
    ASSERT_EQ(messages.size(), 11u) << ::testing::PrintToString(messages);
    const std::vector<std::string> expected_head = {
        "原始图片文件大小: " + std::to_string(size_of(in)) + " 字节",
        "检测到图片格式: JPEG",
        "即将打开图片--->" + in,
        "原始图片尺寸: 4000x3000",
        "调整图片尺寸为: 1920x1440",
        "img.resize结束",
        "格式1为-->JPG",
        "格式2为-->JPEG",
        "以JPEG格式压缩，质量=70",
        "图片压缩完成: " + in + " -> " + out,
    };
    // The first ten lines are compared as a block; the eleventh carries sizes in KB and a
    // percentage and is rebuilt separately.
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 10), expected_head);
    // Converted to double so that a copy larger than its source gives a negative reduction, where
    // unsigned subtraction would wrap.
    const double original = static_cast<double>(size_of(in)), compressed = static_cast<double>(size_of(out));
    // The reduction is relative to the source: 200 KB down to 50 KB reads as 75.00%.
    EXPECT_EQ(messages[10], "文件大小: " + text::format_fixed(original / 1024, 2) + "KB -> " +
                                text::format_fixed(compressed / 1024, 2) + "KB (减少 " +
                                text::format_fixed((original - compressed) / original * 100, 2) + "%)");
    EXPECT_EQ(decode(out).loader, "VipsForeignLoadJpegFile");
}

TEST_F(Compress, JpegUsesQualitySeventyWithOptimisedTables) {
    make_source_folder();
    const std::string in = source("photo.jpg"), out = output("photo.jpg");
    // 1200x800 is inside both limits, so no resize takes place. The re-encoding below depends on
    // that, since it starts from the source's own decoded pixels.
    const VImage picture = gradient(1200, 800);
    save(picture, in, VImage::option()->set("Q", 98));
    ASSERT_TRUE(compress_image(in, out).success());

    // Re-encoding the same decoded pixels with the named settings gives the same bytes.
    const VImage decoded_source = VImage::new_from_file(in.c_str());
    // write_to_buffer allocates the buffer and hands over ownership, to be released with g_free.
    // The length alone is kept, so the comparison is by size and not byte by byte.
    void* buffer = nullptr;
    std::size_t length = 0;
    decoded_source.write_to_buffer(".jpg", &buffer, &length,
                                   VImage::option()->set("Q", 70)->set("optimize_coding", true));
    g_free(buffer);
    EXPECT_EQ(size_of(out), length);
}

TEST_F(Compress, PngStaysPngAtLevelThree) {
    make_source_folder();
    const std::string in = source("chart.png"), out = output("chart.png");
    // The strongest zlib level makes the source small, so that the level 3 copy comes out larger
    // and the report has to show a negative percentage.
    save(gradient(300, 200), in, VImage::option()->set("compression", 9));
    Capture capture;
    const CompressResult result = compress_image(in, out);
    ASSERT_TRUE(result.success());
    EXPECT_TRUE(has_line(capture, Level::Info, "格式1为-->PNG"));
    EXPECT_TRUE(has_line(capture, Level::Info, "以PNG格式压缩，压缩级别=3"));
    EXPECT_EQ(decode(out).loader, "VipsForeignLoadPngFile");
    void* buffer = nullptr;
    std::size_t length = 0;
    VImage::new_from_file(in.c_str()).write_to_buffer(".png", &buffer, &length,
                                                      VImage::option()->set("compression", 3));
    g_free(buffer);
    EXPECT_EQ(size_of(out), length);
    // A level-9 source of a smooth picture is smaller than its level-3 copy: the reduction is negative.
    EXPECT_GT(size_of(out), size_of(in));
    std::smatch match;
    const auto lines = capture.messages(Level::Info);
    // Kept in a named string because a smatch refers into the string it matched; regex_match
    // rejects a temporary here.
    const std::string report = lines.back();
    // The minus sign is a required part of the pattern, so a report that clamped the reduction at
    // zero would not match.
    ASSERT_TRUE(std::regex_match(report, match, std::regex(R"(文件大小: \d+\.\d\dKB -> \d+\.\d\dKB \(减少 (-\d+\.\d\d)%\))")))
        << report;
}

TEST_F(Compress, PngUnderJpgNameIsRenamedAndMeasured) {
    make_source_folder();
    const std::string in = source("5_3_Sheet1.jpg"), out = output("5_3_Sheet1.jpg");
    // write_to_file picks the format from the suffix; put PNG bytes under the .jpg name.
    const std::string png_first = dir.file("real.png");
    save(gradient(64, 64), png_first);
    std::filesystem::copy_file(std::filesystem::u8path(png_first), std::filesystem::u8path(in),
                               std::filesystem::copy_options::overwrite_existing);
    Capture capture;

    const CompressResult result = compress_image(in, out);

    // The source takes the suffix of its real content, while the output keeps the name that was
    // asked for. PNG data therefore ends up under a .jpg output name, as the loader check below
    // confirms.
    const std::string renamed = source("5_3_Sheet1.png");
    ASSERT_TRUE(result.success());
    // The caller has to go on with image_path from the result, since the path it passed in is no
    // longer the one used.
    EXPECT_EQ(result.image_path, renamed);
    EXPECT_EQ(result.output_path, out);
    EXPECT_TRUE(exists(renamed));
    EXPECT_TRUE(has_line(capture, Level::Info, "即将打开图片--->" + renamed));
    EXPECT_TRUE(has_line(capture, Level::Info, "图片压缩完成: " + renamed + " -> " + out));
    EXPECT_EQ(decode(out).loader, "VipsForeignLoadPngFile");
}

TEST_F(Compress, WebpIsFlattenedOntoWhiteAndWrittenAsJpeg) {
    make_source_folder();
    const std::string in = source("alpha.webp"), out = output("alpha.webp");
    // Thirds: transparent red, half-transparent orange, opaque blue.
    VImage image = flat(96, 64, {255, 0, 0, 0})
                       .join(flat(96, 64, {200, 100, 0, 128}), VIPS_DIRECTION_HORIZONTAL)
                       .join(flat(96, 64, {0, 0, 255, 255}), VIPS_DIRECTION_HORIZONTAL);
    // Lossless, so that the half-transparent colour and its alpha reach compress_image without
    // coding errors of their own.
    save(image, in, VImage::option()->set("lossless", true));
    Capture capture;

    const CompressResult result = compress_image(in, out);

    ASSERT_TRUE(result.success());
    EXPECT_TRUE(has_line(capture, Level::Info, "将WEBP转换为JPEG格式，质量=70"));
    const Decoded d = decode(out);
    EXPECT_EQ(d.loader, "VipsForeignLoadJpegFile");
    EXPECT_EQ(d.bands, 3);
    // Blending onto white is colour * a + 255 * (1 - a). With a = 0.502, the orange (200, 100, 0)
    // becomes about (227, 177, 127).
    const double a = 128.0 / 255.0;
    // The samples sit in the middle of each 96 pixel third, at x = 48, 144 and 240, away from the
    // seams where JPEG smears neighbouring colours.
    expect_near_pixel(pixel_at(d.image, 48, 32), {255, 255, 255}, 3);
    expect_near_pixel(pixel_at(d.image, 144, 32), {200 * a + 255 * (1 - a), 100 * a + 255 * (1 - a), 255 * (1 - a)}, 4);
    expect_near_pixel(pixel_at(d.image, 240, 32), {0, 0, 255}, 4);
}

TEST_F(Compress, UnresizedGifKeepsEveryPixel) {
    make_source_folder();
    const std::string in = source("gradient.gif"), out = output("gradient.gif");
    save(gradient(300, 200), in);  // quantised once, here

    ASSERT_TRUE(compress_image(in, out).success());

    const Decoded before = decode(in), after = decode(out);
    ASSERT_EQ(before.bands, 3);
    ASSERT_GE(after.bands, 3);
    // The copy may come back with an alpha band. That is accepted as long as its lowest value is
    // 255, so no pixel has turned transparent.
    if (after.bands == 4) {
        EXPECT_EQ(after.image[3].min(), 255.0);  // opaque everywhere
    }
    // Mapped onto its own palette without dithering: each pixel stays within one
    // palette step of what it was (dithering alone moves pixels by twice that).
    const VImage colour = after.image.extract_band(0, VImage::option()->set("n", 3));
    // libvips subtracts 8-bit images into a signed format, so negative differences survive until
    // abs. Taking the maximum means that a single stray pixel fails the test.
    EXPECT_LE((before.image - colour).abs().max(), 8.0);
}

TEST_F(Compress, AnimatedGifKeepsItsFirstFrame) {
    make_source_folder();
    const std::string in = source("anim.gif"), out = output("anim.gif");
    // Frames are stacked into one tall image, 40x90. The final copy gives an image of its own to
    // set metadata on, since libvips images may be shared.
    VImage frames = flat(40, 30, {255, 0, 0}).join(flat(40, 30, {0, 255, 0}), VIPS_DIRECTION_VERTICAL)
                        .join(flat(40, 30, {0, 0, 255}), VIPS_DIRECTION_VERTICAL).copy();
    // Tells the GIF writer where to cut: 90 rows at 30 per page make three frames.
    frames.set("page-height", 30);
    save(frames, in);
    // Confirms that the source really is animated; otherwise a single page in the output would
    // prove nothing.
    ASSERT_EQ(decode(in).pages, 3);
    Capture capture;

    const CompressResult result = compress_image(in, out);

    ASSERT_TRUE(result.success());
    EXPECT_TRUE(has_line(capture, Level::Info, "保存为原始格式: GIF"));
    const Decoded d = decode(out);
    EXPECT_EQ(d.loader, "VipsForeignLoadNsgifFile");
    EXPECT_EQ(d.pages, 1);
    // 30 and not 90: the frames must not come out as one tall strip.
    EXPECT_EQ(d.height, 30);
    expect_near_pixel(pixel_at(d.image, 20, 15), {255, 0, 0}, 8);
}

TEST_F(Compress, BmpHasNoSniffedFormatAndStaysBmp) {
    NORVELLE_REQUIRE_CORPUS();
    make_source_folder();
    const std::string in = source("pic.bmp"), out = output("pic.bmp");
    std::filesystem::copy_file(std::filesystem::u8path(test::corpus_path("images/bmp/hopper.bmp")),
                               std::filesystem::u8path(in));
    Capture capture;
    const CompressResult result = compress_image(in, out);
    ASSERT_TRUE(result.success()) << ::testing::PrintToString(capture.messages(Level::Error));
    EXPECT_TRUE(has_line(capture, Level::Info, "格式1为-->BMP"));
    EXPECT_TRUE(has_line(capture, Level::Info, "格式2为-->"));
    EXPECT_TRUE(has_line(capture, Level::Info, "保存为原始格式: BMP"));
    // Reads the raw signature, which shows the file's format whichever loader libvips would pick
    // for it.
    const auto bytes = test::read_file(out);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "BM");
    EXPECT_EQ(decode(out).width, 128);
}

TEST_F(Compress, FormatWithoutWriterFallsBackToJpeg) {
    make_source_folder();
    // A resized image takes its save format from the source's name, and libvips
    // has no writer called DOWNLOAD. (ICO, read but not written, always carries
    // alpha here; it is among the failures below.)
    const std::string in = source("big.download"), out = output("fallback.png");
    // The format is named explicitly because the .download suffix tells a writer nothing. At 2000
    // pixels wide the image needs a resize, to 1920x96.
    gradient(2000, 100).magicksave(in.c_str(), VImage::option()->set("format", "BMP"));
    Capture capture;
    const CompressResult result = compress_image(in, out);
    ASSERT_TRUE(result.success()) << ::testing::PrintToString(capture.messages(Level::Error));
    EXPECT_TRUE(has_line(capture, Level::Info, "格式1为-->DOWNLOAD"));
    // Compares the whole list, so a second warning would fail as well.
    EXPECT_EQ(capture.messages(Level::Warning), std::vector<std::string>{"不支持的图片格式: DOWNLOAD，将转换为JPEG保存"});
    // The fallback must still finish with the size report as its last message.
    EXPECT_EQ(capture.messages().back().rfind("文件大小: ", 0), 0u);
    EXPECT_TRUE(has_line(capture, Level::Info, "以JPEG格式压缩，质量=70"));
    const Decoded d = decode(out);
    EXPECT_EQ(d.loader, "VipsForeignLoadJpegFile");
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 96);
}

// libvips would write such pixels as a JPEG with the alpha dropped onto black.
TEST_F(Compress, AlphaOrPaletteReachingJpegFails) {
    NORVELLE_REQUIRE_CORPUS();  // the ICO case comes from the corpus
    make_source_folder();
    struct Case {
        const char* label;
        std::string in;
        // Goes into the expected error text, as in "cannot write mode RGBA as JPEG".
        const char* mode;
        // Null where the case does not check for a warning.
        const char* warning;
    };
    // A TIFF under a .jpg name keeps its name: after a resize its save format is JPG.
    const std::string tiff = source("rgba.jpg");
    // 2000 pixels wide, so that a resize is needed and the save format comes from the .jpg name.
    save(flat(2000, 50, {10, 20, 30, 128}), dir.file("rgba.tif"));
    std::filesystem::rename(std::filesystem::u8path(dir.file("rgba.tif")), std::filesystem::u8path(tiff));
    // A GIF whose corrected name is taken keeps its .jpg name.
    const std::string gif = source("pal.jpg");
    save(gradient(2000, 50), dir.file("pal.gif"));
    std::filesystem::rename(std::filesystem::u8path(dir.file("pal.gif")), std::filesystem::u8path(gif));
    test::write_file(source("pal.gif"), "taken");
    // An ICO with alpha reaches the JPEG fallback.
    const std::string ico = source("hopper.ico");
    std::filesystem::copy_file(std::filesystem::u8path(test::corpus_path("images/other/hopper.ico")),
                               std::filesystem::u8path(ico));

    for (const Case& c : {Case{"tiff_rgba", tiff, "RGBA", nullptr}, Case{"gif_palette", gif, "P", nullptr},
                          Case{"ico_rgba", ico, "RGBA", "不支持的图片格式: ICO，将转换为JPEG保存"}}) {
        SCOPED_TRACE(c.label);
        // One output name per case, so the check for a missing output cannot be confused by
        // another case.
        const std::string out = output(std::string(c.label) + ".jpg");
        Capture capture;
        const CompressResult result = compress_image(c.in, out);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.output_path, out);
        const auto errors = capture.messages(Level::Error);  // the GIF's failed rename comes first
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), "压缩图片时出错: cannot write mode "s + c.mode + " as JPEG");
        if (c.warning) {
            EXPECT_TRUE(has_line(capture, Level::Warning, c.warning));
        }
        EXPECT_FALSE(exists(out));
    }
}

// Both cases must stop at the first file checks. The log is compared as a whole, so a size or
// format line before the error would fail the test.
TEST_F(Compress, MissingOrEmptySourceIsRefusedBeforeSniffing) {
    make_source_folder();
    const std::string missing = source("missing.png"), empty = source("empty.png");
    test::write_file(empty, "");
    struct Case {
        std::string in, error;
    };
    for (const Case& c : {Case{missing, "图片文件不存在: " + missing}, Case{empty, "图片文件大小为0: " + empty}}) {
        Capture capture;
        const CompressResult result = compress_image(c.in, output("x.png"));
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.image_path, c.in);
        EXPECT_EQ(result.output_path, output("x.png"));
        // No level is given, so messages of every level count: the error has to be the sole entry.
        EXPECT_EQ(capture.messages(), std::vector<std::string>{c.error});
    }
    EXPECT_FALSE(exists(output("x.png")));
}

TEST_F(Compress, ContentThatIsNoImageFails) {
    NORVELLE_REQUIRE_CORPUS();
    make_source_folder();
    struct Case {
        const char* name;
        std::string content;
    };
    // Web page, vector and metafile content under image names. The metafile's string is built with
    // an explicit length, because a zero byte in the data would otherwise end it early.
    for (const Case& c : {Case{"page.jpg", "<!DOCTYPE html><html><body>404 Not Found</body></html>"},
                          Case{"vector.png", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                                             "width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>"},
                          Case{"drawing.png", std::string(reinterpret_cast<const char*>(test::read_file(
                                                  test::corpus_path("images/meta/drawing.emf")).data()),
                                              test::read_file(test::corpus_path("images/meta/drawing.emf")).size())}}) {
        SCOPED_TRACE(c.name);
        const std::string in = source(c.name);
        test::write_file(in, c.content);
        Capture capture;
        const CompressResult result = compress_image(in, output(c.name));
        EXPECT_FALSE(result.success());
        const auto errors = capture.messages(Level::Error);
        // One failure must give one error line, not one per layer that the failure passes through.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("压缩图片时出错: ", 0), 0u);
        // Some explanation has to follow the prefix; the wording is left open because it can come
        // from the decoder.
        EXPECT_GT(errors[0].size(), std::string("压缩图片时出错: ").size());
    }
}

// Builds one PNG chunk: length, type, data, checksum. Type must be the four-letter chunk name.
std::string png_chunk(const std::string& type, const std::string& data) {
    // PNG stores integers with the highest byte first, so 4 becomes the bytes 0, 0, 0, 4 on any
    // machine.
    auto be32 = [](std::uint32_t v) {
        std::string s;
        for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xFF);
        return s;
    };
    const std::string body = type + data;
    // The checksum covers type and data but not the length field; a reader would reject the chunk
    // if the length were included.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

// A PNG header that promises 20000 x 10000 pixels, followed by a scrap of pixel data.
std::string png_bomb_header() {
    // The s suffix keeps the zero bytes. As plain literals these strings would end at their first
    // zero, and the header would come out too short.
    return "\x89PNG\r\n\x1A\n"s + png_chunk("IHDR", "\0\0\x4E\x20"s + "\0\0\x27\x10"s + "\x08\x02\0\0\0"s) +
           png_chunk("IDAT", "\x78\x9C\x63\x60"s) + png_chunk("IEND", "");
}

// A damaged file must fail every time, never compress "successfully" with a hole
// in it: libvips could hand a decoding error met on one of its threads to another
// only as a warning.
TEST_F(Compress, DamagedPixelDataFailsEveryTime) {
    make_source_folder();
    const std::string in = source("damaged.png");
    save(gradient(32, 32), in);
    std::vector<unsigned char> bytes = test::read_file(in);
    // Same bytes as a string, for find. Offsets in text are valid in bytes as well.
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t idat = text.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // The chunk's length is in the four bytes before its type, highest byte first. Widening to
    // size_t before the shift keeps a high top byte from overflowing int.
    const std::size_t length = (std::size_t{bytes[idat - 4]} << 24) | (std::size_t{bytes[idat - 3]} << 16) |
                               (std::size_t{bytes[idat - 2]} << 8) | bytes[idat - 1];
    // Skips the four type bytes and the data to reach the checksum: with IDAT at 100 and a length
    // of 50, that is byte 154. XOR with a non-zero value is certain to change the byte, whatever
    // it was.
    bytes[idat + 4 + length] ^= 0x55;  // the pixel data's checksum no longer matches
    test::write_file(in, bytes);
    // Repeated because a fault that depends on thread timing can hide in a single run. Each
    // attempt has its own output name and Capture, so nothing carries over from the one before.
    for (int attempt = 0; attempt < 30; ++attempt) {
        Capture capture;
        const CompressResult result = compress_image(in, output("damaged_" + std::to_string(attempt) + ".png"));
        ASSERT_FALSE(result.success()) << "attempt " << attempt;
        EXPECT_FALSE(exists(result.output_path));
        EXPECT_TRUE(has_line_starting(capture, Level::Error, "压缩图片时出错: "));
    }
}

// 20000 times 10000 is 200000000 pixels, above the limit of 180000000. The error must name the
// size limit, which shows that the refusal came from the dimensions and not from the scrap of
// pixel data.
TEST_F(Compress, HugeDimensionsAreRefusedBeforeDecoding) {
    make_source_folder();
    const std::string in = source("bomb.png");
    test::write_file(in, png_bomb_header());
    Capture capture;
    const CompressResult result = compress_image(in, output("bomb.png"));
    EXPECT_FALSE(result.success());
    EXPECT_TRUE(has_line(capture, Level::Info, "原始图片文件大小: " + std::to_string(size_of(in)) + " 字节"));
    EXPECT_EQ(capture.messages(Level::Error),
              std::vector<std::string>{"压缩图片时出错: image of 20000x10000 pixels is above the limit of 180000000 pixels"});
    // The other entry points must turn the same file down as well, by returning no value.
    EXPECT_FALSE(read_image_info(in).has_value());
    EXPECT_FALSE(encode_png(in).has_value());
}

// A text chunk of the source would travel into the copy, and one this large
// makes other readers (Pillow, and openpyxl through it) refuse the workbook.
TEST_F(Compress, PngTextChunksStayBehind) {
    make_source_folder();
    const std::string in = source("noted.png"), out = output("noted.png");
    VImage noted = gradient(64, 48).copy();
    // 3 << 20 is 3145728 characters. The copy made above gives this test its own image to set
    // metadata on.
    noted.set("png-comment-0-Comment", std::string(3 << 20, 'x').c_str());
    save(noted, in);
    const auto source_bytes = test::read_file(in);
    const std::string source_png(source_bytes.begin(), source_bytes.end());
    // Makes sure the comment reached the source file. Without this check the test would pass even
    // if the writer had dropped it.
    ASSERT_TRUE(source_png.find("zTXt") != std::string::npos || source_png.find("tEXt") != std::string::npos);

    const CompressResult result = compress_image(in, out);

    ASSERT_TRUE(result.success()) << result.error;
    const auto bytes = test::read_file(out);
    const std::string png(bytes.begin(), bytes.end());
    // PNG has three kinds of text chunk, and a writer may choose between them, so all three are
    // searched for.
    for (const char* chunk : {"tEXt", "zTXt", "iTXt"}) EXPECT_EQ(png.find(chunk), std::string::npos) << chunk;
    EXPECT_EQ(decode(out).width, 64);
}

TEST_F(Compress, ExifOrientationIsAppliedBeforeMeasuring) {
    make_source_folder();
    const std::string in = source("portrait.jpg"), out = output("portrait.jpg");
    // Stored sideways: top half red, bottom half blue; orientation 6 turns it a quarter clockwise.
    VImage stored = flat(3000, 1000, {220, 0, 0}).join(flat(3000, 1000, {0, 0, 220}), VIPS_DIRECTION_VERTICAL).copy();
    stored.set("orientation", 6);
    save(stored, in);
    Capture capture;

    const CompressResult result = compress_image(in, out);

    ASSERT_TRUE(result.success());
    EXPECT_TRUE(has_line(capture, Level::Info, "原始图片尺寸: 2000x3000"));
    // The stored 3000x2000 picture is 2000x3000 upright, so the height sets the scale: 2600/3000 =
    // 0.867, and 2000 becomes 1733.3, cut to 1733. Measuring before turning would let the width
    // decide and give 1920x1280.
    EXPECT_TRUE(has_line(capture, Level::Info, "调整图片尺寸为: 1733x2600"));
    const Decoded d = decode(out);
    EXPECT_EQ(d.width, 1733);
    EXPECT_EQ(d.height, 2600);
    // The pixels are already turned, so the tag must say upright; keeping 6 would make viewers
    // turn the picture a second time.
    EXPECT_EQ(d.orientation, 1);
    expect_near_pixel(pixel_at(d.image, 1600, 1300), {220, 0, 0}, 6);  // the stored top is now at the right
    expect_near_pixel(pixel_at(d.image, 100, 1300), {0, 0, 220}, 6);

    // read_image_info must report the upright size too, in agreement with the size logged above.
    const auto info = read_image_info(in);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, 2000);
    EXPECT_EQ(info->height, 3000);
}

// Adds an AV1 encoder to the Compress fixture for sources that take the AVIF path, which has its
// own log lines, output name and JPEG settings.
class Avif : public Compress {
protected:
    // Encodes under a fixed .avif name and then moves the file, so the writer is chosen by that
    // suffix whatever name is asked for. Returns the source's final path.
    std::string make_avif(const std::string& name, const VImage& image) {
        make_source_folder();
        std::filesystem::create_directories(std::filesystem::u8path(dir.file("压缩后图片")));
        const std::string path = source(name);
        // Effort 0 is the fastest encoder setting. Quality 90 keeps colours close enough for the
        // pixel tolerances in the tests below.
        save(image, dir.file("made.avif"), VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1)
                                                 ->set("effort", 0)->set("Q", 90));
        std::filesystem::rename(std::filesystem::u8path(dir.file("made.avif")), std::filesystem::u8path(path));
        return path;
    }
};

// AVIF sources skip the size rule: 2400 is above the 1920 limit, yet the width must stay. The
// requested .png suffix is replaced by .jpg, so callers must read output_path from the result.
TEST_F(Avif, WrittenUnresizedAsJpegWithJpgExtension) {
    const std::string in = make_avif("wide.avif", gradient(2400, 64));
    Capture capture;

    const CompressResult result = compress_image(in, output("wide.png"));

    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.output_path, output("wide.jpg"));
    EXPECT_EQ(result.image_path, in);
    EXPECT_FALSE(exists(output("wide.png")));
    const std::vector<std::string> expected = {
        "原始图片文件大小: " + std::to_string(size_of(in)) + " 字节",
        "检测到图片格式: AVIF",
        "格式为AVIF，转换为jpeg",
        "AVIF转换为全新路径-->" + output("wide.jpg"),
    };
    // The whole log: this path writes no resize, quality or size report lines.
    EXPECT_EQ(capture.messages(), expected);
    const Decoded d = decode(result.output_path);
    EXPECT_EQ(d.loader, "VipsForeignLoadJpegFile");
    EXPECT_EQ(d.width, 2400);
    EXPECT_EQ(d.height, 64);
    EXPECT_EQ(result.output_width, 2400);
    EXPECT_EQ(result.output_height, 64);

    // The same decoded pixels at quality 70 with the encoder's default (unoptimised) tables.
    void* buffer = nullptr;
    std::size_t length = 0;
    VImage::new_from_file(in.c_str()).write_to_buffer(".jpg", &buffer, &length, VImage::option()->set("Q", 70));
    g_free(buffer);
    EXPECT_EQ(size_of(result.output_path), length);
}

TEST_F(Avif, AlphaIsFlattenedOntoWhite) {
    // The transparent half is black underneath, so dropping the alpha without blending would leave
    // black where white is expected.
    const std::string in = make_avif("alpha.avif", halves(128, 64, {0, 0, 0, 0}, {0, 160, 0, 255}));
    const CompressResult result = compress_image(in, output("alpha.avif"));
    ASSERT_TRUE(result.success());
    const Decoded d = decode(result.output_path);
    EXPECT_EQ(d.bands, 3);
    // Sampled at x = 20 and x = 108, well clear of the seam at 64.
    expect_near_pixel(pixel_at(d.image, 20, 32), {255, 255, 255}, 6);
    expect_near_pixel(pixel_at(d.image, 108, 32), {0, 160, 0}, 10);
}

TEST_F(Avif, UndecodableFileFailsTheImage) {
    make_source_folder();
    std::filesystem::create_directories(std::filesystem::u8path(dir.file("压缩后图片")));
    const std::string in = source("broken.avif");
    // The literal is split after \x1c because the f of ftyp is a hex digit and would be read as
    // part of the escape. The s suffix keeps the embedded zero bytes.
    test::write_file(in, "\0\0\0\x1c" "ftypavif\0\0\0\0mif1miafgarbage that is no box structure"s);
    Capture capture;
    const CompressResult result = compress_image(in, output("broken.avif"));
    EXPECT_FALSE(result.success());
    EXPECT_EQ(result.kind, CompressResult::Kind::ImageFailed);  // no fallback to the original
    EXPECT_FALSE(result.error.empty());
    // On this path the failure is reported through the result alone. A caller that wants it in the
    // log has to write result.error there itself.
    EXPECT_TRUE(capture.messages(Level::Error).empty());
}

}  // namespace
}  // namespace norvelle::imaging

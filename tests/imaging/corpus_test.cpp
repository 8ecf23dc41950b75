// Real-world images from public test suites: odd, broken and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "image_helpers.h"
#include "imaging/imaging.h"
#include "support/test_support.h"

namespace norvelle::imaging {
namespace {

using log::Capture;
using log::Level;
using test::TempDir;
using namespace test_images;
namespace fs = std::filesystem;

// Returns the corpus pictures as sorted paths relative to the images folder, for use as test
// parameters. Without the corpus the list is empty, so the sweep gets no cases instead of failing
// on a missing folder.
std::vector<std::string> corpus_images() {
    std::vector<std::string> files;
    if (!test::corpus_available()) return files;
    for (const auto& entry : fs::recursive_directory_iterator(fs::u8path(test::corpus_path("images")))) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().u8string();
        // The match is on any part of the file name, so a picture called "README_logo.png" would
        // be left out too.
        if (name.find("LICENSE") != std::string::npos || name.find("README") != std::string::npos) continue;
        files.push_back(fs::relative(entry.path(), fs::u8path(test::corpus_path("images"))).u8string());
    }
    // Directory iteration has no specified order; sorting keeps the test order the same from run
    // to run.
    std::sort(files.begin(), files.end());
    return files;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, and they must be
// unique within a suite. "png/a-b.png" becomes "png_a_b_png", and so would "png/a_b.png", so two
// corpus files must not differ in punctuation alone.
std::string test_name(const std::string& relative) {
    std::string name = relative;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Metadata that only a source could have given: camera and position data,
// XMP, IPTC, text chunks, comments. The encoder's own small EXIF block
// (orientation, resolution and the tags every EXIF block must hold) is not among them.
std::string source_metadata(const VImage& image) {
    // These tags are exempt only because of the exact match below; any other exif-ifd2 field
    // counts as the source's.
    static const std::vector<std::string> encoder_exif = {
        "exif-ifd2-ExifVersion", "exif-ifd2-ComponentsConfiguration", "exif-ifd2-FlashpixVersion",
        "exif-ifd2-ColorSpace", "exif-ifd2-PixelXDimension", "exif-ifd2-PixelYDimension"};
    std::string found;
    // The caller owns this null-terminated array and its strings, hence g_strfreev after the loop.
    gchar** fields = vips_image_get_fields(image.get_image());
    for (gchar** field = fields; *field; ++field) {
        const std::string name = *field;
        // rfind(prefix, 0) == 0 tests for a leading prefix. Every ifd1 and ifd3 field counts,
        // while ifd0 is judged by three names only, because the encoder's orientation and
        // resolution live there.
        const bool camera = (name.rfind("exif-ifd2-", 0) == 0 &&
                             std::find(encoder_exif.begin(), encoder_exif.end(), name) == encoder_exif.end()) ||
                            name.rfind("exif-ifd1-", 0) == 0 || name.rfind("exif-ifd3-", 0) == 0 ||
                            name == "exif-ifd0-Make" || name == "exif-ifd0-Model" || name == "exif-ifd0-DateTime";
        const bool from_source = camera || name == "xmp-data" || name == "iptc-data" || name == "gif-comment" ||
                                 name == "jpeg-thumbnail-data" || name.rfind("png-comment-", 0) == 0;
        // Collecting the names, not just a flag, lets a failed comparison with "" print which
        // fields leaked.
        if (from_source) found += name + " ";
    }
    g_strfreev(fields);
    return found;
}

class CorpusSweep : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { global_init(); }
};

// Every file either gives an output that decodes to the reported size, or fails cleanly.
TEST_P(CorpusSweep, CompressesOrFailsCleanly) {
    TempDir dir;
    const std::string name = fs::u8path(GetParam()).filename().u8string();
    // The copy keeps its name and extension, and the output goes to a subfolder under the same
    // name, so input and output never share a path.
    const std::string in = dir.file(name);
    fs::copy_file(fs::u8path(test::corpus_path("images/" + GetParam())), fs::u8path(in));
    fs::create_directories(fs::u8path(dir.file("out")));
    const std::string out = dir.file("out/" + name);
    // Must exist before compress_image runs, since the checks below read the records logged during
    // that call.
    Capture capture;

    const CompressResult result = compress_image(in, out);
    // This outcome ends the test here, so the helper checks further down cover only the other
    // results.
    if (result.kind == CompressResult::Kind::ImageFailed) {  // only the AVIF branch fails beyond the fallback
        // The expected message says that the format is AVIF and is being converted to jpeg.
        EXPECT_TRUE(capture.contains(Level::Info, "格式为AVIF，转换为jpeg")) << result.error;
        EXPECT_FALSE(result.error.empty());
        return;
    }
    if (result.success()) {
        // Decodes the path the result reports, not out, so the sizes are compared for the file the
        // caller would be given.
        const Decoded d = decode(result.output_path);
        EXPECT_EQ(d.width, result.output_width);
        EXPECT_EQ(d.height, result.output_height);
        if (!capture.contains(Level::Info, "格式为AVIF，转换为jpeg")) {  // only AVIF keeps its size
            EXPECT_LE(d.width, MAX_WIDTH);
            EXPECT_LE(d.height, MAX_HEIGHT);
        }
        // Nothing of the source's metadata but its colour profile travels into the copy.
        EXPECT_EQ(source_metadata(d.image), "");
    } else {
        EXPECT_FALSE(result.error.empty());
        const auto errors = capture.messages(Level::Error);
        // Stops the test here, because back() on an empty vector is undefined.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().rfind("压缩图片时出错: ", 0), 0u) << errors.back();
        EXPECT_EQ(errors.back().find('\n'), std::string::npos) << "one log record, one line";
        // A failed compression must not leave a partial file at the output path.
        EXPECT_FALSE(fs::exists(fs::u8path(out)));
    }

    // The same file through the helpers the pipeline uses to place pictures. An
    // original that compression refused is embedded only if it decodes completely.
    const auto info = read_image_info(result.image_path);
    const auto complete = read_complete_image_info(result.image_path);
    // The implication runs one way: a complete read requires a readable header, but a truncated
    // file may still give info without complete.
    if (complete.has_value()) {
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(complete->width, info->width);
        EXPECT_EQ(complete->height, info->height);
        (void)decode(result.image_path);  // throws when it does not decode completely
    }
    const auto png = encode_png(result.image_path);
    if (png.has_value()) {
        ASSERT_TRUE(info.has_value());
        const std::string png_path = dir.file("first_frame.png");
        // decode takes a path, so the encoded bytes go to disk first. The loader check then proves
        // they really are PNG, whatever the source format was.
        test::write_file(png_path, std::vector<unsigned char>(png->begin(), png->end()));
        const Decoded d = decode(png_path);
        EXPECT_EQ(d.loader, "VipsForeignLoadPngFile");
        EXPECT_EQ(d.width, info->width);
        EXPECT_EQ(d.height, info->height);
    }
}

// With an empty corpus list the suite has no instances, which GoogleTest would otherwise report as
// a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusSweep);
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusSweep, ::testing::ValuesIn(corpus_images()),
                         [](const auto& info) { return test_name(info.param); });

TEST(CorpusImages, BrokenFilesFail) {
    NORVELLE_REQUIRE_CORPUS();
    global_init();
    for (const char* file : {"jpeg/truncated_jpeg.jpg", "jpeg/ultrahdr.jpg", "png/truncated_image.png", "png/x_unexpected_eof.png",
                             "png/broken.png", "bmp/shortfile.bmp", "gif/zero_width.gif",
                             "gif/decompression_bomb.gif", "jpeg/monkey12_12bit.jpg"}) {
        SCOPED_TRACE(file);
        // A fresh folder for each file, since they all write to out.png.
        TempDir dir;
        const std::string in = dir.file(fs::u8path(file).filename().u8string());
        fs::copy_file(fs::u8path(test::corpus_path(std::string("images/") + file)), fs::u8path(in));
        Capture capture;
        const CompressResult result = compress_image(in, dir.file("out.png"));
        EXPECT_FALSE(result.success());
        EXPECT_NE(result.kind, CompressResult::Kind::ImageFailed);  // the caller may try the original, which then fails too
        EXPECT_FALSE(read_complete_image_info(result.image_path).has_value());
        const auto errors = capture.messages(Level::Error);
        ASSERT_FALSE(errors.empty());
        // The library's own description follows the prefix.
        EXPECT_GT(errors.back().size(), std::string("压缩图片时出错: ").size() + 3) << errors.back();
    }
}

TEST(CorpusImages, InfoNamesFormatAndUprightSize) {
    NORVELLE_REQUIRE_CORPUS();
    // Width and height are those of the picture turned upright, and of a single frame for the
    // animated files.
    struct Case {
        const char* file;
        const char* format;
        int width, height;
    };
    for (const Case& c : {Case{"jpeg/pil_sample_cmyk.jpg", "JPEG", 100, 100}, Case{"png/hopper.png", "PNG", 128, 128},
                          Case{"gif/iss634_animated.gif", "GIF", 245, 245},
                          Case{"webp/iss634_animated.webp", "WEBP", 245, 245},
                          Case{"tiff/multipage.tiff", "TIFF", 10, 10}, Case{"bmp/pal8.bmp", "BMP", 127, 64},
                          Case{"other/hopper.ico", "ICO", 16, 16}, Case{"avif/ms_Ronda_rotate90.avif", "AVIF", 1080, 1920},
                          Case{"jpeg/orientation_rectangle.jpg", "JPEG", 1, 2}}) {
        SCOPED_TRACE(c.file);
        const auto info = read_image_info(test::corpus_path(std::string("images/") + c.file));
        ASSERT_TRUE(info.has_value()) << info.error().message;
        EXPECT_EQ(info->format, c.format);
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
    }
    // An unsupported format and a missing file both come back as an empty result, not as an
    // exception.
    EXPECT_FALSE(read_image_info(test::corpus_path("images/meta/drawing.wmf")).has_value());
    EXPECT_FALSE(read_image_info(test::corpus_path("images/does-not-exist.png")).has_value());
}

TEST(CorpusImages, LibraryWarningsGoToDebugLog) {
    NORVELLE_REQUIRE_CORPUS();
    global_init();
    TempDir dir;
    Capture capture;
    // The result is ignored because only the log matters here; BrokenFilesFail covers the failure
    // of this same file.
    compress_image(test::corpus_path("images/png/x_unexpected_eof.png"), dir.file("out.png"));
    const auto debug = capture.messages(Level::Debug);
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& m) { return m.rfind("VIPS: ", 0) == 0; }));
}

}  // namespace
}  // namespace norvelle::imaging

// The libjpeg path against libvips' one: for every source, the same file
// bytes, result and log lines, whichever path the source takes.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "image_helpers.h"
#include "imaging/direct_jpeg.h"
#include "imaging/imaging.h"
#include "support/test_support.h"

namespace norvelle::imaging {
namespace {

using log::Capture;
using test::TempDir;
using namespace test_images;

// A JPEG written by libjpeg itself, for the JFIF headers libvips never writes.
std::vector<unsigned char> libjpeg_file(int width, int height, int components, UINT8 unit, UINT16 x_density,
                                        UINT16 y_density) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    // The error manager has to be attached before jpeg_create_compress, which can already report
    // through it. The standard one ends the process on a fatal error, so no return codes are
    // checked below.
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    // Starting from a null pointer and size zero makes libjpeg allocate the output buffer itself.
    // The buffer may move as it grows, so `data` and `size` hold the finished file only after
    // jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    // Three components mean RGB and any other count is declared greyscale, so callers pass 1 or 3.
    cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so that is set first. They also reset the density
    // fields, so the caller's unit and densities go in afterwards or they would be lost.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.density_unit = unit;
    cinfo.X_density = x_density;
    cinfo.Y_density = y_density;
    jpeg_start_compress(&cinfo, TRUE);
    // One row of interleaved samples, reused for every line: a width of 35 with 3 components gives
    // 105 samples.
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * components);
    for (int y = 0; y < height; ++y) {
        // A fixed pattern, so the same arguments give the same pixels each time. Sample 40 of row
        // 2 is (280 + 26) % 256 = 50.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<JSAMPLE>((i * 7 + y * 13) % 256);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The memory destination's buffer belongs to the caller, so it outlives jpeg_destroy_compress
    // and is copied out before being freed.
    std::vector<unsigned char> bytes(data, data + size);
    std::free(data);
    return bytes;
}

// Encodes an image as JPEG in memory. The call consumes `options`, so each use needs a newly made
// VOption.
std::vector<unsigned char> vips_file(const VImage& image, vips::VOption* options = nullptr) {
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".jpg", &data, &size, options);
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    // libvips allocates the buffer with GLib, so g_free releases it once the bytes are copied.
    g_free(data);
    return bytes;
}

VImage with(VImage image, const std::function<void(VImage&)>& change) {
    // A VImage is a counted handle to a shared image. Setting metadata on a copy keeps the change
    // away from the image the caller still holds.
    image = image.copy();
    change(image);
    return image;
}

// Declared ahead because the one-argument overload below calls it before its definition.
VImage oriented(VImage image, int orientation);

// A gradient with a fine checkerboard on it.
VImage texture(int width, int height) {
    VImage xyz = VImage::xyz(width, height);
    // Cells 3 pixels wide and 2 high alternate between 0 and 60. At x = 4, y = 1 the floors are 1
    // and 0, their sum is odd, and the value is 60.
    VImage checks = ((xyz[0] / 3).floor() + (xyz[1] / 2).floor()).remainder_const({2}) * 60;
    // The ramps stay below 180 and 60, so with the checks a value can come close to 300. The later
    // cast to 8 bits clips what exceeds 255.
    VImage base = xyz[0] * (180.0 / width) + xyz[1] * (60.0 / height) + checks;
    return base.bandjoin(base * 0.6).bandjoin(255 - base * 0.8).cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Stored 40 wide and 24 high. The unequal sides make a quarter turn (orientations 5 to 8) visible
// in the output size, 24x40.
VImage oriented(int orientation) { return oriented(gradient(40, 24), orientation); }

VImage with_resolution(double pixels_per_mm, const char* unit) {
    return with(gradient(33, 20), [&](VImage& i) {
        // libvips keeps resolution in pixels per millimetre, so 300 / 25.4 stands for 300 dpi
        // across and 150 down. The two differ so that swapping the axes, or failing to, changes
        // the file.
        i = i.copy(VImage::option()->set("xres", pixels_per_mm)->set("yres", pixels_per_mm / 2));
        i.set("resolution-unit", unit);
    });
}

VImage with_profile() {
    VipsBlob* blob = nullptr;
    // A non-zero return means failure, and VError then carries the text from libvips' error
    // buffer.
    if (vips_profile_load("srgb", &blob, nullptr) || !blob) throw vips::VError();
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    VImage image = with(gradient(30, 30), [&](VImage& i) {
        // The profile is copied into the image, so the blob's own reference can be dropped below
        // while the image lives on.
        vips_image_set_blob_copy(i.get_image(), "icc-profile-data", data, size);
    });
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    return image;
}

VImage cmyk() {
    // Three gradient bands plus a constant fourth of 40 make the four channels. The interpretation
    // tag is what marks them as CMYK rather than RGB with an extra band.
    return (gradient(30, 20).bandjoin(flat(30, 20, {40}))).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
}

std::vector<unsigned char> cut(std::vector<unsigned char> bytes, std::size_t keep) {
    // `keep` must not exceed the current size, since resize would then pad with zeros instead of
    // cutting.
    bytes.resize(keep);
    return bytes;
}

// Bytes spliced into the entropy-coded data: libjpeg warns and carries on.
std::vector<unsigned char> corrupted(std::vector<unsigned char> bytes) {
    // Forty bytes from the middle on are overwritten in place, so the length is unchanged. The
    // input must be at least 80 bytes long for the loop to stay inside it.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 40; ++i) bytes[i] = static_cast<unsigned char>(i * 31);
    return bytes;
}

// `make` is a function so that each source is built only when its case runs, under that case's
// trace label.
struct SourceCase {
    const char* label;
    std::function<std::vector<unsigned char>()> make;
    bool direct;  // whether the header admits the libjpeg path
    PathSettings settings = {};
};

// Settings for a display-size run. With `reduced` false the decoder must deliver every pixel,
// leaving all the shrinking to the filters.
PathSettings display(int target_height, bool reduced = true) {
    PathSettings s;
    s.target_height = target_height;
    s.reduced_decoding = reduced;
    return s;
}

VImage oriented(VImage image, int orientation) {
    // Only the tag is set and the pixels stay as stored, so turning the picture is left to the
    // code under test.
    return with(image, [&](VImage& i) { i.set("orientation", orientation); });
}

// `direct` speaks of the header alone: it is false for the unknown density unit, the CMYK file and
// the one with a colour profile. The cases cut short or corrupted keep it true, because their
// headers are intact.
std::vector<SourceCase> source_cases() {
    return {
        {"vips_baseline", [] { return vips_file(gradient(300, 200), VImage::option()->set("Q", 85)); }, true},
        {"vips_progressive", [] { return vips_file(gradient(301, 199), VImage::option()->set("interlace", true)); }, true},
        {"no_subsampling", [] { return vips_file(gradient(64, 48), VImage::option()->set("Q", 95)); }, true},
        {"one_pixel", [] { return vips_file(flat(1, 1, {200, 10, 90})); }, true},
        {"greyscale", [] { return vips_file(gradient(50, 30)[0].copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))); }, true},
        {"no_metadata", [] { return vips_file(gradient(40, 30), VImage::option()->set("strip", true)); }, true},
        {"orientation_2", [] { return vips_file(oriented(2)); }, true},
        {"orientation_3", [] { return vips_file(oriented(3)); }, true},
        {"orientation_4", [] { return vips_file(oriented(4)); }, true},
        {"orientation_5", [] { return vips_file(oriented(5)); }, true},
        {"orientation_6", [] { return vips_file(oriented(6)); }, true},
        {"orientation_7", [] { return vips_file(oriented(7)); }, true},
        {"orientation_8", [] { return vips_file(oriented(8)); }, true},
        {"exif_inches", [] { return vips_file(with_resolution(300 / 25.4, "in")); }, true},
        {"exif_centimetres", [] { return vips_file(with_resolution(5.0, "cm")); }, true},
        {"jfif_dpi", [] { return libjpeg_file(35, 21, 3, 1, 96, 150); }, true},
        {"jfif_per_cm", [] { return libjpeg_file(35, 21, 3, 2, 118, 118); }, true},
        {"jfif_aspect_ratio", [] { return libjpeg_file(35, 21, 3, 0, 3, 2); }, true},
        {"jfif_greyscale", [] { return libjpeg_file(17, 9, 1, 1, 300, 300); }, true},
        {"jfif_unknown_unit", [] { return libjpeg_file(17, 9, 3, 7, 300, 300); }, false},
        {"cmyk", [] { return vips_file(cmyk()); }, false},
        {"colour_profile", [] { return vips_file(with_profile()); }, false},
        // Admitted by its header; the decoder's complaint sends it to libvips.
        {"truncated", [] { auto b = vips_file(gradient(120, 90)); return cut(b, b.size() * 2 / 3); }, true},
        {"corrupt_data", [] { return corrupted(vips_file(gradient(120, 90), VImage::option()->set("Q", 95))); }, true},
        // Resized pictures stay with libvips, shrink-on-load and all.
        {"over_the_limit", [] { return vips_file(gradient(2000, 300)); }, true},
        {"display_no_shrink", [] { return vips_file(gradient(300, 300)); }, true, display(200)},
        {"display_shrink_2", [] { return vips_file(gradient(601, 403)); }, true, display(200)},
        {"display_shrink_4", [] { return vips_file(gradient(1801, 1203), VImage::option()->set("interlace", true)); }, true, display(300)},
        {"display_shrink_8", [] { return vips_file(oriented(gradient(1603, 2405), 6)); }, true, display(200)},
        {"display_exact_decoding", [] { return vips_file(gradient(1801, 1203)); }, true, display(300, false)},
        {"display_rotated_uneven_resolution", [] { return vips_file(oriented(with_resolution(4.0, "in"), 8)); }, true, display(10)},
        {"display_mirrored", [] { return vips_file(oriented(gradient(500, 330), 5)); }, true, display(100)},
        {"display_greyscale", [] { return vips_file(gradient(640, 480)[1].copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))); }, true, display(90)},
        // Fine detail, where a filter that is off by a fraction of a pixel shows.
        {"display_texture_shrink_4", [] { return vips_file(texture(1203, 901)); }, true, display(200)},
        {"display_texture_exact", [] { return vips_file(texture(900, 700)); }, true, display(250, false)},
        {"display_texture_box_shrunk_first", [] { return vips_file(texture(800, 600)); }, true, display(100, false)},
        {"full_size_texture_tall", [] { return vips_file(oriented(texture(2700, 300), 6)); }, true},
        {"full_size_texture_wide_greyscale", [] { return vips_file(texture(2001, 400)[1].copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))); }, true},
        // A side shorter than a shrink factor would decode to nothing: that factor is not taken.
        {"display_one_pixel_wide", [] { return vips_file(gradient(1, 500)); }, true, display(100)},
        {"display_truncated", [] { auto b = vips_file(gradient(900, 600)); return cut(b, b.size() / 2); }, true, display(100)},
    };
}

// What one run leaves behind, held in memory because the next run wipes the directory. `bytes`
// stays empty when no output file exists.
struct Outcome {
    CompressResult result;
    std::vector<unsigned char> bytes;
    std::vector<std::string> log;
};

class DirectJpeg : public ::testing::Test {
protected:
    // libvips has to be initialised before the sources are made, not just before compressing.
    void SetUp() override { global_init(); }
    TempDir dir;

    // Both runs read the same source name and write the same output name, so their log lines compare as they are.
    Outcome run(const std::vector<unsigned char>& source, PathSettings settings, bool direct) {
        const std::string in = dir.file("原图/pic.jpg"), out = dir.file("压缩后图片/pic.jpg");
        // Clearing everything keeps an earlier run's output from being read as this one's, and
        // each run starts from a freshly written source.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(std::filesystem::u8path(dir.file("原图")));
        test::write_file(in, source);
        // `settings` is a by-value copy, so the switch does not leak into the caller's case. It is
        // the only input that differs between the two runs being compared.
        settings.libjpeg = direct;
        // libvips keeps a decoder's warnings in its shared error buffer until the
        // next failure reports them, whichever image they came from.
        vips_error_clear();
        Outcome r;
        {
            Capture capture;
            r.result = compress_with(in, out, settings);
            // The messages are taken while the capture is still alive; the block then ends it
            // before the output is read.
            r.log = capture.messages();
        }
        if (std::filesystem::exists(std::filesystem::u8path(out))) r.bytes = test::read_file(out);
        return r;
    }
};

TEST_F(DirectJpeg, WritesWhatLibvipsWrites) {
    for (const SourceCase& c : source_cases()) {
        SCOPED_TRACE(c.label);
        const std::vector<unsigned char> source = c.make();
        // This checks the header decision separately. Equal outputs alone could not tell whether
        // the libjpeg path had been admitted.
        EXPECT_EQ(detail::read_plain_jpeg(source.data(), source.size()).has_value(), c.direct);

        const Outcome reference = run(source, c.settings, false);
        const Outcome direct = run(source, c.settings, true);
        EXPECT_EQ(direct.result.success(), reference.result.success());
        EXPECT_EQ(direct.result.error, reference.result.error);
        EXPECT_EQ(direct.result.kind, reference.result.kind);
        EXPECT_EQ(direct.result.output_width, reference.result.output_width);
        EXPECT_EQ(direct.result.output_height, reference.result.output_height);
        EXPECT_EQ(direct.log, reference.log);
        // Guards against an empty match: if both runs reported success but wrote nothing, the byte
        // comparison below would still pass.
        EXPECT_FALSE(reference.result.success() && reference.bytes.empty());
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than the contents
        // of both files.
        EXPECT_TRUE(direct.bytes == reference.bytes)
            << direct.bytes.size() << " bytes against libvips' " << reference.bytes.size();
    }
}

// Among other images compressed at once, large photos take the libjpeg path too
// (streamed into the encoder when upright); alone they stay with libvips. The
// bytes are libvips' either way.
TEST_F(DirectJpeg, LargePhotosAmongOthersWriteWhatLibvipsWrites) {
    // This setting is not tied to the fixture, so it must be undone at the end. The loop uses
    // EXPECT checks, which do not return early and skip the reset.
    set_pixels_in_flight(30'000'000, 4);
    // The widths decide whether the decoder can shrink while loading towards the 1920-pixel limit.
    // Half of 2500 is 1250, too small, so that file is decoded whole; 4001 halves to 2001, which
    // still covers 1920.
    const struct {
        const char* label;
        std::function<std::vector<unsigned char>()> make;
        PathSettings settings;
    } cases[] = {
        {"no shrink on load", [] { return vips_file(texture(2500, 1300)); }, {}},
        {"shrunk to a half", [] { return vips_file(texture(4001, 2999)); }, {}},
        {"turned", [] { return vips_file(oriented(texture(3000, 2200), 6)); }, {}},
        {"greyscale", [] { return vips_file(texture(2600, 1000)[1].copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))); }, {}},
        {"display size", [] { return vips_file(texture(4000, 3000)); }, display(1500)},
        {"progressive", [] { return vips_file(texture(2500, 1300), VImage::option()->set("interlace", true)); }, {}},
        {"truncated", [] { auto b = vips_file(texture(2500, 1300)); return cut(b, b.size() / 2); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<unsigned char> source = c.make();
        const Outcome reference = run(source, c.settings, false);
        const Outcome direct = run(source, c.settings, true);
        EXPECT_EQ(direct.result.success(), reference.result.success());
        EXPECT_EQ(direct.result.output_width, reference.result.output_width);
        EXPECT_EQ(direct.result.output_height, reference.result.output_height);
        EXPECT_EQ(direct.log, reference.log);
        EXPECT_TRUE(direct.bytes == reference.bytes)
            << direct.bytes.size() << " bytes against libvips' " << reference.bytes.size();
    }
    // Puts the setting back to zeros so that tests running later in the same process are not
    // affected.
    set_pixels_in_flight(0, 0);
}

// A source turned upright lands at the upright size, its EXIF orientation gone.
TEST_F(DirectJpeg, RotatedSourceIsWrittenUpright) {
    const std::vector<unsigned char> source = vips_file(oriented(6));
    const Outcome r = run(source, {}, true);
    // Stops here on failure, since decoding a file that was never written would only hide the real
    // error.
    ASSERT_TRUE(r.result.success()) << r.result.error;
    EXPECT_EQ(r.result.output_width, 24);
    EXPECT_EQ(r.result.output_height, 40);
    // The name must match the output path used in run(), which leaves the file in place until the
    // next call.
    const Decoded d = decode(dir.file("压缩后图片/pic.jpg"));
    EXPECT_EQ(d.width, 24);
    EXPECT_EQ(d.height, 40);
    // Decoded starts with orientation 1, so this holds whether the tag is absent or explicitly 1.
    // It fails if the 6 survives, which would make viewers turn the picture twice.
    EXPECT_EQ(d.orientation, 1);
}

// Only a JPEG decoded in one scan may count less than its decoded pixels.
TEST_F(DirectJpeg, TellsOneScanJpegFromTheFrameHeader) {
    const std::vector<unsigned char> baseline = vips_file(gradient(64, 48));
    std::vector<unsigned char> filled = baseline;
    // The insertion point is just after the two-byte start marker. JPEG allows extra 0xFF bytes
    // before a marker, so the file stays valid and the scan for the frame header must step over
    // them.
    filled.insert(filled.begin() + 2, {0xFF, 0xFF});
    // Undecided input counts as false: twenty bytes end before the frame header, so the answer
    // there is the same as for a progressive file or a PNG signature.
    const struct {
        const char* label;
        std::vector<unsigned char> bytes;
        bool one_scan;
    } cases[] = {
        {"libvips baseline", baseline, true},
        {"libjpeg with JFIF", libjpeg_file(40, 30, 1, 1, 72, 72), true},
        {"fill bytes before a marker", filled, true},
        {"progressive", vips_file(gradient(64, 48), VImage::option()->set("interlace", true)), false},
        {"frame header not yet read", std::vector<unsigned char>(baseline.begin(), baseline.begin() + 20), false},
        {"not a JPEG", std::vector<unsigned char>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(detail::is_one_scan_jpeg(c.bytes.data(), c.bytes.size()), c.one_scan);
    }
}

}  // namespace
}  // namespace norvelle::imaging

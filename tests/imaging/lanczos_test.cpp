#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image_helpers.h"
#include "imaging/imaging.h"
#include "imaging/lanczos.h"

namespace norvelle::imaging {
namespace {

using namespace test_images;
using detail::reduce_width_lanczos3;

class Lanczos : public ::testing::Test {
protected:
    void SetUp() override { global_init(); }
};

// A picture with detail at every scale: a gradient with a fine checkerboard on it.
VImage textured(int width, int height, int bands) {
    VImage xyz = VImage::xyz(width, height);
    VImage checks = ((xyz[0] / 3).floor() + (xyz[1] / 2).floor()).remainder_const({2}) * 60;
    VImage base = xyz[0] * (180.0 / width) + xyz[1] * (60.0 / height) + checks;
    VImage image = base;
    for (int b = 1; b < bands; ++b) image = image.bandjoin(base * (0.3 + 0.2 * b));
    return image.cast(VIPS_FORMAT_UCHAR);
}

struct Shape {
    int width, height, bands, target;
};

// Widths across the shrink factors the job meets (just under one to over four),
// heights that are and are not whole strips of rows, one to four bands.
const std::vector<Shape> kShapes = {
    {1921, 3, 3, 1920}, {2000, 17, 3, 1920}, {3024, 40, 3, 1920}, {8000, 5, 1, 1920},
    {640, 1, 2, 99},    {301, 33, 4, 7},     {9, 16, 3, 1},
};

TEST_F(Lanczos, FlatImageStaysFlat) {
    for (const Shape& s : kShapes) {
        std::vector<double> pixel;
        for (int b = 0; b < s.bands; ++b) pixel.push_back(37.0 + 70 * b);
        const VImage out = reduce_width_lanczos3(flat(s.width, s.height, pixel), s.target);
        ASSERT_EQ(out.width(), s.target);
        ASSERT_EQ(out.height(), s.height);
        ASSERT_EQ(out.bands(), s.bands);
        for (int b = 0; b < s.bands; ++b) {
            EXPECT_EQ(out[b].min(), pixel[b]) << s.width << " -> " << s.target << ", band " << b;
            EXPECT_EQ(out[b].max(), pixel[b]) << s.width << " -> " << s.target << ", band " << b;
        }
    }
}

// The same filter as libvips' own horizontal Lanczos-3: they differ in rounding only.
// (Far beyond the job's shrink factors the two place their windows differently.)
TEST_F(Lanczos, AgreesWithTheLibraryFilter) {
    for (const Shape& s : kShapes) {
        if (s.width > 5 * s.target) continue;
        const VImage in = textured(s.width, s.height, s.bands);
        const VImage ours = reduce_width_lanczos3(in, s.target);
        const VImage theirs = in.reduceh(static_cast<double>(s.width) / s.target,
                                         VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
        ASSERT_EQ(theirs.width(), s.target);
        const VImage diff = (ours.cast(VIPS_FORMAT_INT) - theirs.cast(VIPS_FORMAT_INT)).abs();
        EXPECT_LT(diff.avg(), 0.6) << s.width << " -> " << s.target;
        EXPECT_LE(diff.max(), 12) << s.width << " -> " << s.target;
    }
}

TEST_F(Lanczos, KeepsTheWidthItIsGiven) {
    const VImage in = textured(50, 4, 3);
    EXPECT_EQ(reduce_width_lanczos3(in, 50).avg(), in.avg());
    EXPECT_THROW(reduce_width_lanczos3(in, 51), std::invalid_argument);
    EXPECT_THROW(reduce_width_lanczos3(in.cast(VIPS_FORMAT_USHORT), 20), std::invalid_argument);
}

std::vector<std::uint8_t> pixels_of(const VImage& image) {
    std::size_t size = 0;
    void* data = image.write_to_memory(&size);
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return bytes;
}

// In memory, without libvips, exactly the pixels of libvips' vertical resize
// followed by the row filter, which is what the libvips path of a picture gives.
TEST_F(Lanczos, InMemoryShrinkGivesTheLibvipsPathsPixels) {
    struct Case {
        int width, height, bands, out_width, out_height;
    };
    // Column factors from just above one to just under four (where libvips
    // starts box-shrinking first), heights odd and even, rows alone and columns alone.
    const std::vector<Case> cases = {
        {300, 2700, 3, 288, 2600}, {500, 375, 3, 267, 200}, {401, 301, 1, 400, 150}, {262, 200, 3, 131, 100},
        {131, 399, 3, 131, 101},   {90, 397, 2, 45, 100},   {64, 64, 3, 17, 64},     {33, 7, 4, 32, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " + std::to_string(c.out_width) +
                     "x" + std::to_string(c.out_height));
        const VImage in = textured(c.width, c.height, c.bands);
        VImage theirs = in;
        if (c.out_height != c.height)
            theirs = theirs.resize(1.0, VImage::option()
                                            ->set("vscale", static_cast<double>(c.out_height) / c.height)
                                            ->set("kernel", VIPS_KERNEL_LANCZOS3));
        theirs = reduce_width_lanczos3(theirs, c.out_width);
        const std::vector<std::uint8_t> source = pixels_of(in);
        std::vector<std::uint8_t> ours;
        ASSERT_TRUE(detail::shrink_lanczos3(source.data(), c.width, c.height, c.bands, c.out_width, c.out_height, ours));
        EXPECT_TRUE(ours == pixels_of(theirs));
    }
}

// Where libvips would box-shrink the columns first, or the sides would grow, nothing is made.
TEST_F(Lanczos, InMemoryShrinkRefusesWhatItDoesNotReproduce) {
    const std::vector<std::uint8_t> source = pixels_of(textured(40, 400, 3));
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(detail::shrink_lanczos3(source.data(), 40, 400, 3, 40, 100, out));
    EXPECT_TRUE(out.empty());
    EXPECT_THROW(detail::shrink_lanczos3(source.data(), 40, 400, 3, 41, 100, out), std::invalid_argument);
}

}  // namespace
}  // namespace norvelle::imaging

#pragma once
// Builds test images with libvips and decodes outputs to check them.
#include <vips/vips8>

#include <string>
#include <vector>

#include "imaging/decode_plan.h"
#include "imaging/imaging.h"

namespace norvelle::imaging::test_images {

using vips::VImage;

// A run's settings with the decoding paths a test turns off.
struct PathSettings : CompressSettings, detail::DecodeSwitches {};

inline CompressResult compress_with(const std::string& in, const std::string& out, const PathSettings& settings) {
    return detail::compress_image(in, out, settings, settings);
}

// A flat image of one colour; `pixel` has one value per band (3 for RGB, 4 for RGBA, ...).
inline VImage flat(int width, int height, const std::vector<double>& pixel) {
    VImage image = VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(pixel.size())));
    image = (image + pixel).cast(VIPS_FORMAT_UCHAR);
    const bool colour = pixel.size() >= 3;
    return image.copy(VImage::option()->set("interpretation", colour ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// Left half one colour, right half another.
inline VImage halves(int width, int height, const std::vector<double>& left, const std::vector<double>& right) {
    return flat(width / 2, height, left).join(flat(width - width / 2, height, right), VIPS_DIRECTION_HORIZONTAL);
}

// A non-flat picture, so encoders have something to work on.
inline VImage gradient(int width, int height) {
    VImage xyz = VImage::xyz(width, height);
    VImage x = xyz[0] * (255.0 / width), y = xyz[1] * (255.0 / height);
    return x.bandjoin(y).bandjoin(x * 0.5 + y * 0.5).cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

inline void save(const VImage& image, const std::string& path, vips::VOption* options = nullptr) {
    image.write_to_file(path.c_str(), options);
}

struct Decoded {
    std::string loader;
    int width = 0;
    int height = 0;
    int bands = 0;
    int pages = 1;
    int orientation = 1;
    VImage image;
};

// Decodes every pixel of the file, so a broken output fails here.
inline Decoded decode(const std::string& path) {
    Decoded d;
    d.loader = vips_foreign_find_load(path.c_str());
    d.image = VImage::new_from_file(path.c_str(), VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    d.width = d.image.width();
    d.height = d.image.height();
    d.bands = d.image.bands();
    if (d.image.get_typeof("n-pages")) d.pages = d.image.get_int("n-pages");
    if (d.image.get_typeof("orientation")) d.orientation = d.image.get_int("orientation");
    (void)d.image.avg();
    return d;
}

inline std::vector<double> pixel_at(const VImage& image, int x, int y) { return image.getpoint(x, y); }

}  // namespace norvelle::imaging::test_images

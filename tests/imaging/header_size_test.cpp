// The sizes image headers state, against libvips' reading of the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "imaging/header_size.h"
#include "imaging/imaging.h"
#include "support/test_support.h"

namespace norvelle {
namespace {

namespace fs = std::filesystem;

TEST(HeaderSize, AgreesWithTheImageLibraryOnTheCorpus) {
    NORVELLE_REQUIRE_CORPUS();
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fs::u8path(test::corpus_path("images")))) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().u8string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto size = imaging::header_size(bytes);
        if (!size) continue;
        const auto info = imaging::read_image_info(path);
        if (!info) continue;  // broken files the header still names a size for
        SCOPED_TRACE(path);
        // libvips gives the upright size: a JPEG turned by its EXIF orientation swaps the sides.
        const bool same = size->width == info->width && size->height == info->height;
        const bool turned = size->width == info->height && size->height == info->width;
        EXPECT_TRUE(same || (turned && info->format == "JPEG"))
            << size->width << "x" << size->height << " against " << info->width << "x" << info->height;
        ++compared;
    }
    EXPECT_GT(compared, 30);
}

TEST(HeaderSize, CutOrForeignHeadersGiveNone) {
    for (const std::string& bytes : {std::string(), std::string("\x89PNG\r\n\x1A\n", 8), std::string("GIF89a\x01"),
                                     std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), std::string("RIFF\0\0\0\0WEBPVP8 ", 16),
                                     std::string("II*\0\x08\0\0\0", 8), std::string("<html>")})
        EXPECT_FALSE(imaging::header_size(bytes).has_value()) << bytes;
}

}  // namespace
}  // namespace norvelle

/*
 * Runs detect_image_type_and_fix_extension on tiny files in a temporary folder and checks the
 * returned path and format against the files on disk and the captured log lines. One table covers
 * which leading bytes are recognised and how the name changes; the separate tests pin the full log
 * text, names without an extension, and the failures. The contents are little more than
 * signatures, not decodable pictures, so the format has to come from the first bytes alone. Where
 * the log is checked, the Capture exists before the call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "imaging/imaging.h"
#include "support/test_support.h"

namespace norvelle::imaging {
namespace {

using namespace std::string_literals;
using log::Capture;
using log::Level;
using test::TempDir;

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::u8path(path)); }

struct SignatureCase {
    const char* label;
    // A std::string with its own length, filled from ""s literals: several signatures hold zero
    // bytes, and a plain C string starting with "\0\0\0\x1c" would end up empty.
    std::string content;
    const char* name;
    const char* format;      // "" for none
    // Stays equal to name when the extension already fits, whatever its case (a.JPG), or when no
    // format is found. A .jpeg file still becomes .jpg.
    const char* final_name;  // the name after the call
};

// Some literals are split, as in "\x1c" "ftypavif", because a hex escape swallows every hex digit
// after it and the f is one. The near misses fix the limits: "avif" right after "ftyp" counts with
// any first bytes, at offset 12 only after three leading zero bytes, and at offset 20 not at all;
// "WEBP" at offset 20 is ignored too.
const std::vector<SignatureCase> signature_cases = {
    {"jpeg_upper_case_extension", "\xFF\xD8\xFF\xE0"s + std::string(20, 'x'), "a.JPG", "JPEG", "a.JPG"},
    {"jpeg_named_jpeg", "\xFF\xD8\xFF\xE0"s, "a.jpeg", "JPEG", "a.jpg"},
    {"jpeg_three_bytes", "\xFF\xD8\xFF"s, "a.jpg", "JPEG", "a.jpg"},
    {"png_mixed_case", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "a.Png", "PNG", "a.Png"},
    {"gif87", "GIF87a......"s, "a.gif", "GIF", "a.gif"},
    {"gif89_without_extension", "GIF89a......"s, "download", "GIF", "download.gif"},
    {"gif_after_leading_dot_only", "GIF89a"s, ".hidden", "GIF", ".hidden.gif"},
    {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "a.bin", "WEBP", "a.webp"},
    {"avif_major_brand", "\0\0\0\x1c" "ftypavif\0\0\0\0"s, "a.avif", "AVIF", "a.avif"},
    {"avif_brand_apart_after_zero_bytes", "\0\0\0\x1c" "ftypmif1avif"s, "a.jpg", "AVIF", "a.avif"},
    {"ftypavif_without_zero_bytes", "\x01\0\0\x1c" "ftypavif"s, "a", "AVIF", "a.avif"},
    {"avif_only_as_later_compatible_brand", "\0\0\0\x20" "ftypmif1\0\0\0\0miaf" "avif"s, "a.avif", "", "a.avif"},
    {"avif_apart_without_zero_bytes", "\x01\0\0\x1c" "ftypmif1avif"s, "a.avif", "", "a.avif"},
    {"heic", "\0\0\0\x18" "ftypheic\0\0\0\0"s, "a.heic", "", "a.heic"},
    {"riff_wave", "RIFF\x24\0\0\0WAVEfmt "s, "a.wav", "", "a.wav"},
    {"webp_beyond_sixteen_bytes", "RIFF\x24\0\0\0AVI LIST\0\0\0\0WEBP"s, "a.avi", "", "a.avi"},
    {"jpeg_signature_not_at_start", "\0\xFF\xD8\xFF"s, "a.jpg", "", "a.jpg"},
    {"gif_lower_case", "gif89a"s, "a.gif", "", "a.gif"},
    {"empty", ""s, "a.jpg", "", "a.jpg"},
    {"bmp", "BM\x36\0\0\0\0\0\0\0\x36\0\0\0"s, "a.jpg", "", "a.jpg"},
    {"tiff", "II*\0\x08\0\0\0"s, "a.png", "", "a.png"},
    {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"s, "a.png", "", "a.png"},
};

class SignatureTable : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTable, RecognisesAndRenames) {
    const SignatureCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file(c.name);
    test::write_file(path, c.content);
    Capture capture;

    const SniffResult result = detect_image_type_and_fix_extension(path);

    const std::string final_path = dir.file(c.final_name);
    EXPECT_EQ(result.format_name(), c.format);
    EXPECT_EQ(result.image_path, final_path);
    EXPECT_TRUE(exists(final_path));
    // With an unchanged name both paths are the same file, which must still be there.
    if (final_path != path) {
        EXPECT_FALSE(exists(path));
    }
    // An unrecognised file is no error: nothing at all may be logged.
    if (*c.format == '\0') {
        EXPECT_TRUE(capture.messages().empty());
    } else {
        // Only the first Info line is compared, since a rename logs more after it.
        EXPECT_EQ(capture.messages(Level::Info).front(), "检测到图片格式: "s + c.format);
        EXPECT_TRUE(capture.messages(Level::Error).empty());
    }
}

// The label becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sniffer, SignatureTable, ::testing::ValuesIn(signature_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Sniffer, CorrectsExtensionWithFullLog) {
    TempDir dir;
    const std::string path = dir.file("3_2_Sheet1.jpg");
    test::write_file(path, "\x89PNG\r\n\x1A\n\0\0\0\rIHDR and more"s);
    Capture capture;

    const SniffResult result = detect_image_type_and_fix_extension(path);

    const std::string new_path = dir.file("3_2_Sheet1.png");
    EXPECT_EQ(result.image_path, new_path);
    EXPECT_EQ(result.format_name(), "PNG");
    const std::vector<std::string> expected = {
        "检测到图片格式: PNG",
        "文件扩展名不匹配实际格式，修正: .jpg -> .png",
        "已重命名文件: " + path + " -> " + new_path,
    };
    EXPECT_EQ(capture.messages(), expected);
    EXPECT_EQ(capture.messages(Level::Warning).size(), 1u);
}

TEST(Sniffer, ExtensionlessNameShowsEmptyExtension) {
    TempDir dir;
    const std::string path = dir.file("image");
    test::write_file(path, "GIF89a"s);
    Capture capture;
    detect_image_type_and_fix_extension(path);
    // The two blanks before the arrow are intended: the old extension between them is empty.
    EXPECT_EQ(capture.messages(Level::Warning), std::vector<std::string>{"文件扩展名不匹配实际格式，修正:  -> .gif"});
}

// Searching the whole path for its last dot would take ".v2/picture" for the extension and lose
// the file name.
TEST(Sniffer, DotInFolderNameIsNoExtension) {
    TempDir dir;
    std::filesystem::create_directory(std::filesystem::u8path(dir.file("原图.v2")));
    const std::string path = dir.file("原图.v2/picture");
    test::write_file(path, "\xFF\xD8\xFF"s);
    const SniffResult result = detect_image_type_and_fix_extension(path);
    EXPECT_EQ(result.image_path, dir.file("原图.v2/picture.jpg"));
}

TEST(Sniffer, MissingFileIsLoggedFailure) {
    TempDir dir;
    const std::string path = dir.file("missing.jpg");
    Capture capture;
    const SniffResult result = detect_image_type_and_fix_extension(path);
    EXPECT_EQ(result.image_path, path);
    EXPECT_EQ(result.format_name(), "");
    const auto errors = capture.messages(Level::Error);
    // Stops here on a wrong count, as errors[0] below needs an element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("检测图片类型出错: ", 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), std::string("检测图片类型出错: ").size());
}

// The PNG signature is recognised, but a.png is taken, so the failed rename gives back the old
// path and an empty format. The correction warning is logged all the same, because it comes before
// the rename is tried.
TEST(Sniffer, RenameNeverReplacesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.file("a.jpg");
    const std::string taken = dir.file("a.png");
    test::write_file(path, "\x89PNG\r\n\x1A\n"s);
    test::write_file(taken, "another file");
    Capture capture;

    const SniffResult result = detect_image_type_and_fix_extension(path);

    EXPECT_EQ(result.image_path, path);
    EXPECT_EQ(result.format_name(), "");
    EXPECT_TRUE(exists(path));
    // Existence alone would not show an overwrite, so the bytes are compared.
    const auto kept = test::read_file(taken);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "another file");
    EXPECT_EQ(capture.messages(Level::Warning), std::vector<std::string>{"文件扩展名不匹配实际格式，修正: .jpg -> .png"});
    const auto errors = capture.messages(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("检测图片类型出错: ", 0), 0u);
    EXPECT_TRUE(capture.messages(Level::Info).size() == 1u);  // the format line only, no rename line
}

}  // namespace
}  // namespace norvelle::imaging

// The one table of image signatures, seen by each step that uses it: where the
// steps' documented rules differ (any RIFF, a bare "BM", TIFF, AVIF), each keeps its own.
#include <gtest/gtest.h>

#include <string>

#include "common/image_signatures.h"

using namespace norvelle::image_signatures;
using namespace std::string_literals;

namespace {

// Turns "no row matched" into a dash, so the expectations can be plain strings and a null pointer
// is never read.
const char* name_of(const ImageSignature* s) { return s ? s->format_name : "-"; }

}  // namespace

TEST(ImageSignatures, EachUseSeesItsOwnRows) {
    // A 14-byte file header followed by the size of the next header, 0x28 = 40, in little-endian
    // order. The s suffix keeps the zero bytes, which a plain literal would cut off.
    const std::string bmp = "BM" + std::string(12, '\0') + "\x28\0\0\0"s + std::string(14, '\0');
    struct Case {
        const char* name;
        std::string head;
        const char* download;
        const char* sniffer;
        const char* workbook;
        bool shown;  // by spreadsheets, of the workbook's row
    };
    // In the AVIF and HEIC rows the literal is split after the hex escape where needed, since the
    // f of ftyp is itself a hex digit and would be read as part of it.
    const Case cases[] = {
        {"jpeg", "\xFF\xD8\xFF\xE0"s, "JPEG", "JPEG", "JPEG", true},
        {"png", "\x89PNG\r\n\x1A\n"s, "PNG", "PNG", "PNG", true},
        {"gif", "GIF89a", "GIF", "GIF", "GIF", true},
        {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "WEBP", "WEBP", "WEBP", false},
        {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "WEBP", "-", "-", false},
        {"bmp", bmp, "BMP", "-", "BMP", true},
        {"bare BM", "BM", "BMP", "-", "-", false},
        {"tiff", "II*\0...."s, "-", "-", "TIFF", false},
        {"avif", "\0\0\0\x1c" "ftypavif\0\0\0\0"s, "-", "AVIF", "-", false},
        {"avif apart", "\0\0\0\x1c" "ftypmif1avif"s, "-", "AVIF", "-", false},
        {"heic", "\0\0\0\x18" "ftypheic\0\0\0\0"s, "-", "-", "-", false},
        {"svg", "<svg xmlns=", "-", "-", "-", false},
        {"empty", "", "-", "-", "-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(name_of(match(c.head, Use::Download)), c.download);
        // The sniffer is given 16 bytes at most. In "avif apart" the brand sits in bytes 12 to 15,
        // just inside that limit.
        EXPECT_STREQ(name_of(match(c.head.substr(0, 16), Use::Sniffer)), c.sniffer);
        const ImageSignature* stored = match(c.head, Use::Workbook);
        EXPECT_STREQ(name_of(stored), c.workbook);
        // The null check makes a head without a workbook row count as not shown.
        EXPECT_EQ(stored && stored->shown_by_spreadsheets, c.shown);
    }
}

TEST(ImageSignatures, ContentTypesByTheirWordsInOrder) {
    // Types match by a word inside them: pjpeg contains jpeg, and apng contains png. AVIF has no
    // extension here, although the sniffer knows its bytes.
    const std::pair<const char*, const char*> cases[] = {
        {"image/jpeg", ".jpg"}, {"image/pjpeg", ".jpg"}, {"image/jpg", ".jpg"}, {"image/png", ".png"},
        {"image/apng", ".png"}, {"image/gif", ".gif"},   {"image/webp", ".webp"}, {"image/tiff", ".tiff"},
        {"image/x-ms-bmp", ".bmp"}, {"image/avif", "-"},  {"image/svg+xml", "-"},  {"image/x-icon", "-"},
    };
    for (const auto& [type, extension] : cases) {
        const ImageSignature* s = for_content_type(type);
        EXPECT_STREQ(s ? s->extension : "-", extension) << type;
    }
}

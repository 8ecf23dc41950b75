#pragma once
// The one table of image formats known by their first bytes: the file
// extension, the MIME type, how a workbook part names them, whether spreadsheet
// programs show them, and which steps know them. The download, the sniffer, the
// workbook's media store and the cell step all read it.
#include <cstddef>
#include <string_view>
#include <vector>

namespace norvelle::image_signatures {

// Enough of a file's beginning for every test below.
inline constexpr std::size_t HEAD_BYTES = 32;

// One per row of the table below.
enum class Format { Jpeg, Png, Gif, Webp, Tiff, Bmp, Avif, Heif, Ico };

struct ImageSignature {
    Format format;
    const char* format_name;     // "JPEG"
    const char* extension;       // ".jpg": of a downloaded file
    const char* mime_type;       // "image/jpeg"
    const char* part_extension;  // "jpeg": of the part that holds it in a workbook
    std::vector<std::string_view> content_type_words;  // a Content-Type naming the format contains one
    bool shown_by_spreadsheets;  // Excel shows it as a picture (WEBP and TIFF may not show)
    bool known_to_download;      // the download names a body by its leading bytes alone
    bool known_to_sniffer;       // one of the sniffer's five formats
    bool stored_in_workbooks;    // a picture's part may hold it
    std::vector<std::string_view> leading;  // one of these begins the file
    // What the format's own structure adds to the leading bytes (null: nothing).
    bool (*confirms)(std::string_view head) = nullptr;
};

// In the order the steps test them: JPEG, PNG, GIF, WEBP, TIFF, BMP, AVIF; then
// HEIF and ICO, which only the image library's loaders name.
const std::vector<ImageSignature>& all();

// The row of a format.
const ImageSignature& row(Format format);

// Whether `head` begins with one of the row's leading byte strings (nothing confirmed).
bool leads(std::string_view head, const ImageSignature& signature);

enum class Use {
    Download,  // leading bytes only: any RIFF container passes as WEBP, any "BM" as BMP
    Sniffer,   // JPEG, PNG, GIF, WEBP, AVIF, confirmed
    Workbook,  // the formats a picture's part may hold, confirmed
};

// The first row of that use that `head` (the file's first bytes) matches, or null.
const ImageSignature* match(std::string_view head, Use use);

// The first row whose words the lower-cased Content-Type contains, or null.
const ImageSignature* for_content_type(std::string_view lower_type);

}  // namespace norvelle::image_signatures

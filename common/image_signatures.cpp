#include "common/image_signatures.h"

#include <cstdint>

namespace norvelle::image_signatures {
namespace {

using namespace std::string_view_literals;

bool holds(std::string_view head, std::string_view needle, std::size_t within) {
    return head.substr(0, within).find(needle) != std::string_view::npos;
}

// The sniffer looks at 16 bytes for the brand; so does everyone else.
constexpr std::size_t BRAND_BYTES = 16;

bool webp_brand(std::string_view head) { return holds(head, "WEBP"sv, BRAND_BYTES); }

// "BM" alone is weak: the DIB header that follows must have one of the known sizes.
bool bmp_header(std::string_view head) {
    if (head.size() < 18) return false;
    const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
    const std::uint32_t dib = u(14) | (u(15) << 8) | (u(16) << 16) | (u(17) << 24);
    return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
}

// The file-type box with "avif" as its major brand, or "ftyp" and "avif" apart
// in a file that begins with a box size below 256.
bool avif_brand(std::string_view head) {
    const bool boxed = head.substr(0, 3) == "\0\0\0"sv && holds(head, "ftyp"sv, BRAND_BYTES) &&
                       holds(head, "avif"sv, BRAND_BYTES);
    return boxed || holds(head, "ftypavif"sv, BRAND_BYTES);
}

}  // namespace

const std::vector<ImageSignature>& all() {
    static const std::vector<ImageSignature> table = {
        {Format::Jpeg, "JPEG", ".jpg", "image/jpeg", "jpeg", {"jpeg"sv, "jpg"sv}, true, true, true, true, {"\xFF\xD8\xFF"sv}},
        {Format::Png, "PNG", ".png", "image/png", "png", {"png"sv}, true, true, true, true, {"\x89PNG\r\n\x1A\n"sv}},
        {Format::Gif, "GIF", ".gif", "image/gif", "gif", {"gif"sv}, true, true, true, true, {"GIF87a"sv, "GIF89a"sv}},
        {Format::Webp, "WEBP", ".webp", "image/webp", "webp", {"webp"sv}, false, true, true, true, {"RIFF"sv}, webp_brand},
        {Format::Tiff, "TIFF", ".tiff", "image/tiff", "tiff", {"tiff"sv}, false, false, false, true,
         {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv}},
        {Format::Bmp, "BMP", ".bmp", "image/bmp", "bmp", {"bmp"sv}, true, true, false, true, {"BM"sv}, bmp_header},
        // Never stored: the compressor turns AVIF into JPEG.
        {Format::Avif, "AVIF", ".avif", "image/avif", "avif", {}, false, false, true, false, {""sv}, avif_brand},
        // Known to the compressor by libvips' loader: HEIF by libheif's, ICO by ImageMagick's.
        {Format::Heif, "HEIF", ".heif", "image/heif", "heif", {}, false, false, false, false, {}},
        {Format::Ico, "ICO", ".ico", "image/x-icon", "ico", {}, false, false, false, false, {"\0\0\1\0"sv}},
    };
    return table;
}

const ImageSignature& row(Format format) {
    for (const ImageSignature& s : all())
        if (s.format == format) return s;
    return all().front();  // every format has its row
}

bool leads(std::string_view head, const ImageSignature& signature) {
    for (std::string_view prefix : signature.leading)
        if (head.substr(0, prefix.size()) == prefix) return true;
    return false;
}

const ImageSignature* match(std::string_view head, Use use) {
    for (const ImageSignature& s : all()) {
        const bool used = use == Use::Download ? s.known_to_download
                        : use == Use::Sniffer  ? s.known_to_sniffer
                                               : s.stored_in_workbooks;
        if (!used) continue;
        if (!leads(head, s)) continue;
        if (use != Use::Download && s.confirms && !s.confirms(head)) continue;
        return &s;
    }
    return nullptr;
}

const ImageSignature* for_content_type(std::string_view lower_type) {
    for (const ImageSignature& s : all())
        for (std::string_view word : s.content_type_words)
            if (lower_type.find(word) != std::string_view::npos) return &s;
    return nullptr;
}

}  // namespace norvelle::image_signatures

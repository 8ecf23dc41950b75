/*
 * Matches the opening bytes against each format's signature and reads the dimensions at that
 * format's offsets. A JPEG is walked segment by segment and a WEBP is split by its first chunk,
 * while the other formats have fixed positions. The byte readers check no bounds, so each branch
 * tests the length before it reads. Every size found passes through one range check.
 */
#include "imaging/header_size.h"

#include <cstdint>

namespace norvelle::imaging {
namespace {

// The cast keeps bytes from 0x80 up from being sign-extended where char is signed.
std::uint32_t u8(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16(std::string_view b, std::size_t i) { return u8(b, i) << 8 | u8(b, i + 1); }
std::uint32_t le16(std::string_view b, std::size_t i) { return u8(b, i) | u8(b, i + 1) << 8; }
std::uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
std::uint32_t le32(std::string_view b, std::size_t i) { return le16(b, i) | le16(b, i + 2) << 16; }

// 64-bit parameters let an unsigned 32-bit field such as 0xFFFFFFFF arrive as a large positive
// number and be refused, not wrap to -1.
std::optional<HeaderSize> sized(std::int64_t w, std::int64_t h) {
    if (w <= 0 || h <= 0 || w > 1 << 30 || h > 1 << 30) return std::nullopt;
    return HeaderSize{static_cast<int>(w), static_cast<int>(h)};
}

std::optional<HeaderSize> jpeg(std::string_view b) {
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (u8(b, i) != 0xFF) return std::nullopt;
        const std::uint32_t marker = u8(b, i + 1);
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        // These markers stand alone, with no length field to skip by.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        const std::uint32_t length = be16(b, i + 2);
        if (length < 2) return std::nullopt;
        // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (i + 9 > b.size()) return std::nullopt;
            return sized(be16(b, i + 7), be16(b, i + 5));
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data before any frame
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // puts the next marker at 20.
        i += 2 + length;
    }
    return std::nullopt;
}

std::optional<HeaderSize> webp(std::string_view b) {
    if (b.size() < 30) return std::nullopt;
    const std::string_view chunk = b.substr(12, 4);
    if (chunk == "VP8 ") {
        if (u8(b, 23) != 0x9D || u8(b, 24) != 0x01 || u8(b, 25) != 0x2A) return std::nullopt;
        // The low 14 bits are the size; the top two hold a scaling hint.
        return sized(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
    }
    if (chunk == "VP8L") {
        if (u8(b, 20) != 0x2F) return std::nullopt;
        // Two 14-bit fields, each one less than the size: 0x77C27F gives 639 + 1 by 479 + 1, so
        // 640 x 480.
        const std::uint32_t bits = le32(b, 21);
        return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (chunk == "VP8X") {
        const std::uint32_t w = u8(b, 24) | u8(b, 25) << 8 | u8(b, 26) << 16;
        const std::uint32_t h = u8(b, 27) | u8(b, 28) << 8 | u8(b, 29) << 16;
        return sized(static_cast<std::int64_t>(w) + 1, static_cast<std::int64_t>(h) + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<HeaderSize> header_size(std::string_view b) {
    if (b.size() >= 24 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8) && b.substr(12, 4) == "IHDR")
        return sized(be32(b, 16), be32(b, 20));
    if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return sized(le16(b, 6), le16(b, 8));
    if (b.size() >= 26 && b.substr(0, 2) == "BM") {
        // The info header's own size tells the layouts apart: the 12-byte one has 16-bit
        // dimensions.
        const std::uint32_t info = le32(b, 14);
        if (info == 12) return sized(le16(b, 18), le16(b, 20));
        // A negative height is a top-down bitmap of that height.
        const auto h = static_cast<std::int32_t>(le32(b, 22));
        // Widened before negating, since -2147483648 has no positive 32-bit counterpart; the
        // result is then refused as too large.
        return sized(static_cast<std::int32_t>(le32(b, 18)), h < 0 ? -static_cast<std::int64_t>(h) : h);
    }
    if (b.size() >= 4 && u8(b, 0) == 0xFF && u8(b, 1) == 0xD8 && u8(b, 2) == 0xFF) return jpeg(b);
    if (b.size() >= 16 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return webp(b);
    return std::nullopt;
}

}  // namespace norvelle::imaging

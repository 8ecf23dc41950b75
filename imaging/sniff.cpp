// Format recognition by signature and correction of the file extension.
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "imaging/imaging.h"

namespace norvelle::imaging {

namespace {

// Identifies an image from its first bytes and renames the file when its extension disagrees. The
// header is read, matched against fixed signatures, and the matched entry's extension is compared
// with the one in the path. The caller must go on with the returned path, since the old name is
// gone after a rename. Only these 16 bytes are examined, so a match does not prove that the image
// decodes.
constexpr std::size_t HEADER_SIZE = 16;

struct Signature {
    const char* extension;
    const char* format_name;
};

bool begins_with(std::string_view header, std::string_view prefix) {
    return header.substr(0, prefix.size()) == prefix;
}

bool holds(std::string_view header, std::string_view needle) {
    return header.find(needle) != std::string_view::npos;
}

const Signature* match_signature(std::string_view header) {
    // Static, so the returned pointers stay valid after the call; callers do not own them.
    static const Signature jpeg{".jpg", "JPEG"}, png{".png", "PNG"}, gif{".gif", "GIF"},
        webp{".webp", "WEBP"}, avif{".avif", "AVIF"};
    using namespace std::string_view_literals;
    if (begins_with(header, "\xFF\xD8\xFF"sv)) return &jpeg;
    if (begins_with(header, "\x89PNG\r\n\x1A\n"sv)) return &png;
    if (begins_with(header, "GIF87a"sv) || begins_with(header, "GIF89a"sv)) return &gif;
    if (begins_with(header, "RIFF"sv) && holds(header, "WEBP"sv)) return &webp;
    // The sv suffix keeps the zero bytes: as a plain C string the prefix would end at the first
    // one and match every header.
    const bool boxed_avif = begins_with(header, "\0\0\0"sv) && holds(header, "ftyp"sv) && holds(header, "avif"sv);
    if (boxed_avif || holds(header, "ftypavif"sv)) return &avif;
    return nullptr;
}

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Position of the extension's dot in `path`, or npos. Leading dots of the
// last component (".hidden") start no extension.
std::size_t extension_start(const std::string& path) {
    std::size_t name_start = path.size();
    while (name_start > 0 && !is_separator(path[name_start - 1])) --name_start;
    std::size_t first = name_start;
    while (first < path.size() && path[first] == '.') ++first;
    const std::size_t dot = path.rfind('.');
    // A dot before the name belongs to a directory: in "/a.b/photo" the last dot is at 2 but the
    // name starts at 5, so there is no extension.
    if (dot == std::string::npos || dot < first) return std::string::npos;
    return dot;
}

// Reads up to HEADER_SIZE bytes; false with a description when the file cannot be read.
bool read_header(const std::string& path, std::string* header, std::string* error) {
    std::ifstream in(platform::to_path(path), std::ios::binary);
    if (!in) {
        *error = platform::errno_text(errno) + ": '" + path + "'";
        return false;
    }
    std::array<char, HEADER_SIZE> buffer{};
    in.read(buffer.data(), buffer.size());
    // A file shorter than 16 bytes sets eofbit and failbit but not badbit, so it is accepted, and
    // gcount() keeps the buffer's zero padding out of the header.
    if (in.bad()) {
        *error = platform::errno_text(errno) + ": '" + path + "'";
        return false;
    }
    header->assign(buffer.data(), static_cast<std::size_t>(in.gcount()));
    return true;
}

}  // namespace

SniffResult detect_image_type_and_fix_extension(const std::string& image_path) {
    std::string header, error;
    if (!read_header(image_path, &header, &error)) {
        log::error("检测图片类型出错: " + error);
        return {image_path, ""};
    }
    const Signature* signature = match_signature(header);
    if (!signature) return {image_path, ""};
    log::info(std::string("检测到图片格式: ") + signature->format_name);

    const std::size_t dot = extension_start(image_path);
    const std::string current_ext = dot == std::string::npos ? "" : text::to_lower_ascii(image_path.substr(dot));
    // Case is ignored, so ".JPG" stays, but ".jpeg" differs from ".jpg" and is renamed.
    if (current_ext == signature->extension) return {image_path, signature->format_name};

    // With no extension dot is npos and substr returns the whole path, so "scan" becomes
    // "scan.png".
    const std::string new_path = image_path.substr(0, dot) + signature->extension;
    log::warning("文件扩展名不匹配实际格式，修正: " + current_ext + " -> " + signature->extension);
    if (!platform::rename_no_replace(image_path, new_path, &error)) {
        log::error("检测图片类型出错: " + error);
        // A failed rename drops the detected format too, so callers see the same result as for an
        // unrecognised file.
        return {image_path, ""};
    }
    log::info("已重命名文件: " + image_path + " -> " + new_path);
    return {new_path, signature->format_name};
}

}  // namespace norvelle::imaging

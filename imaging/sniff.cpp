// Format recognition by signature and correction of the file extension.
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "common/image_signatures.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "imaging/imaging.h"

namespace norvelle::imaging {

namespace {

constexpr std::size_t HEADER_SIZE = 16;

// A backslash separates only on Windows; elsewhere it is an ordinary character of a file name.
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
    // A dot before `first` belongs to a directory or is a leading dot: in "a.b/photo" the last dot
    // is at 1 and the name starts at 4, so there is no extension.
    if (dot == std::string::npos || dot < first) return std::string::npos;
    return dot;
}

// Up to HEADER_SIZE bytes, or why the file cannot be read.
Expected<std::string> read_header(const std::string& path) {
    std::ifstream in(platform::to_path(path), std::ios::binary);
    if (!in) return Error{platform::errno_text(errno) + ": '" + path + "'"};
    std::array<char, HEADER_SIZE> buffer{};
    in.read(buffer.data(), buffer.size());
    // A file shorter than the buffer sets eofbit and failbit but not badbit, so it is no error;
    // gcount() below then gives the bytes really read.
    if (in.bad()) return Error{platform::errno_text(errno) + ": '" + path + "'"};
    return std::string(buffer.data(), static_cast<std::size_t>(in.gcount()));
}

}  // namespace

// Returns the path the file has afterwards, with its format. The format is empty when the header
// can't be read, no signature matches or the renaming fails, and the path is then the one passed
// in, so callers must go on with the returned path.
SniffResult detect_image_type_and_fix_extension(const std::string& image_path) {
    const Expected<std::string> read = read_header(image_path);
    if (!read) {
        log::error("检测图片类型出错: " + read.error().message);
        return {image_path, std::nullopt};
    }
    const std::string& header = *read;
    const image_signatures::ImageSignature* signature = image_signatures::match(header, image_signatures::Use::Sniffer);
    if (!signature) return {image_path, std::nullopt};
    log::info(std::string("检测到图片格式: ") + signature->format_name);

    const std::size_t dot = extension_start(image_path);
    // The dot stays in the compared text and case is ignored: against ".jpg", "p.JPG" is left
    // alone while "p.jpeg" is renamed.
    const std::string current_ext = dot == std::string::npos ? "" : text::to_lower_ascii(image_path.substr(dot));
    if (current_ext == signature->extension) return {image_path, signature->format};

    // Without an extension `dot` is npos, so substr keeps the whole path and the extension is
    // appended.
    const std::string new_path = image_path.substr(0, dot) + signature->extension;
    log::warning("文件扩展名不匹配实际格式，修正: " + current_ext + " -> " + signature->extension);
    if (const Status renamed = platform::rename_no_replace(image_path, new_path); !renamed) {
        log::error("检测图片类型出错: " + renamed.error().message);
        return {image_path, std::nullopt};
    }
    log::info("已重命名文件: " + image_path + " -> " + new_path);
    return {new_path, signature->format};
}

}  // namespace norvelle::imaging

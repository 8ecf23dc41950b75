/*
 * Indexes a folder tree of pictures by file name and looks up codes in that index. Building it
 * walks the tree once and files each picture under its folded stem and, when the stem ends in a
 * number, also under the part before it. A lookup folds the code in the same way, so both sides
 * must keep using fold_code to meet. The index is a snapshot holding relative names only;
 * still_inside goes back to the disk for a path, since the tree may have changed since the walk.
 */
#include "processing/image_folder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"

namespace norvelle::processing {
namespace {

namespace fs = std::filesystem;

// The pictures the pipeline can take; the content is checked when a file is used.
constexpr std::string_view IMAGE_EXTENSIONS[] = {".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".gif",
                                                 ".webp", ".bmp", ".tif", ".tiff", ".avif"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "a1001-2" -> {"a1001", 2}; "a1001 (2)", "a1001(2)", "a1001_02" likewise.
// Folded text only, so the full-width brackets are ASCII ones by now.
bool split_number(const std::string& key, std::string& base, long& number) {
    // Reads the key from its end: an optional bracket, the digits, the separator, then the base.
    // For "a1001 (2)" the digits start at 7, the bracket is at 6 and the space at 5, leaving
    // "a1001" and 2. On false, `base` and `number` are left untouched.
    std::size_t end = key.size();
    const bool bracketed = end > 0 && key[end - 1] == ')';
    if (bracketed) --end;
    std::size_t start = end;
    while (start > 0 && key[start - 1] >= '0' && key[start - 1] <= '9') --start;
    const std::size_t digits = end - start;
    // Nine digits at most keep std::stol within a 32-bit long. A key of digits alone has no
    // separator and is not split.
    if (digits == 0 || digits > 9 || start == 0) return false;
    std::size_t base_end = start - 1;
    const char separator = key[base_end];
    if (bracketed) {
        if (separator != '(') return false;
        if (base_end > 0 && key[base_end - 1] == ' ') --base_end;
    } else if (separator != '-' && separator != '_') {
        return false;
    }
    // A key such as "-2" has nothing before its separator, so there is no base to file it under.
    if (base_end == 0) return false;
    base = key.substr(0, base_end);
    number = std::stol(key.substr(start, digits));
    return true;
}

// `inner` is `outer` or lies under it; both are canonical.
bool lies_within(const fs::path& outer, const fs::path& inner) {
    // Compared element by element, not as text, so "/pics2" does not count as lying under "/pics".
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        // A trailing separator gives an empty last element.
        if (o->empty()) continue;
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// The name's parts within the folder, '/' between them whatever the system.
std::string relative_text(const fs::path& relative) {
    std::string out;
    for (const fs::path& part : relative) {
        if (!out.empty()) out += '/';
        out += platform::to_utf8(part);
    }
    return out;
}

}  // namespace

std::string fold_code(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (std::size_t i = 0; i < code.size();) {
        char32_t cp = text::next_code_point(code, i);
        if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;     // full-width ASCII forms
        else if (cp == 0x3000 || cp == 0x00A0) cp = ' ';  // ideographic and no-break space
        // Comes after the width step so that full-width capitals are lowered too: U+FF21 becomes
        // 'A', then 'a'. Letters outside ASCII keep their case.
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        text::append_utf8(out, cp);
    }
    // Trimmed last, when ideographic and no-break spaces have already become plain ones and go as
    // well.
    std::size_t first = 0;
    while (first < out.size() && is_blank(out[first])) ++first;
    std::size_t last = out.size();
    while (last > first && is_blank(out[last - 1])) --last;
    return out.substr(first, last - first);
}

std::string code_refusal(std::string_view code) {
    // Judged on the folded text, so a full-width slash, U+FF0F, is refused like '/'. Tabs and line
    // breaks at the ends are trimmed by then; only inner ones are refused. An empty result means
    // the code is accepted, and a blank code gets that too.
    const std::string folded = fold_code(code);
    for (char c : folded) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return "货号含有控制字符";
        if (c == '/' || c == '\\') return "货号含有路径分隔符";
        if (c == ':') return "货号含有冒号（盘符或数据流）";
    }
    if (folded == "." || folded == "..") return "货号不能是 . 或 ..";
    return {};
}

bool has_image_extension(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A name like ".jpg" is all extension and has no stem to serve as a code.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string extension = text::to_lower_ascii(file_name.substr(dot));
    return std::find(std::begin(IMAGE_EXTENSIONS), std::end(IMAGE_EXTENSIONS), extension) !=
           std::end(IMAGE_EXTENSIONS);
}

Expected<ImageFolder> ImageFolder::index(const std::string& folder) {
    ImageFolder index;
    index.folder_ = folder;
    const fs::path root = platform::to_path(folder);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return Error{"图片文件夹不存在或不是文件夹: " + folder};
    // Link targets are compared with this resolved form; the walk itself starts from the folder as
    // given, so relative names are taken against `root`.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return Error{"无法读取图片文件夹 " + folder + ": " + platform::error_text(ec)};
    index.canonical_ = platform::to_utf8(canonical_root);

    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return Error{"无法读取图片文件夹 " + folder + ": " + platform::error_text(ec)};
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            log::warning("读取图片文件夹时出错: " + platform::error_text(ec));
            ec.clear();
            continue;
        }
        const fs::directory_entry& entry = *it;
        const std::string path = platform::to_utf8(entry.path());
        std::error_code kind_ec;
        if (platform::is_link_or_junction(path)) {
            // Never descended into: a link to a folder inside is reached where it lies,
            // and one outside is not ours to read.
            it.disable_recursion_pending();
#ifdef _WIN32
            // A junction's target cannot be told reliably here: never followed.
            ++index.links_refused_;
            continue;
#else
            std::error_code link_ec;
            const fs::path target = fs::canonical(entry.path(), link_ec);
            if (link_ec || !lies_within(canonical_root, target)) {
                ++index.links_refused_;
                log::warning("图片文件夹中的链接指向文件夹之外，已跳过: " + path);
                continue;
            }
            if (!fs::is_regular_file(target, kind_ec)) continue;
#endif
        } else if (!entry.is_regular_file(kind_ec)) {
            continue;
        }
        const fs::path name = entry.path().filename();
        const std::string name_text = platform::to_utf8(name);
        if (!has_image_extension(name_text)) continue;
        const std::string stem = platform::to_utf8(name.stem());
        const std::string key = fold_code(stem);
        if (key.empty()) continue;

        // The position this file takes in files_ once pushed below. The keys are stored first, so
        // nothing may skip the push after them.
        const std::size_t at = index.files_.size();
        File file;
        file.relative = relative_text(entry.path().lexically_relative(root));
        std::string base;
        long number = 0;
        // "A1001-2.jpg" is filed under "a1001-2" and again under "a1001" with number 2, so either
        // code finds it.
        index.by_key_.emplace(key, at);
        if (split_number(key, base, number)) {
            index.by_key_.emplace(base, at);
            file.number = number;
        }
        index.files_.push_back(std::move(file));
    }
    return index;
}

std::vector<FolderMatch> ImageFolder::find(std::string_view code) const {
    std::vector<FolderMatch> matches;
    // A refused code gives no matches, the same as an unknown one; code_refusal tells the two
    // apart.
    if (!code_refusal(code).empty()) return matches;
    const std::string key = fold_code(code);
    if (key.empty()) return matches;
    const auto [first, last] = by_key_.equal_range(key);
    for (auto i = first; i != last; ++i) {
        const File& file = files_[i->second];
        FolderMatch match;
        match.relative = file.relative;
        // The file's whole name is the code, or the code and a number.
        match.plain = fold_code(platform::to_utf8(platform::to_path(file.relative).stem())) == key;
        // The number counts only when the file was reached through its base: "a1001-2" has number
        // 2 for the code "a1001" but 0 for "a1001-2".
        match.number = match.plain ? 0 : file.number;
        std::string native = file.relative;
#ifdef _WIN32
        std::replace(native.begin(), native.end(), '/', '\\');
#endif
        match.path = platform::join_path(folder_, native);
        matches.push_back(std::move(match));
    }
    // Exact names first, then by numeric value, so "a1001-2" precedes "a1001-10". The relative
    // path breaks ties, which keeps the order independent of the directory walk.
    std::sort(matches.begin(), matches.end(), [](const FolderMatch& a, const FolderMatch& b) {
        if (a.plain != b.plain) return a.plain;
        if (a.number != b.number) return a.number < b.number;
        return a.relative < b.relative;
    });
    return matches;
}

bool ImageFolder::still_inside(const std::string& path) const {
    std::error_code ec;
    const fs::path native = platform::to_path(path);
#ifdef _WIN32
    // No reparse point between the folder and the file.
    const fs::path root = platform::to_path(folder_);
    // Climbs from the file towards the folder, testing each step; the folder itself is not tested,
    // so it may be a link.
    for (fs::path p = native; !p.empty() && p != root && p != p.parent_path(); p = p.parent_path())
        if (platform::is_link_or_junction(platform::to_utf8(p))) return false;
#endif
    // Resolves links and ".." before comparing, so the real location decides. A path that no
    // longer exists or is not a regular file gives false.
    const fs::path target = fs::canonical(native, ec);
    if (ec || !fs::is_regular_file(target, ec)) return false;
    return lies_within(platform::to_path(canonical_), target);
}

}  // namespace norvelle::processing

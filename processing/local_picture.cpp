/*
 * Copies a picture from the indexed folder to a target file, checking size, hash and format in a
 * single read, and reports it in the same type as a download. Each refusal returns through failed,
 * which tries to remove the target so that no partial copy stays behind.
 */
#include "processing/local_picture.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/image_signatures.h"
#include "common/platform.h"
#include "common/sha256.h"

namespace norvelle::processing {
namespace {

// The removal error is ignored, since the target may not exist yet. A caller that has opened the
// target closes it first.
fetch::DownloadResult failed(fetch::DownloadResult::Kind kind, std::string reason, const std::string& target) {
    std::error_code ec;
    std::filesystem::remove(platform::to_path(target), ec);
    fetch::DownloadResult result;
    result.kind = kind;
    result.error_msg = std::move(reason);
    result.image_path = target;
    return result;
}

}  // namespace

fetch::DownloadResult take_local_picture(const ImageFolder& folder, const std::string& source,
                                         const std::string& target, std::uint64_t max_bytes) {
    using Kind = fetch::DownloadResult::Kind;
    if (!folder.still_inside(source)) return failed(Kind::Failed, "图片文件已不在图片文件夹中: " + source, target);
    std::ifstream in(platform::to_path(source), std::ios::binary);
    // The system's error text is read as an argument, before failed removes the target and can
    // change it.
    if (!in) return failed(Kind::Failed, "无法读取图片文件: " + source + ": " + platform::last_error_text(), target);
    std::ofstream out(platform::to_path(target), std::ios::binary | std::ios::trunc);
    if (!out) return failed(Kind::Failed, "无法写入图片文件: " + target + ": " + platform::last_error_text(), target);

    Sha256 hash;
    // One buffer per worker: a fresh one per file would be cleared and mapped anew each time.
    static thread_local std::vector<char> buffer(256 * 1024);
    std::uint64_t size = 0;
    std::string head;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (head.size() < image_signatures::HEAD_BYTES)
            head.append(buffer.data(), std::min(got, image_signatures::HEAD_BYTES - head.size()));
        size += got;
        // Tested before the write, so the target never exceeds max_bytes; a file of exactly that
        // size passes.
        if (size > max_bytes) {
            out.close();  // Windows removes no open file
            return failed(Kind::Failed, "图片大小超过上限 100 MB", target);
        }
        hash.add(buffer.data(), got);
        out.write(buffer.data(), static_cast<std::streamsize>(got));
        if (!out) {
            out.close();
            return failed(Kind::Failed, "无法写入图片文件: " + target, target);
        }
    }
    out.close();
    // Reaching the end also sets the fail state, so only bad tells a read error. Closing flushes
    // the last bytes, which is why out is tested again afterwards.
    if (in.bad()) return failed(Kind::Failed, "无法读取图片文件: " + source, target);
    if (!out) return failed(Kind::Failed, "无法写入图片文件: " + target, target);
    // As a downloaded body: the leading bytes must name a picture format.
    if (!image_signatures::match(head, image_signatures::Use::Download))
        return failed(Kind::NotImage, "文件内容不是图片: " + source, target);

    fetch::DownloadResult result;
    result.kind = Kind::Downloaded;
    result.image_path = target;
    result.body_size = size;
    result.body_sha256 = hash.hex_result();
    return result;
}

}  // namespace norvelle::processing

// The streamed download of one image address into a file.
#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/log.h"
#include "common/platform.h"
#include "fetch/fetch.h"
#include "fetch/fetch_internal.h"
#include "fetch/http_client.h"

namespace norvelle::fetch {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t SIGNATURE_BYTES = 16;
constexpr std::size_t DUMP_BYTES = 1000;
constexpr std::size_t WRITE_PIECE = 8192;

// Names that need no extension of their own; ".svg" is not among them.
constexpr std::array<const char*, 7> known_extensions = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".tiff"};

// Substring search in a type already in lower case, so parameters and variants still match:
// "image/x-png; q=1" gives ".png". The first match in this order wins, and a type naming none of
// the words, such as "image/avif", falls back to ".jpg".
std::string extension_for_type(const std::string& lower_type) {
    auto has = [&lower_type](const char* word) { return lower_type.find(word) != std::string::npos; };
    if (has("jpeg") || has("jpg")) return ".jpg";
    if (has("png")) return ".png";
    if (has("gif")) return ".gif";
    if (has("webp")) return ".webp";
    if (has("tiff")) return ".tiff";
    if (has("bmp")) return ".bmp";
    return ".jpg";
}

std::optional<std::string> extension_for_signature(std::string_view body) {
    struct Signature {
        std::string_view bytes;
        const char* extension;
    };
    static const Signature signatures[] = {
        {std::string_view("\xFF\xD8\xFF", 3), ".jpg"},
        {std::string_view("\x89PNG\r\n\x1A\n", 8), ".png"},
        {"GIF87a", ".gif"},
        {"GIF89a", ".gif"},
        {"RIFF", ".webp"},  // any RIFF container, WAVE included
        {"BM", ".bmp"},
    };
    const std::string_view head = body.substr(0, SIGNATURE_BYTES);
    // substr clamps to what is there, so a body shorter than a signature compares unequal instead
    // of being read past its end: the 4 bytes "GIF8" match nothing, while "BM" alone is enough for
    // ".bmp".
    for (const auto& s : signatures)
        if (head.substr(0, s.bytes.size()) == s.bytes) return std::string(s.extension);
    return std::nullopt;
}

std::vector<std::string> download_headers() {
    std::vector<std::string> headers = detail::probe_headers();
    headers.emplace_back("Sec-Fetch-Mode: no-cors");
    headers.emplace_back("Sec-Fetch-Site: cross-site");
    return headers;
}

// Reads errno, so it has to run right after the failed stream call; the callers set errno to 0
// first, so an older error is not reported as this one.
std::string system_error_text() { return platform::errno_text(errno); }

// The output file: replaced on open, written in pieces, every failure described.
class OutputFile {
public:
    std::optional<std::string> open(const std::string& path) {
        path_ = path;
        errno = 0;
        out_.open(platform::to_path(path), std::ios::binary | std::ios::trunc);
        if (!out_) return "cannot open '" + path + "' for writing: " + system_error_text();
        return std::nullopt;
    }
    std::optional<std::string> write(std::string_view data) {
        // Sends at most 8192 bytes to the stream per step, with errno reset for each: 20000 bytes
        // go out as 8192, 8192 and 3616. Empty data writes nothing and succeeds.
        for (std::size_t at = 0; at < data.size(); at += WRITE_PIECE) {
            const std::string_view piece = data.substr(at, WRITE_PIECE);
            errno = 0;
            out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!out_) return "cannot write to '" + path_ + "': " + system_error_text();
        }
        return std::nullopt;
    }
    std::optional<std::string> close() {
        errno = 0;
        // Closing flushes what the stream still buffers, so a full disk may show only here; a file
        // counts as written only after this succeeds.
        out_.close();
        if (!out_) return "cannot finish writing '" + path_ + "': " + system_error_text();
        return std::nullopt;
    }
    bool is_open() const { return out_.is_open(); }

private:
    std::string path_;
    std::ofstream out_;
};

// Logs and builds the Failed result in one place. The path is passed as it stands at the failure,
// so it carries an added extension if open_file got that far.
DownloadResult failed(const std::string& error, const std::string& url, const std::string& path) {
    const std::string reason = "下载图片时出错: " + error;
    log::error(reason);
    // The context a stack trace would give: which download, where, and why.
    log::error("出错的下载: 地址 " + url + "，保存路径 " + path + "，错误 " + error);
    return {DownloadResult::Kind::Failed, reason, path};
}

void write_dump(const std::string& image_path, std::string_view body) {
    const std::string dump = image_path + ".debug.txt";
    OutputFile file;
    std::optional<std::string> error = file.open(dump);
    if (!error) error = file.write(body.substr(0, DUMP_BYTES));
    if (!error) error = file.close();
    if (error) {
        log::error("保存调试信息失败: " + *error);
        return;
    }
    log::debug("已保存响应内容到: " + dump + " 用于调试");
}

}  // namespace

// The address or a probe must say image before a GET is sent; then the head handler picks the
// stage, the body handler writes or gathers, and the checks after the transfer turn the shared
// locals into a result.
DownloadResult Fetcher::download_image(const std::string& url, const std::string& target_path,
                                      const std::optional<ProbeAnswer>& known) {
    // Declared outside the try so that the catch blocks report the path with an extension added
    // meanwhile.
    std::string image_path = target_path;
    try {
        if (!is_image_url(url)) {
            bool image = false;
            if (known && known->url == url) {
                log::info("复用已有的检查结果: " + url);
                image = known->image;
            } else {
                image = check_if_image(url);
            }
            if (!image) {
                log::info("URL不是图片，跳过下载: " + url);
                return {DownloadResult::Kind::NotImage, "URL不是图片，跳过下载", image_path};
            }
        }
        log::info("确认为图片URL，继续下载");
        const fs::path folder = platform::to_path(image_path).parent_path();
        if (!folder.empty() && !fs::exists(folder)) {
            fs::create_directories(folder);
            log::info("创建目录: " + platform::to_utf8(folder));
        }
        log::info("开始下载图片: " + url);
        log::info("保存路径: " + image_path);

        // Head until a 200 answer arrives, then Streaming when the type says image, or Sniffing
        // while the first bytes have to decide.
        enum class Stage { Head, Streaming, Sniffing };
        Stage stage = Stage::Head;
        long unexpected_status = 0;
        std::optional<std::string> error;  // a failure of ours that stopped the transfer
        std::string first_bytes;           // of a body not called an image: kept up to the dump's size
        bool not_image = false;
        OutputFile file;

        // Settles the final name, then opens it. A known ending stays whatever the type says:
        // "photo.PNG" keeps its name for image/jpeg, while "photo" with image/png becomes
        // "photo.png". Returns false with `error` set if opening fails, which stops the transfer.
        auto open_file = [&](const std::string& extension) {
            if (std::none_of(known_extensions.begin(), known_extensions.end(), [&](const char* known) {
                    return detail::ends_with(detail::ascii_lower(image_path), known);
                })) {
                image_path += extension;
                log::info("添加扩展名后的路径: " + image_path);
            }
            fs::create_directories(fs::absolute(platform::to_path(image_path)).parent_path());
            error = file.open(image_path);
            return !error;
        };
        // False means only that the file failed. True leaves the outcome in the locals: stage
        // Streaming for an image, or not_image set.
        auto decide_by_signature = [&]() {
            if (std::optional<std::string> extension = extension_for_signature(first_bytes)) {
                if (!open_file(*extension)) return false;
                error = file.write(first_bytes);
                first_bytes.clear();
                stage = Stage::Streaming;
                return !error;
            }
            not_image = true;
            return true;
        };

        HttpRequest request;
        request.method = HttpRequest::Method::Get;
        request.url = url;
        request.headers = download_headers();
        request.connect_timeout = options_.download_connect_timeout;
        request.read_timeout = options_.download_read_timeout;
        request.fail_on_error_status = true;

        Status sent = perform(
            request,
            [&](const Response& c) {
                const long status = c.status();
                if (status != 200) {
                    // Returning false stops the transfer without a failure, so the status is kept
                    // here and turned into a result afterwards.
                    unexpected_status = status;
                    return false;
                }
                const std::string content_type = c.header("Content-Type").value_or("");
                log::info("下载成功，Content-Type: " + content_type);
                // Case-sensitive on purpose: "Image/PNG" is judged by its bytes.
                if (content_type.compare(0, 6, "image/") == 0) {
                    stage = Stage::Streaming;
                    return open_file(extension_for_type(detail::ascii_lower(content_type)));
                }
                stage = Stage::Sniffing;
                return true;
            },
            [&](std::string_view piece) {
                if (stage == Stage::Streaming) {
                    error = file.write(piece);
                    return !error;
                }
                if (not_image) {  // read on only until the dump is full
                    // first_bytes is below 1000 here, because reaching that size has already ended
                    // the reading, so the subtraction cannot wrap. With 600 bytes held, a piece of
                    // 8192 adds 400 and stops.
                    first_bytes.append(piece.substr(0, DUMP_BYTES - first_bytes.size()));
                    return first_bytes.size() < DUMP_BYTES;
                }
                first_bytes.append(piece);
                if (first_bytes.size() < SIGNATURE_BYTES) return true;
                // An image writes what came so far and streams the rest.
                if (!decide_by_signature()) return false;
                if (stage == Stage::Streaming) return true;
                // A first piece can be far longer than the dump; cutting it keeps the size at 1000
                // or below, which the subtraction above relies on.
                if (first_bytes.size() > DUMP_BYTES) first_bytes.resize(DUMP_BYTES);
                return first_bytes.size() < DUMP_BYTES;
            });

        // Checked first, since a handler that stops over a file error does not make the transfer
        // itself fail, and `sent` may look fine.
        if (error) return failed(*error, url, image_path);
        if (!sent) return failed(sent.error().message, url, image_path);
        if (unexpected_status >= 400 && unexpected_status <= 599)
            return failed("The requested URL returned error: " + std::to_string(unexpected_status), url, image_path);
        if (unexpected_status != 0) {
            const std::string reason = "下载图片失败，HTTP状态码: " + std::to_string(unexpected_status);
            log::error(reason);
            return {DownloadResult::Kind::Failed, reason, image_path};
        }
        // A body that ended before 16 bytes was never judged, so it is judged now with what came.
        // A 6-byte "GIF89a" is written as an image; an empty body is not one.
        if (stage == Stage::Sniffing && !not_image && !decide_by_signature()) return failed(*error, url, image_path);
        if (stage == Stage::Sniffing) {
            log::warning("下载的内容不是图片");
            write_dump(image_path, first_bytes);
            return {DownloadResult::Kind::NotImage, "下载的内容不是图片", image_path};
        }
        if (file.is_open()) error = file.close();
        if (error) return failed(*error, url, image_path);
        log::info("内容已写入文件: " + image_path);
        return {DownloadResult::Kind::Downloaded, "", image_path};
    } catch (const std::exception& e) {
        // An address that is_image_url rejects with InvalidUrl, or a folder that cannot be
        // created, ends up here and becomes a Failed result.
        return failed(platform::exception_text(e), url, image_path);
    } catch (...) {
        return failed("unknown error", url, image_path);
    }
}

}  // namespace norvelle::fetch

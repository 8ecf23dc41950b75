// The streamed download of one image address into a file.
#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/image_signatures.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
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

// The first format whose words the lower-cased type contains; ".jpg" for any other image type.
std::string extension_for_type(const std::string& lower_type) {
    const image_signatures::ImageSignature* s = image_signatures::for_content_type(lower_type);
    return s ? s->extension : ".jpg";
}

// By the leading bytes alone, as far as the download knows them: any RIFF
// container counts as WEBP and any "BM" as BMP; TIFF and AVIF are not among them.
std::optional<std::string> extension_for_signature(std::string_view body) {
    const auto* s = image_signatures::match(body.substr(0, SIGNATURE_BYTES), image_signatures::Use::Download);
    if (!s) return std::nullopt;
    return std::string(s->extension);
}

std::vector<std::string> download_headers() {
    std::vector<std::string> headers = detail::probe_headers();
    headers.emplace_back("Sec-Fetch-Mode: no-cors");
    headers.emplace_back("Sec-Fetch-Site: cross-site");
    return headers;
}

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
        out_.close();
        if (!out_) return "cannot finish writing '" + path_ + "': " + system_error_text();
        return std::nullopt;
    }
    bool is_open() const { return out_.is_open(); }
    // Closes and removes a file this object opened; a partial body must not
    // stay behind for the next step.
    void discard() {
        if (!out_.is_open()) return;
        out_.close();
        std::error_code ec;
        fs::remove(platform::to_path(path_), ec);
    }

private:
    std::string path_;
    std::ofstream out_;
};

DownloadResult failed(const std::string& error, const std::string& url, const std::string& path) {
    const std::string reason = "下载图片时出错: " + error;
    log::error(reason);
    // The context a stack trace would give: which download, where, and why.
    log::error("出错的下载: 地址 " + url + "，保存路径 " + path + "，错误 " + error);
    return {DownloadResult::Kind::Failed, reason, path};
}

// A limit of ours ended the download: its reason stands alone, and another
// try would only pass the limit again.
DownloadResult refused(const std::string& reason, const std::string& detail, const std::string& url,
                       const std::string& path) {
    log::error(reason);
    log::error("出错的下载: 地址 " + url + "，保存路径 " + path + "，错误 " + detail);
    return {DownloadResult::Kind::Failed, reason, path};
}

std::string whole_or_decimal(double value) {
    if (value == static_cast<double>(static_cast<long long>(value))) return std::to_string(static_cast<long long>(value));
    return text::format_fixed(value, 1);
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

using Sender = std::function<HttpStatus(HttpRequest&, const HeadHandler&, const BodyHandler&)>;

// One GET of the download, from the request to the closed file. A failure of
// the failure path is left in `failure_text` for the caller to log; `verdict`
// says whether another try may mend it.
DownloadResult attempt_download(const Sender& send, const FetchOptions& options, const std::string& url,
                                const std::string& referer, std::string& image_path,
                                std::optional<std::string>& failure_text, AttemptResult& verdict) {
    auto fail = [&](const std::string& error) {
        failure_text = error;
        return DownloadResult{DownloadResult::Kind::Failed, {}, image_path};
    };
    enum class Stage { Head, Streaming, Sniffing };
    Stage stage = Stage::Head;
    long unexpected_status = 0;
    std::optional<std::string> error;  // a failure of ours that stopped the transfer
    std::string first_bytes;           // of a body not called an image: kept up to the dump's size
    bool not_image = false;
    OutputFile file;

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
    if (!referer.empty()) request.headers.push_back("Referer: " + referer);
    request.connect_timeout = options.download_connect_timeout;
    request.read_timeout = options.download_read_timeout;
    request.fail_on_error_status = true;
    request.total_timeout = options.total_timeout;
    request.max_body_bytes = options.max_download_bytes;
    FailureInfo failure;
    request.failure = &failure;

    HttpStatus sent = send(
        request,
        [&](const Response& c) {
            const long status = c.status();
            if (status != 200) {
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
                first_bytes.append(piece.substr(0, DUMP_BYTES - first_bytes.size()));
                return first_bytes.size() < DUMP_BYTES;
            }
            first_bytes.append(piece);
            if (first_bytes.size() < SIGNATURE_BYTES) return true;
            // An image writes what came so far and streams the rest.
            if (!decide_by_signature()) return false;
            if (stage == Stage::Streaming) return true;
            if (first_bytes.size() > DUMP_BYTES) first_bytes.resize(DUMP_BYTES);
            return first_bytes.size() < DUMP_BYTES;
        });

    if (error) return fail(*error);
    if (!sent) {
        const HttpError& e = sent.error();
        switch (e.kind) {
        case HttpFailure::BodyTooLarge:
            file.discard();
            return refused("图片大小超过上限 " +
                               whole_or_decimal(static_cast<double>(options.max_download_bytes) / (1024 * 1024)) + " MB",
                           e.message, url, image_path);
        case HttpFailure::TotalTimeout:
            file.discard();
            return refused("下载超时 (" + whole_or_decimal(static_cast<double>(options.total_timeout.count()) / 1000) +
                               " 秒)",
                           e.message, url, image_path);
        case HttpFailure::HeadTooLarge:
            return fail("服务器响应头过长");
        case HttpFailure::InvalidAnswer:
            return fail("服务器的回答无效: " + e.message);
        case HttpFailure::Failed:
            break;
        }
        verdict = detail::judge_failure(failure, e.message);
        return fail(e.message);
    }
    if (unexpected_status >= 400 && unexpected_status <= 599) {
        verdict = detail::judge_status(unexpected_status, std::nullopt);
        return fail("The requested URL returned error: " + std::to_string(unexpected_status));
    }
    if (unexpected_status != 0) {
        const std::string reason = "下载图片失败，HTTP状态码: " + std::to_string(unexpected_status);
        log::error(reason);
        return {DownloadResult::Kind::Failed, reason, image_path};
    }
    if (stage == Stage::Sniffing && !not_image && !decide_by_signature()) return fail(*error);
    if (stage == Stage::Sniffing) {
        log::warning("下载的内容不是图片");
        write_dump(image_path, first_bytes);
        return {DownloadResult::Kind::NotImage, "下载的内容不是图片", image_path};
    }
    if (file.is_open()) error = file.close();
    if (error) return fail(*error);
    log::info("内容已写入文件: " + image_path);
    return {DownloadResult::Kind::Downloaded, "", image_path};
}

}  // namespace

DownloadResult Fetcher::download_image(const std::string& url, const std::string& target_path,
                                      const std::optional<ProbeAnswer>& known) {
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

        // The last attempt's outcome is the result; only its failure is logged.
        const Sender send = [this](HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
            return perform(request, on_head, on_body);
        };
        DownloadResult result;
        std::optional<std::string> failure;
        run_with_retries("下载图片", url, options_.retry, options_.wait, [&](const AttemptRequest& attempt) {
            image_path = target_path;  // each try decides the extension anew
            failure.reset();
            AttemptResult verdict;
            result = attempt_download(send, options_, url, attempt.referer, image_path, failure, verdict);
            return verdict;
        });
        if (failure) return failed(*failure, url, image_path);
        return result;
    } catch (const std::exception& e) {
        return failed(platform::exception_text(e), url, image_path);
    } catch (...) {
        return failed("unknown error", url, image_path);
    }
}

}  // namespace norvelle::fetch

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
#include <vector>

#include "common/clock.h"
#include "common/image_signatures.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/sha256.h"
#include "common/text.h"
#include "fetch/download_cache.h"
#include "fetch/fetch.h"
#include "fetch/fetch_internal.h"
#include "fetch/http_client.h"

namespace norvelle::fetch {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t SIGNATURE_BYTES = 16;
constexpr std::size_t DUMP_BYTES = 1000;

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

// Reads errno, so it has to run right after the failed stream call; the callers set errno to 0
// first, so an older error is not reported as this one.
std::string system_error_text() { return platform::errno_text(errno); }

// The output file: replaced on open, written in pieces, every failure described.
// The pieces are gathered into fewer, larger writes.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // A body cut short stays on disk as far as it came.
    ~OutputFile() {
        if (out_.is_open()) (void)flush();
    }

    std::optional<std::string> open(const std::string& path) {
        path_ = path;
        // A file already there may be another name of a body in the download
        // cache: it is replaced by a new file, never written over.
        std::error_code ignored;
        std::filesystem::remove(platform::to_path(path), ignored);
        errno = 0;
        out_.open(platform::to_path(path), std::ios::binary | std::ios::trunc);
        if (!out_) return "cannot open '" + path + "' for writing: " + system_error_text();
        gathered_.reserve(GATHERED_BYTES);
        return std::nullopt;
    }
    std::optional<std::string> write(std::string_view data) {
        gathered_.append(data);
        return gathered_.size() >= GATHERED_BYTES ? flush() : std::nullopt;
    }
    std::optional<std::string> close() {
        if (std::optional<std::string> error = flush()) return error;
        errno = 0;
        out_.close();
        if (!out_) return "cannot finish writing '" + path_ + "': " + system_error_text();
        return std::nullopt;
    }
    bool is_open() const { return out_.is_open(); }
    // Closes and removes a file this object opened; a partial body must not
    // stay behind for the next step.
    void discard() {
        gathered_.clear();
        if (!out_.is_open()) return;
        out_.close();
        std::error_code ec;
        fs::remove(platform::to_path(path_), ec);
    }

private:
    static constexpr std::size_t GATHERED_BYTES = 64 * 1024;

    std::optional<std::string> flush() {
        if (gathered_.empty()) return std::nullopt;
        errno = 0;
        out_.write(gathered_.data(), static_cast<std::streamsize>(gathered_.size()));
        gathered_.clear();
        if (!out_) return "cannot write to '" + path_ + "': " + system_error_text();
        return std::nullopt;
    }

    std::string path_;
    std::ofstream out_;
    std::string gathered_;
};

DownloadResult failed(const std::string& error, const std::string& url, const std::string& path,
                      FailureCause cause = FailureCause::Other, long http_status = 0) {
    const std::string reason = "下载图片时出错: " + error;
    log::error(reason);
    // The context a stack trace would give: which download, where, and why.
    log::error("出错的下载: 地址 " + url + "，保存路径 " + path + "，错误 " + error);
    DownloadResult result{DownloadResult::Kind::Failed, reason, path};
    result.cause = cause;
    result.http_status = http_status;
    return result;
}

// A limit of ours ended the download: its reason stands alone, and another
// try would only pass the limit again.
DownloadResult refused(const std::string& reason, const std::string& detail, const std::string& url,
                       const std::string& path, FailureCause cause) {
    log::error(reason);
    log::error("出错的下载: 地址 " + url + "，保存路径 " + path + "，错误 " + detail);
    DownloadResult result{DownloadResult::Kind::Failed, reason, path};
    result.cause = cause;
    return result;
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

// Turns a 200 answer into the image file, or into the dump when it is no
// image: the extension by the type or by the first bytes, then the body in
// pieces. Fed by the network or by the download cache alike.
class ImageSink {
public:
    explicit ImageSink(std::string& image_path) : image_path_(image_path) {}

    // The answer's Content-Type as received. False: stop reading (see `error`).
    bool head(const std::string& content_type) {
        log::info("下载成功，Content-Type: " + content_type);
        // Case-sensitive on purpose: "Image/PNG" is judged by its bytes.
        if (content_type.compare(0, 6, "image/") == 0) {
            stage_ = Stage::Streaming;
            return open_file(extension_for_type(text::to_lower_ascii(content_type)));
        }
        stage_ = Stage::Sniffing;
        return true;
    }

    bool piece(std::string_view piece) {
        if (stage_ == Stage::Streaming) return write(piece);
        if (not_image_) {  // read on only until the dump is full
            first_bytes_.append(piece.substr(0, DUMP_BYTES - first_bytes_.size()));
            return first_bytes_.size() < DUMP_BYTES;
        }
        first_bytes_.append(piece);
        if (first_bytes_.size() < SIGNATURE_BYTES) return true;
        // An image writes what came so far and streams the rest.
        if (!decide_by_signature()) return false;
        if (stage_ == Stage::Streaming) return true;
        if (first_bytes_.size() > DUMP_BYTES) first_bytes_.resize(DUMP_BYTES);
        return first_bytes_.size() < DUMP_BYTES;
    }

    // After the whole body. A failure is left in `error`.
    DownloadResult finish() {
        const DownloadResult failure{DownloadResult::Kind::Failed, {}, image_path_};
        if (stage_ == Stage::Sniffing && !not_image_ && !decide_by_signature()) return failure;
        if (stage_ == Stage::Sniffing) {
            log::warning("下载的内容不是图片");
            write_dump(image_path_, first_bytes_);
            DownloadResult not_image{DownloadResult::Kind::NotImage, "下载的内容不是图片", image_path_};
            not_image.cause = FailureCause::NotImage;
            return not_image;
        }
        if (file_.is_open()) error = file_.close();
        if (error) return failure;
        log::info("内容已写入文件: " + image_path_);
        DownloadResult result{DownloadResult::Kind::Downloaded, "", image_path_};
        result.body_sha256 = digest_.hex_result();
        result.body_size = written_;
        return result;
    }

    void discard() { file_.discard(); }

    std::optional<std::string> error;  // a failure of ours that stopped the body

private:
    enum class Stage { Head, Streaming, Sniffing };

    bool open_file(const std::string& extension) {
        if (std::none_of(known_extensions.begin(), known_extensions.end(), [&](const char* known) {
                return text::ends_with(text::to_lower_ascii(image_path_), known);
            })) {
            image_path_ += extension;
            log::info("添加扩展名后的路径: " + image_path_);
        }
        fs::create_directories(fs::absolute(platform::to_path(image_path_)).parent_path());
        error = file_.open(image_path_);
        return !error;
    }

    bool decide_by_signature() {
        if (std::optional<std::string> extension = extension_for_signature(first_bytes_)) {
            if (!open_file(*extension)) return false;
            const bool written = write(first_bytes_);
            first_bytes_.clear();
            stage_ = Stage::Streaming;
            return written;
        }
        not_image_ = true;
        return true;
    }

    // Hashed as it is written: the journal and the download cache need the digest, and
    // reading the file again for it would cost another pass over every body.
    bool write(std::string_view bytes) {
        error = file_.write(bytes);
        if (error) return false;
        digest_.add(bytes.data(), bytes.size());
        written_ += bytes.size();
        return true;
    }

    std::string& image_path_;
    Stage stage_ = Stage::Head;
    std::string first_bytes_;  // of a body not called an image: kept up to the dump's size
    bool not_image_ = false;
    OutputFile file_;
    Sha256 digest_;
    std::uint64_t written_ = 0;
};

using Sender = std::function<HttpStatus(HttpRequest&, const HeadHandler&, const BodyHandler&)>;

// What one GET tells the download cache.
struct CacheExchange {
    const CacheEntry* stale = nullptr;  // revalidated by this request when set
    bool not_modified = false;          // the server answered 304 to that
    CachedHeaders headers;              // of the 200 or the 304
};

// One GET of the download, from the request to the closed file. A failure of
// the failure path is left in `failure_text` for the caller to log; `verdict`
// says whether another try may mend it.
DownloadResult attempt_download(const Sender& send, const FetchOptions& options, const std::string& url,
                                const std::string& referer, std::string& image_path,
                                std::optional<std::string>& failure_text, AttemptResult& verdict,
                                CacheExchange& exchange) {
    auto fail = [&](const std::string& error, FailureCause cause, long http_status = 0) {
        failure_text = error;
        DownloadResult result{DownloadResult::Kind::Failed, {}, image_path};
        result.cause = cause;
        result.http_status = http_status;
        return result;
    };
    long unexpected_status = 0;
    ImageSink sink(image_path);
    exchange.not_modified = false;

    HttpRequest request;
    request.method = HttpRequest::Method::Get;
    request.url = url;
    request.headers = download_headers();
    if (!referer.empty()) request.headers.push_back("Referer: " + referer);
    if (exchange.stale) {
        if (!exchange.stale->headers.etag.empty())
            request.headers.push_back("If-None-Match: " + exchange.stale->headers.etag);
        if (!exchange.stale->headers.last_modified.empty())
            request.headers.push_back("If-Modified-Since: " + exchange.stale->headers.last_modified);
    }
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
            if (status == 304 && exchange.stale) {
                exchange.not_modified = true;
                exchange.headers = CachedHeaders::of(c);
                return false;
            }
            if (status != 200) {
                unexpected_status = status;
                return false;
            }
            exchange.headers = CachedHeaders::of(c);
            return sink.head(c.header("Content-Type").value_or(""));
        },
        [&](std::string_view piece) { return sink.piece(piece); });

    if (sink.error) return fail(*sink.error, FailureCause::WriteFailed);
    if (!sent) {
        exchange.not_modified = false;
        const HttpError& e = sent.error();
        switch (e.kind) {
        case HttpFailure::BodyTooLarge:
            sink.discard();
            return refused("图片大小超过上限 " +
                               whole_or_decimal(static_cast<double>(options.max_download_bytes) / (1024 * 1024)) + " MB",
                           e.message, url, image_path, FailureCause::TooLarge);
        case HttpFailure::TotalTimeout:
            sink.discard();
            return refused("下载超时 (" + whole_or_decimal(static_cast<double>(options.total_timeout.count()) / 1000) +
                               " 秒)",
                           e.message, url, image_path, FailureCause::TimedOut);
        case HttpFailure::HeadTooLarge:
            return fail("服务器响应头过长", FailureCause::Other);
        case HttpFailure::InvalidAnswer:
            return fail("服务器的回答无效: " + e.message, FailureCause::Other);
        case HttpFailure::Failed:
            break;
        }
        verdict = detail::judge_failure(failure, e.message);
        return fail(e.message, failure.cause == FailureCause::None ? FailureCause::Other : failure.cause,
                    failure.error_status);
    }
    if (exchange.not_modified) return {DownloadResult::Kind::Failed, {}, image_path};  // the caller reuses the body
    if (unexpected_status >= 400 && unexpected_status <= 599) {
        verdict = detail::judge_status(unexpected_status, std::nullopt);
        return fail("The requested URL returned error: " + std::to_string(unexpected_status), FailureCause::HttpStatus,
                    unexpected_status);
    }
    if (unexpected_status != 0) {
        const std::string reason = "下载图片失败，HTTP状态码: " + std::to_string(unexpected_status);
        log::error(reason);
        DownloadResult result{DownloadResult::Kind::Failed, reason, image_path};
        result.cause = FailureCause::HttpStatus;
        result.http_status = unexpected_status;
        return result;
    }
    DownloadResult result = sink.finish();
    if (sink.error) return fail(*sink.error, FailureCause::WriteFailed);
    return result;
}

// The stored body written to the target as a download would write it. Nothing
// when it cannot be (a damaged entry, a file that cannot be written): then the
// network is asked, which also gives any failure its usual reason.
std::optional<DownloadResult> replay(DownloadCache& cache, const CacheEntry& entry, const std::string& target_path) {
    std::string image_path = target_path;
    ImageSink sink(image_path);
    const bool whole = sink.head(entry.headers.content_type) &&
                       cache.read_body(entry, [&](std::string_view piece) { return sink.piece(piece); });
    DownloadResult result;
    if (whole) result = sink.finish();
    if (!whole || sink.error || result.kind != DownloadResult::Kind::Downloaded) {
        sink.discard();
        return std::nullopt;
    }
    result.from_cache = true;
    return result;
}

}  // namespace

DownloadResult Fetcher::download_image(const std::string& url, const std::string& target_path,
                                      const std::optional<ProbeAnswer>& known) {
    std::string image_path = target_path;
    try {
        const Expected<bool> by_address = is_image_url(url);
        if (!by_address) return failed(by_address.error().message, url, image_path);
        if (!*by_address) {
            bool image = false;
            if (known && known->url == url) {
                log::info("复用已有的检查结果: " + url);
                image = known->image;
            } else {
                image = check_if_image(url);
            }
            if (!image) {
                log::info("URL不是图片，跳过下载: " + url);
                DownloadResult not_image{DownloadResult::Kind::NotImage, "URL不是图片，跳过下载", image_path};
                not_image.cause = FailureCause::NotImage;
                return not_image;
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

        DownloadCache* cache = options_.cache.get();
        const bool aborted = options_.abort_flag && options_.abort_flag->load();
        std::optional<CacheEntry> cached;
        if (cache && !aborted) cached = cache->find(CacheEntry::Method::Get, url);
        if (cached && cached->fresh(clock::now())) {
            log::info("使用下载缓存（仍在有效期内）: " + url);
            if (std::optional<DownloadResult> reused = replay(*cache, *cached, target_path)) return *reused;
            cached.reset();
        }
        if (cached && !cached->headers.has_validators()) cached.reset();

        // The last attempt's outcome is the result; only its failure is logged.
        const Sender send = [this](HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
            return perform(request, on_head, on_body);
        };
        for (;;) {
            DownloadResult result;
            std::optional<std::string> failure;
            CacheExchange exchange;
            exchange.stale = cached ? &*cached : nullptr;
            run_with_retries("下载图片", url, options_.retry, options_.wait, [&](const AttemptRequest& attempt) {
                image_path = target_path;  // each try decides the extension anew
                failure.reset();
                AttemptResult verdict;
                result = attempt_download(send, options_, url, attempt.referer, image_path, failure, verdict, exchange);
                return verdict;
            });
            if (failure) return failed(*failure, url, image_path, result.cause, result.http_status);
            const clock::TimePoint received = clock::now();
            if (exchange.not_modified) {
                log::info("服务器确认下载缓存未变 (304): " + url);
                CacheEntry refreshed = *cached;
                refreshed.headers.update_from(exchange.headers);
                refreshed.stored = received;
                if (std::optional<DownloadResult> reused = replay(*cache, refreshed, target_path)) {
                    if (cache_directives(refreshed.headers).no_store)
                        cache->remove(CacheEntry::Method::Get, url);
                    else
                        cache->store(refreshed);
                    return *reused;
                }
                cached.reset();  // damaged after all: fetch the body itself
                continue;
            }
            if (cache && result.kind == DownloadResult::Kind::Downloaded) {
                if (worth_storing(exchange.headers, received)) {
                    CacheEntry entry;
                    entry.url = url;
                    entry.headers = exchange.headers;
                    entry.stored = received;
                    cache->store_body(std::move(entry), result.image_path, result.body_sha256, result.body_size);
                } else if (cached) {
                    cache->remove(CacheEntry::Method::Get, url);
                }
            }
            return result;
        }
    } catch (const std::exception& e) {
        return failed(platform::exception_text(e), url, image_path);
    } catch (...) {
        return failed("unknown error", url, image_path);
    }
}

}  // namespace norvelle::fetch

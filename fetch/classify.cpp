// Deciding whether an address names an image: by its text, then by a HEAD probe.
#include <curl/curl.h>

#include <array>
#include <mutex>

#include "common/clock.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "fetch/download_cache.h"
#include "fetch/fetch.h"
#include "fetch/fetch_internal.h"
#include "fetch/http_client.h"
#include "fetch/network.h"

namespace norvelle::fetch {

// Searched for in the whole address, so a match in the path or query counts as well.
const std::vector<std::string> KNOWN_IMAGE_DOMAINS = {"alicdn.com"};

namespace {

// Entries in these tables must be lower case, because the address is lowered before the comparison
// and the entries mostly are not.
constexpr std::array<const char*, 8> image_extensions = {".jpg", ".jpeg", ".png", ".gif",
                                                         ".bmp", ".webp", ".svg", ".tiff"};
constexpr std::array<const char*, 3> format_keys = {"format=jpg", "format=jpeg", "format=png"};
// Found anywhere in the authority, not just at its start: "img." matches both "img.example.com"
// and "shop-img.example.com".
constexpr std::array<const char*, 13> image_domains = {"img.",    "image.",  "pic.",     "photo.",   "cdn.",
                                                       "static.", "assets.", "media.",   "upload.",  "imgcdn.",
                                                       "imagecdn.", "images.", "photos."};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Every entry tested against is plain ASCII, so ASCII lower-casing finds what
// full Unicode lower-casing would: the only non-ASCII capitals that lower to
// ASCII letters are the Kelvin sign ('k', in no entry) and the dotted capital I
// ('i' plus a combining dot, which breaks any match).
std::string lower(const std::string& text) { return text::to_lower_ascii(text); }

}  // namespace

namespace detail {

std::vector<std::string> probe_headers() {
    return {std::string("User-Agent: ") + BROWSER_USER_AGENT, std::string("Accept: ") + IMAGE_ACCEPT,
            "Sec-Fetch-Dest: image"};
}

}  // namespace detail

Expected<bool> is_image_url(const std::string& url) {
    log::info("通过URL判断是否为图片链接");
    const Expected<UrlParts> split = split_url(url);
    if (!split) return split.error();
    const UrlParts& parts = *split;
    const std::string path = lower(parts.path);
    for (const char* ext : image_extensions)
        if (text::ends_with(path, ext)) return true;
    const std::string query = lower(parts.query);
    for (const char* key : format_keys)
        if (contains(query, key)) return true;
    const std::string whole = lower(url);
    for (const std::string& domain : KNOWN_IMAGE_DOMAINS)
        if (contains(whole, lower(domain))) return true;
    const std::string authority = lower(parts.authority);
    for (const char* prefix : image_domains)
        if (contains(authority, prefix)) return true;
    return false;
}

// libcurl wants its global setup done before other use, and call_once makes threads that arrive
// together wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `network` may be null; perform then creates a client of its own on first use.
Fetcher::Fetcher(FetchOptions options, std::shared_ptr<Network> network)
    : options_(std::move(options)), network_(std::move(network)) {
    global_init();
}
Fetcher::~Fetcher() = default;
Fetcher::Fetcher(Fetcher&&) noexcept = default;
Fetcher& Fetcher::operator=(Fetcher&&) noexcept = default;

HttpStatus Fetcher::perform(HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
    request.abort = options_.abort_flag;
    if (network_) return network_->perform(request, on_head, on_body);
    if (!client_) {
        Expected<HttpClient> made = HttpClient::create(options_.ca_file);
        if (!made) return made.error();
        client_ = std::make_unique<HttpClient>(std::move(made).value());
    }
    return client_->perform(request, on_head, on_body);
}

namespace detail {

AttemptResult judge_status(long status, const std::optional<std::string>& retry_after) {
    AttemptResult result;
    result.reason = "HTTP " + std::to_string(status);
    if (is_transient_status(status)) {
        result.verdict = AttemptVerdict::Transient;
        if (retry_after) result.retry_after = parse_retry_after(*retry_after, clock::now());
    } else if (is_forbidden_status(status)) {
        result.verdict = AttemptVerdict::Forbidden;
    }
    return result;
}

AttemptResult judge_failure(const FailureInfo& failure, const std::string& error) {
    if (failure.error_status != 0) {
        AttemptResult result = judge_status(failure.error_status, failure.retry_after);
        result.reason = error;
        return result;
    }
    return {failure.transient ? AttemptVerdict::Transient : AttemptVerdict::Final, error, std::nullopt};
}

}  // namespace detail

ProbeAnswer Fetcher::probe(const std::string& url) {
    ProbeAnswer answer{url, false};
    DownloadCache* cache = options_.cache.get();
    // Only a fresh answer is reused: revalidating would cost the same request.
    if (cache && !(options_.abort_flag && options_.abort_flag->load())) {
        if (std::optional<CacheEntry> kept = cache->find(CacheEntry::Method::Head, url);
            kept && kept->fresh(clock::now())) {
            log::info("复用下载缓存中的检查结果: " + url);
            ProbeAnswer reused{url, kept->image, true};
            if (!reused.image) reused.cause = FailureCause::NotImage;
            return reused;
        }
    }
    log::info("发送请求检查是否为图片类型");
    try {
        HttpRequest request;
        request.method = HttpRequest::Method::Head;
        request.url = url;
        request.connect_timeout = options_.probe_connect_timeout;
        request.read_timeout = options_.probe_read_timeout;
        request.total_timeout = options_.total_timeout;
        FailureInfo failure;
        request.failure = &failure;
        std::string content_type;
        long status = 0;
        CachedHeaders headers;
        HttpStatus sent;
        run_with_retries("HEAD请求", url, options_.retry, options_.wait, [&](const AttemptRequest& attempt) {
            request.headers = detail::probe_headers();
            if (!attempt.referer.empty()) request.headers.push_back("Referer: " + attempt.referer);
            content_type.clear();
            status = 0;
            std::optional<std::string> retry_after;
            sent = perform(
                request,
                [&](const Response& r) {
                    status = r.status();
                    content_type = r.header("Content-Type").value_or("");
                    retry_after = r.header("Retry-After");
                    headers = CachedHeaders::of(r);
                    return false;
                },
                [](std::string_view) { return false; });
            if (!sent) return detail::judge_failure(failure, sent.error().message);
            return detail::judge_status(status, retry_after);
        });
        if (!sent) {
            log::error("HEAD请求失败: " + sent.error().message);
            answer.cause = failure.cause == FailureCause::None ? FailureCause::Other : failure.cause;
            answer.http_status = failure.error_status;
            return answer;
        }
        answer.image = contains(lower(content_type), "image/");
        if (!answer.image) {
            // A HEAD answered with an error status says nothing of the type.
            answer.cause = status >= 400 ? FailureCause::HttpStatus : FailureCause::NotImage;
            if (status >= 400) answer.http_status = status;
        }
        const clock::TimePoint received = clock::now();
        if (cache && status >= 200 && status <= 299 && !cache_directives(headers).no_store &&
            freshness_lifetime(headers, received).count() > 0) {
            CacheEntry entry;
            entry.method = CacheEntry::Method::Head;
            entry.url = url;
            entry.headers = headers;
            entry.stored = received;
            entry.image = answer.image;
            cache->store(entry);
        }
        return answer;
    } catch (const std::exception& e) {
        try {
            log::error("检查图片类型时出错: " + platform::exception_text(e));
        } catch (...) {
        }
        answer.cause = FailureCause::Other;
        return answer;
    }
}

}  // namespace norvelle::fetch

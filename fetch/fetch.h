#pragma once
// Image fetching: address classification, the HEAD probe and the streamed download.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "fetch/failure_cause.h"
#include "fetch/retry.h"

namespace norvelle::fetch {

inline constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr const char* IMAGE_ACCEPT = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";

extern const std::vector<std::string> KNOWN_IMAGE_DOMAINS;

// A download that would pass either limit fails and leaves no file; the probe
// has the same overall bound.
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 100ull * 1024 * 1024;  // "100 MB"
inline constexpr int MAX_DOWNLOAD_SECONDS = 300;

struct UrlParts {
    std::string scheme;
    std::string authority;
    std::string path;
    std::string query;
    std::string fragment;
};

// Generic RFC 3986 split; nothing is percent-decoded, the scheme is lower-cased.
// Tabs and line breaks are dropped and leading blanks or controls stripped
// first, as browsers do. Fails for a bracket in the authority that does not
// enclose a whole IPv6 host ("http://[::1/a", "http://h]/a", "http://[host]/a").
Expected<UrlParts> split_url(const std::string& url);

// The extension of the address's path ("" when none): /a/b.PNG -> ".PNG",
// /a/b.jpg!thumb -> ".jpg!thumb", /a/b, /a/.hidden, /a/b.jpg/ -> "".
// Fails where split_url fails.
Expected<std::string> path_extension(const std::string& url);

// By the address text alone. Fails for an address the splitter rejects.
Expected<bool> is_image_url(const std::string& url);

struct DownloadResult {
    enum class Kind {
        Downloaded,  // the whole body is in the file at `image_path`
        NotImage,    // neither the address nor the probe nor the body says image
        Failed,      // the request, the answer or the file failed
    };
    Kind kind = Kind::Failed;
    std::string error_msg;   // empty when downloaded, else the reason for the cell
    std::string image_path;  // the file written, or the target path as it was at the failure
    // The body came from the download cache: fresh there, or confirmed by a 304.
    bool from_cache = false;
    // The body as written to `image_path`, hashed on its way there; empty unless downloaded.
    std::string body_sha256{};
    std::uint64_t body_size = 0;
    // Unless downloaded: what ended it, and the answer's status when that says it.
    FailureCause cause = FailureCause::None;
    long http_status = 0;

    bool success() const { return kind == Kind::Downloaded; }
};

// What the HEAD probe answered for one address.
struct ProbeAnswer {
    std::string url;
    bool image = false;
    bool from_cache = false;  // a fresh answer kept by the download cache; no request went out
    // Unless an image: why not (NotImage for an answer of another type, else
    // the failed request's cause), and the answer's status when it had one.
    FailureCause cause = FailureCause::None;
    long http_status = 0;
};

class DownloadCache;

struct FetchOptions {
    std::chrono::milliseconds probe_connect_timeout{3000};
    std::chrono::milliseconds probe_read_timeout{5000};
    std::chrono::milliseconds download_connect_timeout{5000};
    std::chrono::milliseconds download_read_timeout{30000};
    // The overall bound of each download and each probe, and the largest body.
    std::chrono::milliseconds total_timeout{std::chrono::seconds(MAX_DOWNLOAD_SECONDS)};
    std::uint64_t max_download_bytes = MAX_DOWNLOAD_BYTES;
    std::string ca_file;  // empty: the system's trusted authorities (a Network has its own)
    // Once set, every request in flight fails within about 200 ms and new
    // ones fail at once. Must outlive the Fetcher.
    const std::atomic<bool>* abort_flag = nullptr;
    RetryPolicy retry;
    // Every wait before a retry goes through here; empty: a plain sleep. A
    // run passes one that gives up when the run is being stopped.
    Waiter wait;
    // Null: no cache. Otherwise downloads and probes use and fill it; one
    // cache may serve every Fetcher of a run at once.
    std::shared_ptr<DownloadCache> cache;
};

class HttpClient;
class HttpStatus;
class Network;
struct HttpRequest;
class Response;

// Sends a job's probes and downloads. Without a network it keeps one
// connection alive between its requests, for use on one thread; with one it
// sends through that network's shared loop, and a worker thread each holds
// its own Fetcher over the job's one Network.
class Fetcher {
public:
    explicit Fetcher(FetchOptions options = {}, std::shared_ptr<Network> network = nullptr);
    ~Fetcher();
    Fetcher(Fetcher&&) noexcept;
    Fetcher& operator=(Fetcher&&) noexcept;

    // The HEAD probe. Never fails outward: a failed request answers false.
    ProbeAnswer probe(const std::string& url);
    bool check_if_image(const std::string& url) { return probe(url).image; }

    // Never fails outward. `known`: the probe's answer for this same address,
    // got by the caller just before; the re-check then sends no second HEAD.
    DownloadResult download_image(const std::string& url, const std::string& image_path,
                                  const std::optional<ProbeAnswer>& known = std::nullopt);

private:
    HttpStatus perform(HttpRequest& request, const std::function<bool(const Response&)>& on_head,
                   const std::function<bool(std::string_view)>& on_body);

    FetchOptions options_;
    std::shared_ptr<Network> network_;
    std::unique_ptr<HttpClient> client_;  // without a network: made on first use
};

// curl_global_init, once per process, before any thread uses a Fetcher.
void global_init();

}  // namespace norvelle::fetch

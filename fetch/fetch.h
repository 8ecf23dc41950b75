#pragma once
// Image fetching: address classification, the HEAD probe and the streamed download.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expected.h"
#include "fetch/retry.h"

namespace norvelle::fetch {

inline constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr const char* IMAGE_ACCEPT = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";

extern const std::vector<std::string> KNOWN_IMAGE_DOMAINS;

// Raised by the address splitter for an address it cannot split.
class InvalidUrl : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UrlParts {
    std::string scheme;
    std::string authority;
    std::string path;
    std::string query;
    std::string fragment;
};

// Generic RFC 3986 split; nothing is percent-decoded, the scheme is lower-cased.
// Tabs and line breaks are dropped and leading blanks or controls stripped
// first, as browsers do. Throws InvalidUrl for a bracket in the authority that
// does not enclose a whole IPv6 host ("http://[::1/a", "http://h]/a", "http://[host]/a").
UrlParts split_url(const std::string& url);

// The extension of the address's path ("" when none): /a/b.PNG -> ".PNG",
// /a/b.jpg!thumb -> ".jpg!thumb", /a/b, /a/.hidden, /a/b.jpg/ -> "".
std::string path_extension(const std::string& url);

// By the address text alone. Throws InvalidUrl for an address the splitter rejects.
bool is_image_url(const std::string& url);

struct DownloadResult {
    bool success = false;
    std::string error_msg;
    std::string image_path;
};

struct FetchOptions {
    std::chrono::milliseconds probe_connect_timeout{3000};
    std::chrono::milliseconds probe_read_timeout{5000};
    std::chrono::milliseconds download_connect_timeout{5000};
    std::chrono::milliseconds download_read_timeout{30000};
    std::string ca_file;  // empty: the system's trusted authorities
    RetryPolicy retry;
    // Every wait before a retry goes through here; empty: a plain sleep. A
    // run passes one that gives up when the run is being stopped.
    Waiter wait;
};

class HttpClient;

// One per job (and per thread): keeps the connection alive between requests.
class Fetcher {
public:
    explicit Fetcher(FetchOptions options = {});
    ~Fetcher();
    Fetcher(Fetcher&&) noexcept;
    Fetcher& operator=(Fetcher&&) noexcept;

    bool check_if_image(const std::string& url);
    DownloadResult download_image(const std::string& url, const std::string& image_path);

private:
    Expected<HttpClient*> client();  // made on first use

    FetchOptions options_;
    std::unique_ptr<HttpClient> client_;
};

// curl_global_init, once per process, before any thread uses a Fetcher.
void global_init();

}  // namespace norvelle::fetch

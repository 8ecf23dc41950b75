#include "fetch/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "fetch/url_internal.h"

namespace norvelle::fetch {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyCleanup {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiCleanup {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct SlistFree {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

// What the callbacks of one transfer share with the loop that drives it.
struct Transfer {
    CURL* easy = nullptr;
    const HttpClient* client = nullptr;
    const HttpClient::HeadHandler* on_head = nullptr;
    const HttpClient::BodyHandler* on_body = nullptr;
    bool head_delivered = false;
    bool stopped = false;              // a handler asked to read no further
    bool waiting_for_server = false;   // the request is out; the read time-out runs
    bool fail_on_error_status = false;
    bool head_request = false;
    long error_status = 0;             // a final status from 400 to 599 that ended the transfer
    std::uint64_t max_body_bytes = 0;
    std::chrono::milliseconds total_timeout{0};
    Clock::time_point started = Clock::now();
    Clock::time_point last_activity = Clock::now();
    std::uint64_t body_bytes = 0;
    std::size_t head_bytes = 0;        // of the response head now arriving
    std::optional<HttpError> refused;  // a check of ours that ended the transfer
    std::exception_ptr failure;        // thrown by a handler, rethrown after the transfer
};

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// Every Content-Length value of the response now arriving, lists split at commas.
std::vector<std::string> content_lengths(CURL* easy) {
    std::vector<std::string> values;
    curl_header* h = nullptr;
    for (size_t index = 0; curl_easy_header(easy, "Content-Length", index, CURLH_HEADER, -1, &h) == CURLHE_OK && h;
         ++index) {
        const std::string_view value = h->value ? h->value : "";
        std::size_t at = 0;
        while (at <= value.size()) {
            std::size_t comma = value.find(',', at);
            if (comma == std::string_view::npos) comma = value.size();
            values.push_back(trim(value.substr(at, comma - at)));
            at = comma + 1;
        }
        if (index + 1 >= h->amount) break;
    }
    return values;
}

// Checks of a complete response head; false when the transfer must end.
bool head_is_acceptable(Transfer* t) {
    const long status = t->client->status();
    // Only 3xx answers are followed, so a 4xx or 5xx head is the final one. curl's
    // own fail-on-error would also take 600 and above, which are plain statuses here.
    if (t->fail_on_error_status && status >= 400 && status <= 599) {
        t->error_status = status;
        return false;
    }
    if (status >= 300 && status <= 399) return true;  // followed, or read no further
    const std::vector<std::string> lengths = content_lengths(t->easy);
    for (const std::string& length : lengths) {
        if (length != lengths.front()) {
            t->refused = HttpError{HttpFailure::InvalidAnswer,
                                   "two different Content-Length values: " + lengths.front() + ", " + length};
            return false;
        }
    }
    if (t->max_body_bytes > 0 && !t->head_request && !lengths.empty()) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > static_cast<curl_off_t>(t->max_body_bytes)) {
            t->refused = HttpError{HttpFailure::BodyTooLarge, "the announced body of " + std::to_string(announced) +
                                                                  " bytes is above the limit of " +
                                                                  std::to_string(t->max_body_bytes) + " bytes"};
            return false;
        }
    }
    return true;
}

size_t on_header_bytes(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    t->head_bytes += n;
    if (t->head_bytes > HttpClient::MAX_HEAD_BYTES) {
        t->refused = HttpError{HttpFailure::HeadTooLarge, "the response head is longer than " +
                                                              std::to_string(HttpClient::MAX_HEAD_BYTES) + " bytes"};
        return 0;
    }
    // The blank line ends a response head.
    const bool head_end = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (head_end) {
        t->head_bytes = 0;
        if (!head_is_acceptable(t)) return 0;
    }
    return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    try {
        if (!t->head_delivered) {
            t->head_delivered = true;
            if (!(*t->on_head)(*t->client)) {
                t->stopped = true;
                return 0;
            }
        }
        t->body_bytes += n;
        if (t->max_body_bytes > 0 && t->body_bytes > t->max_body_bytes) {
            t->refused = HttpError{HttpFailure::BodyTooLarge,
                                   "the body is larger than " + std::to_string(t->max_body_bytes) + " bytes"};
            return 0;
        }
        if (n > 0 && !(*t->on_body)(std::string_view(data, n))) {
            t->stopped = true;
            return 0;
        }
    } catch (...) {
        t->failure = std::current_exception();
        t->stopped = true;
        return 0;
    }
    return n;
}

// Called once the connection is up and the request is about to go out.
int on_request_ready(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->waiting_for_server = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// The options of one request and the state its callbacks share; every loop
// that drives the easy handle sets a request up through here, so the limits
// hold whichever drives it. `t` must outlive the transfer.
void set_up_request(CURL* e, const HttpRequest& request, const std::string& url, curl_slist* headers,
                    const HttpClient* client, const HttpClient::HeadHandler* on_head,
                    const HttpClient::BodyHandler* on_body, Transfer& t) {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    if (request.method == HttpRequest::Method::Head)
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 0L);

    t.easy = e;
    t.client = client;
    t.on_head = on_head;
    t.on_body = on_body;
    t.fail_on_error_status = request.fail_on_error_status;
    t.head_request = request.method == HttpRequest::Method::Head;
    t.max_body_bytes = request.max_body_bytes;
    t.total_timeout = request.total_timeout;
    t.started = t.last_activity = Clock::now();
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
}

// How a finished transfer ended, for every loop that drives one.
HttpStatus conclude(const Transfer& t, CURLcode result, const char* error_buffer, const std::string& url) {
    if (t.refused) return *t.refused;
    if (t.error_status != 0)
        return {HttpFailure::Failed, "The requested URL returned error: " + std::to_string(t.error_status)};
    if (result == CURLE_OK || (t.stopped && result == CURLE_WRITE_ERROR)) return {};
    // Once the request is out only the overall bound can time out in libcurl (the
    // read time-out is ours); before that the connect time-out can too, and the
    // two are told apart by the time taken, libcurl's clock running a little ahead.
    if (result == CURLE_OPERATION_TIMEDOUT && t.total_timeout.count() > 0 &&
        (t.waiting_for_server || Clock::now() - t.started + std::chrono::milliseconds(50) >= t.total_timeout))
        return {HttpFailure::TotalTimeout, "Transfer timed out: not finished after " +
                                               std::to_string(t.total_timeout.count()) + " ms"};
    // libcurl 7.88 reports a header line longer than it takes (100 KB) as out of memory.
    if (result == CURLE_OUT_OF_MEMORY && t.waiting_for_server && !t.head_delivered)
        return {HttpFailure::HeadTooLarge, "a line of the response head is longer than libcurl takes"};
    std::string description = error_buffer && error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(result);
    if (result == CURLE_URL_MALFORMAT) {
        description += ": " + url;
        if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            description += " (a host name with non-ASCII characters could not be converted)";
    }
    return {HttpFailure::Failed, description};
}

}  // namespace

struct HttpClient::Handles {
    // Declared in this order so the easy handle goes first, then its header
    // list, then the connection cache of the multi handle.
    std::unique_ptr<CURLM, MultiCleanup> multi;
    std::unique_ptr<curl_slist, SlistFree> headers;
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::array<char, CURL_ERROR_SIZE> error{};
    long connections = 0;
};

HttpClient::HttpClient(std::unique_ptr<Handles> handles) : h_(std::move(handles)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Expected<HttpClient> HttpClient::create(const std::string& ca_file) {
    auto h = std::make_unique<Handles>();
    h->multi.reset(curl_multi_init());
    h->easy.reset(curl_easy_init());
    if (!h->multi || !h->easy) return Error{"cannot start the HTTP client (libcurl)"};
    CURL* e = h->easy.get();
    bool ok = true;
    auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->error.data()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS));
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(MAX_PIECE)));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!ca_file.empty()) {
        set(curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str()));
    } else {
#ifdef _WIN32
        set(curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)));
#endif
    }
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_bytes));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_bytes));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_request_ready));
    if (!ok) return Error{"cannot set up the HTTP client (libcurl lacks a needed feature)"};
    return HttpClient(std::move(h));
}

HttpStatus HttpClient::perform(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
    Expected<std::string> url = detail::request_form(request.url);
    if (!url) return {HttpFailure::Failed, url.error().message};

    CURL* e = h_->easy.get();
    CURLM* m = h_->multi.get();
    h_->error[0] = '\0';
    curl_slist* list = nullptr;
    for (const auto& line : request.headers) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            curl_slist_free_all(list);
            return {HttpFailure::Failed, "out of memory for the request headers"};
        }
        list = grown;
    }
    Transfer t;
    set_up_request(e, request, *url, list, this, &on_head, &on_body, t);
    h_->headers.reset(list);  // the list curl saw before goes only now

    if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) return {HttpFailure::Failed, curl_multi_strerror(mc)};
    // The transfer is driven here rather than by curl_easy_perform so that the
    // read time-out is measured between waits, not by curl's once-a-second progress.
    CURLcode result = CURLE_OK;
    CURLMcode mc = CURLM_OK;
    bool timed_out = false;
    bool done = false;
    while (!done) {
        int running = 0;
        mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        int wait_ms = 1000;
        if (t.waiting_for_server) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_activity);
            if (idle >= request.read_timeout) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::clamp<long long>((request.read_timeout - idle).count() + 1, 1, 1000));
        }
        mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
        if (mc != CURLM_OK) break;
    }
    curl_multi_remove_handle(m, e);  // a connection left in the middle of a body is closed here
    long connects = 0;
    if (curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) h_->connections += connects;

    if (t.failure) std::rethrow_exception(t.failure);
    if (timed_out)
        return {HttpFailure::Failed, "Read timed out: no data from the server for " +
                                         std::to_string(request.read_timeout.count()) + " ms"};
    if (mc != CURLM_OK) return {HttpFailure::Failed, curl_multi_strerror(mc)};
    HttpStatus concluded = conclude(t, result, h_->error.data(), *url);
    if (!concluded) return concluded;
    if (!t.head_delivered && !t.stopped) {
        t.head_delivered = true;
        on_head(*this);
    }
    return {};
}

long HttpClient::status() const {
    long code = 0;
    curl_easy_getinfo(h_->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::optional<std::string> HttpClient::header(const char* name) const {
    curl_header* found = nullptr;
    if (curl_easy_header(h_->easy.get(), name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK || !found) return std::nullopt;
    return std::string(found->value ? found->value : "");
}

long HttpClient::connections_opened() const { return h_->connections; }

}  // namespace norvelle::fetch

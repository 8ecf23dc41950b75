#include "fetch/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <exception>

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
    const HttpClient* client = nullptr;
    const HttpClient::HeadHandler* on_head = nullptr;
    const HttpClient::BodyHandler* on_body = nullptr;
    bool head_delivered = false;
    bool stopped = false;              // a handler asked to read no further
    bool waiting_for_server = false;   // the request is out; the read time-out runs
    bool fail_on_error_status = false;
    long error_status = 0;             // a final status from 400 to 599 that ended the transfer
    Clock::time_point last_activity = Clock::now();
    std::exception_ptr failure;        // thrown by a handler, rethrown after the transfer
};

size_t on_header_bytes(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    // The blank line ends a response head. Only 3xx answers are followed, so a
    // 4xx or 5xx head is the final one. curl's own fail-on-error would also
    // take 600 and above, which are plain statuses here.
    const bool head_end = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (head_end && t->fail_on_error_status) {
        const long status = t->client->status();
        if (status >= 400 && status <= 599) {
            t->error_status = status;
            return 0;
        }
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

}  // namespace

struct HttpClient::Handles {
    // Declared in this order so the easy handle goes first, then its header
    // list, then the connection cache of the multi handle.
    std::unique_ptr<CURLM, MultiCleanup> multi;
    std::unique_ptr<curl_slist, SlistFree> headers;
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::array<char, CURL_ERROR_SIZE> error{};
    long connections = 0;
    bool transient = false;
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

Status HttpClient::perform(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
    Expected<std::string> url = detail::request_form(request.url);
    if (!url) return url.error();

    CURL* e = h_->easy.get();
    CURLM* m = h_->multi.get();
    h_->error[0] = '\0';
    h_->transient = false;
    curl_easy_setopt(e, CURLOPT_URL, url->c_str());
    if (request.method == HttpRequest::Method::Head)
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_slist* list = nullptr;
    for (const auto& line : request.headers) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            curl_slist_free_all(list);
            return Error{"out of memory for the request headers"};
        }
        list = grown;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    h_->headers.reset(list);  // the list curl saw before goes only now
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 0L);

    Transfer t;
    t.client = this;
    t.on_head = &on_head;
    t.on_body = &on_body;
    t.fail_on_error_status = request.fail_on_error_status;
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

    if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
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
    if (timed_out) {
        h_->transient = true;
        return Error{"Read timed out: no data from the server for " + std::to_string(request.read_timeout.count()) +
                     " ms"};
    }
    if (mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
    if (t.error_status != 0) return Error{"The requested URL returned error: " + std::to_string(t.error_status)};
    if (result != CURLE_OK && !(t.stopped && result == CURLE_WRITE_ERROR)) {
        h_->transient = result == CURLE_OPERATION_TIMEDOUT || result == CURLE_RECV_ERROR ||
                        result == CURLE_SEND_ERROR || result == CURLE_GOT_NOTHING || result == CURLE_PARTIAL_FILE;
        std::string description = h_->error[0] ? std::string(h_->error.data()) : std::string(curl_easy_strerror(result));
        if (result == CURLE_URL_MALFORMAT) {
            description += ": " + *url;
            if (std::any_of(url->begin(), url->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                description += " (a host name with non-ASCII characters could not be converted)";
        }
        return Error{description};
    }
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

bool HttpClient::last_failure_transient() const { return h_->transient; }

long HttpClient::connections_opened() const { return h_->connections; }

}  // namespace norvelle::fetch

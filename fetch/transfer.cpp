/*
 * Carries one request through a libcurl easy handle, from its options to its final Status.
 * configure_handle sets what does not depend on the request; start_request then resets the
 * Transfer and binds it to the callbacks. While bytes arrive, the callbacks pass them to the
 * receiver and note in the Transfer the last activity and why they stopped. overdue and next_check
 * read those notes to decide when to cut a transfer and when to look again. finish must come last,
 * since it weighs curl's result against the same notes.
 */
#include "fetch/transfer_internal.h"

#include <algorithm>
#include <cctype>

#include "common/platform.h"
#include "fetch/system_network.h"

namespace norvelle::fetch::detail {
namespace {

// Returning anything but n makes curl abort with a write error. error_status is stored first so
// that finish can name the cause: a 404 ends here, before its body reaches the receiver, and is
// reported as "returned error: 404".
size_t on_header_bytes(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    // The blank line ends a response head. Only 3xx answers are followed, so a
    // 4xx or 5xx head is the final one. curl's own fail-on-error would also
    // take 600 and above, which are plain statuses here.
    const bool head_end = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (head_end && t->fail_on_error_status) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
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
    if (!t->head_delivered) {
        // Set before the call because curl hands over the same bytes again after a pause, and the
        // receiver must not get the head twice. Bodies of followed redirects do not reach this
        // callback, so this is the final answer's head.
        t->head_delivered = true;
        if (!t->receiver->head(response_of(t->easy))) {
            t->stopped = true;
            return 0;
        }
    }
    // curl may call with no data for an empty body. Returning 0 then equals n and is no error, and
    // the head has been delivered.
    if (n == 0) return 0;
    switch (t->receiver->piece(std::string_view(data, n))) {
    case Receiver::Take::Accepted:
        return n;
    case Receiver::Take::Pause:
        t->paused = true;
        // Tells curl that nothing of this piece was consumed. It offers the whole piece again once
        // resumed, so a receiver that answers Pause must not have kept part of it.
        return CURL_WRITEFUNC_PAUSE;
    case Receiver::Take::Stop:
        break;
    }
    // Lets finish tell the receiver's own stop, which counts as success, from a real write
    // failure.
    t->stopped = true;
    return 0;
}

// Called once the connection is up and the request is about to go out.
int on_request_ready(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // The read time-out applies from here on. The time before, spent connecting, falls under
    // curl's connect time-out instead.
    t->waiting_for_server = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

}  // namespace

bool configure_handle(CURL* e, const std::string& ca_file) {
    bool ok = true;
    // The option call has already run when its result is combined here, so a failure does not skip
    // later options but still makes the whole configuration fail.
    auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, HttpClient::MAX_REDIRECTS));
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(HttpClient::MAX_PIECE)));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!ca_file.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str()));
    set(apply_system_network(e, ca_file.empty()));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_bytes));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_bytes));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_request_ready));
    return ok;
}

// curl keeps pointers to the Transfer and its error buffer, so the Transfer must stay at its
// address while the handle can use them. The header list is built first; running out of memory
// there leaves the Transfer and the handle untouched.
Status start_request(Transfer& t, const HttpRequest& request, const std::string& url) {
    curl_slist* list = nullptr;
    for (const auto& line : request.headers) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        // A failed append returns null and leaves the old list to its owner, hence the separate
        // variable and the explicit free.
        if (!grown) {
            curl_slist_free_all(list);
            return Error{"out of memory for the request headers"};
        }
        list = grown;
    }
    CURL* e = t.easy;
    t.url = url;
    t.read_timeout = request.read_timeout;
    t.abort = request.abort;
    t.fail_on_error_status = request.fail_on_error_status;
    t.error_status = 0;
    t.head_delivered = false;
    t.stopped = false;
    t.paused = false;
    t.waiting_for_server = false;
    t.last_activity = Clock::now();
    // curl writes this buffer only on an error, so an old message would otherwise be reported for
    // this request.
    t.error[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error.data());
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    // Asking for GET also switches NOBODY off again, so a handle last used for HEAD fetches bodies
    // once more.
    if (request.method == HttpRequest::Method::Head)
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // curl does not copy the list. A null list, when the request has no headers, removes those of
    // the previous request.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    t.headers.reset(list);  // the list curl saw before goes only now
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    return {};
}

bool aborted(const HttpRequest& request) { return request.abort && request.abort->load(); }

Cut overdue(const Transfer& t, Clock::time_point now) {
    if (t.abort && t.abort->load()) return Cut::Aborted;
    // A paused transfer is idle because the receiver is behind, not the server, so it cannot time
    // out; it can still be aborted.
    if (t.waiting_for_server && !t.paused && now - t.last_activity >= t.read_timeout) return Cut::TimedOut;
    return Cut::None;
}

std::chrono::milliseconds next_check(const Transfer& t, Clock::time_point now, std::chrono::milliseconds cap) {
    using std::chrono::milliseconds;
    // The abort flag has nothing to wake the driver; it is looked at this often.
    if (t.abort) cap = std::min(cap, milliseconds(100));
    if (!t.waiting_for_server || t.paused) return cap;
    const auto idle = std::chrono::duration_cast<milliseconds>(now - t.last_activity);
    // With a 30000 ms time-out and 29950 ms idle the next look is in 51 ms, just past the limit,
    // or sooner if cap is smaller. An overdue transfer gives 1 ms. cap must be at least 1 ms, as
    // clamp needs ordered bounds.
    return std::clamp(t.read_timeout - idle + milliseconds(1), milliseconds(1), cap);
}

// The checks run from the most specific cause to the least. A cut explains the end better than
// curl's code, and a refused status shows up in curl as a mere write error, so both are settled
// before the result is read.
Status finish(Transfer& t, CURLcode result, Cut cut) {
    if (cut == Cut::TimedOut)
        return Error{"Read timed out: no data from the server for " + std::to_string(t.read_timeout.count()) + " ms"};
    if (cut == Cut::Aborted) return Error{ABORTED_DESCRIPTION};
    if (cut == Cut::Stopped) t.stopped = true;
    if (t.error_status != 0) return Error{"The requested URL returned error: " + std::to_string(t.error_status)};
    if (result != CURLE_OK && !(t.stopped && result == CURLE_WRITE_ERROR)) {
        // Schannel and socket failures carry Windows' own message, in the local code page.
        std::string description = platform::local_text(t.error[0] ? std::string(t.error.data())
                                                                  : std::string(curl_easy_strerror(result)));
        if (result == CURLE_URL_MALFORMAT) {
            description += ": " + t.url;
            if (std::any_of(t.url.begin(), t.url.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                description += " (a host name with non-ASCII characters could not be converted)";
        }
        return Error{description};
    }
    // An answer without a body, such as one to HEAD, may never reach on_body_bytes, so its head is
    // delivered here. The receiver's reply is ignored because nothing is left to stop.
    if (!t.head_delivered && !t.stopped) {
        t.head_delivered = true;
        t.receiver->head(response_of(t.easy));
    }
    return {};
}

Response response_of(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Request -1 selects the last one, so headers of earlier redirects stay out. The strings are
    // copied because curl's header pointers do not last beyond later calls on the handle.
    std::vector<std::pair<std::string, std::string>> headers;
    for (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER, -1, nullptr); h;
         h = curl_easy_nextheader(easy, CURLH_HEADER, -1, h))
        headers.emplace_back(h->name ? h->name : "", h->value ? h->value : "");
    return Response(status, std::move(headers));
}

}  // namespace norvelle::fetch::detail

namespace norvelle::fetch {

// The first match wins when a header is repeated. Comparing sizes first keeps std::equal from
// reading past the end of name.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return std::nullopt;
}

}  // namespace norvelle::fetch

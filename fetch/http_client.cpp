/*
 * Sends one HTTP request at a time on the calling thread, driving a curl multi handle in a loop of
 * its own. perform fills the client's Transfer, points it at a Direct receiver that passes the
 * head and the pieces to the caller's handlers, and loops until curl is done or a deadline cuts
 * it. The easy handle, the Transfer and the multi handle's connections are kept between calls, so
 * calls on one client must not overlap.
 */
#include "fetch/http_client.h"

#include <curl/curl.h>

#include <exception>

#include "fetch/transfer_internal.h"
#include "fetch/url_internal.h"

namespace norvelle::fetch {
namespace {

struct MultiCleanup {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};

// Hands the answer to the caller's handlers as it arrives.
class Direct : public detail::Receiver {
public:
    Direct(const HeadHandler& on_head, const BodyHandler& on_body) : on_head_(on_head), on_body_(on_body) {}

    bool head(Response response) override {
        // An exception must not unwind through curl's C code, so it is kept and the transfer is
        // stopped instead.
        try {
            return on_head_(response);
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    }
    Take piece(std::string_view piece) override {
        try {
            return on_body_(piece) ? Take::Accepted : Take::Stop;
        } catch (...) {
            failure = std::current_exception();
            return Take::Stop;
        }
    }

    std::exception_ptr failure;  // thrown by a handler, rethrown after the transfer

private:
    const HeadHandler& on_head_;
    const BodyHandler& on_body_;
};

}  // namespace

struct HttpClient::Handles {
    // Declared in this order so the easy handle goes first, then its
    // transfer's header list, then the connection cache of the multi handle.
    std::unique_ptr<CURLM, MultiCleanup> multi;
    detail::Transfer transfer;
    detail::EasyHandle easy;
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
    if (!detail::configure_handle(h->easy.get(), ca_file))
        return Error{"cannot set up the HTTP client (libcurl lacks a needed feature)"};
    // The Transfer only borrows the easy handle; Handles sits on the heap, so both stay where they
    // are when the client is moved.
    h->transfer.easy = h->easy.get();
    return HttpClient(std::move(h));
}

Status HttpClient::perform(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
    if (detail::aborted(request)) return Error{ABORTED_DESCRIPTION};
    Expected<std::string> url = detail::request_form(request.url);
    if (!url) return url.error();

    detail::Transfer& t = h_->transfer;
    Direct receiver(on_head, on_body);
    // The receiver lives on this call's stack, so it is set anew for each request.
    t.receiver = &receiver;
    if (Status started = detail::start_request(t, request, *url); !started) return started;

    CURL* e = h_->easy.get();
    CURLM* m = h_->multi.get();
    if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
    // The transfer is driven here rather than by curl_easy_perform so that the
    // read time-out is measured between waits, not by curl's once-a-second progress.
    CURLcode result = CURLE_OK;
    CURLMcode mc = CURLM_OK;
    detail::Cut cut = detail::Cut::None;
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
        // A running count of 0 also ends the loop, so it cannot spin once curl has nothing left to
        // drive.
        if (done || running == 0) break;
        const auto now = detail::Clock::now();
        cut = detail::overdue(t, now);
        // A cut leaves `result` at CURLE_OK, so finish needs `cut` to tell a transfer ended here
        // from one that succeeded.
        if (cut != detail::Cut::None) break;
        const auto wait = detail::next_check(t, now, std::chrono::milliseconds(1000));
        mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (mc != CURLM_OK) break;
    }
    curl_multi_remove_handle(m, e);  // a connection left in the middle of a body is closed here
    long connects = 0;
    // curl counts only the connections newly opened for this transfer, so a request on a kept one
    // adds 0.
    if (curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) h_->connections += connects;

    // A handler's exception goes before curl's code, which would only report the stop that the
    // exception caused.
    if (receiver.failure) std::rethrow_exception(receiver.failure);
    if (cut == detail::Cut::None && mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
    Status status = detail::finish(t, result, cut);
    // finish can still hand over a late head, so a handler may have thrown since the check above.
    if (receiver.failure) std::rethrow_exception(receiver.failure);
    return status;
}

long HttpClient::connections_opened() const { return h_->connections; }

}  // namespace norvelle::fetch

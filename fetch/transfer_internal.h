#pragma once
// What the one-at-a-time client and the shared network loop have in common:
// the set-up of an easy handle, its callbacks, when the driver must cut a
// transfer short, and how a transfer's end is described. Everything here runs
// on the thread that drives the handle.
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "fetch/http_client.h"

namespace norvelle::fetch::detail {

using Clock = std::chrono::steady_clock;

struct EasyCleanup {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistFree {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Takes a transfer's answer on the driving thread.
class Receiver {
public:
    enum class Take { Accepted, Stop, Pause };  // Pause: the same piece comes again after a resume

    virtual ~Receiver() = default;
    // The final head, once, before any piece. False stops the transfer.
    virtual bool head(Response response) = 0;
    virtual Take piece(std::string_view piece) = 0;
};

// One request's state as its callbacks and its driver see it.
struct Transfer {
    CURL* easy = nullptr;
    Receiver* receiver = nullptr;
    std::string url;  // the request form, for descriptions
    std::chrono::milliseconds read_timeout{0};
    const std::atomic<bool>* abort = nullptr;
    bool fail_on_error_status = false;
    long error_status = 0;            // a final status from 400 to 599 that ended the transfer
    bool head_delivered = false;
    bool stopped = false;             // the receiver asked to read no further
    bool paused = false;              // the receiver holds the body back; no read time-out runs
    bool waiting_for_server = false;  // the request is out; the read time-out runs
    Clock::time_point last_activity = Clock::now();
    std::array<char, CURL_ERROR_SIZE> error{};
    HeaderList headers;  // the list the handle points at
};

// The options every handle carries, whatever it sends. False: libcurl lacks
// a needed feature.
bool configure_handle(CURL* easy, const std::string& ca_file);

// Points `t.easy` at one request (`url` in its request form) and at `t`.
// Resets the rest of `t`; the receiver is kept.
Status start_request(Transfer& t, const HttpRequest& request, const std::string& url);

// Why a driver ends a transfer before curl does.
enum class Cut { None, TimedOut, Aborted, Stopped };
Cut overdue(const Transfer& t, Clock::time_point now);
// How long the driver may wait before `overdue` can change, at most `cap`.
std::chrono::milliseconds next_check(const Transfer& t, Clock::time_point now, std::chrono::milliseconds cap);

bool aborted(const HttpRequest& request);

// After curl finished the transfer with `result` or the driver cut it, with
// the handle still alive: describes a failure, or hands over a head not yet
// delivered (an answer without a body) and succeeds.
Status finish(Transfer& t, CURLcode result, Cut cut);

Response response_of(CURL* easy);

}  // namespace norvelle::fetch::detail

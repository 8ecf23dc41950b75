#pragma once
// A small HTTP/HTTPS client over libcurl. One client sends one request at a
// time and keeps its connections open between requests, so a run of requests
// to the same host shares one connection (keep-alive). fetch::Network sends
// the same requests for many threads at once over one shared loop.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "fetch/failure_cause.h"

namespace norvelle::fetch {

// What a failed request leaves for a caller that may try it again.
struct FailureInfo {
    // A connect or read time-out, or a connection that dropped (reset, closed
    // before the answer or before the body's announced end).
    bool transient = false;
    long error_status = 0;                   // a final status from 400 to 599 that ended the request
    std::optional<std::string> retry_after;  // that answer's Retry-After
    FailureCause cause = FailureCause::None;
};

struct HttpRequest {
    enum class Method { Head, Get };
    Method method = Method::Get;
    std::string url;                   // as written; made sendable by the client
    std::vector<std::string> headers;  // "Name: value", sent in this order
    std::chrono::milliseconds connect_timeout{5000};
    // Bounds each wait for data: the response head and every piece of the
    // body. It restarts whenever bytes arrive.
    std::chrono::milliseconds read_timeout{30000};
    // A final status from 400 to 599 ends the request as a failure whose
    // description names the status; the body is not read.
    bool fail_on_error_status = false;
    // Once set, the request fails within about a tenth of a second (at once
    // when set before it starts). Must outlive the request.
    const std::atomic<bool>* abort = nullptr;
    // Filled when the request fails (reset when it starts); may be null.
    FailureInfo* failure = nullptr;
    // Bounds the whole request, redirects included, however steadily data
    // comes (0: no bound).
    std::chrono::milliseconds total_timeout{0};
    // Bounds the body: an announced length above it ends the request before
    // any body piece, and so does the first piece that would pass it (0: no bound).
    std::uint64_t max_body_bytes = 0;
};

// Why a request failed; the kinds beyond Failed are the client's own checks.
enum class HttpFailure {
    Failed,         // the connection, the protocol, an error status, the abort flag: see the description
    BodyTooLarge,   // above HttpRequest::max_body_bytes
    TotalTimeout,   // HttpRequest::total_timeout passed
    HeadTooLarge,   // a response head longer than MAX_HEAD_BYTES, or a line longer than libcurl takes
    InvalidAnswer,  // an answer HTTP does not allow, such as two different lengths
};

struct HttpError {
    HttpFailure kind = HttpFailure::Failed;
    std::string message;  // the client's own description
};

// Empty on success; otherwise the failure with its kind.
class HttpStatus {
public:
    HttpStatus() = default;
    HttpStatus(HttpError error) : error_(std::move(error)) {}
    HttpStatus(HttpFailure kind, std::string message) : error_(HttpError{kind, std::move(message)}) {}
    HttpStatus(const Error& error) : error_(HttpError{HttpFailure::Failed, error.message}) {}
    HttpStatus(const Status& status) {
        if (!status) error_ = HttpError{HttpFailure::Failed, status.error().message};
    }
    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const HttpError& error() const { return *error_; }

private:
    std::optional<HttpError> error_;
};

// Of one response's head, all its lines together: libcurl keeps them all for
// header look-ups. Newer libcurl refuses heads above 300 KB itself.
inline constexpr std::size_t MAX_HEAD_BYTES = 300 * 1024;

// The head of a request's final response (after redirects).
class Response {
public:
    Response() = default;
    Response(long status, std::vector<std::pair<std::string, std::string>> headers)
        : status_(status), headers_(std::move(headers)) {}

    long status() const { return status_; }
    // The first header of that name, matched in any case.
    std::optional<std::string> header(std::string_view name) const;

private:
    long status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;  // as received, in order
};

// Called once with the final response's head, before any body piece (also
// for an answer without a body). Return false to read no body.
using HeadHandler = std::function<bool(const Response&)>;
// A piece of the body (at most MAX_PIECE bytes, never empty). Return false
// to stop reading.
using BodyHandler = std::function<bool(std::string_view piece)>;

// The description of a request ended by its abort flag.
inline constexpr const char* ABORTED_DESCRIPTION = "Transfer aborted: the run is stopping";

class HttpClient {
public:
    static constexpr long MAX_REDIRECTS = 20;
    static constexpr std::size_t MAX_PIECE = 65536;
    using HeadHandler = fetch::HeadHandler;
    using BodyHandler = fetch::BodyHandler;

    // `ca_file` empty: the system's trusted authorities. A moved-from client
    // may only be assigned to or destroyed.
    static Expected<HttpClient> create(const std::string& ca_file);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request, follows redirects (http and https only, at most
    // MAX_REDIRECTS) and hands the answer over as it arrives, on the calling
    // thread. A handler that stops the transfer is no failure; an exception
    // from a handler ends the transfer and is rethrown. The error is the
    // client's own description.
    HttpStatus perform(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body);

    // Test and benchmark seam: how many connections this client has opened.
    long connections_opened() const;

private:
    struct Handles;
    explicit HttpClient(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> h_;
};

}  // namespace norvelle::fetch

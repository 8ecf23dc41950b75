#pragma once
// A small HTTP/HTTPS client over libcurl. One client sends one request at a
// time and keeps its connections open between requests, so a run of requests
// to the same host shares one connection (keep-alive).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace norvelle::fetch {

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
};

class HttpClient {
public:
    static constexpr long MAX_REDIRECTS = 20;
    static constexpr std::size_t MAX_PIECE = 8192;

    // Called once with the final response's head, before any body piece
    // (also for an answer without a body). Return false to read no body.
    using HeadHandler = std::function<bool(const HttpClient&)>;
    // A piece of the body (at most MAX_PIECE bytes, never empty). Return
    // false to stop reading.
    using BodyHandler = std::function<bool(std::string_view piece)>;

    // `ca_file` empty: the system's trusted authorities. A moved-from client
    // may only be assigned to or destroyed.
    static Expected<HttpClient> create(const std::string& ca_file);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request, follows redirects (http and https only, at most
    // MAX_REDIRECTS) and hands the answer over as it arrives. A handler that
    // stops the transfer is no failure. The error is the client's own description.
    Status perform(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body);

    // The final response of the last request; valid from the head handler on
    // until the next request.
    long status() const;
    // A header of the final response, its name matched in any case.
    std::optional<std::string> header(const char* name) const;

    // Whether the last request failed in a way another try may mend: a
    // connect or read time-out, or a connection that dropped (reset, closed
    // before the answer or before the body's announced end).
    bool last_failure_transient() const;

    // Test and benchmark seam: how many connections this client has opened.
    long connections_opened() const;

private:
    struct Handles;
    explicit HttpClient(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> h_;
};

}  // namespace norvelle::fetch

#pragma once
// One network loop for a whole job: every thread's requests go over one
// libcurl multi handle, driven by one thread of its own, so connections (at
// most MAX_HOST_CONNECTIONS per host, HTTP/2 multiplexed where the server
// offers it), DNS answers and TLS sessions are reused across the job.
//
//   auto network = Network::create(ca_file);      // once per job
//   Fetcher fetcher(options, *network);           // one per worker thread
//
// perform() blocks its caller until the request is done, like
// HttpClient::perform, with the same request semantics. The loop thread only
// moves bytes: the handlers run on the calling thread, so a slow handler
// (a disk write, a log line) holds up its own transfer and no other. A body
// that the caller does not take fast enough is paused after BUFFERED_BYTES.
#include <cstddef>
#include <memory>
#include <string>

#include "common/expected.h"
#include "fetch/http_client.h"

namespace norvelle::fetch {

class Network {
public:
    static constexpr long MAX_HOST_CONNECTIONS = 6;
    static constexpr std::size_t BUFFERED_BYTES = 256 * 1024;

    // `ca_file` empty: the system's trusted authorities.
    static Expected<std::shared_ptr<Network>> create(const std::string& ca_file);
    // Requests still in flight fail; no perform() may start any more.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Thread-safe. As HttpClient::perform.
    Status perform(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body);

    // Test and benchmark seam: how many connections the loop has opened.
    long connections_opened() const;

    struct Impl;

private:
    explicit Network(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvelle::fetch

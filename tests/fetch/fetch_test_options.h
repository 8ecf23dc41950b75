/*
 * Supplies what the fetch tests share: options with sub-second limits, a network loop, and ways to
 * send the same request over either path. A Path value picks the route. BothPaths hands it to a
 * Fetcher, for tests of whole downloads and probes, while Sender goes one layer lower and exposes
 * the handlers and the connection count. A suite derives from BothPaths, is written with TEST_P
 * and is then named once in NORVELLE_ON_BOTH_PATHS.
 */
#pragma once
// Short time-outs, so tests of failures stay fast; users get the real ones.
// Tests of request behaviour run on both paths a request can take: the
// one-at-a-time client and the shared network loop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fetch/fetch.h"
#include "fetch/http_client.h"
#include "fetch/network.h"

namespace norvelle::test {

inline fetch::FetchOptions fast_options(const std::string& ca_file = {}) {
    using namespace std::chrono_literals;
    fetch::FetchOptions o;
    o.probe_connect_timeout = 500ms;
    o.probe_read_timeout = 300ms;
    o.download_connect_timeout = 500ms;
    o.download_read_timeout = 300ms;
    o.ca_file = ca_file;
    return o;
}

enum class Path { OneAtATime, SharedLoop };

inline std::shared_ptr<fetch::Network> make_network(const std::string& ca_file = {}) {
    auto network = fetch::Network::create(ca_file);
    // The message is streamed only when the check fails, so error() is not touched on a good
    // result.
    EXPECT_TRUE(network) << network.error().message;
    // Null tells the caller that creation failed; tests that go on to use the network assert on it
    // first.
    return network ? *network : nullptr;
}

inline fetch::Fetcher make_fetcher(Path path, const fetch::FetchOptions& options) {
    if (path == Path::OneAtATime) return fetch::Fetcher(options);
    // Each call builds a new network, so two fetchers made here share no connections. A test about
    // sharing passes one network to several Fetchers itself.
    return fetch::Fetcher(options, make_network(options.ca_file));
}

// An HttpClient or a Network behind one perform().
class Sender {
public:
    // Fills the one member that belongs to the path; perform() and connections_opened() then
    // choose by whether network_ is set.
    Sender(Path path, const std::string& ca_file = {}) {
        if (path == Path::SharedLoop) {
            network_ = make_network(ca_file);
        } else {
            auto made = fetch::HttpClient::create(ca_file);
            EXPECT_TRUE(made);
            if (made) client_.emplace(std::move(made).value());
        }
    }
    Status perform(const fetch::HttpRequest& request, const fetch::HeadHandler& on_head,
                   const fetch::BodyHandler& on_body) {
        return network_ ? network_->perform(request, on_head, on_body) : client_->perform(request, on_head, on_body);
    }
    long connections_opened() const { return network_ ? network_->connections_opened() : client_->connections_opened(); }

private:
    std::optional<fetch::HttpClient> client_;
    std::shared_ptr<fetch::Network> network_;
};

class BothPaths : public ::testing::TestWithParam<Path> {
protected:
    fetch::Fetcher fetcher(const fetch::FetchOptions& options) { return make_fetcher(GetParam(), options); }
};

inline std::string path_name(const ::testing::TestParamInfo<Path>& info) {
    return info.param == Path::OneAtATime ? "OneAtATime" : "SharedLoop";
}

// The empty prefix leaves test names as Suite.Test/OneAtATime. Names are fully qualified so that
// the macro also works outside this namespace.
#define NORVELLE_ON_BOTH_PATHS(suite)                                                                            \
    INSTANTIATE_TEST_SUITE_P(, suite,                                                                             \
                             ::testing::Values(::norvelle::test::Path::OneAtATime,                              \
                                               ::norvelle::test::Path::SharedLoop),                             \
                             ::norvelle::test::path_name)

}  // namespace norvelle::test

// Many threads over one network loop: results, connection limits and reuse,
// slow answers and slow callers, and the abort flag on both request paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "common/log.h"
#include "fetch/fetch.h"
#include "fetch/network.h"
#include "fetch_test_options.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace norvelle;
using namespace norvelle::fetch;
using norvelle::test::fast_options;
using norvelle::test::HttpServer;
using norvelle::test::make_network;
using norvelle::test::Path;
using norvelle::test::ReceivedRequest;
using norvelle::test::Reply;
using norvelle::test::TempDir;
using namespace std::chrono_literals;

namespace {

// The hex escape ends at P, which is no hex digit, so the first byte stands alone.
const std::string PNG_SIGNATURE("\x89PNG\r\n\x1A\n", 8);

// A body that tells which address was asked for, so a mixed-up answer shows.
std::string body_for(const std::string& target) { return PNG_SIGNATURE + target + std::string(3000, '.'); }

std::string file_text(const std::string& path) {
    const auto bytes = norvelle::test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Counts distinct client ports among the requests received. Requests that share a connection come
// from the same port, so each port stands for one connection.
std::size_t connections_seen(const HttpServer& server) {
    std::set<int> ports;
    for (const auto& r : server.requests()) ports.insert(r.remote_port);
    return ports.size();
}

}  // namespace

TEST(Network, ManyThreadsDownloadThroughOneLoopOverAFewConnections) {
    for (auto scheme : {HttpServer::Scheme::Http, HttpServer::Scheme::Https}) {
        SCOPED_TRACE(scheme == HttpServer::Scheme::Http ? "http" : "https");
        HttpServer server(scheme);
        std::atomic<unsigned> seed{1};
        // Answers come back after small random delays, so transfers overlap and finish out of order.
        auto answer = [&seed](const ReceivedRequest& r) {
            Reply reply = Reply::ok("image/png", body_for(r.target));
            // fetch_add returns the old value, so the first request computes with 1: the product
            // shifted right by 16 is 40503, and 40503 % 15 gives 3 ms. Delays lie between 0 and 14
            // ms. The product is unsigned, so later ones wrap without harm, and the atomic seed
            // lets concurrent requests draw different values.
            reply.delay_head = std::chrono::milliseconds((seed.fetch_add(7919) * 2654435761u >> 16) % 15);
            return reply;
        };
        server.route("/img.png", answer);
        server.route("/show", answer);  // no image extension: probed first

        constexpr int THREADS = 8;
        constexpr int EACH = 25;
        auto network = make_network(server.ca_file());
        ASSERT_TRUE(network);
        TempDir dir;
        log::Capture quiet;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                // Each thread has a Fetcher of its own; what they share is the network, and with
                // it the connections.
                Fetcher fetcher(fast_options(server.ca_file()), network);
                for (int i = 0; i < EACH; ++i) {
                    // The number is unique over all threads: thread 2 at step 3 asks for 2 * 25 +
                    // 3 = 53. As the body repeats the target, no two downloads expect the same
                    // file. Steps 0, 5, 10, 15 and 20 take the address that needs a probe.
                    const std::string target = (i % 5 == 0 ? "/show?n=" : "/img.png?n=") + std::to_string(t * EACH + i);
                    const std::string path = dir.file(std::to_string(t) + "_" + std::to_string(i) + ".png");
                    const DownloadResult r = fetcher.download_image(server.url(target), path);
                    EXPECT_TRUE(r.success()) << r.error_msg;
                    EXPECT_EQ(r.image_path, path);
                    // Compares the whole file, so an answer delivered to the wrong thread, cut
                    // short or mixed with another one fails here.
                    EXPECT_EQ(file_text(path), body_for(target)) << target;
                }
            });
        }
        for (auto& t : threads) t.join();

        const auto requests = server.requests();
        // 8 * 25 = 200 downloads, plus one probe for every fifth of them, 40, makes 240 requests.
        // A repeated or skipped request changes the sum.
        EXPECT_EQ(requests.size(), static_cast<std::size_t>(THREADS * EACH + THREADS * EACH / 5));
        // The limit is checked from both ends: by the ports the server saw and by the network's
        // own count. Both are totals over the run, so closing and reopening connections instead of
        // reusing them would push them past the limit too.
        EXPECT_LE(connections_seen(server), static_cast<std::size_t>(Network::MAX_HOST_CONNECTIONS));
        EXPECT_GE(network->connections_opened(), 1);
        EXPECT_LE(network->connections_opened(), Network::MAX_HOST_CONNECTIONS);
    }
}

TEST(Network, ASlowAnswerHoldsUpNoOtherTransfer) {
    for (auto scheme : {HttpServer::Scheme::Http, HttpServer::Scheme::Https}) {
        SCOPED_TRACE(scheme == HttpServer::Scheme::Http ? "http" : "https");
        HttpServer server(scheme);
        Reply slow = Reply::ok("image/png", PNG_SIGNATURE);
        // Long enough for the twenty quick downloads below to finish well inside it.
        slow.delay_head = 2000ms;
        server.route("/slow.png", slow);
        server.route("/fast.png", Reply::ok("image/png", PNG_SIGNATURE));
        auto network = make_network(server.ca_file());
        ASSERT_TRUE(network);
        FetchOptions options = fast_options(server.ca_file());
        // The 300 ms of fast_options would end the slow download before its answer comes.
        options.download_read_timeout = 10s;
        TempDir dir;
        log::Capture quiet;

        std::atomic<bool> slow_done{false};
        std::thread slow_thread([&] {
            Fetcher fetcher(options, network);
            EXPECT_TRUE(fetcher.download_image(server.url("/slow.png"), dir.file("slow.png")).success());
            slow_done = true;
        });
        while (server.requests().empty()) std::this_thread::sleep_for(1ms);  // the slow one is out first

        Fetcher fetcher(options, network);
        for (int i = 0; i < 20; ++i) {
            const DownloadResult r = fetcher.download_image(server.url("/fast.png?" + std::to_string(i)),
                                                            dir.file(std::to_string(i) + ".png"));
            EXPECT_TRUE(r.success()) << r.error_msg;
        }
        // Must stand before the join, after which the flag is set in any case. Still false here
        // means that all twenty quick downloads ended while the slow one was waiting; had they
        // queued behind it, it would have finished first.
        EXPECT_FALSE(slow_done.load());
        slow_thread.join();
    }
}

TEST(Network, ACallerThatTakesItsTimeIsNoSilentServer) {
    // The loop holds back a body its caller does not take; that pause is no
    // wait for the server and must not end in a read time-out.
    HttpServer server;
    std::string big = PNG_SIGNATURE;
    // Running numbers ("0,1,2,") rather than one repeated character make a lost, doubled or
    // swapped piece show in the final comparison. At three times the buffer size, the body cannot
    // fit in the loop's buffer while the caller sleeps.
    for (int i = 0; big.size() < 3 * Network::BUFFERED_BYTES; ++i) big += std::to_string(i) + ",";
    server.route("/big.png", Reply::ok("image/png", big));
    auto network = make_network();
    ASSERT_TRUE(network);
    HttpRequest request;
    request.url = server.url("/big.png");
    // A fifth of the caller's 1500 ms pause, so counting that pause as server silence would fail
    // the transfer.
    request.read_timeout = 300ms;
    std::string received;
    bool slept = false;
    const Status sent = network->perform(
        request, [](const Response&) { return true; },
        [&](std::string_view piece) {
            EXPECT_LE(piece.size(), HttpClient::MAX_PIECE);
            // Sleeps on the first piece only; the rest are taken at full speed.
            if (!slept) std::this_thread::sleep_for(1500ms);  // beyond the loop's longest sleep
            slept = true;
            received.append(piece);
            return true;
        });
    EXPECT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(received, big);
}

TEST(Network, TheAbortFlagEndsEveryTransferInFlightAndRefusesNewOnes) {
    HttpServer server;
    Reply silent_head = Reply::ok("image/png", PNG_SIGNATURE);
    // The server stays silent for 20 s and the read time-outs below are 30 s, so neither an answer
    // nor a time-out can end a transfer within the 400 ms allowed. That leaves the flag.
    silent_head.delay_head = 20s;
    server.route("/silent-head.png", silent_head);
    Reply stalled_body = Reply::ok("image/png", "");
    stalled_body.pieces = {PNG_SIGNATURE};
    // Announces far more than the few bytes sent, so the client keeps waiting for the rest of the
    // body.
    stalled_body.announced_length = 1'000'000;
    stalled_body.stall_after_pieces = 20s;
    server.route("/stalled-body.png", stalled_body);
    server.route("/silent-probe", silent_head);

    std::atomic<bool> abort{false};
    FetchOptions options = fast_options();
    options.download_read_timeout = 30s;
    options.probe_read_timeout = 30s;
    // The options hold a pointer to the local flag, so it must outlive every transfer. It is
    // declared before the futures, whose destructors wait for their threads.
    options.abort_flag = &abort;
    auto network = make_network();
    ASSERT_TRUE(network);
    TempDir dir;
    log::Capture capture;

    struct Flight {
        Path path;
        std::string address;
    };
    // Covers a wait for the head, a wait within the body and, on the shared loop, a wait within a
    // probe. The shared loop carries four transfers at once, so one flag has to end them all.
    const Flight flights[] = {
        {Path::SharedLoop, "/silent-head.png"}, {Path::SharedLoop, "/stalled-body.png"},
        {Path::SharedLoop, "/silent-probe"},     {Path::SharedLoop, "/stalled-body.png"},
        {Path::OneAtATime, "/silent-head.png"}, {Path::OneAtATime, "/stalled-body.png"},
    };
    using Clock = std::chrono::steady_clock;
    std::vector<std::future<std::pair<DownloadResult, Clock::time_point>>> results;
    int n = 0;
    for (const Flight& f : flights) {
        const std::string path = dir.file(std::to_string(n++) + ".png");
        // The launch policy is needed: a deferred task would not start before get(), and the wait
        // for six requests below would never end. The flight and the path are captured by value
        // because they change with each turn of the loop.
        results.push_back(std::async(std::launch::async, [&, f, path] {
            Fetcher fetcher = f.path == Path::SharedLoop ? Fetcher(options, network) : Fetcher(options);
            DownloadResult r = fetcher.download_image(server.url(f.address), path);
            // The time is taken in the worker, so the order in which the results are collected
            // later does not count.
            return std::make_pair(r, Clock::now());
        }));
    }
    while (server.requests().size() < std::size(flights)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);  // the stalled bodies have begun
    const auto set_at = Clock::now();
    abort = true;
    const std::string reason = std::string("下载图片时出错: ") + ABORTED_DESCRIPTION;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto [r, ended] = results[i].get();
        SCOPED_TRACE(flights[i].address);
        // The address without an image extension was being probed: no image, no download.
        EXPECT_EQ(r.error_msg, flights[i].address == "/silent-probe" ? "URL不是图片，跳过下载" : reason);
        // Measured from just before the flag was set. The bound is far below the 20 s silence and
        // the 30 s time-outs.
        EXPECT_LT(ended - set_at, 400ms);
    }
    // The aborted probe leaves its reason in the log alone, since its caller sees just a "no
    // image" answer.
    EXPECT_TRUE(capture.contains(log::Level::Error, std::string("HEAD请求失败: ") + ABORTED_DESCRIPTION));

    // Nothing new goes out once the flag is set, on either path.
    server.clear_requests();
    // The flag is still set. The image address would go straight to a download and the other one
    // to a probe, so both kinds of request are tried on each path.
    for (Path p : {Path::SharedLoop, Path::OneAtATime}) {
        Fetcher fetcher = p == Path::SharedLoop ? Fetcher(options, network) : Fetcher(options);
        const DownloadResult r = fetcher.download_image(server.url("/a.png"), dir.file("late.png"));
        EXPECT_EQ(r.error_msg, reason);
        EXPECT_FALSE(fetcher.check_if_image(server.url("/a")));
    }
    EXPECT_TRUE(server.requests().empty());
}

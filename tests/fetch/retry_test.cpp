// Retrying failed downloads and probes: which failures are tried again, how
// long the waits are, the Referer of the second try after 401/403, and that
// the last attempt's reason is the one reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "fetch/fetch.h"
#include "fetch_test_options.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace norvelle;
using namespace norvelle::fetch;
using norvelle::test::HttpServer;
using norvelle::test::ReceivedRequest;
using norvelle::test::Reply;
using norvelle::test::TempDir;
using namespace std::chrono_literals;

namespace {

// The body is the eight-byte PNG signature plus 120 filler bytes, 128 in all. It has no chunks, so
// tests using it can check a file's length but can't decode it.
const std::string PNG = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(120, 'p');

Reply with_header(Reply reply, const std::string& name, const std::string& value) {
    reply.headers.emplace_back(name, value);
    return reply;
}

// Answers the n-th request with the n-th reply, the last one from then on.
HttpServer::Handler in_turn(std::vector<Reply> replies) {
    // The counter sits behind a shared pointer so that copies of the returned lambda go on
    // counting together. Being atomic, it gives each request its own index even when two arrive at
    // once.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [replies = std::move(replies), next](const ReceivedRequest&) {
        const std::size_t i = (*next)++;
        // With two replies the indexes 0, 1, 2 pick replies 0, 1, 1. The list must hold at least
        // one reply: for an empty one size() - 1 wraps round and the index is out of range.
        return replies[std::min(i, replies.size() - 1)];
    };
}

// A fetcher whose waits are recorded instead of slept.
struct Recorded {
    std::vector<std::chrono::milliseconds> waits;
    // The answer given to every wait; false tells the fetcher to stop instead of trying again.
    bool go_on = true;
    FetchOptions options() {
        FetchOptions o = norvelle::test::fast_options();
        // The callback keeps a pointer to this object, so a Recorded has to outlive the Fetcher
        // built from its options and must not be moved meanwhile. The tests declare it outside the
        // Fetcher's block for that.
        o.wait = [this](std::chrono::milliseconds d) {
            waits.push_back(d);
            return go_on;
        };
        return o;
    }
};

class DownloadRetry : public norvelle::test::BothPaths {};
class ProbeRetry : public norvelle::test::BothPaths {};
NORVELLE_ON_BOTH_PATHS(DownloadRetry);
NORVELLE_ON_BOTH_PATHS(ProbeRetry);

}  // namespace

TEST(RetryAfter, SecondsAndHttpDates) {
    // A fixed present makes the date cases exact: 19:50:07 less 19:50:00 gives 7000 ms, whatever
    // the real clock says.
    const clock::TimePoint now = std::chrono::system_clock::from_time_t(1797623400);  // Fri, 18 Dec 2026 19:50:00 GMT
    struct Case {
        const char* value;
        std::optional<std::chrono::milliseconds> delay;
    } const cases[] = {
        {"5", 5000ms},
        {" 0 ", 0ms},
        {"Fri, 18 Dec 2026 19:50:07 GMT", 7000ms},      // IMF-fixdate
        {"Friday, 18-Dec-26 19:50:09 GMT", 9000ms},    // RFC 850
        {"Fri Dec 18 19:50:03 2026", 3000ms},          // asctime
        {"Fri, 18 Dec 2026 19:00:00 GMT", 0ms},        // already past
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
    };
    // A delay of zero and no delay at all are different answers: a date already past means 0 ms,
    // while "-1", "1.5" or an empty value gives nullopt.
    for (const Case& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.delay) << c.value;
}

// The scheme is lowercased and user and password are dropped, but the host keeps its capitals and
// an explicit port stays. An address without a host yields an empty string.
TEST(OriginReferer, SchemeHostAndPortOfTheAddressItself) {
    EXPECT_EQ(origin_referer("https://cdn.example.com/a/b.png?x=1#f"), "https://cdn.example.com/");
    EXPECT_EQ(origin_referer("HTTP://user:pw@Img.Example.com:8080/x.jpg"), "http://Img.Example.com:8080/");
    EXPECT_EQ(origin_referer("http:///x.png"), "");
}

// The waits are 1000 ms before the second attempt and 3000 ms before the third, which is the last.
// A Retry-After of 2 replaces the first wait with 2000 ms; one of 60 is ignored and the usual 1000
// ms applies.
TEST_P(DownloadRetry, WhichFailuresAreTriedAgainAndHowLongItWaits) {
    const std::string error503 = "下载图片时出错: The requested URL returned error: 503";
    Reply stall = Reply::ok("image/png", PNG);
    stall.delay_head = 1000ms;  // beyond the 300 ms read time-out
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
        std::string error_msg;  // empty: success
    };
    // In each row the number of waits is one less than the number of requests. A single 503 reply
    // is repeated by in_turn, so that row sees three requests and the waits 1000 and 3000.
    const Case cases[] = {
        {"503 then 200", {Reply::status_only(503), Reply::ok("image/png", PNG)}, 2, {1000ms}, ""},
        {"502, 504, then 200",
         {Reply::status_only(502), Reply::status_only(504), Reply::ok("image/png", PNG)}, 3, {1000ms, 3000ms}, ""},
        {"503 every time: the last reason", {Reply::status_only(503)}, 3, {1000ms, 3000ms}, error503},
        {"503 then 404: the 404 is the reason", {Reply::status_only(503), Reply::status_only(404)}, 2, {1000ms},
         "下载图片时出错: The requested URL returned error: 404"},
        {"404 is not retried", {Reply::status_only(404)}, 1, {}, "下载图片时出错: The requested URL returned error: 404"},
        {"429 with Retry-After 2", {with_header(Reply::status_only(429), "Retry-After", "2"), Reply::ok("image/png", PNG)},
         2, {2000ms}, ""},
        {"a Retry-After beyond 10 s is not waited for",
         {with_header(Reply::status_only(503), "Retry-After", "60"), Reply::ok("image/png", PNG)}, 2, {1000ms}, ""},
        {"read time-out then 200", {stall, Reply::ok("image/png", PNG)}, 2, {1000ms}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.route("/a.png", in_turn(c.replies));
        TempDir dir;
        Recorded recorded;
        log::Capture capture;
        DownloadResult result;
        {
            Fetcher fetcher = this->fetcher(recorded.options());
            result = fetcher.download_image(server.url("/a.png"), dir.file("a.png"));
        }
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(recorded.waits, c.waits);
        EXPECT_EQ(result.success(), c.error_msg.empty());
        EXPECT_EQ(result.error_msg, c.error_msg);
        if (result.success()) {
            EXPECT_EQ(norvelle::test::read_file(result.image_path).size(), PNG.size());
        }
        // One WARNING per retry, naming the address; one ERROR only for the final failure.
        const auto warnings = capture.messages(log::Level::Warning);
        // Each wait goes with one warning, so a success after two retries still leaves two
        // warnings but no error.
        EXPECT_EQ(warnings.size(), c.waits.size());
        for (const auto& w : warnings) EXPECT_NE(w.find(server.url("/a.png")), std::string::npos) << w;
        EXPECT_EQ(capture.messages(log::Level::Error).empty(), result.success());
    }
}

TEST_P(DownloadRetry, AHotlinkCheckGetsTheOriginsRefererOnce) {
    HttpServer server;
    // The handler compares the whole header, so the port and the closing slash have to match
    // exactly.
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    server.route("/guarded.png", [origin](const ReceivedRequest& r) {
        return r.header("Referer") == origin ? Reply::ok("image/png", PNG) : Reply::status_only(403);
    });
    server.route("/closed.png", Reply::status_only(401));
    TempDir dir;
    Recorded recorded;
    {
        Fetcher fetcher = this->fetcher(recorded.options());
        const DownloadResult ok = fetcher.download_image(server.url("/guarded.png"), dir.file("g.png"));
        EXPECT_TRUE(ok.success()) << ok.error_msg;
        const DownloadResult refused = fetcher.download_image(server.url("/closed.png"), dir.file("c.png"));
        EXPECT_EQ(refused.error_msg, "下载图片时出错: The requested URL returned error: 401");
    }
    const auto requests = server.requests();
    // The four requests are two per address: a plain one that is refused, then one with the
    // Referer. Request 2 is plain again, so the Referer that worked for the first address isn't
    // carried over to the second. The assertion stops the test before the indexing below could run
    // past the end.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].has_header("Referer"));
    EXPECT_EQ(requests[1].header("Referer"), origin);
    EXPECT_FALSE(requests[2].has_header("Referer"));
    EXPECT_EQ(requests[3].header("Referer"), origin);
    EXPECT_TRUE(recorded.waits.empty());  // the Referer try goes at once
}

TEST_P(DownloadRetry, AStoppedRunTriesNoMore) {
    HttpServer server;
    server.route("/a.png", Reply::status_only(503));
    TempDir dir;
    Recorded recorded;
    // The first wait is refused, so the 503 that would otherwise bring three requests brings one.
    recorded.go_on = false;
    {
        Fetcher fetcher = this->fetcher(recorded.options());
        EXPECT_FALSE(fetcher.download_image(server.url("/a.png"), dir.file("a.png")).success());
    }
    EXPECT_EQ(server.requests().size(), 1u);

    // The run's own waiter gives up at once when the stop flag is set.
    std::atomic<bool> stop{true};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(stoppable_waiter(&stop)(10s));
    // The waiter is asked for 10 s, so returning within 5 s shows that it didn't sleep the time
    // out, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The busy address takes a 503, one wait and a success; the guarded one takes a 403 and then the
// Referer at once. That makes four requests but only one recorded wait.
TEST_P(ProbeRetry, TheProbeIsRetriedLikeTheDownload) {
    HttpServer server;
    server.route("/busy", in_turn({Reply::status_only(503), Reply::ok("image/png", "")}));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    server.route("/guarded", [origin](const ReceivedRequest& r) {
        return r.header("Referer") == origin ? Reply::ok("image/jpeg", "") : Reply::status_only(403, "text/html");
    });
    Recorded recorded;
    {
        Fetcher fetcher = this->fetcher(recorded.options());
        EXPECT_TRUE(fetcher.check_if_image(server.url("/busy")));
        EXPECT_TRUE(fetcher.check_if_image(server.url("/guarded")));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(requests[3].header("Referer"), origin);
    EXPECT_EQ(recorded.waits, std::vector<std::chrono::milliseconds>{1000ms});
}

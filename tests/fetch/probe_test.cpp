// The HEAD probe and the HTTP client under it, against the in-process server.
#include <gtest/gtest.h>

#include <chrono>

#include "common/log.h"
#include "fetch/fetch.h"
#include "fetch/http_client.h"
#include "fetch_test_options.h"
#include "support/http_server.h"

using namespace norvelle;
using namespace norvelle::fetch;
using norvelle::test::fast_options;
using norvelle::test::HttpServer;
using norvelle::test::ReceivedRequest;
using norvelle::test::Reply;
using namespace std::chrono_literals;

namespace {

// Keeps every name in the order stored, so a header the client adds on its own makes the
// comparison fail.
std::vector<std::string> names_of(const ReceivedRequest& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    return names;
}

class CheckIfImage : public norvelle::test::BothPaths {};
NORVELLE_ON_BOTH_PATHS(CheckIfImage);

}  // namespace

TEST_P(CheckIfImage, JudgesTheFinalAnswersContentTypeOnly) {
    HttpServer server;
    // A 404 that is typed as an image still counts as one: the status plays no part in the
    // verdict.
    server.route("/missing", Reply::status_only(404, "image/png"));
    server.route("/page", Reply::ok("text/html; charset=utf-8", "<html></html>"));
    server.route("/untyped", Reply::status_only(200));
    server.route("/capitals", Reply::ok("IMAGE/JPEG", ""));
    // The redirect is followed and the verdict comes from /capitals, whose upper-case type must
    // match as well.
    server.route("/moved", Reply::redirect("/capitals", 301));
    // A GET would find an image here. The expected false shows that a refused HEAD is not followed
    // by a GET.
    server.route("/no-head", [](const ReceivedRequest& r) {
        return r.method == "HEAD" ? Reply::status_only(405, "text/html", "<h1>405</h1>") : Reply::ok("image/png", "x");
    });
    server.route("/%E5%9B%BE%20%E7%89%87", Reply::ok("image/gif", ""));  // "/图 片"
    // The address with blanks has to stay last, because the check after the loop looks at the last
    // request received.
    const std::pair<const char*, bool> cases[] = {
        {"/missing", true}, {"/page", false},    {"/untyped", false},  {"/capitals", true},
        {"/moved", true},   {"/no-head", false}, {"/图 片?a=b c", true},
    };
    // Without this-> the name would mean the variable being declared, not the method of the
    // fixture.
    Fetcher fetcher = this->fetcher(fast_options());
    for (const auto& [path, image] : cases) {
        log::Capture capture;
        EXPECT_EQ(fetcher.check_if_image(server.url(path)), image) << path;
        // The one opening message is all that may be logged, also where the verdict is false: an
        // answer that is no image is no error.
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"发送请求检查是否为图片类型"}) << path;
    }
    // Blanks and Chinese characters went out percent-encoded.
    EXPECT_EQ(server.requests().back().target, "/%E5%9B%BE%20%E7%89%87?a=b%20c");
}

TEST_P(CheckIfImage, SendsExactlyTheThreeProbeHeaders) {
    HttpServer server;
    server.route("/x", Reply::ok("image/png", ""));
    Fetcher fetcher = this->fetcher(fast_options());
    ASSERT_TRUE(fetcher.check_if_image(server.url("/x")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& r = requests[0];
    EXPECT_EQ(r.method, "HEAD");
    // Host is the fourth name because HTTP/1.1 requires it; the other three are the probe's own.
    EXPECT_EQ(names_of(r), (std::vector<std::string>{"Accept", "Host", "Sec-Fetch-Dest", "User-Agent"}));
    EXPECT_EQ(r.header("User-Agent"), BROWSER_USER_AGENT);
    EXPECT_EQ(r.header("Accept"), IMAGE_ACCEPT);
    EXPECT_EQ(r.header("Sec-Fetch-Dest"), "image");
}

TEST_P(CheckIfImage, AFailedRequestLogsOnceAndAnswersFalse) {
    HttpServer server;
    // The lambda is called on the spot, so the route gets a finished Reply. Its 1500 ms delay is
    // five times the read time-out of fast_options.
    server.route("/slow.png", [] {
        Reply r = Reply::ok("image/png", "");
        r.delay_head = 1500ms;
        return r;
    }());
    server.route("/to-ftp", Reply::redirect("ftp://127.0.0.1/a.png"));
    // The case below uses options without this server's CA file, so the certificate check fails.
    // The last line of the test repeats the request with the file.
    HttpServer tls(HttpServer::Scheme::Https);
    tls.route("/a", Reply::ok("image/png", ""));

    struct Case {
        const char* name;
        std::string url;
        FetchOptions options;
    };
    const Case cases[] = {
        {"read time-out", server.url("/slow.png"), fast_options()},
        {"refused", "http://127.0.0.1:" + std::to_string(HttpServer::refused_port()) + "/a", fast_options()},
        {"untrusted certificate", tls.url("/a"), fast_options()},
        {"redirect to ftp", server.url("/to-ftp"), fast_options()},
        {"unsendable address", "http://bad host/a", fast_options()},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the count of errors to that case alone.
        log::Capture capture;
        Fetcher fetcher = this->fetcher(c.options);
        EXPECT_FALSE(fetcher.check_if_image(c.url)) << c.name;
        const auto errors = capture.messages(log::Level::Error);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        // rfind with position 0 can match only at the very start, which makes this a test for the
        // prefix. The next check asks that some reason follows it.
        EXPECT_EQ(errors[0].rfind("HEAD请求失败: ", 0), 0u) << errors[0];
        EXPECT_GT(errors[0].size(), std::string("HEAD请求失败: ").size()) << c.name;
    }
    // The same server is reached once its authority is trusted.
    EXPECT_TRUE(this->fetcher(fast_options(tls.ca_file())).check_if_image(tls.url("/a")));
}

TEST_P(CheckIfImage, TheReadTimeOutBoundsEachWaitNotTheWholeAnswer) {
    HttpServer server;
    Reply trickle = Reply::ok("image/png", "");
    // Six pieces have five pauses between them: 5 * 120 ms = 600 ms, while no single wait comes
    // near 300 ms.
    trickle.pieces = {"\x89PNG", "aaaa", "bbbb", "cccc", "dddd", "eeee"};
    trickle.pause = 120ms;  // 600 ms in all, under a 300 ms read time-out
    server.route("/trickle.png", trickle);
    Reply stall = trickle;
    // Now a single pause exceeds the time-out, so the request must fail after the first piece.
    stall.pause = 500ms;
    server.route("/stall.png", stall);

    // Works below the Fetcher, because the test needs the pieces as they arrive and the exact
    // error text.
    norvelle::test::Sender client(GetParam());
    HttpRequest request;
    request.read_timeout = 300ms;
    std::string body;
    auto collect = [&body](std::string_view piece) {
        body.append(piece);
        return true;
    };
    auto head = [](const Response&) { return true; };

    request.url = server.url("/trickle.png");
    Status whole = client.perform(request, head, collect);
    EXPECT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(body, "\x89PNGaaaabbbbccccddddeeee");

    // The collector appends to the same string, so the first body must go before the second
    // request.
    body.clear();
    request.url = server.url("/stall.png");
    Status cut = client.perform(request, head, collect);
    ASSERT_FALSE(cut);
    // The figure in the message is the request's own read_timeout.
    EXPECT_EQ(cut.error().message, "Read timed out: no data from the server for 300 ms");
    // What arrived before the cut was already handed to the caller; a failed request does not mean
    // an empty body.
    EXPECT_EQ(body, "\x89PNG");
}

TEST_P(CheckIfImage, RequestsInARowToTheSameHostShareOneConnection) {
    for (auto scheme : {HttpServer::Scheme::Http, HttpServer::Scheme::Https}) {
        HttpServer server(scheme);
        // Two GETs of 20000 bytes make the 40000 expected below; the two HEADs must add nothing,
        // though they go through the same body handler.
        server.route("/a.png", Reply::ok("image/png", std::string(20000, 'x')));
        norvelle::test::Sender client(GetParam(), server.ca_file());
        HttpRequest get;
        get.url = server.url("/a.png");
        HttpRequest head = get;
        head.method = HttpRequest::Method::Head;
        std::size_t received = 0;
        std::size_t largest_piece = 0;
        auto on_body = [&](std::string_view piece) {
            received += piece.size();
            largest_piece = std::max(largest_piece, piece.size());
            return true;
        };
        auto on_head = [](const Response& c) {
            EXPECT_EQ(c.status(), 200);
            // The odd capitals check that header names are matched without regard to case. With
            // value_or a missing header fails the comparison instead of reading an empty optional.
            EXPECT_EQ(c.header("content-TYPE").value_or("?"), "image/png");
            EXPECT_FALSE(c.header("X-None").has_value());
            return true;
        };
        // The order tries reuse from HEAD to GET, GET to GET and GET to HEAD. A HEAD answer whose
        // announced length was waited for as a body would hold up the next request.
        for (const HttpRequest* r : {&head, &get, &get, &head}) ASSERT_TRUE(client.perform(*r, on_head, on_body));
        EXPECT_EQ(received, 40000u);
        EXPECT_LE(largest_piece, HttpClient::MAX_PIECE);
        EXPECT_EQ(client.connections_opened(), 1);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 4u);
        // The server's view must agree with the client's count: one remote port for all four
        // requests.
        for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port);
    }
}

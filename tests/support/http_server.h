#pragma once
// An in-process HTTP or HTTPS server for tests, listening on 127.0.0.1 at a
// free port. Each path gets a scripted reply; every request is recorded.
//
//   norvelle::test::HttpServer server;                          // plain HTTP
//   server.route("/a.png", Reply::ok("image/png", png_bytes));
//   fetch(server.url("/a.png"));
//   server.requests()[0].header("User-Agent");
//
//   norvelle::test::HttpServer tls(HttpServer::Scheme::Https);  // HTTPS
//   options.ca_file = tls.ca_file();   // the CA that signed its certificate
//
// The HTTPS certificate is made at run time for "localhost" and 127.0.0.1 and
// signed by a CA made for this server alone, so nothing else trusts it.
//
// A path without a route answers 404 (text/plain, "no route"). GET and HEAD
// share a route; the reply to a HEAD carries the headers without the body.
// Replies that stall (delays, pauses) wake up early when the server stops, so
// destroying the server never waits for them. A client that still holds an
// idle kept-alive connection does hold it up, for at most a second: destroy
// clients (a fetch::Fetcher) before the server.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvelle::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 200;
    // Sent as given. Without a "Content-Type" entry none is sent, unless the
    // body is not empty (the server library then adds "text/plain"); to send
    // a body without a usable type, give "Content-Type" an empty value.
    HeaderList headers;
    std::string body;

    std::chrono::milliseconds delay_head{0};  // silence before the status line
    // When `pieces` is not empty it replaces `body`: the pieces go out one by
    // one with `pause` before each piece after the first. The Content-Length
    // announces `announced_length` when it is set (a larger value makes the
    // body end early), else the pieces' total.
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause{0};
    long long announced_length = -1;
    // After the last piece, keep the connection open and silent this long,
    // then drop it (a transfer that breaks off in the middle).
    std::chrono::milliseconds stall_after_pieces{0};
    // `body` (or filler when empty) sent over and over until the client goes
    // away or the server stops: an endless body. It is announced as
    // `announced_length` when that is set, else sent with no length at all.
    bool endless = false;

    static Reply ok(std::string content_type, std::string body);
    static Reply status_only(int status, std::string content_type = {}, std::string body = {});
    static Reply redirect(std::string location, int status = 302);
};

struct ReceivedRequest {
    std::string method;
    std::string target;  // as sent on the request line, nothing decoded
    std::string path;    // `target` up to the question mark
    HeaderList headers;  // as received, in the server library's order (sorted by name)
    int remote_port = 0; // tells connections apart: equal ports, one connection

    // The value of a header, matched in any case; empty when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

class HttpServer {
public:
    enum class Scheme { Http, Https };
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    explicit HttpServer(Scheme scheme = Scheme::Http);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:{port}{path}" (https for an HTTPS server); `host`
    // replaces 127.0.0.1, e.g. "localhost" for a second host name.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    // PEM file of the CA behind an HTTPS server's certificate; empty for HTTP.
    const std::string& ca_file() const;

    // Routes by the exact path (without the query). A later route for the
    // same path replaces the earlier one.
    void route(const std::string& path, Reply reply);
    void route(const std::string& path, Handler handler);

    std::vector<ReceivedRequest> requests() const;
    void clear_requests();

    // The port of a server that has stopped listening: connecting is refused.
    static int refused_port();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvelle::test

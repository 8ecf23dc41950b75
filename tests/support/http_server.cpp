/*
 * Runs a cpp-httplib server on its own thread and answers GET requests from a table of scripted
 * replies. A request enters Impl::serve on a library thread, is recorded, finds its handler by
 * path, and the resulting Reply becomes a plain body, timed pieces or an endless stream. The
 * test's own thread reaches the same routes and request log under one mutex. The constructor
 * returns once the server is running; the destructor first wakes sleeping replies, then stops the
 * server and joins its thread. For HTTPS, a CA and a server certificate are made before anything
 * listens.
 */
#include "http_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace norvelle::test {
namespace {

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// --- A CA and a server certificate signed by it, made with OpenSSL -------

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// `issuer` is the certificate itself when it is self-signed. OpenSSL needs both for values worked
// out from a key, such as "hash" and "keyid:always", so the public key must be set before this is
// called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a slightly slow clock still accepts it, until 7 * 24 * 3600 =
    // 604800 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (!issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

void write_pem(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "CA file");
    // The result is kept until the file is closed, since check() may throw.
    const bool ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    check(ok, "PEM_write_X509");
}

HeaderList received_headers(const httplib::Headers& headers) {
    HeaderList out;
    for (const auto& [name, value] : headers) {
        // The server library files the peer's addresses among the headers.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        out.emplace_back(name, value);
    }
    return out;
}

}  // namespace

// --- Reply and ReceivedRequest --------------------------------------------

Reply Reply::ok(std::string content_type, std::string body) {
    Reply r;
    // An empty type adds no header entry at all, unlike an explicit "Content-Type" entry with an
    // empty value.
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Reply Reply::status_only(int status, std::string content_type, std::string body) {
    Reply r = ok(std::move(content_type), std::move(body));
    r.status = status;
    return r;
}

Reply Reply::redirect(std::string location, int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

std::string ReceivedRequest::header(const std::string& name) const {
    // The first match wins. A header sent with an empty value looks like an absent one here;
    // has_header() tells them apart.
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return {};
}

bool ReceivedRequest::has_header(const std::string& name) const {
    for (const auto& h : headers)
        if (same_name(h.first, name)) return true;
    return false;
}

// --- HttpServer ---------------------------------------------------------

struct HttpServer::Impl {
    Scheme scheme = Scheme::Http;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    // Holds ca.pem and is deleted with the server, so the path in `ca_file` is good only while the
    // HttpServer lives. Null for plain HTTP.
    std::unique_ptr<TempDir> dir;
    std::string ca_file;

    // Guards `stopping`, `routes` and `requests`, which the library's threads share with the test.
    // The fields above are filled in by the constructor.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, Handler> routes;
    std::vector<ReceivedRequest> requests;

    // Returns false when the server is stopping.
    bool sleep_for(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for releases the mutex while it waits, so other requests can go on. The predicate
        // covers spurious wake-ups and a stop that came before the wait; its value, true for
        // stopping, is inverted.
        return !wake.wait_for(lock, duration, [this] { return stopping; });
    }

    void serve(const httplib::Request& req, httplib::Response& res);
};

void HttpServer::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest received;
    received.method = req.method;
    received.target = req.target;
    // "/a.png?x=1" has its question mark at 6 and gives "/a.png"; without one, find() returns npos
    // and the whole target is kept.
    received.path = req.target.substr(0, req.target.find('?'));
    received.headers = received_headers(req.headers);
    received.remote_port = req.remote_port;

    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the reply is made, so a test can see a request whose reply is still
        // delayed.
        requests.push_back(received);
        auto it = routes.find(received.path);
        // Copied out so that the handler runs without the lock: it may call route() or requests()
        // itself without a deadlock.
        if (it != routes.end()) handler = it->second;
    }
    Reply reply = handler ? handler(received) : Reply::status_only(404, "text/plain", "no route");

    if (reply.delay_head.count() > 0 && !sleep_for(reply.delay_head)) {
        res.status = 503;
        return;
    }
    res.status = reply.status;
    std::string content_type;
    bool has_type = false;
    for (const auto& [name, value] : reply.headers) {
        if (same_name(name, "Content-Type")) {
            content_type = value;
            has_type = true;
        } else {
            res.set_header(name, value);
        }
    }
    if (reply.endless) {
        // The filler is 64 * 1024 = 65536 bytes. The lambda keeps a copy because the library calls
        // it after serve() has returned and `reply` is gone.
        const std::string chunk = reply.body.empty() ? std::string(64 * 1024, 'x') : reply.body;
        auto more = [this, chunk](httplib::DataSink& sink) {
            {
                // The lock covers only the check: the write can block on a slow client, and the
                // destructor must still get the mutex.
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) return false;
            }
            return sink.write(chunk.data(), chunk.size());
        };
        if (reply.announced_length >= 0)
            res.set_content_provider(static_cast<size_t>(reply.announced_length), content_type,
                                     [more](size_t, size_t, httplib::DataSink& sink) { return more(sink); });
        else
            res.set_content_provider(content_type, [more](size_t, httplib::DataSink& sink) { return more(sink); });
        return;
    }
    if (reply.pieces.empty()) {
        if (has_type) res.set_header("Content-Type", content_type);
        res.body = reply.body;
        return;
    }

    size_t total = 0;
    for (const auto& p : reply.pieces) total += p.size();
    // Pieces "abc" and "de" total 5. With `announced_length` 10 the client is told 10 and gets 5;
    // with -1 it is told 5.
    const size_t announced = reply.announced_length >= 0 ? static_cast<size_t>(reply.announced_length) : total;
    auto pieces = reply.pieces;
    auto pause = reply.pause;
    auto stall = reply.stall_after_pieces;
    res.set_content_provider(announced, content_type,
                             [this, pieces, pause, stall, total](size_t offset, size_t, httplib::DataSink& sink) {
                                 // `offset` counts the body bytes sent so far. With 5 bytes
                                 // announced as 10, the first call has offset 0 and sends all
                                 // pieces; the second has offset 5 and ends here. When nothing
                                 // more is announced the library does not ask again, so the stall
                                 // needs a larger `announced_length`.
                                 if (offset >= total) {
                                     // Everything scripted went out; the announced rest never comes.
                                     sleep_for(stall);
                                     return false;
                                 }
                                 for (size_t i = 0; i < pieces.size(); ++i) {
                                     if (i > 0 && pause.count() > 0 && !sleep_for(pause)) return false;
                                     if (!sink.write(pieces[i].data(), pieces[i].size())) return false;
                                 }
                                 return true;
                             });
}

HttpServer::HttpServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
    impl_->scheme = scheme;
    if (scheme == Scheme::Https) {
        impl_->dir = std::make_unique<TempDir>();
        Key ca_key(EVP_EC_gen("P-256"));
        Key server_key(EVP_EC_gen("P-256"));
        check(ca_key && server_key, "EVP_EC_gen");
        Cert ca = make_cert(ca_key.get(), "Norvelle test CA", 1, nullptr, nullptr);
        Cert cert = make_cert(server_key.get(), "localhost", 2, ca.get(), ca_key.get());
        impl_->ca_file = impl_->dir->file("ca.pem");
        write_pem(impl_->ca_file, ca.get());
        // The server's TLS context keeps its own references to both.
        impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), server_key.get());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    if (!impl_->server->is_valid()) throw std::runtime_error("test server: invalid set-up");
    // A high limit keeps the library from closing a connection merely for its number of requests,
    // which would show up as a new `remote_port`.
    impl_->server->set_keep_alive_max_count(100000);
    // Stopping waits for idle kept-alive connections until this time-out.
    impl_->server->set_keep_alive_timeout(1);
    impl_->server->set_tcp_nodelay(true);  // else small replies wait out the peer's delayed ACK
    Impl* impl = impl_.get();
    impl_->server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); });
    // Binding before the thread starts makes the port known here and lets a failure throw to the
    // caller.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
    // The loop below waits until the server runs, so that clients can connect and the destructor
    // can stop it as soon as the constructor returns.
    impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
    {
        // Set under the mutex so that a reply between its check and its wait cannot miss the
        // wake-up.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->server->stop();
    // After the join the listening thread no longer uses Impl, which is freed next.
    if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(const std::string& path, const std::string& host) const {
    return std::string(impl_->scheme == Scheme::Https ? "https://" : "http://") + host + ":" +
           std::to_string(impl_->port) + path;
}

const std::string& HttpServer::ca_file() const { return impl_->ca_file; }

void HttpServer::route(const std::string& path, Reply reply) {
    route(path, [reply](const ReceivedRequest&) { return reply; });
}

// A request already past its look-up keeps its copy of the old handler. Handlers run on library
// threads, perhaps several at once, so they must guard any state they share.
void HttpServer::route(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routes[path] = std::move(handler);
}

// Returns a copy, so the caller can walk it while new requests come in.
std::vector<ReceivedRequest> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

void HttpServer::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

int HttpServer::refused_port() {
    HttpServer gone;
    return gone.port();  // closed again when `gone` stops
}

}  // namespace norvelle::test

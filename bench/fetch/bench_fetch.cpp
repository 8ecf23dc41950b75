// Downloads N small images from the in-process server over HTTP and HTTPS.
// One after another, as a job with one worker does: once with one Fetcher for
// the whole run (the connection is kept alive) and once with a new Fetcher per
// image; prints requests per second and the client thread's CPU time per
// request. Then from several threads through one shared Network against one
// Fetcher one at a time, with the server answering at once and after a delay
// (a distant host); prints wall time and connections opened.
//
//   bench_fetch [count=1000] [bytes=4096] [threads=8] [delay_ms=20]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#define NORVELLE_HAVE_RUSAGE 1
#endif

#include "common/log.h"
#include "fetch/fetch.h"
#include "fetch/network.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace norvelle;

namespace {

// CPU seconds (user + system) of the calling thread where the system tells
// them apart, else of the whole process.
double cpu_seconds() {
#ifdef NORVELLE_HAVE_RUSAGE
    rusage u{};
#ifdef RUSAGE_THREAD
    getrusage(RUSAGE_THREAD, &u);
#else
    getrusage(RUSAGE_SELF, &u);
#endif
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#else
    return 0.0;
#endif
}

struct Figures {
    double seconds = 0;
    double cpu = 0;
    int failures = 0;
};

Figures run(test::HttpServer& server, int count, bool reuse) {
    test::TempDir dir;
    fetch::FetchOptions options;
    options.ca_file = server.ca_file();
    fetch::Fetcher shared(options);
    Figures f;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string url = server.url("/img.png?i=" + std::to_string(i));
        const std::string target = dir.file(std::to_string(i + 1) + "_2_Sheet1.png");
        fetch::DownloadResult r;
        if (reuse) {
            r = shared.download_image(url, target);
        } else {
            fetch::Fetcher own(options);
            r = own.download_image(url, target);
        }
        if (!r.success()) ++f.failures;
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu = cpu_seconds() - cpu0;
    return f;
}

struct WideFigures {
    double seconds = 0;
    long connections = 0;
    int failures = 0;
};

// `threads` 0: one Fetcher without a network, one image after another.
WideFigures run_wide(test::HttpServer& server, int count, int threads) {
    test::TempDir dir;
    fetch::FetchOptions options;
    options.ca_file = server.ca_file();
    std::shared_ptr<fetch::Network> network;
    if (threads > 0) network = *fetch::Network::create(server.ca_file());
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    auto work = [&] {
        fetch::Fetcher fetcher(options, network);
        for (int i = next++; i < count; i = next++) {
            const std::string url = server.url("/img.png?i=" + std::to_string(i));
            if (!fetcher.download_image(url, dir.file(std::to_string(i + 1) + "_2_Sheet1.png")).success()) ++failures;
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    if (threads == 0) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(work);
        for (auto& t : pool) t.join();
    }
    WideFigures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.connections = network ? network->connections_opened() : -1;
    f.failures = failures;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::size_t bytes = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 4096;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    const int delay_ms = argc > 4 ? std::atoi(argv[4]) : 20;
    fetch::global_init();
    log::set_sink([](const log::ShownRecord&) {});  // lines are still made, as in a job

    std::string png("\x89PNG\r\n\x1A\n", 8);
    png.resize(bytes, 'x');
    std::printf("%d sequential downloads of %zu bytes each\n", count, bytes);
    std::printf("%-6s %-9s %10s %14s %10s\n", "scheme", "reuse", "req/s", "cpu ms/req", "failures");
    for (auto scheme : {test::HttpServer::Scheme::Http, test::HttpServer::Scheme::Https}) {
        test::HttpServer server(scheme);
        server.route("/img.png", test::Reply::ok("image/png", png));
        run(server, 20, true);  // warm-up
        for (bool reuse : {true, false}) {
            const Figures f = run(server, count, reuse);
            std::printf("%-6s %-9s %10.0f %14.3f %10d\n", scheme == test::HttpServer::Scheme::Http ? "http" : "https",
                        reuse ? "kept" : "new each", count / f.seconds, 1000.0 * f.cpu / count, f.failures);
        }
    }

    std::printf("\n%d downloads of %zu bytes: %d threads through one Network against one at a time\n", count, bytes,
                threads);
    std::printf("%-6s %-9s %-14s %10s %10s %12s %10s\n", "scheme", "delay ms", "mode", "wall s", "req/s",
                "connections", "failures");
    for (auto scheme : {test::HttpServer::Scheme::Http, test::HttpServer::Scheme::Https}) {
        for (int delay : {0, delay_ms}) {
            test::HttpServer server(scheme);
            test::Reply reply = test::Reply::ok("image/png", png);
            reply.delay_head = std::chrono::milliseconds(delay);
            server.route("/img.png", reply);
            run_wide(server, 20, threads);  // warm-up
            for (int width : {0, threads}) {
                const WideFigures f = run_wide(server, count, width);
                const std::string mode = width == 0 ? "one at a time" : std::to_string(width) + " threads";
                std::printf("%-6s %-9d %-14s %10.2f %10.0f %12s %10d\n",
                            scheme == test::HttpServer::Scheme::Http ? "http" : "https", delay, mode.c_str(),
                            f.seconds, count / f.seconds,
                            f.connections < 0 ? "-" : std::to_string(f.connections).c_str(), f.failures);
            }
        }
    }
    return 0;
}

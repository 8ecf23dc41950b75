// The download cache across runs of norvelle-cli, and --no-cache.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "processing/walk_fixtures.h"
#include "support/http_server.h"
#include "support/cli_support.h"
#include "support/test_support.h"

namespace {

using norvelle::test::HttpServer;
using norvelle::test::ProcessResult;
using norvelle::test::ReceivedRequest;
using norvelle::test::Reply;
using norvelle::test::TempDir;
using norvelle::test::cli;

// The command's cache folder for the test's lifetime.
class CacheFolder {
public:
    // The initializer reads the earlier value before the body replaces it; in the other order the
    // object would remember the test's own folder.
    explicit CacheFolder(const std::string& folder)
        : earlier_(norvelle::platform::environment_variable("NORVELLE_CACHE_DIR")) {
        norvelle::platform::set_environment_variable("NORVELLE_CACHE_DIR", folder);
    }
    // A variable that was unset before comes back as an empty string, since there is no earlier
    // value to restore.
    ~CacheFolder() { norvelle::platform::set_environment_variable("NORVELLE_CACHE_DIR", earlier_.value_or("")); }

private:
    std::optional<std::string> earlier_;
};

// The originals of the one run folder in `out`, name and bytes.
std::vector<std::pair<std::string, std::vector<unsigned char>>> originals(const std::string& out) {
    const std::vector<std::string> runs = norvelle::test::folder_entries(out);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
    // The list stays empty unless `out` holds exactly one run folder, so each run compared here
    // needs an output folder of its own.
    if (runs.size() != 1) return files;
    // u8path reads the bytes as UTF-8 whatever the platform's own encoding is, which the Chinese
    // folder name needs.
    const auto folder = std::filesystem::u8path(out) / std::filesystem::u8path(runs[0]) / std::filesystem::u8path("原图");
    for (const std::string& name : norvelle::test::folder_entries(folder.u8string()))
        files.emplace_back(name, norvelle::test::read_file((folder / std::filesystem::u8path(name)).u8string()));
    return files;
}

TEST(CliCache, ASecondRunTakesUnchangedImagesFromTheCacheUnlessTurnedOff) {
    if (!norvelle::test::corpus_available()) GTEST_SKIP() << "no corpus";
    const auto bytes = norvelle::test::read_file(norvelle::test::corpus_path("images/png/hopper.png"));
    const std::string png(bytes.begin(), bytes.end());
    HttpServer server;
    // Counts only the replies that carry the picture. The 304 below leaves it alone, so it can
    // stay at 0 although the server was asked.
    std::atomic<int> bodies{0};
    // Fresh for an hour: a later run asks nothing.
    server.route("/fresh.png", [&](const ReceivedRequest&) {
        ++bodies;
        Reply reply = Reply::ok("image/png", png);
        reply.headers.push_back({"Cache-Control", "max-age=3600"});
        return reply;
    });
    // Stale at once, with a validator: a later run asks again and is told nothing changed.
    server.route("/stale.png", [&](const ReceivedRequest& request) {
        // The quotes belong to the ETag's value, so the comparison includes them.
        if (request.header("If-None-Match") == "\"s1\"") {
            Reply unchanged = Reply::status_only(304);
            unchanged.headers.push_back({"ETag", "\"s1\""});
            return unchanged;
        }
        ++bodies;
        Reply reply = Reply::ok("image/png", png);
        reply.headers.push_back({"ETag", "\"s1\""});
        // "no-cache" lets a cache keep the reply but makes it ask again before each use;
        // "no-store" would forbid keeping it, and the second run could not send a validator.
        reply.headers.push_back({"Cache-Control", "no-cache"});
        return reply;
    });
    // Declared before the cache folder object, so the environment variable is put back before this
    // folder goes.
    TempDir dir;
    const CacheFolder cache(dir.file("cache"));
    const std::string in = dir.file("weekly.xlsx");
    // A3 repeats A1: it shares A1's download in the run, which is no cache hit.
    norvelle::test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": ")" + server.url("/fresh.png") +
                                      R"(", "A2": ")" + server.url("/stale.png") + R"(", "A3": ")" +
                                      server.url("/fresh.png") + R"("}}]})",
                                  in);

    // Runs the command into its own output folder. The request list and the body count are cleared
    // first, so the checks after a call see that run alone. Each run must place all three
    // pictures, wherever their bytes come from.
    auto run = [&](const std::string& out, std::vector<std::string> options) {
        server.clear_requests();
        bodies = 0;
        std::vector<std::string> args{in, dir.file(out)};
        args.insert(args.end(), options.begin(), options.end());
        const ProcessResult r = cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\n- 成功处理图片: 3 张\n"), std::string::npos) << r.out;
        return r;
    };

    const ProcessResult first = run("first", {});
    EXPECT_EQ(first.out.find("来自缓存"), std::string::npos) << first.out;
    // Two bodies serve three cells: /fresh.png once for A1 and A3, /stale.png once for A2.
    EXPECT_EQ(bodies, 2);

    const ProcessResult second = run("second", {"--jobs", "4"});
    // Two hits for three pictures: A1 and A2 count, while A3 shares A1's result as it does in the
    // first run.
    EXPECT_NE(second.out.find("\n- 总计处理: 3 张\n- 来自缓存: 2 张\n- 输出目录: "), std::string::npos) << second.out;
    EXPECT_EQ(bodies, 0);
    const std::vector<ReceivedRequest> asked = server.requests();
    // The fresh picture must cause no request at all. The single one left is the check of
    // /stale.png, answered by a 304, so no body is sent.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/stale.png");
    EXPECT_EQ(asked[0].header("If-None-Match"), "\"s1\"");
    EXPECT_EQ(originals(dir.file("second")), originals(dir.file("first")));

    for (const std::vector<std::string>& off : {std::vector<std::string>{"--no-cache"},
                                                std::vector<std::string>{"--no-cache", "--jobs", "4"}}) {
        // The option count tells the two rounds apart: one option gives the folder "off1", three
        // give "off3".
        SCOPED_TRACE(off.size());
        const std::string out = "off" + std::to_string(off.size());
        const ProcessResult uncached = run(out, off);
        EXPECT_EQ(uncached.out.find("来自缓存"), std::string::npos) << uncached.out;
        EXPECT_EQ(bodies, 2);
        // By now the cache folder holds the ETag from the first run, so a validator here would
        // show that the cache was still being read.
        for (const ReceivedRequest& request : server.requests())
            EXPECT_FALSE(request.has_header("If-None-Match")) << request.path;
        EXPECT_EQ(originals(dir.file(out)), originals(dir.file("first")));
    }

    // A second pass over a run folder takes the flag too.
    const std::string run_dir = (std::filesystem::u8path(dir.file("first")) /
                                 std::filesystem::u8path(norvelle::test::folder_entries(dir.file("first"))[0]))
                                    .u8string();
    // The first run left exactly one folder in its output, so entry 0 is that run. A refused
    // option would exit with 2, as other usage errors do.
    const ProcessResult retried = cli({"--retry", run_dir, "--no-cache"});
    EXPECT_EQ(retried.exit_code, 0) << retried.err;
}

}  // namespace

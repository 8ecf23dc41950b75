// The failure list's 说明: real failures from the in-process server, each
// classified by the download or the probe and explained by the one table.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/log.h"
#include "fetch/fetch.h"
#include "fetch/fetch_test_options.h"
#include "processing/failure_list.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace norvelle;
using namespace norvelle::processing;
using norvelle::test::HttpServer;
using norvelle::test::Reply;
using namespace std::chrono_literals;

namespace {

// Drives a real Fetcher against local HTTP and HTTPS servers, copies the outcome of each failure
// into a FailureRow and compares failure_explanation's answer with the exact words expected.
// Downloads go through download_row, while the probe test fills its row by hand as a skipped cell.
// The last test needs no server: its rows are written out directly, which also lets it check the
// counting and grouping of a whole list. The body used here is 208 bytes, the eight-byte PNG
// signature and 200 filler bytes, and the size arithmetic of the tests rests on that length.
const std::string PNG = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(200, 'p');

// Carries over just what the fetcher reports. Sheet, cell and address stay at their defaults, so
// the explanation has to come from the kind, reason, cause and status.
FailureRow download_row(const fetch::DownloadResult& result) {
    FailureRow row;
    row.kind = FailureKind::Download;
    row.reason = result.error_msg;
    row.cause = result.cause;
    row.http_status = result.http_status;
    return row;
}

}  // namespace

TEST(FailureExplanation, EachDownloadFailureHasItsOwnWords) {
    HttpServer server;
    HttpServer tls(HttpServer::Scheme::Https);
    tls.route("/a.png", Reply::ok("image/png", PNG));
    // Fifty bytes arrive of 100000 announced, then the server goes quiet for 1.5 seconds. The
    // expected timeout needs a client limit that runs out within that pause.
    Reply stalled = Reply::ok("image/png", "");
    stalled.pieces = {PNG.substr(0, 50)};
    stalled.announced_length = 100000;
    stalled.stall_after_pieces = 1500ms;
    // Announces 308 bytes but sends 208, so the body ends 100 bytes short and counts as cut off,
    // not as timed out.
    Reply cut = Reply::ok("image/png", "");
    cut.pieces = {PNG};
    cut.announced_length = static_cast<long long>(PNG.size()) + 100;

    struct Case {
        const char* name;
        std::string url;  // empty: the case's route on the plain server
        Reply reply;
        const char* explanation;
    };
    // A case with its own url never reaches the plain server, so its reply is left empty and
    // unused.
    const Case cases[] = {
        {"401", {}, Reply::status_only(401), "需要登录才能访问，请在浏览器中确认链接能打开"},
        {"403", {}, Reply::status_only(403), "拒绝访问，可能有防盗链或需要登录"},
        {"404", {}, Reply::status_only(404), "图片不存在或链接已失效"},
        {"410", {}, Reply::status_only(410), "图片不存在或链接已失效"},
        {"429", {}, Reply::status_only(429), "服务器繁忙，稍后用 重试失败项 再试"},
        {"another 4xx", {}, Reply::status_only(418), "服务器拒绝了请求，请检查链接是否完整"},
        {"500", {}, Reply::status_only(500), "服务器繁忙，稍后用 重试失败项 再试"},
        {"503", {}, Reply::status_only(503), "服务器繁忙，稍后用 重试失败项 再试"},
        {"204", {}, Reply::status_only(204), "服务器没有返回图片，请在浏览器中打开链接确认"},
        {"a web page", {}, Reply::ok("text/html", "<!doctype html><title>登录</title>"), "网页或登录页，不是图片本身的地址"},
        {"refused", "http://127.0.0.1:" + std::to_string(HttpServer::refused_port()) + "/a.png", {},
         "无法连接服务器（连接被拒绝），请检查网络或稍后再试"},
        {"name not found", "http://no-such-host.invalid/a.png", {}, "找不到服务器（域名无法解析），请检查网络和链接"},
        {"timed out", {}, stalled, "连接超时，网络太慢或服务器无响应，稍后用 重试失败项 再试"},
        {"cut off", {}, cut, "连接中断，图片没有下载完整，稍后用 重试失败项 再试"},
        {"certificate not trusted", tls.url("/a.png"), {}, "安全连接失败（证书不受信任），请检查电脑时间和网络"},
        {"redirect to ftp", {}, Reply::redirect("ftp://127.0.0.1/a.png"), "链接格式不正确或不是 http/https 地址，请检查链接"},
    };
    fetch::FetchOptions options = test::fast_options();
    fetch::Fetcher fetcher(options);
    log::Capture quiet;
    test::TempDir dir;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = c.url;
        if (url.empty()) {
            // The index advances only for cases that need a route, so the number in a path is not
            // the case's position in the table.
            const std::string path = "/case" + std::to_string(index++) + ".png";
            server.route(path, c.reply);
            url = server.url(path);
        }
        const fetch::DownloadResult result = fetcher.download_image(url, dir.file("a.png"));
        // A download that succeeds has no failure to explain, so the test ends here instead of
        // comparing meaningless words.
        ASSERT_FALSE(result.success());
        EXPECT_STREQ(failure_explanation(download_row(result)), c.explanation) << result.error_msg;
    }

    // Past the largest body taken.
    server.route("/big.png", Reply::ok("image/png", PNG));
    // The 208-byte body is far over this limit of 10. A second Fetcher is built because the first
    // was constructed before the change.
    options.max_download_bytes = 10;
    fetch::Fetcher small(options);
    EXPECT_STREQ(failure_explanation(download_row(small.download_image(server.url("/big.png"), dir.file("b.png")))),
                 "图片超过 100 MB 上限，没有下载");
}

TEST(FailureExplanation, AProbeSaysWhyAnAddressIsNoPicture) {
    HttpServer server;
    server.route("/page", Reply::ok("text/html", "<html></html>"));
    server.route("/gone", Reply::status_only(404, "text/html", "<html></html>"));
    fetch::Fetcher fetcher(test::fast_options());
    log::Capture quiet;
    for (const auto& [path, explanation] :
         {std::pair{"/page", "网页或登录页，不是图片本身的地址"}, std::pair{"/gone", "图片不存在或链接已失效"}}) {
        const fetch::ProbeAnswer answer = fetcher.probe(server.url(path));
        ASSERT_FALSE(answer.image);
        FailureRow row;
        // A refused probe becomes a skipped cell, not a failed download. The reason stays empty,
        // so the words must follow from the cause and status.
        row.kind = FailureKind::Skipped;
        row.cause = answer.cause;
        row.http_status = answer.http_status;
        EXPECT_STREQ(failure_explanation(row), explanation) << path;
    }
}

TEST(FailureExplanation, RowsBeyondTheNetworkAndTheGroups) {
    // Rows that stop after the reason leave cause and status at their defaults, so for A2 and A4
    // the kind has to decide the words.
    const std::vector<FailureRow> rows = {
        {"S", "A1", "u1", FailureKind::Download, "r", fetch::FailureCause::HttpStatus, 404},
        {"S", "A2", "u2", FailureKind::Image, "图片处理出错: x"},
        {"S", "A3", "u3", FailureKind::Download, "r", fetch::FailureCause::HttpStatus, 404},
        {"S", "A4", "u4", FailureKind::Cell, "处理图片时出错 x"},
        {"S", "A5", "u5 u6", FailureKind::Skipped, "检测到单元格含有多个图片链接，跳过处理"},
        {"S", "A6", "u7", FailureKind::Download, "下载图片时出错: ???", fetch::FailureCause::Other},
        {"S", "A7", "u8", FailureKind::Skipped, "非图片URL，跳过处理", fetch::FailureCause::NotImage},
    };
    EXPECT_STREQ(failure_explanation(rows[1]), "图片已下载但无法解码，文件损坏或格式不受支持");
    EXPECT_STREQ(failure_explanation(rows[3]), "处理该单元格时出错，稍后用 重试失败项 再试");
    EXPECT_STREQ(failure_explanation(rows[4]), "单元格中有多个链接，每个单元格只能放一个链接");
    EXPECT_STREQ(failure_explanation(rows[5]), "下载失败，稍后用 重试失败项 再试");
    // Skipped cells are no failed pictures: counted apart, never in the groups.
    EXPECT_EQ(skipped_count(rows), 2);
    // A1 and A3 share one explanation and form a group of two. A2, A4 and A6 form groups of one,
    // in row order, and the skipped A5 and A7 appear in no group.
    EXPECT_EQ(failure_group_lines(rows),
              (std::vector<std::string>{"图片不存在或链接已失效: 2 张", "图片已下载但无法解码，文件损坏或格式不受支持: 1 张",
                                        "处理该单元格时出错，稍后用 重试失败项 再试: 1 张",
                                        "下载失败，稍后用 重试失败项 再试: 1 张"}));
}

// The streamed download against the in-process server: every outcome, the
// files and dumps it leaves, its log lines and the headers it sends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/log.h"
#include "fetch/fetch.h"
#include "fetch_test_options.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace norvelle;
using namespace norvelle::fetch;
using norvelle::test::fast_options;
using norvelle::test::HttpServer;
using norvelle::test::Reply;
using norvelle::test::TempDir;
using namespace std::chrono_literals;

namespace {

// Repeats the alphabet, so bytes lost, doubled or moved change the text, which a run of one letter
// would hide.
std::string filler(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

// The length is passed because a signature may hold zero bytes, at which a plain literal would
// end. With the filler this body has 208 bytes, a number the cases below build on.
const std::string PNG = std::string("\x89PNG\r\n\x1A\n", 8) + filler(200);
const std::string JPEG = "\xFF\xD8\xFF\xE0" + filler(100);
// A RIFF container whose inner type is not WEBP. The first 16 bytes include three zeros, so the
// explicit length matters.
const std::string WAVE = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + filler(50);
const std::string TIFF = std::string("II*\0", 4) + filler(50);
// 3015 bytes, well over the 1000 that a dump keeps.
const std::string HTML = "<!doctype html>" + filler(3000);

// A missing file gives nullopt and an empty file an empty string, so the cases can tell \"nothing
// written\" from \"written with no bytes\".
std::optional<std::string> file_text(const std::string& path) {
    if (!std::filesystem::exists(std::filesystem::u8path(path))) return std::nullopt;
    const auto bytes = norvelle::test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Cuts the body into parts of the given size with a pause for the server to keep between them; the
// last part may be shorter, and an empty body gives none.
Reply in_pieces(std::string type, const std::string& body, std::size_t piece, std::chrono::milliseconds pause) {
    Reply r = Reply::ok(std::move(type), "");
    for (std::size_t at = 0; at < body.size(); at += piece) r.pieces.push_back(body.substr(at, piece));
    r.pause = pause;
    return r;
}

// Sends the first `sent` bytes of a longer announced body, then goes silent.
Reply stalling(std::string type, const std::string& sent, std::chrono::milliseconds stall) {
    Reply r = Reply::ok(std::move(type), "");
    r.pieces = {sent};
    // Promises 10,000,000 bytes more than it sends, so the client cannot take the body for
    // complete and has to wait.
    r.announced_length = static_cast<long long>(sent.size()) + 10'000'000;
    r.stall_after_pieces = stall;
    return r;
}

constexpr auto DONE = DownloadResult::Kind::Downloaded;
constexpr auto NOT_IMAGE = DownloadResult::Kind::NotImage;
constexpr auto FAILED = DownloadResult::Kind::Failed;

// The tests are parameterized, so each body runs once per parameter and asks the fixture for its
// fetcher instead of building one.
class DownloadImage : public norvelle::test::BothPaths {};
NORVELLE_ON_BOTH_PATHS(DownloadImage);

}  // namespace

TEST_P(DownloadImage, Outcomes) {
    HttpServer server;
    server.route("/final.png", Reply::ok("image/png", PNG));
    // Points to itself, so following it can end only at the redirect limit.
    server.route("/loop.png", Reply::redirect("/loop.png"));
    // The 300 ms in this text are the read time-out that fast_options sets.
    const std::string read_timeout = "下载图片时出错: Read timed out: no data from the server for 300 ms";

    struct Case {
        const char* name;
        Reply reply;
        // File name asked for; the download may append an extension but does not replace one.
        std::string target;
        DownloadResult::Kind kind;
        std::string error_msg;  // a trailing '*' matches any rest
        // Name expected in the result. It is checked for failed downloads as well, where often no
        // file of that name exists.
        std::string final_name;
        std::optional<std::string> file;  // at the final path; none: no file there
        std::optional<std::string> dump;  // beside the target; none: no dump
    };
    // Unlike the other stalling replies this one does not go silent but ends, 100 bytes short of
    // the announced length. The error text names exactly those 100 bytes.
    Reply truncated = stalling("image/png", PNG, 0ms);
    truncated.announced_length = static_cast<long long>(PNG.size()) + 100;
    // An image type decides by itself; a missing, general or oddly capitalized type leaves the
    // decision to the first bytes. Content that is no image ends in a dump of at most 1000 bytes
    // beside the target, which is why the stalled page still ends as no image and not as a
    // time-out. In the slow case five pieces come 120 ms apart, over 300 ms in all, yet no single
    // silence reaches the limit. Seven-byte pieces can split the eight-byte PNG signature. A
    // transfer that breaks off keeps the bytes already written.
    const Case cases[] = {
        {"png kept", Reply::ok("image/png", PNG), "a.png", DONE, "", "a.png", PNG, {}},
        {"webp appended", Reply::ok("image/webp", WAVE), "a.php", DONE, "", "a.php.webp", WAVE, {}},
        {"capital PNG is known", Reply::ok("image/jpeg", JPEG), "a.PNG", DONE, "", "a.PNG", JPEG, {}},
        {"avif becomes jpg", Reply::ok("image/avif", "avif"), "a.avif", DONE, "", "a.avif.jpg", "avif", {}},
        {"svg becomes jpg", Reply::ok("image/svg+xml", "<svg/>"), "a.svg", DONE, "", "a.svg.jpg", "<svg/>", {}},
        {"empty image", Reply::ok("image/jpeg", ""), "a.jpg", DONE, "", "a.jpg", "", {}},
        {"octet-stream png", Reply::ok("application/octet-stream", PNG), "a.php", DONE, "", "a.php.png", PNG, {}},
        {"octet-stream riff", Reply::ok("application/octet-stream", WAVE), "a.bin", DONE, "", "a.bin.webp", WAVE, {}},
        {"short bmp body", Reply::ok("application/octet-stream", "BM"), "a.x", DONE, "", "a.x.bmp", "BM", {}},
        {"capitals judged by bytes", Reply::ok("Image/JPEG", JPEG), "a.php", DONE, "", "a.php.jpg", JPEG, {}},
        {"octet-stream tiff", Reply::ok("application/octet-stream", TIFF), "a.jpg", NOT_IMAGE, "下载的内容不是图片",
         "a.jpg", {}, TIFF},
        {"html page", Reply::ok("text/html", HTML), "a.jpg", NOT_IMAGE, "下载的内容不是图片", "a.jpg", {},
         HTML.substr(0, 1000)},
        {"no type, no body", Reply::status_only(200), "a.jpg", NOT_IMAGE, "下载的内容不是图片", "a.jpg", {}, ""},
        {"endless page stops at the dump", stalling("text/html", HTML.substr(0, 2000), 1500ms), "a.jpg", NOT_IMAGE,
         "下载的内容不是图片", "a.jpg", {}, HTML.substr(0, 1000)},
        {"204", Reply::status_only(204), "a.jpg", FAILED, "下载图片失败，HTTP状态码: 204", "a.jpg", {}, {}},
        {"304", Reply::status_only(304), "a.jpg", FAILED, "下载图片失败，HTTP状态码: 304", "a.jpg", {}, {}},
        {"above the error statuses", Reply::status_only(600, "image/png", PNG), "a.jpg", FAILED,
         "下载图片失败，HTTP状态码: 600", "a.jpg", {}, {}},
        {"404", Reply::status_only(404, "image/png", PNG), "a.jpg", FAILED,
         "下载图片时出错: The requested URL returned error: 404", "a.jpg", {}, {}},
        {"599", Reply::status_only(599, "image/png", PNG), "a.jpg", FAILED,
         "下载图片时出错: The requested URL returned error: 599", "a.jpg", {}, {}},
        {"streamed in pieces", in_pieces("image/png", PNG + filler(100000), 30000, 20ms), "a.png", DONE, "",
         "a.png", PNG + filler(100000), {}},
        {"signature then streamed", in_pieces("", PNG + filler(50000), 7, 0ms), "a.dat", DONE, "", "a.dat.png",
         PNG + filler(50000), {}},
        {"slow but steady", in_pieces("image/png", PNG, 50, 120ms), "a.png", DONE, "", "a.png", PNG, {}},
        {"read time-out mid-body", stalling("image/png", PNG.substr(0, 100), 1000ms), "a.php", FAILED,
         read_timeout, "a.php.png", PNG.substr(0, 100), {}},
        {"body ends early", truncated, "a.png", FAILED, "下载图片时出错: transfer closed with 100 bytes*", "a.png",
         PNG, {}},
        {"redirect to another host", Reply::redirect(server.url("/final.png", "localhost")), "a.png", DONE, "",
         "a.png", PNG, {}},
        {"redirect to ftp", Reply::redirect("ftp://127.0.0.1/a.png"), "a.png", FAILED, "下载图片时出错: *", "a.png",
         {}, {}},
        {"redirect to a file", Reply::redirect("file:///etc/hostname"), "a.png", FAILED, "下载图片时出错: *", "a.png",
         {}, {}},
        {"endless redirects", Reply::redirect("/loop.png"), "a.png", FAILED,
         "下载图片时出错: Maximum (20) redirects followed", "a.png", {}, {}},
    };

    // One fetcher serves all rows, so a failed transfer must not disturb the next one.
    Fetcher fetcher = this->fetcher(fast_options());
    log::Capture quiet;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row; otherwise files from earlier rows would spoil the count at
        // the end.
        TempDir dir;
        // The .jpg suffix makes the address pass as an image by its text, so no probe comes before
        // the download.
        const std::string path = "/case" + std::to_string(index++) + ".jpg";
        server.route(path, c.reply);
        const DownloadResult result = fetcher.download_image(server.url(path), dir.file(c.target));

        EXPECT_EQ(result.kind, c.kind);
        // With the asterisk cut off, rfind with position 0 tests only the start of the message.
        // For \"下载图片时出错: *\" that leaves the library's own wording open.
        if (!c.error_msg.empty() && c.error_msg.back() == '*')
            EXPECT_EQ(result.error_msg.rfind(c.error_msg.substr(0, c.error_msg.size() - 1), 0), 0u) << result.error_msg;
        else
            EXPECT_EQ(result.error_msg, c.error_msg);
        EXPECT_EQ(result.image_path, dir.file(c.final_name));
        EXPECT_EQ(file_text(dir.file(c.final_name)), c.file);
        // The dump is named after the target as it was asked for, not after the final name.
        EXPECT_EQ(file_text(dir.file(c.target + ".debug.txt")), c.dump);
        // Nothing else is left in the folder.
        const std::size_t expected_entries = (c.file ? 1 : 0) + (c.dump ? 1 : 0);
        // Counts the folder's entries, so a leftover temporary file fails the row even though its
        // name is unknown here.
        EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                                         std::filesystem::directory_iterator())),
                  expected_entries);
    }
}

TEST_P(DownloadImage, LogsEachStepAndSendsTheFiveHeaders) {
    // Both schemes must give the same log and the same headers.
    for (auto scheme : {HttpServer::Scheme::Http, HttpServer::Scheme::Https}) {
        HttpServer server(scheme);
        server.route("/a.png", Reply::ok("image/png", PNG));
        TempDir dir;
        const std::string target = dir.file("3_2_Sheet1.php");
        const std::string url = server.url("/a.png");
        // For https the client has to accept the test server's certificate, so its CA file goes
        // into the options.
        Fetcher fetcher = this->fetcher(fast_options(server.ca_file()));
        log::Capture capture;
        const DownloadResult result = fetcher.download_image(url, target);
        ASSERT_TRUE(result.success()) << result.error_msg;
        // The whole list is compared, so order and number of lines count as well. The path line
        // appears because the extension .php is not an image's and .png had to be appended.
        EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                          "通过URL判断是否为图片链接",
                                          "确认为图片URL，继续下载",
                                          "开始下载图片: " + url,
                                          "保存路径: " + target,
                                          "下载成功，Content-Type: image/png",
                                          "添加扩展名后的路径: " + target + ".png",
                                          "内容已写入文件: " + target + ".png",
                                      }));
        const auto requests = server.requests();
        // A single request: the address ends in .png, so no HEAD was sent.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        std::vector<std::string> names;
        for (const auto& h : requests[0].headers) names.push_back(h.first);
        // Host comes from HTTP itself, the other five from the program. As the list must match
        // completely, a header that the HTTP library adds on its own would fail here.
        EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Host", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                                   "Sec-Fetch-Site", "User-Agent"}));
        EXPECT_EQ(requests[0].header("User-Agent"), BROWSER_USER_AGENT);
        EXPECT_EQ(requests[0].header("Accept"), IMAGE_ACCEPT);
        EXPECT_EQ(requests[0].header("Sec-Fetch-Dest"), "image");
        EXPECT_EQ(requests[0].header("Sec-Fetch-Mode"), "no-cors");
        EXPECT_EQ(requests[0].header("Sec-Fetch-Site"), "cross-site");
    }
}

// Here neither address looks like an image, so a HEAD request asks for the type first, and a GET
// follows only after a positive answer.
TEST_P(DownloadImage, AnAddressNotImageByItsTextIsProbedFirst) {
    HttpServer server;
    server.route("/page", Reply::ok("text/html", HTML));
    server.route("/show.php", Reply::ok("image/png", PNG));
    TempDir dir;
    Fetcher fetcher = this->fetcher(fast_options());
    {
        // Two folders that do not exist, to show below that a refused download creates none.
        const std::string target = dir.file("never/made/a.jpg");
        log::Capture capture;
        const DownloadResult result = fetcher.download_image(server.url("/page"), target);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.error_msg, "URL不是图片，跳过下载");
        // The path comes back as given, because without an image type no extension was chosen.
        EXPECT_EQ(result.image_path, target);
        EXPECT_TRUE(capture.contains(log::Level::Info, "URL不是图片，跳过下载: " + server.url("/page")));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
    }
    const DownloadResult shown = fetcher.download_image(server.url("/show.php"), dir.file("a.php"));
    EXPECT_TRUE(shown.success()) << shown.error_msg;
    EXPECT_EQ(file_text(dir.file("a.php.png")), PNG);
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.path);
    // The page was asked for once, with HEAD, and its body was never fetched. The PNG costs two
    // requests.
    EXPECT_EQ(seen, (std::vector<std::string>{"HEAD /page", "HEAD /show.php", "GET /show.php"}));
}

// Whatever goes wrong comes back as a failed result; an exception leaving download_image would end
// the test.
TEST_P(DownloadImage, FailuresOfItsOwnNeverEscape) {
    HttpServer server;
    server.route("/a.png", Reply::ok("image/png", PNG));
    TempDir dir;
    // An ordinary file standing where the second case needs a folder, so the folder cannot be
    // created.
    norvelle::test::write_file(dir.file("plain-file"), "x");
    struct Case {
        const char* name;
        std::string url;
        std::string target;
        // Only the start is fixed, since the rest may come from the system or the HTTP library.
        std::string reason_start;
    };
    const Case cases[] = {
        {"malformed address", "http://[::1/a.png", dir.file("a.png"), "下载图片时出错: Invalid IPv6 URL"},
        {"folder is a file", server.url("/a.png"), dir.file("plain-file/a.png"), "下载图片时出错: "},
        {"refused connection", "http://127.0.0.1:" + std::to_string(HttpServer::refused_port()) + "/a.png",
         dir.file("b.png"), "下载图片时出错: "},
    };
    Fetcher fetcher = this->fetcher(fast_options());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of two error lines below covers one download
        // only.
        log::Capture capture;
        const DownloadResult result = fetcher.download_image(c.url, c.target);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.error_msg.rfind(c.reason_start, 0), 0u) << result.error_msg;
        EXPECT_EQ(result.image_path, c.target);
        const auto errors = capture.messages(log::Level::Error);
        // Stops before errors[0] and errors[1] are read, which would be out of range with fewer
        // lines.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], result.error_msg);
        // The second line gives the context: address and path.
        EXPECT_NE(errors[1].find(c.url), std::string::npos);
        EXPECT_NE(errors[1].find(c.target), std::string::npos);
    }
}

TEST_P(DownloadImage, CreatesAMissingFolderAndLogsIt) {
    HttpServer server;
    server.route("/a.png", Reply::ok("image/png", PNG));
    TempDir dir;
    // Two missing levels, the names in Chinese: both are made in one call, and the log names the
    // complete folder.
    const std::string folder = dir.file("原图/深");
    Fetcher fetcher = this->fetcher(fast_options());
    log::Capture capture;
    const DownloadResult result = fetcher.download_image(server.url("/a.png"), folder + "/a.png");
    ASSERT_TRUE(result.success()) << result.error_msg;
    EXPECT_TRUE(capture.contains(log::Level::Info, "创建目录: " + folder));
    EXPECT_EQ(file_text(folder + "/a.png"), PNG);
}

// probe can be called on its own and its answer handed to download_image, which saves a second
// HEAD. The answer counts only for the address it was made for.
TEST_P(DownloadImage, ReusesTheProbeAnswerForTheSameAddress) {
    HttpServer server;
    server.route("/show.php", Reply::ok("image/png", PNG));
    server.route("/page", Reply::ok("text/html", HTML));
    TempDir dir;
    Fetcher fetcher = this->fetcher(fast_options());
    // Returns the requests since the last call and clears them, so each check sees only its own
    // step.
    auto methods = [&server] {
        std::vector<std::string> seen;
        for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.path);
        server.clear_requests();
        return seen;
    };

    // As the cell step does: probe, then download with the answer.
    {
        log::Capture capture;
        const ProbeAnswer answer = fetcher.probe(server.url("/show.php"));
        EXPECT_TRUE(answer.image);
        const DownloadResult result = fetcher.download_image(server.url("/show.php"), dir.file("a.php"), answer);
        EXPECT_TRUE(result.success()) << result.error_msg;
        // One HEAD in all, made by the probe; without the reuse a second one would stand before
        // the GET.
        EXPECT_EQ(methods(), (std::vector<std::string>{"HEAD /show.php", "GET /show.php"}));
        const auto lines = capture.messages();
        // Guards the range below: begin() + 4 would be invalid with fewer lines.
        ASSERT_GE(lines.size(), 4u);
        // The first line comes from the probe, the other three from the download, which still
        // tests the address text before it turns to the answer passed in.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
                  (std::vector<std::string>{"发送请求检查是否为图片类型", "通过URL判断是否为图片链接",
                                            "复用已有的检查结果: " + server.url("/show.php"), "确认为图片URL，继续下载"}));
    }
    // A negative answer refuses the download without a request.
    const ProbeAnswer no = fetcher.probe(server.url("/page"));
    // Called only to clear the probe's own HEAD, so that the empty list below speaks for the
    // download alone.
    methods();
    const DownloadResult refused = fetcher.download_image(server.url("/page"), dir.file("b.jpg"), no);
    // Kind and message are the ones a refusal after the download's own probe would give, so
    // callers need no second case.
    EXPECT_EQ(refused.kind, NOT_IMAGE);
    EXPECT_EQ(refused.error_msg, "URL不是图片，跳过下载");
    EXPECT_TRUE(methods().empty());
    // An answer for another address is no answer for this one.
    const DownloadResult other = fetcher.download_image(server.url("/show.php"), dir.file("c.php"), no);
    EXPECT_TRUE(other.success()) << other.error_msg;
    // The answer for /page was negative, yet this address gets its own HEAD and is downloaded.
    EXPECT_EQ(methods(), (std::vector<std::string>{"HEAD /show.php", "GET /show.php"}));
}

// Answers that would fill the disk, hold the job or pass as valid: each ends
// the download with its own reason and leaves nothing in the folder.
TEST_P(DownloadImage, HostileAnswersAreRefusedAndLeaveNoFile) {
    HttpServer server;
    // Builds a reply whose body does not end. An announced length of -1 means that none is sent,
    // so the client cannot know the size beforehand and has to count.
    auto endless = [](std::string type, long long announced) {
        Reply r = Reply::ok(std::move(type), "");
        r.endless = true;
        r.announced_length = announced;
        return r;
    };
    // The pauses stay below the 300 ms read time-out, so only the limit on the whole transfer can
    // end this one.
    Reply drip = in_pieces("image/png", PNG.substr(0, 60), 1, 100ms);  // 6 s in all, 10 bytes a second
    Reply long_line = Reply::ok("image/png", PNG);
    // A single header line of 204,800 bytes, to reach a limit by length alone.
    long_line.headers.emplace_back("X-Filler", std::string(200 * 1024, 'a'));
    Reply many_lines = Reply::ok("image/png", PNG);
    // About 400,000 bytes of header in lines that are each unremarkable, so a limit on single
    // lines would not notice; the sum has to be limited too.
    for (int i = 0; i < 400; ++i) many_lines.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'a'));
    Reply two_lengths = Reply::ok("image/png", PNG);
    // A second length, 200 beside the true 208. The two contradict each other, so where the body
    // ends is undecided and the answer counts as invalid.
    two_lengths.headers.emplace_back("Content-Length", std::to_string(PNG.size() - 8));

    struct Case {
        const char* name;
        Reply reply;
        std::string target;
        std::string error_msg;  // a trailing '*' matches any rest
        std::string final_name;
        std::string detail = {};  // in the client's description, logged with the download's context
    };
    // The limit is 100 MB of 1024 * 1024 bytes, or 104,857,600; the announced length of one byte
    // more must be refused. The octet-stream row starts with a PNG signature, so it passes the
    // check of its first bytes and gets the name a.php.png before the size stops it.
    const Case cases[] = {
        {"endless image, no length", endless("image/jpeg", -1), "a.jpg", "图片大小超过上限 100 MB", "a.jpg"},
        {"endless image, huge length", endless("image/jpeg", 10'000'000'000LL), "a.jpg", "图片大小超过上限 100 MB",
         "a.jpg"},
        {"endless octet-stream png", [&] {
             Reply r = endless("application/octet-stream", -1);
             r.body = PNG + std::string(64 * 1024, 'x');
             return r;
         }(), "a.php", "图片大小超过上限 100 MB", "a.php.png"},
        {"announced over the limit", endless("image/png", static_cast<long long>(MAX_DOWNLOAD_BYTES) + 1), "a.png",
         "图片大小超过上限 100 MB", "a.png", "the announced body of 104857601 bytes"},
        {"drip past the overall limit", drip, "a.php", "下载超时 (1 秒)", "a.php.png"},
        {"over-long header line", long_line, "a.png", "下载图片时出错: 服务器响应头过长", "a.png"},
        {"over-long head", many_lines, "a.png", "下载图片时出错: 服务器响应头过长", "a.png"},
        {"two lengths", two_lengths, "a.png", "下载图片时出错: 服务器的回答无效: *", "a.png"},
    };

    // Stands outside the loop and collects the errors of every row, so a row looks only at the
    // last one.
    log::Capture capture;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The overall limit shortened for the drip only: a sanitizer build on a
        // busy machine may need more than a second for 100 MB of endless body.
        FetchOptions options = fast_options();
        // The endless replies get a minute, so what ends them is the size and not the clock. The
        // others get one second, matching the \"1 秒\" in the expected message.
        options.total_timeout = c.reply.endless ? 60s : 1s;
        Fetcher fetcher = this->fetcher(options);
        TempDir dir;
        const std::string path = "/hostile" + std::to_string(index++) + ".jpg";
        server.route(path, c.reply);
        const auto started = std::chrono::steady_clock::now();
        const DownloadResult result = fetcher.download_image(server.url(path), dir.file(c.target));

        EXPECT_EQ(result.kind, FAILED);
        if (!c.error_msg.empty() && c.error_msg.back() == '*')
            EXPECT_EQ(result.error_msg.rfind(c.error_msg.substr(0, c.error_msg.size() - 1), 0), 0u) << result.error_msg;
        else
            EXPECT_EQ(result.error_msg, c.error_msg);
        // The result still gives the path the image would have had, although no file is there.
        EXPECT_EQ(result.image_path, dir.file(c.final_name));
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a partial file stayed";
        if (!c.detail.empty()) {
            const auto errors = capture.messages(log::Level::Error);
            ASSERT_FALSE(errors.empty());
            // The user's message is only the short reason; the client's longer description must be
            // found in the last error line.
            EXPECT_NE(errors.back().find(c.detail), std::string::npos) << errors.back();
        }
        // Half of the 60 s allowed to the endless replies: one that ran into its time limit would
        // fail here as well.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
}

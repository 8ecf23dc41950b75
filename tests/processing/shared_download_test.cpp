// One download per address: cells with the same address text share one probe,
// one download and one compression, and still leave the run folder, the
// workbook, the texts and the records that fetching each of them would.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/platform.h"
#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "processing/job.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using norvelle::test::HttpServer;
using norvelle::test::Reply;
using norvelle::test::TempDir;
using namespace std::chrono_literals;

namespace norvelle::processing {
namespace {

// Takes the bytes by iterator range, so zero bytes inside a picture are kept and the string has
// the file's full length.
std::string file_text(const std::string& path) {
    const auto bytes = test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Keeps the events as plain strings, so two runs can be compared with ==. It has no lock, so with
// several workers it relies on the job delivering its events one at a time.
struct Recorder : JobEvents {
    std::vector<std::string> texts;
    std::vector<std::string> records;
    void progress(const std::string& text) override { texts.push_back(text); }
    void status(const StatusRecord& r) override {
        // For example row "1/3" on sheet "S" with one success and two failures becomes "1/3 S 1
        // 2".
        records.push_back(r.row + " " + r.sheet + " " + std::to_string(r.success) + " " + std::to_string(r.failed));
    }
};

// What a run leaves behind for comparison with another run. After a failed run, files stays empty
// while the texts, records, log and requests are still filled.
struct RunResult {
    JobOutcome outcome;
    std::vector<std::string> texts;
    std::vector<std::string> records;
    std::vector<std::string> log;              // "LEVEL message", Info and above
    std::map<std::string, std::string> files;  // path inside the run folder -> bytes
    std::map<std::string, int> requests;       // "METHOD path" -> how many
};

class SharedDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fetch::global_init();
        imaging::global_init();
    }
    void SetUp() override {
        NORVELLE_REQUIRE_CORPUS();
        // Fixed time: the {ms} names and the output names are the same in every run.
        const auto fixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));
        clock::set_now_for_testing([fixed] { return fixed; });
    }
    // The fixed time is set for the whole process, so it has to be taken back here or the tests
    // run afterwards would see it too.
    void TearDown() override { clock::set_now_for_testing({}); }

    // The ASSERT returns from this helper alone, not from the test that called it. That is why
    // callers follow it with HasFatalFailure() and return before running a job on a workbook that
    // was never written.
    void make_workbook(const QJsonObject& workbook, const std::string& out) {
        const auto r = test::run_process(
            test::system_python(), {test::source_path("tests/processing/pipeline_fixture.py")},
            QJsonDocument(QJsonObject{{"workbook", workbook}, {"out", QString::fromStdString(out)}})
                .toJson()
                .toStdString());
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // The run folder is moved aside afterwards, so the next run uses the same paths.
    RunResult run(const std::string& input, int jobs, bool share) {
        RunResult r;
        Recorder events;
        // The server lives as long as the test and is shared by its runs. Without this, the counts
        // of one run would include the requests of the run before.
        server.clear_requests();
        {
            // The inner block ends the log capture and destroys the job before the run folder is
            // read and renamed below.
            log::Capture capture;
            Job job(input, output, events);
            job.set_share_downloads_for_testing(share);
            JobSettings settings;
            settings.jobs = jobs;
            settings.use_cache = false;  // every cell's download is this run's own
            r.outcome = job.run(settings);
            for (const auto& record : capture.records())
                if (record.level >= log::Level::Info)
                    r.log.push_back(std::string(log::level_name(record.level)) + " " + record.message);
        }
        r.texts = events.texts;
        r.records = events.records;
        // The key joins method and path, so a probe and a download of one address are counted
        // apart, as "HEAD /images/photo" and "GET /images/photo".
        for (const auto& request : server.requests()) ++r.requests[request.method + " " + request.path];
        // A failed run may have no output folder to walk, so this leaves before the folder is
        // opened.
        if (!r.outcome.success) return r;
        const fs::path root = platform::to_path(r.outcome.output_dir);
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                r.files[platform::to_utf8(fs::relative(entry.path(), root))] =
                    norvelle::test::comparable_run_file(platform::to_utf8(entry.path()));
        // Comes after the loop, whose paths it makes stale. The counter gives done_1, done_2 and
        // so on, so the folders moved aside do not collide. With the clock fixed, a folder left in
        // place would take the name the next run wants.
        fs::rename(root, platform::to_path(temp.file("done_" + std::to_string(++runs))));
        return r;
    }

    TempDir temp;
    HttpServer server;
    // Initialised from temp, so it must stay declared after it: members are built in the order of
    // their declaration.
    std::string output = temp.file("out");
    int runs = 0;
};

// A run with sharing switched off and one worker gives the reference. Runs with sharing, by one
// worker and by eight, must then match it in message, texts, records, file names and file
// contents, and may differ from it in the requests sent and the lines logged.
TEST_F(SharedDownloadTest, RepeatedAddressesLeaveWhatFetchingEachCellLeaves) {
    const std::string png = file_text(test::corpus_path("images/png/hopper.png"));
    const std::string jpeg = file_text(test::corpus_path("images/jpeg/hopper.jpg"));
    server.route("/img/a.png", Reply::ok("image/png", png));
    server.route("/images/photo", Reply::ok("image/jpeg", jpeg));  // no extension: probed first
    server.route("/img/wrong.jpg", Reply::ok("image/jpeg", png));  // its extension corrected
    server.route("/img/pic.php", Reply::ok("image/png", png));     // an extension appended
    server.route("/img/hopper.avif", Reply::ok("image/avif", file_text(test::corpus_path("images/avif/hopper.avif"))));
    server.route("/img/alpha.webp", Reply::ok("image/webp", file_text(test::corpus_path("images/webp/transparent.webp"))));
    server.route("/img/error-page.jpg", Reply::ok("image/jpeg", "<html>502</html>"));  // the image fails
    server.route("/page.png", Reply::ok("text/html", "<html>not an image</html>"));   // a debug dump
    server.route("/about.html", Reply::ok("text/html", "<html>about</html>"));        // not an image

    auto u = [&](const std::string& path) { return QString::fromStdString(server.url(path)); };
    // Each address twice or more: in one row, in other rows, on other sheets, as a hyperlink.
    QJsonObject first{
        {"B2", u("/img/a.png")},        {"C2", u("/img/a.png")},
        {"D2", u("/images/photo")},     {"E2", u("/images/photo")},
        {"B3", u("/img/missing.jpg")},  {"C3", u("/img/missing.jpg")},
        {"D3", u("/about.html")},       {"E3", u("/about.html")},
        {"B4", u("/img/wrong.jpg")},    {"C4", u("/img/wrong.jpg")},
        {"D4", u("/img/pic.php")},      {"E4", u("/img/pic.php")},
        {"B5", u("/img/hopper.avif")},  {"C5", u("/img/hopper.avif")},
        {"D5", u("/img/error-page.jpg")}, {"E5", u("/img/error-page.jpg")},
        {"B6", u("/page.png")},         {"C6", u("/page.png")},
        {"D6", u("/img/alpha.webp")},   {"E6", u("/img/alpha.webp")},
        {"F2", QJsonObject{{"value", "查看图片"}, {"hyperlink", u("/img/a.png")}}},
    };
    // File names are built from row, column and sheet title, with the space turned into an
    // underscore. B3 is row 3, column 2, so on both "A B" and "A_B" it asks for 3_2_A_B.png. The
    // two cells also share one address, so a shared download still has to yield two files under
    // two names.
    const QJsonObject workbook{{"sheets", QJsonArray{
        QJsonObject{{"title", "S 1"}, {"cells", first}},
        // B3 here takes the plain name, B3 of the next sheet the {ms} one.
        QJsonObject{{"title", "A B"}, {"cells", QJsonObject{{"B3", u("/img/a.png")}, {"C3", u("/img/missing.jpg")}}}},
        QJsonObject{{"title", "A_B"}, {"cells", QJsonObject{{"B3", u("/img/a.png")}, {"C3", u("/img/wrong.jpg")}}}},
    }}};
    const std::string input = temp.file("repeats.xlsx");
    make_workbook(workbook, input);
    if (HasFatalFailure()) return;

    const RunResult each = run(input, 1, false);
    ASSERT_TRUE(each.outcome.success) << each.outcome.message;
    // The fixture does what it is for: both name rules, the renamed, appended, converted and dumped files.
    for (const char* name : {"原图/3_2_A_B.png", "原图/3_2_A_B_1767323045678.png", "原图/4_3_S_1.png",
                             "原图/4_5_S_1.php.png", "压缩后图片/5_3_S_1.jpg", "原图/6_3_S_1.png.debug.txt"})
        EXPECT_EQ(each.files.count(name), 1u) << name;
    // The seven are cells, not addresses: missing.jpg in three cells (B3 and C3 of the first
    // sheet, C3 of the second), error-page.jpg in two and page.png in two. The two cells with
    // about.html are not among them, since that address is found not to be an image.
    EXPECT_NE(each.texts.back().find("- 处理失败: 7 张"), std::string::npos) << each.texts.back();

    for (int jobs : {1, 8}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        const RunResult shared = run(input, jobs, true);
        ASSERT_TRUE(shared.outcome.success) << shared.outcome.message;
        EXPECT_EQ(shared.outcome.message, each.outcome.message);
        // The texts can be equal because run() moved the earlier folder aside and the clock stands
        // still, so the paths they contain are the same.
        EXPECT_EQ(shared.texts, each.texts);
        EXPECT_EQ(shared.records, each.records);
        std::vector<std::string> names, each_names;
        for (const auto& [name, bytes] : shared.files) names.push_back(name);
        for (const auto& [name, bytes] : each.files) each_names.push_back(name);
        // Names are compared first and fatally, so a missing file is reported by name and the at()
        // lookup below cannot throw.
        ASSERT_EQ(names, each_names);
        // The workbook, the records, every original and compressed copy, byte for byte.
        for (const auto& [name, bytes] : each.files) EXPECT_TRUE(shared.files.at(name) == bytes) << name;

        // One probe and one download per distinct address, whatever the number of workers.
        for (const auto& [request, count] : shared.requests) EXPECT_EQ(count, 1) << request;
        // These two addresses have no picture extension, so they are asked about with HEAD first.
        // The answer for about.html rules out a picture, so no GET may follow; the answer for
        // photo leads to its one download.
        EXPECT_EQ(shared.requests.count("HEAD /images/photo"), 1u);
        EXPECT_EQ(shared.requests.count("HEAD /about.html"), 1u);
        EXPECT_EQ(shared.requests.count("GET /about.html"), 0u);
        // Shows that the reference run really did fetch repeatedly: a.png stands in five cells. If
        // it had shared as well, the comparison above would prove nothing.
        EXPECT_GT(each.requests.at("GET /img/a.png"), 1);

        // The log says which cell's download a cell takes.
        auto logged = [&](const std::string& line) {
            return std::find(shared.log.begin(), shared.log.end(), line) != shared.log.end();
        };
        // The cell named is the first with that address in walk order. For about.html the line
        // speaks of a check result and not of a download, because only its probe was shared.
        EXPECT_TRUE(logged("INFO 复用工作表 [S 1] 单元格 B2 的下载: " + server.url("/img/a.png")));
        EXPECT_TRUE(logged("INFO 复用工作表 [S 1] 单元格 B3 的下载: " + server.url("/img/missing.jpg")));
        EXPECT_TRUE(logged("INFO 复用工作表 [S 1] 单元格 D3 的检查结果: " + server.url("/about.html")));
    }
}

TEST_F(SharedDownloadTest, TheLogOfSharedRunsDoesNotDependOnTheNumberOfWorkers) {
    const std::string png = file_text(test::corpus_path("images/png/hopper.png"));
    server.route("/logo.png", Reply::ok("image/png", png));
    server.route("/gone.png", Reply::status_only(404));
    QJsonObject cells;
    for (int row = 1; row <= 12; ++row) {
        // row % 3 is zero for rows 3, 6, 9 and 12, so the missing address stands in four cells and
        // the logo in eight.
        cells["A" + QString::number(row)] = QString::fromStdString(server.url(row % 3 ? "/logo.png" : "/gone.png"));
        // Four addresses, p0 to p3, each in three rows. With column A that makes 24 cells over six
        // addresses, so many cells wait on one another when eight workers run.
        cells["B" + QString::number(row)] = QString::fromStdString(server.url("/p" + std::to_string(row % 4) + ".png"));
        server.route("/p" + std::to_string(row % 4) + ".png", Reply::ok("image/png", png));
    }
    const std::string input = temp.file("logo.xlsx");
    make_workbook(QJsonObject{{"sheets", QJsonArray{QJsonObject{{"title", "S"}, {"cells", cells}}}}}, input);
    if (HasFatalFailure()) return;

    const RunResult one = run(input, 1, true);
    ASSERT_TRUE(one.outcome.success) << one.outcome.message;
    const RunResult eight = run(input, 8, true);
    // Compares the lines in order as well as in content. Eight workers finish in no fixed order,
    // so the log must be put out in an order that does not depend on who finished first.
    EXPECT_EQ(one.log, eight.log);
    EXPECT_EQ(one.texts, eight.texts);
    EXPECT_EQ(one.files, eight.files);
    // The whole map is compared, so a HEAD would fail it too: these addresses end in .png and are
    // downloaded without a probe. The 404 is requested once as well, although four cells wanted
    // it.
    EXPECT_EQ(eight.requests, (std::map<std::string, int>{{"GET /logo.png", 1}, {"GET /gone.png", 1},
                                                          {"GET /p0.png", 1}, {"GET /p1.png", 1},
                                                          {"GET /p2.png", 1}, {"GET /p3.png", 1}}));
}

TEST_F(SharedDownloadTest, ASecondPassUsesEachCellsOwnDownloadAndFetchesAFailedAddressOnce) {
    const std::string png = file_text(test::corpus_path("images/png/hopper.png"));
    server.route("/logo.png", Reply::ok("image/png", png));
    server.route("/late.png", Reply::status_only(404));
    const QJsonObject cells{{"A1", QString::fromStdString(server.url("/logo.png"))},
                            {"A2", QString::fromStdString(server.url("/late.png"))},
                            {"B2", QString::fromStdString(server.url("/logo.png"))},
                            {"A3", QString::fromStdString(server.url("/late.png"))}};
    const std::string input = temp.file("weekly.xlsx");
    make_workbook(QJsonObject{{"sheets", QJsonArray{QJsonObject{{"title", "S"}, {"cells", cells}}}}}, input);
    if (HasFatalFailure()) return;

    Recorder events;
    Job first(input, output, events);
    JobSettings settings;
    settings.jobs = 8;
    settings.use_cache = false;
    ASSERT_TRUE(first.run(settings).success);
    // Four cells but two addresses. The pass succeeds although late.png answers 404, because a
    // failed picture does not fail the run.
    EXPECT_EQ(server.requests().size(), 2u);

    // The same path now answers with a picture, and the record of requests is emptied so that the
    // counts below belong to the second pass.
    server.route("/late.png", Reply::ok("image/png", png));
    server.clear_requests();
    Recorder again;
    // The input and output paths are left empty: the retry is told the first run's folder and has
    // to work from what that run kept there.
    Job second(std::string(), std::string(), again);
    second.set_retry_run(first.output_dir());
    const JobOutcome outcome = second.run(settings);
    ASSERT_TRUE(outcome.success) << outcome.message;
    // The shared downloads of the first pass are each cell's own now; only the failed address goes out, once.
    const auto requests = server.requests();
    // Fatal, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/late.png");
    int reused = 0;
    // The comparison adds 1 for each text that begins with the prefix. A1 and B2 hold the logo, so
    // two are expected, though the first pass downloaded it once.
    for (const std::string& text : again.texts) reused += text.rfind("使用已下载的图片: ", 0) == 0;
    EXPECT_EQ(reused, 2);
    // Four successes: the two reused logos plus A2 and A3, which share the one new download.
    EXPECT_NE(again.texts.back().find("- 成功处理图片: 4 张"), std::string::npos) << again.texts.back();
}

// All twelve cells hold one address, so one download is under way and the rest depend on it. Both
// ways of stopping are tried, with one worker and with four; in each case the run has to end
// without a second request and without a picture file.
TEST_F(SharedDownloadTest, StoppingWhileTheFirstCellDownloadsEndsTheCellsWaitingForIt) {
    const std::string png = file_text(test::corpus_path("images/png/hopper.png"));
    Reply stalled = Reply::ok("image/png", png);
    // The reply sends its first 1000 bytes and then waits before the rest, so the transfer has
    // begun but is unfinished when the flag goes up.
    stalled.pieces = {png.substr(0, 1000), png.substr(1000)};
    stalled.pause = 20s;  // only aborting the transfer ends it in time
    server.route("/slow.png", stalled);
    QJsonObject cells;
    for (int row = 1; row <= 12; ++row) cells["A" + QString::number(row)] = QString::fromStdString(server.url("/slow.png"));
    const std::string input = temp.file("stop.xlsx");
    make_workbook(QJsonObject{{"sheets", QJsonArray{QJsonObject{{"title", "S"}, {"cells", cells}}}}}, input);
    if (HasFatalFailure()) return;

    for (const bool save : {false, true}) {
        for (const int jobs : {1, 4}) {
            SCOPED_TRACE(std::string(save ? "finish early" : "stop") + ", jobs " + std::to_string(jobs));
            server.clear_requests();
            std::atomic<bool> flag{false};
            std::thread stopper([&] {
                while (server.requests().empty()) std::this_thread::sleep_for(10ms);
                // The loop before this waits until the request has reached the server. The extra
                // 200 ms let the transfer get into its pause, so the flag interrupts a download
                // and not the start of the run.
                std::this_thread::sleep_for(200ms);
                flag = true;
            });
            Recorder events;
            // Each combination writes to a folder of its own, from stop_0_1 to stop_1_4.
            Job job(input, temp.file("stop_" + std::to_string(save) + "_" + std::to_string(jobs)), events);
            if (save)
                job.set_finish_early_flag(&flag);
            else
                job.set_stop_flag(&flag);
            JobSettings settings;
            settings.jobs = jobs;
            settings.use_cache = false;
            const JobOutcome outcome = job.run(settings);
            // The thread uses flag by reference, so it has to end before this turn of the loop
            // does.
            stopper.join();
            EXPECT_EQ(outcome.success, save) << outcome.message;
            // Finishing early is a success that reports 0 of 12 cells done; stopping is a failure
            // reported as a cancelled task.
            EXPECT_EQ(outcome.message, save ? stopped_message(0, 12) : "处理失败: 任务已取消");
            // When the first download is aborted, a waiting cell must not take over and begin one
            // of its own, which would show up here as a second request.
            EXPECT_EQ(server.requests().size(), 1u);
            EXPECT_TRUE(events.records.empty());
            // No cell got a file: neither the one cut short nor those that would have shared it.
            EXPECT_TRUE(fs::is_empty(platform::to_path(platform::join_path(job.output_dir(), "原图"))));
        }
    }
}

}  // namespace
}  // namespace norvelle::processing

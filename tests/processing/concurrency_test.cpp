// Many cells at once: the same workbook, files, texts, records and log at any
// number of workers, against a server that answers after random delays; cells
// prepared ahead while an early one is slow; stopping ends pending work.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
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
using norvelle::test::ReceivedRequest;
using norvelle::test::Reply;
using norvelle::test::TempDir;
using namespace std::chrono_literals;

namespace norvelle::processing {
namespace {

// Keeps zero bytes, so the result can serve as a response body and for comparing files byte for
// byte.
std::string file_text(const std::string& path) {
    const auto bytes = test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Stores what the job reports, in the order of arrival. It takes no lock, so it relies on the job
// delivering its events one at a time, whatever the number of workers.
struct Recorder : JobEvents {
    std::vector<std::string> texts;
    std::vector<StatusRecord> records;
    // Optional hook, called after the record is stored. The stop test uses it to learn that the
    // first picture is done; it is empty in the other runs.
    std::function<void()> on_status;
    void progress(const std::string& text) override { texts.push_back(text); }
    void status(const StatusRecord& record) override {
        records.push_back(record);
        if (on_status) on_status();
    }
};

std::string status_text(const StatusRecord& r) {
    return r.row + " " + r.sheet + " " + std::to_string(r.success) + " " + std::to_string(r.failed) + " " +
           std::to_string(r.total);
}

// Everything a run leaves that must not depend on the number of workers.
struct RunResult {
    JobOutcome outcome;
    std::vector<std::string> texts;
    std::vector<std::string> records;
    std::vector<std::string> log;  // "LEVEL message", Info and above
    // The map is ordered by path, which lets expect_same() walk two runs side by side.
    std::map<std::string, std::string> files;  // path inside the run folder -> bytes
};

RunResult run_at(const std::string& input, const std::string& output, const JobSettings& settings) {
    RunResult result;
    Recorder events;
    log::Capture capture;
    Job job(input, output, events);
    fetch::FetchOptions options;
    options.probe_read_timeout = 3000ms;
    job.set_fetch_options(options);
    result.outcome = job.run(settings);
    result.texts = events.texts;
    for (const auto& r : events.records) result.records.push_back(status_text(r));
    for (const auto& r : capture.records())
        if (r.level >= log::Level::Info) result.log.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    if (result.outcome.success) {
        const fs::path root = platform::to_path(result.outcome.output_dir);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file())
                result.files[platform::to_utf8(fs::relative(entry.path(), root))] =
                    test::comparable_run_file(platform::to_utf8(entry.path()));
        }
    }
    return result;
}

void expect_same(const RunResult& a, const RunResult& b) {
    EXPECT_EQ(a.outcome.success, b.outcome.success);
    EXPECT_EQ(a.outcome.message, b.outcome.message);
    EXPECT_EQ(a.texts, b.texts);
    EXPECT_EQ(a.records, b.records);
    EXPECT_EQ(a.log, b.log);
    // The loop below advances both iterators but tests only the first, so unequal sizes would run
    // the second past its end. The ASSERT returns from this function only; the calling test goes
    // on.
    ASSERT_EQ(a.files.size(), b.files.size());
    for (auto i = a.files.begin(), j = b.files.begin(); i != a.files.end(); ++i, ++j) {
        EXPECT_EQ(i->first, j->first);
        // The workbook, every picture and every original, byte for byte.
        EXPECT_TRUE(i->second == j->second) << i->first;
    }
}

class ConcurrencyTest : public ::testing::Test {
protected:
    // Once for the whole suite, before the first test: both libraries must be ready before any job
    // starts its workers.
    static void SetUpTestSuite() {
        fetch::global_init();
        imaging::global_init();
    }
    void SetUp() override {
        NORVELLE_REQUIRE_CORPUS();
        // Fixed time: the {ms} names and the output names are the same in every run.
        const auto fixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));
        // The time is captured by value because the function is called long after SetUp() has
        // returned. The same number comes back in the expected file name
        // "3_2_A_B_1767323045678.png".
        clock::set_now_for_testing([fixed] { return fixed; });
    }
    void TearDown() override { clock::set_now_for_testing({}); }

    // The run folder is moved aside after each run, so the next one uses the same paths.
    RunResult run_and_move(const std::string& input, int jobs, Placement placement = Placement::Floating) {
        JobSettings settings;
        settings.jobs = jobs;
        settings.placement = placement;
        RunResult r = run_at(input, output, settings);
        if (r.outcome.success) {
            // The counter is needed because the same number of workers is used more than once in a
            // test: the first run goes to "done_1_1", and a later one with one worker gets another
            // ending. After the move, the output_dir in the result no longer exists.
            fs::rename(platform::to_path(r.outcome.output_dir),
                       platform::to_path(temp.file("done_" + std::to_string(jobs) + "_" + std::to_string(++runs))));
        }
        return r;
    }

    // Hands the cell description to a Python script as JSON, and the script writes the workbook to
    // `out`.
    void make_workbook(const QJsonObject& workbook, const std::string& out) {
        const auto r = test::run_process(
            test::system_python(), {test::source_path("tests/processing/pipeline_fixture.py")},
            QJsonDocument(QJsonObject{{"workbook", workbook}, {"out", QString::fromStdString(out)}})
                .toJson()
                .toStdString());
        // A failed ASSERT leaves only this helper, so every caller has to check HasFatalFailure()
        // before it uses the workbook.
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // Serves `body` with `type`, each answer after `delay(request)`.
    void serve(const std::string& path, const std::string& type, const std::string& body,
               std::function<std::chrono::milliseconds()> delay) {
        // The handler outlives this call, so type, body and delay are captured by value. The delay
        // is drawn anew for each request, possibly on several server threads at once, so the
        // function passed in must allow that.
        server.route(path, [type, body, delay](const ReceivedRequest&) {
            Reply reply = Reply::ok(type, body);
            reply.delay_head = delay();
            return reply;
        });
    }

    // Declared before `output`, whose initialiser calls temp.file(); members are built in the
    // order of declaration.
    TempDir temp;
    HttpServer server;
    // The same path for every run, because paths appear in the log and texts that are compared.
    std::string output = temp.file("out");
    int runs = 0;
};

// Takes the run with one worker as the reference and compares runs with more workers against it,
// while random delays make the answers arrive out of order.
TEST_F(ConcurrencyTest, AnyNumberOfWorkersGivesTheOneWorkerRun) {
    std::mutex rng_mutex;
    std::mt19937 rng(20240601);
    auto random_delay = [&]() {
        // The generator is not thread-safe, and the handlers may call it at the same time. The
        // seed is fixed, yet which request gets which delay still depends on the order of arrival.
        std::lock_guard<std::mutex> lock(rng_mutex);
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng));
    };
    const std::string png = file_text(test::corpus_path("images/png/hopper.png"));
    const std::string jpeg = file_text(test::corpus_path("images/jpeg/hopper.jpg"));
    for (int i = 0; i < 8; ++i) serve("/img/p" + std::to_string(i) + ".png", "image/png", png, random_delay);
    serve("/img/b.jpg", "image/jpeg", jpeg, random_delay);
    serve("/images/photo", "image/jpeg", jpeg, random_delay);  // no extension: probed first
    serve("/img/alpha.webp", "image/webp", file_text(test::corpus_path("images/webp/transparent.webp")), random_delay);
    serve("/img/anim.gif", "image/gif", file_text(test::corpus_path("images/gif/iss634_animated.gif")), random_delay);
    serve("/img/hopper.avif", "image/avif", file_text(test::corpus_path("images/avif/hopper.avif")), random_delay);
    // Declared as JPEG but holding HTML, so neither the address nor the content type gives it
    // away; only the bytes do.
    serve("/img/error-page.jpg", "image/jpeg", "<html>502</html>", random_delay);
    serve("/about.html", "text/html", "<html>about</html>", random_delay);
    // The opposite case: the address ends in .png, but the content type says HTML.
    serve("/page.png", "text/html", "<html>not an image</html>", random_delay);

    auto u = [&](const std::string& path) { return QString::fromStdString(server.url(path)); };
    QJsonObject first{
        {"B2", u("/img/p0.png")}, {"C2", u("/img/b.jpg")}, {"D2", u("/images/photo")},
        {"E2", u("/img/alpha.webp")}, {"F2", u("/img/anim.gif")}, {"G2", u("/img/hopper.avif")},
        {"B3", u("/about.html")}, {"C3", u("/img/missing.jpg")}, {"D3", u("/img/error-page.jpg")},
        {"E3", "http://[::1/a.png"}, {"F3", u("/img/p1.png") + " " + u("/img/p2.png")},
        {"G3", QJsonObject{{"value", "查看图片"}, {"hyperlink", u("/img/p3.png")}}},
        {"B4", u("/img/p4.png")}, {"C4", u("/img/p5.png")}, {"D4", u("/img/p6.png")}, {"E4", u("/img/p7.png")},
    };
    // File names are made of row, column and sheet title, with a space turned into an underscore.
    // B3 is row 3, column 2, so on "A B" it gives "3_2_A_B", and B3 on "A_B" asks for the same
    // name. The pair "X Y" and "X_Y" is built alike, except that its first picture fails.
    const QJsonObject workbook{{"sheets", QJsonArray{
        QJsonObject{{"title", "Sheet 1"}, {"cells", first}},
        // B3 of the second takes the first's name and gets the {ms} stamp.
        QJsonObject{{"title", "A B"}, {"cells", QJsonObject{{"B3", u("/img/p0.png")}}}},
        QJsonObject{{"title", "A_B"}, {"cells", QJsonObject{{"B3", u("/img/p1.png")}, {"C3", u("/img/p2.png")}}}},
        // No image at B3 here (only a debug dump), so the next sheet's B3 keeps its plain name.
        QJsonObject{{"title", "X Y"}, {"cells", QJsonObject{{"B3", u("/page.png")}}}},
        QJsonObject{{"title", "X_Y"}, {"cells", QJsonObject{{"B3", u("/img/p3.png")}}}},
    }}};
    const std::string input = temp.file("many.xlsx");
    make_workbook(workbook, input);
    if (HasFatalFailure()) return;

    const RunResult one = run_and_move(input, 1);
    // Needed before any comparison: two runs that fail in the same way would have no files and
    // could pass as equal.
    ASSERT_TRUE(one.outcome.success) << one.outcome.message;
    // The run did what the fixture is for: placed pictures, each kind of failure (each counted), both name rules.
    EXPECT_EQ(one.records.size(), 19u);
    EXPECT_EQ(one.files.count("原图/3_2_A_B_1767323045678.png"), 1u);
    EXPECT_EQ(one.files.count("原图/3_2_X_Y.png"), 1u);
    EXPECT_EQ(one.texts.back().rfind("\n处理完成:\n- 成功处理图片: 15 张\n- 处理失败: 4 张\n", 0), 0u) << one.texts.back();

    for (int jobs : {2, 4, 8}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        expect_same(one, run_and_move(input, jobs));
    }
    // Pictures that are their cells' values are committed in the same order too.
    for (Placement placement : {Placement::ExcelCell, Placement::WpsCell}) {
        SCOPED_TRACE(placement == Placement::ExcelCell ? "excel-cell" : "wps-cell");
        // The two arguments may be evaluated in either order. That does no harm, since each call
        // moves its own run folder away before it returns.
        expect_same(run_and_move(input, 1, placement), run_and_move(input, 8, placement));
    }
}

// A1 is answered after 1.5 seconds, A2 to A9 at once. The arrival times at the server show whether
// the fast requests were sent while the slow one was still open.
TEST_F(ConcurrencyTest, LaterCellsArePreparedWhileAnEarlyOneIsSlow) {
    const std::string png = file_text(test::corpus_path("images/png/hopper.png"));
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> fast_arrivals;
    std::chrono::steady_clock::time_point slow_arrival{};
    // The handlers refer to locals of this test and run on the server's side, hence the mutex, and
    // hence no request may still be under way when the body ends.
    server.route("/slow.png", [&](const ReceivedRequest&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            slow_arrival = std::chrono::steady_clock::now();
        }
        Reply reply = Reply::ok("image/png", png);
        reply.delay_head = 1500ms;
        return reply;
    });
    QJsonObject cells{{"A1", QString::fromStdString(server.url("/slow.png"))}};
    for (int i = 2; i <= 9; ++i) {
        const std::string path = "/fast" + std::to_string(i) + ".png";
        server.route(path, [&, png](const ReceivedRequest&) {
            std::lock_guard<std::mutex> lock(mutex);
            fast_arrivals.push_back(std::chrono::steady_clock::now());
            return Reply::ok("image/png", png);
        });
        cells["A" + QString::number(i)] = QString::fromStdString(server.url(path));
    }
    const std::string input = temp.file("slow.xlsx");
    make_workbook(QJsonObject{{"sheets", QJsonArray{QJsonObject{{"title", "S"}, {"cells", cells}}}}}, input);
    if (HasFatalFailure()) return;

    const RunResult one = run_and_move(input, 1);
    ASSERT_TRUE(one.outcome.success) << one.outcome.message;
    // Drops the arrivals of the run with one worker, so that only the second run is counted. The
    // slow arrival needs no reset, because the second run overwrites it.
    fast_arrivals.clear();
    const RunResult four = run_and_move(input, 4);
    expect_same(one, four);
    // The fast ones did not wait for the slow answer: three went out while it was pending.
    std::lock_guard<std::mutex> lock(mutex);
    int during = 0;
    // The slow answer leaves 1500 ms after its request came in, so a fast request within 1000 ms
    // was certainly sent while it was open: one at 200 ms adds 1, one at 1600 ms adds 0. One that
    // came before the slow request gives a negative difference and counts too.
    for (const auto& t : fast_arrivals) during += t - slow_arrival < 1000ms;
    // With four workers, one is held by the slow cell and three are free, so at least three fast
    // requests must fall into that time.
    EXPECT_GE(during, 3);
}

TEST_F(ConcurrencyTest, StoppingEndsTransfersAndPendingCellsAndSavesNothing) {
    const std::string png = file_text(test::corpus_path("images/png/hopper.png"));
    // The first picture on a server of its own: the connections to one host are
    // capped, and the stalled bodies must not hold it up when they win the race for them.
    test::HttpServer first_server;
    first_server.route("/first.png", Reply::ok("image/png", png));
    QJsonObject cells{{"A1", QString::fromStdString(first_server.url("/first.png"))}};
    for (int i = 2; i <= 24; ++i) {
        // Silent far beyond the stop: only aborting the transfer ends it in time.
        const std::string path = "/p" + std::to_string(i) + ".png";
        Reply stalled = Reply::ok("image/png", png);
        stalled.pieces = {png.substr(0, 1000), png.substr(1000)};
        stalled.pause = 20s;
        server.route(path, stalled);
        cells["A" + QString::number(i)] = QString::fromStdString(server.url(path));
    }
    const std::string input = temp.file("stop.xlsx");
    make_workbook(QJsonObject{{"sheets", QJsonArray{QJsonObject{{"title", "S"}, {"cells", cells}}}}}, input);
    if (HasFatalFailure()) return;

    for (int jobs : {1, 4}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        std::atomic<bool> stop{false};
        std::chrono::steady_clock::time_point stopped_at{};
        Recorder events;
        // Stopped once the first picture is placed and a later body has begun.
        std::atomic<bool> placed{false};
        events.on_status = [&] { placed = true; };
        std::thread stopper([&] {
            while (!placed || server.requests().empty()) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(200ms);
            stopped_at = std::chrono::steady_clock::now();
            stop = true;
        });
        events.texts.clear();
        const std::string out = temp.file("stop_out_" + std::to_string(jobs));
        Job job(input, out, events);
        job.set_stop_flag(&stop);
        JobSettings settings;
        settings.jobs = jobs;
        const JobOutcome outcome = job.run(settings);
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        const auto took = ended - stopped_at;

        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.message, "处理失败: 任务已取消");
        EXPECT_EQ(events.records.size(), 1u);
        EXPECT_LT(took, 1000ms);
        for (const auto& t : events.texts) EXPECT_EQ(t.find("开始保存Excel文件"), std::string::npos) << t;
        // No workbook, and no part of a body that was cut short; the run's own
        // records stay, so the run can be continued.
        for (const auto& entry : fs::directory_iterator(platform::to_path(job.output_dir()))) {
            const std::string name = platform::to_utf8(entry.path().filename());
            EXPECT_TRUE(entry.is_directory() || name == JOURNAL_FILE_NAME || name == SETTINGS_FILE_NAME ||
                        name == RUN_LOG_FILE_NAME)
                << entry.path();
        }
        std::vector<std::string> originals;
        for (const auto& entry : fs::directory_iterator(platform::to_path(job.output_dir()) / "原图"))
            originals.push_back(platform::to_utf8(entry.path().filename()));
        EXPECT_EQ(originals, std::vector<std::string>{"1_1_S.png"});
        server.clear_requests();
    }
}

}  // namespace
}  // namespace norvelle::processing

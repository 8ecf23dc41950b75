// The second pass end to end, through norvelle-cli: a server that fails a
// chosen set of addresses the first time, the failure list that names them,
// --retry fetching exactly those, a run killed half-way and continued, and
// journal lines that no longer match their files. Each second pass must end
// with the workbook of a clean run, part by part.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_support.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "support/xlsx_check.h"

namespace {

namespace fs = std::filesystem;
using norvelle::test::HttpServer;
using norvelle::test::ProcessResult;
using norvelle::test::ReceivedRequest;
using norvelle::test::Reply;
using norvelle::test::TempDir;
using namespace std::chrono_literals;

const std::string CLI = norvelle::test::cli_program();

// A string built from the iterator pair keeps zero bytes, so whole files can be compared with ==
// and changed in place.
std::string bytes_of(const std::string& path) {
    const auto b = norvelle::test::read_file(path);
    return std::string(b.begin(), b.end());
}

// Bare UTF-8 names, sorted because directory_iterator promises no order. A folder that is missing
// or can't be read gives an empty list instead of an exception, since the error code is taken and
// dropped. Callers that use at(0) then throw, which fails the test.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::u8path(folder), ec)) names.push_back(e.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
}

// Both halves go through u8path so that the Chinese names survive where the native narrow encoding
// is not UTF-8.
std::string join(const std::string& folder, const std::string& name) {
    return (fs::u8path(folder) / fs::u8path(name)).u8string();
}

// Full paths in name order. The marker is searched anywhere in the name, so the lists, the journal
// and the picture folder are passed over.
std::vector<std::string> workbooks_in(const std::string& run_dir) {
    std::vector<std::string> found;
    for (const auto& name : entries(run_dir))
        if (name.find("_处理完成_") != std::string::npos) found.push_back(join(run_dir, name));
    return found;
}

// Every part by name and CRC, as Python's zipfile lists them.
std::map<std::string, std::uint32_t> parts(const std::string& xlsx) {
    // Keyed by name, so the order of parts, their compression and their timestamps don't count
    // when two workbooks are compared; only names and contents do.
    std::map<std::string, std::uint32_t> out;
    const auto listed = norvelle::test::zip_entries(xlsx);
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that has a result. A failed listing leaves the map empty but is already recorded
    // here, so two empty maps that compare equal still fail the test.
    EXPECT_TRUE(norvelle::test::succeeded(listed));
    if (listed)
        for (const auto& e : *listed) out[e.name] = e.crc;
    return out;
}

// One picture address in the input workbook. The position in cells_ is how the tests name a cell
// throughout.
struct Cell {
    std::string sheet;
    std::string ref;
    std::string path;  // served path
};

// Builds a workbook with eight picture addresses and a server whose answers depend on the sets
// below. The handler looks at those sets on each request, so a test changes the server's behaviour
// by filling them after SetUp, with no new routes. Fill them after clean_workbook(), or the clean
// run meets the faults and uses up the one-time ones.
class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the tests need no check of
        // their own.
        if (!norvelle::test::corpus_available()) GTEST_SKIP() << "corpus not available";
        const char* images[] = {"png/hopper.png", "jpeg/hopper.jpg", "png/transparent.png", "jpeg/exif-72dpi-int.jpg"};
        for (int i = 0; i < 8; ++i) {
            // The images array alternates PNG and JPEG, so an even i gets .png and a body of that
            // kind, an odd one .jpg.
            const std::string ext = i % 2 ? ".jpg" : ".png";
            // Rows 2 to 5 of column B on each sheet: i = 5 gives Sales Q1, B3 and /img/5.jpg. The
            // four images are used twice, but every cell has its own path, so a request tells
            // which cell it was for.
            cells_.push_back({i < 4 ? "Sheet1" : "Sales Q1", "B" + std::to_string(2 + i % 4),
                              "/img/" + std::to_string(i) + ext});
            bodies_[cells_.back().path] = bytes_of(norvelle::test::corpus_path("images/" + std::string(images[i % 4])));
        }
        for (const Cell& c : cells_) {
            // The path is copied into the handler because it outlives the loop variable.
            server_.route(c.path, [this, path = c.path](const ReceivedRequest& r) {
                // A run fetches several pictures at once, and the handler both reads and changes
                // the shared sets.
                std::lock_guard<std::mutex> lock(mutex_);
                // erase() returns how many entries it removed, so the check and the "once" are a
                // single step: the first request gets 404, the next one falls through to the
                // picture.
                if (fail_once_.erase(path)) return Reply::status_only(404, "text/plain", "not yet");
                if (busy_once_.count(path)) {
                    // The entry is read for the status and the header before it is erased. An
                    // empty second value means that no Retry-After header is sent.
                    Reply busy = Reply::status_only(busy_once_[path].first, "text/plain", "busy");
                    if (!busy_once_[path].second.empty()) busy.headers.emplace_back("Retry-After", busy_once_[path].second);
                    busy_once_.erase(path);
                    return busy;
                }
                // The accepted Referer is the bare origin with its closing slash, not the address
                // of the picture.
                const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port()) + "/";
                if (guarded_.count(path) && r.header("Referer") != origin) return Reply::status_only(403);
                if (hold_.count(path)) {
                    Reply held = Reply::ok("image/png", bodies_.at(path));
                    held.delay_head = 60s;  // until the server stops
                    return held;
                }
                // The length check comes first because substr throws when its start lies past the
                // end, which the subtraction would cause for a path under four characters.
                const bool jpeg = path.size() > 4 && path.substr(path.size() - 4) == ".jpg";
                return Reply::ok(jpeg ? "image/jpeg" : "image/png", bodies_.at(path));
            });
        }
        std::string sheets[2];
        for (std::size_t i = 0; i < cells_.size(); ++i) {
            std::string& s = sheets[i < 4 ? 0 : 1];
            // The comma goes before every entry but the first, which gives "B2": "...", "B3":
            // "..." with nothing trailing.
            s += (s.empty() ? "" : ", ") + ("\"" + cells_[i].ref + "\": \"" + server_.url(cells_[i].path) + "\"");
        }
        input_ = temp_.file("商品.xlsx");
        // Only the first sheet has a heading in A1, and its cells follow that entry's comma, so
        // sheets[0] must not be empty.
        const std::string spec = R"({"sheets": [{"title": "Sheet1", "cells": {"A1": "图片", )" + sheets[0] +
                                 R"(}}, {"title": "Sales Q1", "cells": {)" + sheets[1] + "}}]}";
        ASSERT_TRUE(norvelle::test::succeeded(norvelle::test::make_workbook(
            QJsonDocument::fromJson(QByteArray::fromStdString(spec)).object(), input_)));
    }

    ProcessResult cli(const std::vector<std::string>& args) { return norvelle::test::run_process(CLI, args); }

    // A run with nothing failing, into its own output folder: the workbook every second pass must equal.
    std::string clean_workbook(const std::vector<std::string>& settings = {}) {
        // The folder name is fixed and exactly one run is expected in it, so call this at most
        // once per test.
        const std::string out = temp_.file("clean");
        std::vector<std::string> args{input_, out};
        args.insert(args.end(), settings.begin(), settings.end());
        const ProcessResult r = cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto runs = entries(out);
        EXPECT_EQ(runs.size(), 1u);
        const auto books = workbooks_in(join(out, runs.at(0)));
        EXPECT_EQ(books.size(), 1u);
        // Forgets the clean run's requests, so that later counts cover only the run under test.
        server_.clear_requests();
        return books.at(0);
    }

    // Fails the test if an address was asked for twice, so it suits passes without repeats. Clear
    // the log before the pass you want to measure.
    std::set<std::string> requested_paths() {
        std::set<std::string> paths;
        for (const auto& r : server_.requests()) {
            EXPECT_EQ(r.method, "GET") << r.path;
            EXPECT_TRUE(paths.insert(r.path).second) << "asked twice: " << r.path;
        }
        return paths;
    }

    // The full address, as it stands in the workbook, the failure list and the log; the server's
    // own records hold only the path.
    std::string address(int i) const { return server_.url(cells_[i].path); }

    TempDir temp_;
    HttpServer server_;
    std::vector<Cell> cells_;
    std::map<std::string, std::string> bodies_;
    std::mutex mutex_;
    // Paths that get one 404; the handler removes each as it answers.
    std::set<std::string> fail_once_;
    // Unlike the one-time sets, an entry here stays until the test clears it.
    std::set<std::string> hold_;
    std::map<std::string, std::pair<int, std::string>> busy_once_;  // status and Retry-After, the first time
    std::set<std::string> guarded_;  // 403 without the origin's Referer
    std::string input_;
};

// Width and height from a PNG's header chunk.
std::pair<int, int> png_size(const std::string& path) {
    const std::string b = bytes_of(path);
    if (b.size() < 24) return {0, 0};
    auto at = [&](std::size_t i) {
        return static_cast<int>(static_cast<unsigned char>(b[i]) << 24 | static_cast<unsigned char>(b[i + 1]) << 16 |
                                static_cast<unsigned char>(b[i + 2]) << 8 | static_cast<unsigned char>(b[i + 3]));
    };
    return {at(16), at(20)};
}

TEST_F(RetryTest, FailuresAreListedAndTheRetryFetchesExactlyThose) {
    // Settings other than the defaults: the second pass must take them from the run folder.
    const std::vector<std::string> settings{"--height", "50", "--placement", "excel-cell", "--picture-size", "display"};
    const std::string clean = clean_workbook(settings);
    fail_once_ = {cells_[1].path, cells_[6].path};

    const std::string out = temp_.file("out");
    std::vector<std::string> args{input_, out};
    args.insert(args.end(), settings.begin(), settings.end());
    const ProcessResult first = cli(args);
    // Failed images do not fail the run.
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("\n- 处理失败: 2 张\n- 总计处理: 8 张\n"), std::string::npos) << first.out;
    const std::string run_dir = join(out, entries(out).at(0));
    const auto first_books = workbooks_in(run_dir);
    ASSERT_EQ(first_books.size(), 1u);
    const std::string first_book_bytes = bytes_of(first_books[0]);
    // Display size at height 50: the 128 x 128 picture is kept at 100 x 100.
    EXPECT_EQ(png_size(join(join(run_dir, "压缩后图片"), "2_2_Sheet1.png")), std::make_pair(100, 100));

    // The summary names the list; the list names exactly the failed cells.
    std::string list;
    for (const auto& name : entries(run_dir))
        if (name.rfind("失败清单_", 0) == 0) list = join(run_dir, name);
    ASSERT_FALSE(list.empty());
    EXPECT_NE(first.out.find("- 失败清单: " + list + "\n  图片不存在或链接已失效: 2 张\n"), std::string::npos)
        << first.out;
    const std::string stamp = fs::u8path(first_books[0]).stem().u8string().substr(std::string("商品_处理完成_").size());
    EXPECT_EQ(fs::u8path(list).filename().u8string(), "失败清单_" + stamp + ".csv");
    const std::string reason = "下载图片时出错: The requested URL returned error: 404";
    const auto rows = norvelle::test::python_csv_rows(list);
    ASSERT_TRUE(norvelle::test::succeeded(rows));
    EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{
                         {"工作表", "单元格", "图片地址", "类别", "原因", "说明"},
                         {"Sheet1", "B3", address(1), "下载失败", reason, "图片不存在或链接已失效"},
                         {"Sales Q1", "B4", address(6), "下载失败", reason, "图片不存在或链接已失效"},
                     }));

    server_.clear_requests();
    const ProcessResult second = cli({"--retry", run_dir});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.out.find("\n- 成功处理图片: 8 张\n- 处理失败: 0 张\n"), std::string::npos) << second.out;
    EXPECT_EQ(requested_paths(), (std::set<std::string>{cells_[1].path, cells_[6].path}));

    // A new workbook beside the first, which stays as it was; no new list, nothing failed.
    const auto books = workbooks_in(run_dir);
    ASSERT_EQ(books.size(), 2u);
    EXPECT_EQ(bytes_of(first_books[0]), first_book_bytes);
    const std::string retried = books[0] == first_books[0] ? books[1] : books[0];
    EXPECT_EQ(parts(retried), parts(clean));
    // A retried cell is compressed at display size too: 200 x 150 kept at 133 x 100.
    EXPECT_EQ(png_size(join(join(run_dir, "压缩后图片"), "4_2_Sales_Q1.png")), std::make_pair(133, 100));
    // Only what the retry fetched was compressed: the placed cells' pictures are used as they were.
    EXPECT_EQ(entries(join(run_dir, "压缩后图片")).size(), 8u) << second.err;
    EXPECT_NE(second.err.find("使用已压缩的图片: " + join(join(run_dir, "压缩后图片"), "2_2_Sheet1.png")),
              std::string::npos)
        << second.err;
    int lists = 0;
    for (const auto& name : entries(run_dir)) lists += name.rfind("失败清单_", 0) == 0;
    EXPECT_EQ(lists, 1);
}

TEST_F(RetryTest, AKilledRunIsContinuedAndLyingJournalLinesAreFetchedAgain) {
    const std::string clean = clean_workbook();
    hold_ = {cells_[4].path};  // the first cell of the second sheet never answers

    const std::string out = temp_.file("out");
    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.setStandardOutputFile(QProcess::nullDevice());
    // Workers enough that every download is under way while the held one waits.
    first.start(QString::fromStdString(CLI),
                {QString::fromStdString(input_), QString::fromStdString(out), QStringLiteral("--jobs"), QStringLiteral("4")});
    ASSERT_TRUE(first.waitForStarted(30000));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto asked_for_held = [&] {
        for (const auto& r : server_.requests())
            if (r.path == cells_[4].path) return true;
        return false;
    };
    // Many cells are under way at once: the kill comes once every other download
    // is journalled, as each arrives, while the second sheet's first one is waiting
    // and holds back the placing of the cells after it.
    auto journalled = [&] {
        const auto runs = fs::exists(fs::u8path(out)) ? entries(out) : std::vector<std::string>{};
        if (runs.empty()) return 0;
        const fs::path journal = fs::u8path(join(join(out, runs.at(0)), "下载记录.txt"));
        if (!fs::exists(journal)) return 0;
        const std::string text = bytes_of(journal.u8string());
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    // The journal's first line names its format.
    while ((!asked_for_held() || journalled() < 8) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(asked_for_held());
    ASSERT_EQ(journalled(), 8);
    first.kill();  // SIGKILL: no clean-up of any kind
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitStatus(), QProcess::CrashExit);

    const std::string run_dir = join(out, entries(out).at(0));
    EXPECT_TRUE(workbooks_in(run_dir).empty());
    // Two downloads of the first sheet no longer match their journal lines:
    // one file grew, the other changed a byte.
    const std::string originals = join(run_dir, "原图");
    const std::string grown = join(originals, "3_2_Sheet1.jpg");
    const std::string changed = join(originals, "4_2_Sheet1.png");
    ASSERT_TRUE(fs::exists(fs::u8path(grown)));
    ASSERT_TRUE(fs::exists(fs::u8path(changed)));
    norvelle::test::write_file(grown, bytes_of(grown) + "x");
    std::string flipped = bytes_of(changed);
    flipped[flipped.size() / 2] ^= 0x5A;
    norvelle::test::write_file(changed, flipped);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_.clear();
    }
    server_.clear_requests();
    const ProcessResult second = cli({"--retry", run_dir});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // The server is asked for none of the downloads that arrived whole, only for the
    // held one and the two whose files no longer match.
    EXPECT_EQ(requested_paths(), (std::set<std::string>{cells_[1].path, cells_[2].path, cells_[4].path}));
    EXPECT_NE(second.err.find("已下载的图片与下载记录不符，重新下载: " + grown), std::string::npos) << second.err;
    const auto books = workbooks_in(run_dir);
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(parts(books[0]), parts(clean));
    // The files the first pass left are not written over.
    EXPECT_EQ(bytes_of(changed), flipped);
}

TEST_F(RetryTest, HotlinkChecksAndBusyServersAreMendedWithinTheRun) {
    const std::string clean = clean_workbook();
    guarded_ = {cells_[0].path, cells_[5].path};
    // 503 and 502 come without a waiting time, 429 asks for one second. Unlike the 404 of the
    // first test, these are asked again within the same run.
    busy_once_ = {{cells_[2].path, {503, ""}}, {cells_[3].path, {429, "1"}}, {cells_[7].path, {502, ""}}};

    const std::string out = temp_.file("out");
    const ProcessResult r = cli({input_, out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n- 成功处理图片: 8 张\n- 处理失败: 0 张\n"), std::string::npos) << r.out;
    // Each mended address was asked twice: the refused or busy answer, then the one that served.
    std::map<std::string, int> asked;
    // Counted by hand, because requested_paths() treats a second request for an address as a
    // failure.
    for (const auto& q : server_.requests()) ++asked[q.path];
    for (int i : {0, 2, 3, 5, 7}) EXPECT_EQ(asked[cells_[i].path], 2) << cells_[i].path;
    for (int i : {1, 4, 6}) EXPECT_EQ(asked[cells_[i].path], 1) << cells_[i].path;
    for (int i : {0, 2, 3, 5, 7}) EXPECT_NE(r.err.find("重试: " + address(i)), std::string::npos) << address(i);
    const auto books = workbooks_in(join(out, entries(out).at(0)));
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(parts(books[0]), parts(clean));
}

// Paths typed relative to where the command ran still lead a retry started
// anywhere else to the workbook: the settings keep them absolute, and an older
// relative one is looked for beside the run folder.
TEST_F(RetryTest, ARetryRunsFromAnyWorkingFolder) {
    const std::string work = temp_.file("work");
    fs::create_directories(fs::u8path(join(work, "in")));
    fs::copy_file(fs::u8path(input_), fs::u8path(join(join(work, "in"), "商品.xlsx")));
    auto run_in = [&](const std::string& folder, const std::vector<std::string>& args) {
        std::vector<std::string> shell{"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder, CLI};
        shell.insert(shell.end(), args.begin(), args.end());
        return norvelle::test::run_process("/bin/sh", shell);
    };
    fail_once_ = {cells_[1].path};
    const ProcessResult first = run_in(work, {"in/商品.xlsx", "out"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string run_dir = join(join(work, "out"), entries(join(work, "out")).at(0));
    const std::string settings = bytes_of(join(run_dir, "运行设置.txt"));
    EXPECT_NE(settings.find("\ninput_file\t" + join(join(work, "in"), "商品.xlsx") + "\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\noutput_file\t" + join(work, "out") + "\n"), std::string::npos) << settings;

    server_.clear_requests();
    const ProcessResult again = run_in("/", {"--retry", run_dir});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(requested_paths(), (std::set<std::string>{cells_[1].path}));
    EXPECT_EQ(workbooks_in(run_dir).size(), 2u);

    // A run folder of an earlier version, made in the workbook's own folder ("."), kept the name as typed.
    const ProcessResult beside = run_in(join(work, "in"), {"商品.xlsx", "."});
    ASSERT_EQ(beside.exit_code, 0) << beside.err;
    std::string old_run;
    for (const auto& name : entries(join(work, "in")))
        if (fs::is_directory(fs::u8path(join(join(work, "in"), name)))) old_run = join(join(work, "in"), name);
    ASSERT_FALSE(old_run.empty());
    std::string old_settings = bytes_of(join(old_run, "运行设置.txt"));
    const std::size_t at = old_settings.find("\ninput_file\t") + std::string("\ninput_file\t").size();
    old_settings.replace(at, old_settings.find('\n', at) - at, "商品.xlsx");
    norvelle::test::write_file(join(old_run, "运行设置.txt"), old_settings);
    const ProcessResult old_retry = run_in("/", {"--retry", old_run});
    EXPECT_EQ(old_retry.exit_code, 0) << old_retry.err;
    EXPECT_EQ(workbooks_in(old_run).size(), 2u);
}

TEST_F(RetryTest, ARunFolderWithoutSettingsIsRefused) {
    // The folder exists but is empty, so the refusal is about the settings. The arguments are well
    // formed, hence code 1 and not 2.
    TempDir folder;
    const ProcessResult r = cli({"--retry", folder.str()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("处理失败: 运行文件夹中没有可读的运行设置"), std::string::npos) << r.err;
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace

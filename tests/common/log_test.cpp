/*
 * Checks the log's output through sinks, an in-memory capture and a rotating file. Most tests swap
 * in a sink of their own with set_sink, log a few records, put back the sink that call returned,
 * and then examine the text gathered. The sink, the test clock and the open log file are shared by
 * the whole process, so a test that changes one has to undo it before the next test logs.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "common/platform.h"

using namespace norvelle;

namespace {
// The reason a step failed, empty when it succeeded.
std::string error_of(const norvelle::Status& status) { return status ? std::string() : status.error().message; }
}  // namespace

namespace {

// Each sink lambda holds this through a shared_ptr, so the text outlives the swap back to the
// earlier sink. The mutex keeps appends whole when two threads log at once.
struct SinkCollector {
    std::mutex mutex;
    std::string text;
};

}  // namespace

TEST(Log, LinesHaveTimeLevelAndMessageAndDebugIsHidden) {
    auto collector = std::make_shared<SinkCollector>();
    auto previous = log::set_sink([collector](const log::ShownRecord& record) {
        std::lock_guard<std::mutex> lock(collector->mutex);
        collector->text += record.line;
    });
    log::debug("不显示");
    log::info("处理xlsx格式");
    log::warning("处理过程中遇到以下问题：\n第一\n第二");
    log::error("错误");
    log::set_sink(previous);

    // regex_match must consume the entire text, so a leaked debug line would fail it. A message of
    // several lines gets one prefix, and its later lines stand bare.
    const std::regex pattern(
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - INFO - 处理xlsx格式\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - WARNING - 处理过程中遇到以下问题：\n第一\n第二\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - ERROR - 错误\n");
    EXPECT_TRUE(std::regex_match(collector->text, pattern)) << collector->text;
}

TEST(Log, TimeStampIsLocalTimeOfTheClock) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // Months count from 0, so 0 here has to come out as "01" in the expected line.
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    // -1 lets mktime work out daylight saving itself; a wrong fixed value could shift the hour.
    tm.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    clock::set_now_for_testing([when] { return when; });
    std::string line;
    // The sink writes to a local by reference, so it must be replaced before the test returns.
    auto previous = log::set_sink([&line](const log::ShownRecord& record) { line = record.line; });
    log::info("x");
    log::set_sink(previous);
    clock::set_now_for_testing({});
    EXPECT_EQ(line, "2026-01-02 03:04:05 - INFO - x\n");
}

TEST(Log, ConcurrentWritersNeverInterleaveHalvesOfLines) {
    auto collector = std::make_shared<SinkCollector>();
    auto previous = log::set_sink([collector](const log::ShownRecord& record) {
        std::lock_guard<std::mutex> lock(collector->mutex);
        collector->text += record.line;
    });
    const std::string a(200, 'a'), b(200, 'b');
    std::thread t1([&] { for (int i = 0; i < 500; ++i) log::info(a); });
    std::thread t2([&] { for (int i = 0; i < 500; ++i) log::warning(b); });
    t1.join();
    t2.join();
    log::set_sink(previous);

    // Walks the text line by line: each must be one whole record from a single writer, and two
    // threads of 500 make 1000.
    std::size_t lines = 0, start = 0;
    const std::regex ok("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - (INFO - a{200}|WARNING - b{200})");
    while (start < collector->text.size()) {
        const auto end = collector->text.find('\n', start);
        // Has to stop the test: npos + 1 wraps to 0, and the walk would start over for ever.
        ASSERT_NE(end, std::string::npos);
        ASSERT_TRUE(std::regex_match(collector->text.substr(start, end - start), ok));
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 1000u);
}

TEST(Log, CaptureSeesDebugToo) {
    log::Capture capture;
    log::debug("已保存响应内容到: x 用于调试");
    log::info("a");
    EXPECT_TRUE(capture.contains(log::Level::Debug, "已保存响应内容到: x 用于调试"));
    // The debug record is found by contains but left out of messages, which holds just "a".
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"a"});
}

TEST(Log, FileKeepsEveryShownRecordAndRotates) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        std::filesystem::u8path("日志_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    const std::string path = platform::to_utf8(folder / std::filesystem::u8path("norvelle.log"));
    // This sink drops what it gets, so the file's contents show that file writing doesn't depend
    // on the sink.
    auto previous = log::set_sink([](const log::ShownRecord&) {});

    std::string error;
    ASSERT_EQ(error_of(log::open_file(path, 200, 2)), "");
    EXPECT_EQ(log::file_path(), path);
    log::debug("不显示");
    // A record takes 43 bytes, or 44 from number 10 on, so four fit in 200 and a fifth would not.
    // Twelve records thus fill the three files as 0-3, 4-7 and 8-11, with none dropped.
    for (int i = 0; i < 12; ++i) log::info("第" + std::to_string(i) + "条记录");
    log::close_file();
    log::info("文件关闭以后");
    log::set_sink(previous);

    const auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string newest = read(folder / "norvelle.log");
    const std::string older = read(folder / "norvelle.log.1");
    const std::string oldest = read(folder / "norvelle.log.2");
    EXPECT_FALSE(std::filesystem::exists(folder / "norvelle.log.3"));
    for (const std::string* part : {&newest, &older, &oldest}) {
        EXPECT_FALSE(part->empty());
        EXPECT_LE(part->size(), 200u);
    }
    EXPECT_NE(newest.find(" - INFO - 第11条记录\n"), std::string::npos) << newest;
    EXPECT_EQ((oldest + older + newest).find("不显示"), std::string::npos);
    EXPECT_EQ(newest.find("文件关闭以后"), std::string::npos);
    // Every file holds whole records only.
    const std::regex records("(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - INFO - 第\\d+条记录\n)+");
    for (const std::string* part : {&oldest, &older, &newest}) EXPECT_TRUE(std::regex_match(*part, records)) << *part;

    // A log folder that cannot be opened is reported, and the log goes on without a file.
    error = error_of(log::open_file(platform::to_utf8(folder / "missing" / "norvelle.log")));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(log::file_path().empty());
    std::filesystem::remove_all(folder);
}

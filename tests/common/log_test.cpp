#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/clock.h"

using namespace norvelle;

namespace {

struct SinkCollector {
    std::mutex mutex;
    std::string text;
};

}  // namespace

TEST(Log, LinesHaveTimeLevelAndMessageAndDebugIsHidden) {
    auto collector = std::make_shared<SinkCollector>();
    auto previous = log::set_sink([collector](const std::string& line) {
        std::lock_guard<std::mutex> lock(collector->mutex);
        collector->text += line;
    });
    log::debug("不显示");
    log::info("处理xlsx格式");
    log::warning("处理过程中遇到以下问题：\n第一\n第二");
    log::error("错误");
    log::set_sink(previous);

    const std::regex pattern(
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - INFO - 处理xlsx格式\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - WARNING - 处理过程中遇到以下问题：\n第一\n第二\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - ERROR - 错误\n");
    EXPECT_TRUE(std::regex_match(collector->text, pattern)) << collector->text;
}

TEST(Log, TimeStampIsLocalTimeOfTheClock) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    clock::set_now_for_testing([when] { return when; });
    std::string line;
    auto previous = log::set_sink([&line](const std::string& l) { line = l; });
    log::info("x");
    log::set_sink(previous);
    clock::set_now_for_testing({});
    EXPECT_EQ(line, "2026-01-02 03:04:05 - INFO - x\n");
}

TEST(Log, ConcurrentWritersNeverInterleaveHalvesOfLines) {
    auto collector = std::make_shared<SinkCollector>();
    auto previous = log::set_sink([collector](const std::string& line) {
        std::lock_guard<std::mutex> lock(collector->mutex);
        collector->text += line;
    });
    const std::string a(200, 'a'), b(200, 'b');
    std::thread t1([&] { for (int i = 0; i < 500; ++i) log::info(a); });
    std::thread t2([&] { for (int i = 0; i < 500; ++i) log::warning(b); });
    t1.join();
    t2.join();
    log::set_sink(previous);

    std::size_t lines = 0, start = 0;
    const std::regex ok("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - (INFO - a{200}|WARNING - b{200})");
    while (start < collector->text.size()) {
        const auto end = collector->text.find('\n', start);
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
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"a"});
}

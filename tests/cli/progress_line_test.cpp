// The command's progress line on a terminal, and the stream of texts elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "cli/progress_line.h"
#include "common/text.h"
#include "processing/walk_fixtures.h"
#include "support/cli_support.h"
#include "support/http_server.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using norvelle::cli::progress_line_text;
using norvelle::cli::ProgressCounts;

TEST(ProgressLine, TextNamesCountRateTimeLeftFailuresAndCacheHits) {
    struct Case {
        ProgressCounts counts;
        double elapsed;
        const char* text;
    };
    const std::vector<Case> cases{
        {{0, 300, 0, 0}, 0.0, "已处理 0/300 | 失败 0 | 缓存 0"},
        {{0, 300, 0, 0}, 5.0, "已处理 0/300 | 失败 0 | 缓存 0"},
        {{30, 300, 2, 5}, 3.0, "已处理 30/300 | 10.0 张/秒 | 剩余 0:27 | 失败 2 | 缓存 5"},
        {{1, 20000, 0, 0}, 2.0, "已处理 1/20000 | 0.5 张/秒 | 剩余 11:06:38 | 失败 0 | 缓存 0"},
        {{300, 300, 7, 0}, 4.0, "已处理 300/300 | 75.0 张/秒 | 剩余 0:00 | 失败 7 | 缓存 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(progress_line_text(c.counts, c.elapsed), c.text);
}

#ifndef _WIN32

struct TerminalRun {
    int exit_code = -1;
    std::string out;  // what the terminal was sent
};

// The command under a pseudo-terminal of its own, as a user at a shell runs it;
// its log goes to the same terminal when `log_too`, else nowhere.
TerminalRun run_on_terminal(const std::vector<std::string>& args, bool log_too = false) {
    std::vector<std::string> argv_text{norvelle::test::cli_program()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    TerminalRun run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        if (!log_too) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0) break;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the command has ended and closed its side
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class TerminalProgress : public ::testing::Test {
protected:
    void SetUp() override {
        if (!norvelle::test::corpus_available()) GTEST_SKIP() << "no corpus";
        const auto png = norvelle::test::read_file(norvelle::test::corpus_path("images/png/hopper.png"));
        const std::string body(png.begin(), png.end());
        std::string cells = R"("A1": "图片")";
        for (int i = 0; i < 6; ++i) {
            const std::string path = "/p" + std::to_string(i) + ".png";
            server_.route(path, norvelle::test::Reply::ok("image/png", body));
            cells += R"(, "B)" + std::to_string(i + 2) + R"(": ")" + server_.url(path) + "\"";
        }
        cells += R"(, "B8": ")" + server_.url("/missing.png") + "\"";
        norvelle::test::make_workbook(R"({"sheets": [{"title": "Sheet1", "cells": {)" + cells + "}}]}", in_);
    }

    norvelle::test::HttpServer server_;
    norvelle::test::TempDir dir_;
    const std::string in_ = dir_.file("in.xlsx");
};

TEST_F(TerminalProgress, OneRewrittenLineThenTheSummary) {
    const TerminalRun run = run_on_terminal({in_, dir_.file("out")});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // What comes before the walk and the summary after it are as ever; the cells' texts are not.
    EXPECT_NE(run.out.find("开始处理Excel文件: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("判断URL是否为图片"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("下载图片成功"), std::string::npos) << run.out;
    const std::size_t last = run.out.rfind("\r已处理 7/7 | ");
    ASSERT_NE(last, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("失败 1 | 缓存 0", last), std::string::npos) << run.out;
    const std::size_t summary = run.out.find("- 成功处理图片: 6 张", last);
    EXPECT_NE(summary, std::string::npos) << run.out;
    // The line is ended before the next text, so the summary starts on a line of its own.
    EXPECT_NE(run.out.find('\n', last), std::string::npos);
    EXPECT_LT(run.out.find('\n', last), run.out.find("开始保存Excel文件...", last));
}

// The lines a terminal shows for what it was sent: a carriage return goes back
// to the line's start and what follows overwrites it; Chinese characters take two columns.
std::vector<std::string> screen_lines(const std::string& sent) {
    std::vector<std::string> lines;
    std::vector<std::string> cells;  // one per column; "" behind a wide character
    std::size_t column = 0;
    const auto end_line = [&] {
        std::string line;
        for (const std::string& cell : cells) line += cell;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
        cells.clear();
        column = 0;
    };
    for (std::size_t i = 0; i < sent.size();) {
        const unsigned char c = static_cast<unsigned char>(sent[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::string ch = sent.substr(i, length);
        i += length;
        if (ch == "\r") {
            column = 0;
        } else if (ch == "\n") {
            end_line();
        } else {
            const std::size_t width = norvelle::text::display_width(ch);
            if (cells.size() < column + width) cells.resize(column + width, " ");
            cells[column] = ch;
            if (width == 2) cells[column + 1] = "";
            column += width;
        }
    }
    if (!cells.empty()) end_line();
    return lines;
}

TEST_F(TerminalProgress, TheLogSharingTheTerminalShowsOnlyWarningsAboveTheLine) {
    // Answers worth keeping, and no cache folder can be made: every download warns the same.
    const auto png = norvelle::test::read_file(norvelle::test::corpus_path("images/png/hopper.png"));
    std::string cells = R"("A1": "图片")";
    for (int i = 0; i < 6; ++i) {
        const std::string path = "/kept" + std::to_string(i) + ".png";
        norvelle::test::Reply reply = norvelle::test::Reply::ok("image/png", std::string(png.begin(), png.end()));
        reply.headers.push_back({"ETag", "\"v" + std::to_string(i) + "\""});
        server_.route(path, reply);
        cells += R"(, "B)" + std::to_string(i + 2) + R"(": ")" + server_.url(path) + "\"";
    }
    cells += R"(, "B8": ")" + server_.url("/missing.png") + "\"";
    const std::string in = dir_.file("kept.xlsx");
    norvelle::test::make_workbook(R"({"sheets": [{"title": "Sheet1", "cells": {)" + cells + "}}]}", in);
    norvelle::test::TempDir blocked;
    norvelle::test::write_file(blocked.file("file"), "x");
    setenv("NORVELLE_CACHE_DIR", blocked.file("file/cache").c_str(), 1);
    const TerminalRun run = run_on_terminal({in, dir_.file("out"), "--jobs", "3"}, true);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find(" - INFO - "), std::string::npos) << run.out;
    const std::regex record(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - (WARNING|ERROR) - .*)");
    int cache_warnings = 0, counted = 0;
    bool progress_seen = false;
    for (const std::string& line : screen_lines(run.out)) {
        // A record never breaks into the progress line, nor the line into a record.
        const bool has_record = line.find(" - WARNING - ") != std::string::npos ||
                                line.find(" - ERROR - ") != std::string::npos;
        if (has_record) EXPECT_TRUE(std::regex_match(line, record)) << line;
        if (line.find("已处理 ") != std::string::npos) {
            progress_seen = true;
            EXPECT_EQ(line.rfind("已处理 ", 0), 0u) << line;
            EXPECT_FALSE(has_record) << line;
        }
        if (line.find("下载缓存不可用") == std::string::npos) continue;
        if (line.find("（本次运行共 ") == std::string::npos) {
            ++cache_warnings;
        } else {
            ++counted;
            EXPECT_NE(line.find("（本次运行共 6 次）"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(progress_seen) << run.out;
    EXPECT_EQ(cache_warnings, 1) << run.out;
    EXPECT_EQ(counted, 1) << run.out;
    // The failed download is an error, shown; the summary ends the output and names the run's log.
    EXPECT_NE(run.out.find(" - ERROR - 下载图片失败: " + server_.url("/missing.png")), std::string::npos) << run.out;
    const std::vector<std::string> shown = screen_lines(run.out);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().rfind("- 运行日志: ", 0), 0u) << run.out;
    // ... which holds every record, the repeated ones each time.
    const std::string log_path = shown.back().substr(std::string("- 运行日志: ").size());
    const auto bytes = norvelle::test::read_file(log_path);
    const std::string log_text(bytes.begin(), bytes.end());
    EXPECT_NE(log_text.find(" - INFO - 处理xlsx格式"), std::string::npos);
    std::size_t repeats = 0;
    for (std::size_t at = 0; (at = log_text.find("下载缓存不可用", at)) != std::string::npos; ++at) ++repeats;
    EXPECT_EQ(repeats, 6u);
}

TEST_F(TerminalProgress, VerboseKeepsEveryText) {
    const TerminalRun run = run_on_terminal({in_, dir_.file("out"), "--verbose"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("判断URL是否为图片"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\r已处理 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("- 成功处理图片: 6 张"), std::string::npos) << run.out;
}

#endif

}  // namespace

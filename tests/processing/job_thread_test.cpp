// ProcessThread as the window uses it: events taken in batches on the GUI
// thread, in order, with finish_signal once and after all of them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaType>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/process_thread.h"
#include "support/test_support.h"
#include "processing/walk_fixtures.h"

namespace {

using norvelle::test::TempDir;

// What one run delivered, filled on the test's thread. texts holds the Progress texts alone, so
// its indexes do not match those of order. If no finish arrives, success stays false and both
// strings stay empty.
struct Received {
    std::vector<std::string> order;  // "progress", "status", "finish"
    std::vector<QString> texts;
    bool success = false;
    QString message;
    QString output_dir;
};

class JobThreadTest : public ::testing::Test {
protected:
    // QCoreApplication keeps referring to argc and argv for its whole life, so they are static
    // rather than locals. An application that already exists is used as it is, since Qt allows one
    // per process.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "job_thread_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) app_ = new QCoreApplication(argc, argv);
    }

    // Runs the job to its finish with the window's kind of connections (queued
    // into this thread), taking the events as they are announced, then lets any
    // late signal arrive.
    Received run(ProcessThread& thread) {
        Received r;
        // The context object of both connections. It lives in the calling thread, so signals from
        // the job's thread are queued to it and both lambdas run here, where r needs no lock. Its
        // destruction on return ends the connections before r and loop could dangle in a later
        // call.
        QObject receiver;
        QEventLoop loop;
        // Takes whatever has gathered so far. One announcement may stand for several events, and a
        // call that finds none adds nothing to r. Kinds other than Progress and Status leave no
        // trace.
        const auto take = [&] {
            for (const JobEvent& event : thread.take_events()) {
                if (event.kind == JobEvent::Kind::Progress) {
                    r.order.push_back("progress");
                    r.texts.push_back(event.text);
                } else if (event.kind == JobEvent::Kind::Status) {
                    r.order.push_back("status");
                }
            }
        };
        // Connected before start(), so that even a job that ends at once cannot announce anything
        // unheard.
        QObject::connect(&thread, &ProcessThread::events_waiting, &receiver, take);
        QObject::connect(&thread, &ProcessThread::finish_signal, &receiver,
                         [&](bool success, const QString& message, const QString& output_dir) {
                             // Everything the job told is queued before its end.
                             take();
                             // Recorded after the take() above: an event still waiting at that
                             // point would otherwise land behind "finish" and spoil the order the
                             // tests compare.
                             r.order.push_back("finish");
                             r.success = success;
                             r.message = message;
                             r.output_dir = output_dir;
                             loop.quit();
                         });
        // A limit of one minute. A job that does not finish then leaves order without "finish", so
        // the checks fail instead of the loop hanging.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        thread.start();
        loop.exec();
        // finish_signal can be handled before the thread's function has returned. Once the wait
        // succeeds, nothing more can be posted from it, so the processEvents() below delivers
        // every straggler, and a second finish would show in order.
        EXPECT_TRUE(thread.wait(60000));
        QCoreApplication::processEvents();
        return r;
    }

    static QCoreApplication* app_;
    TempDir dir;
};
QCoreApplication* JobThreadTest::app_ = nullptr;

TEST_F(JobThreadTest, SignalsArriveInOrderWithOneFinishLast) {
    const std::string input = dir.file("small.xlsx");
    norvelle::test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "hello", "B2": 3}}]})", input);

    ProcessThread thread(QString::fromStdString(input), QString::fromStdString(dir.str()));
    // A queued signal can carry an argument only if its type is registered with Qt. This is
    // checked once the thread object exists and before it starts.
    EXPECT_NE(QMetaType::type("StatusRecord"), QMetaType::UnknownType);
    EXPECT_TRUE(thread.output_dir().isEmpty());
    const Received r = run(thread);

    ASSERT_FALSE(r.order.empty());
    EXPECT_EQ(r.order.back(), "finish");
    // Together with the check of the last entry this allows exactly one finish, with nothing after
    // it.
    EXPECT_EQ(std::count(r.order.begin(), r.order.end(), "finish"), 1);
    EXPECT_TRUE(r.success) << r.message.toStdString();
    EXPECT_EQ(r.message, "任务完成");
    EXPECT_EQ(r.output_dir, thread.output_dir());
    // With two texts or more, front() and back() below are different events: the opening text and
    // the summary.
    ASSERT_GE(r.texts.size(), 2u);
    EXPECT_EQ(r.texts.front().toStdString(), "开始处理Excel文件: " + input);
    EXPECT_TRUE(r.texts.back().startsWith("\n处理完成:\n"));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(r.output_dir.toStdString())));
    // The window's runs keep their own log too, named in the summary.
    const std::string run_log = (std::filesystem::u8path(r.output_dir.toStdString()) / "运行日志.txt").u8string();
    EXPECT_TRUE(r.texts.back().endsWith(QString::fromStdString("\n- 运行日志: " + run_log))) << r.texts.back().toStdString();
    const std::vector<unsigned char> bytes = norvelle::test::read_file(run_log);
    const std::string logged(bytes.begin(), bytes.end());
    // Each record is matched from its level to its newline, so what stands before the level does
    // not matter, but extra text after the message would fail.
    for (const char* record : {" - INFO - 处理xlsx格式\n", " - INFO - Excel文件包含 1 个工作表: S\n", " - INFO - 开始保存文件\n"})
        EXPECT_NE(logged.find(record), std::string::npos) << record << logged;
}

TEST_F(JobThreadTest, BadHeightGivesOnlyAFailedFinishAndNoFolder) {
    const std::string input = dir.file("small.xlsx");
    norvelle::test::make_workbook(R"({"sheets": [{"title": "S"}]})", input);
    const std::string output = dir.file("out");

    // "abc" is not a number. The run must refuse it before the first progress text and before
    // making the output folder, which is why order holds "finish" alone.
    ProcessThread thread(QString::fromStdString(input), QString::fromStdString(output), {{"img_height", "abc"}});
    const Received r = run(thread);

    EXPECT_EQ(r.order, (std::vector<std::string>{"finish"}));
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.message.startsWith("处理失败: ")) << r.message.toStdString();
    EXPECT_TRUE(r.output_dir.isEmpty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(output)));
}

// The window's texts are read like the command's options: a placement or a
// number of workers that names nothing fails the run before it starts.
TEST_F(JobThreadTest, RefusedSettingsGiveOnlyAFailedFinishWithTheirReason) {
    const std::string input = dir.file("small.xlsx");
    norvelle::test::make_workbook(R"({"sheets": [{"title": "S"}]})", input);
    const std::string output = dir.file("out");
    // Three kinds of refusal: a word outside the fixed set, a number that parses but is below the
    // lowest allowed, and a flag that is neither true nor false. Each message ends with the
    // refused text in quotes.
    const struct {
        QString key;
        QString text;
        QString message;
    } cases[] = {
        {"placement", "cell", "处理失败: 图片放置方式只能是 floating、excel-cell、wps-cell 或 floating-sized: 'cell'"},
        {"jobs", "0", "处理失败: 同时处理的图片数必须是正整数: '0'"},
        {"use_cache", "yes", "处理失败: 是否使用下载缓存只能是 true 或 false: 'yes'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        // One setting per run, so the message can come from no other. The runs share one output
        // path, and a folder left by an earlier case would fail the later ones too.
        ProcessThread thread(QString::fromStdString(input), QString::fromStdString(output), {{c.key, c.text}});
        const Received r = run(thread);
        EXPECT_EQ(r.order, (std::vector<std::string>{"finish"}));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(output)));
    }
}

TEST_F(JobThreadTest, DestroyingARunningJobWaitsForIt) {
    const std::string input = dir.file("small.xlsx");
    norvelle::test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "x"}}]})", input);
    auto thread = std::make_unique<ProcessThread>(QString::fromStdString(input), QString::fromStdString(dir.str()));
    // Nothing is connected and no event loop runs here, so the job has to reach its end without
    // anyone taking its events, or the destructor's wait would not return.
    thread->start();
    thread.reset();  // a QThread destroyed while running would abort the process
    SUCCEED();
}

}  // namespace

// What a job tells reaches the window in batches: every text in order with
// the time it was told, the latest record in the labels, the bar as the last
// event leaves it; and the window stays live under a flood of texts.
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/dialog_hooks.h"
#include "app/main_window.h"
#include "app_fixture.h"

namespace norvelle::test {
namespace {

using app::DialogHooks;
using std::chrono::milliseconds;

template <typename T>
T* child(QWidget& window, const char* name) {
    T* widget = window.findChild<T*>(QString::fromLatin1(name));
    if (!widget) ADD_FAILURE() << "no widget " << name;
    return widget;
}

// What the clock seam says, on any thread; the flood sets it before each text.
std::atomic<std::int64_t> told_ms{0};
clock::TimePoint at_ms(std::int64_t ms) { return clock::TimePoint(milliseconds(ms)); }
const std::int64_t FLOOD_START_MS = local_time_point(2026, 3, 5, 9, 59, 58).time_since_epoch() / milliseconds(1);

// A job in the window's place: it tells `texts` texts, and after every fifth
// a status record and a cell's end, as fast as it can; with `until_stopped`
// it goes on, a little slower than that, until it is asked to stop.
class FloodJob : public ProcessThread {
public:
    FloodJob(int texts, bool until_stopped) : ProcessThread(QString(), QString()), texts_(texts), until_stopped_(until_stopped) {}

    // The time of text `i`: 37 ms apart, so that stamps cross seconds.
    static std::int64_t time_of(int i) { return FLOOD_START_MS + 37LL * i; }
    static QString text_of(int i) { return QStringLiteral("第%1条 http://127.0.0.1/%1.jpg").arg(i); }

protected:
    processing::JobOutcome run_job(processing::JobEvents& events) override {
        events.phase(processing::JobPhase::Processing);
        const int cells = texts_ / 5;
        events.cells_counted(cells);
        int i = 0;
        for (; until_stopped_ ? !finish_early_requested() : i < texts_; ++i) {
            if (!until_stopped_) told_ms = time_of(i);
            events.progress(text_of(i).toStdString());
            if (i % 5 == 4) {
                const int done = i / 5 + 1;
                events.status({std::to_string(done + 1) + "/" + std::to_string(cells + 1), "商品", done, 0, done});
                events.cell_finished(done, cells);
            }
            // About 100,000 texts a second: three times what a fast real run tells.
            if (until_stopped_ && i % 100 == 99) std::this_thread::sleep_for(milliseconds(1));
        }
        processing::JobOutcome outcome;
        outcome.success = true;
        outcome.stopped = until_stopped_;
        outcome.message = until_stopped_ ? processing::stopped_message(i / 5, cells) : "任务完成";
        return outcome;
    }

private:
    int texts_;
    bool until_stopped_;
};

class RunEventsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        record_acceptance();
        window_ = std::make_unique<ExcelImageApp>();
        ASSERT_FALSE(window_->disclaimer_declined());
        log_ = child<QPlainTextEdit>(*window_, "result_text");
        bar_ = child<QProgressBar>(*window_, "progress_bar");
    }
    void TearDown() override {
        window_.reset();
        AppTest::TearDown();
    }

    QString label(const char* name) { return child<QLabel>(*window_, name)->text(); }
    bool wait_for_start_enabled(int timeout_ms = 120000) {
        auto* start = child<QPushButton>(*window_, "start_btn");
        return QTest::qWaitFor([start] { return start->isEnabled(); }, timeout_ms);
    }

    std::unique_ptr<ExcelImageApp> window_;
    QPlainTextEdit* log_ = nullptr;
    QProgressBar* bar_ = nullptr;
};

JobEvent event_at(std::int64_t ms, JobEvent::Kind kind) {
    JobEvent event;
    event.kind = kind;
    event.time = at_ms(ms);
    return event;
}
JobEvent text_at(std::int64_t ms, const QString& text) {
    JobEvent event = event_at(ms, JobEvent::Kind::Progress);
    event.text = text;
    return event;
}
JobEvent status_at(std::int64_t ms, const StatusRecord& record) {
    JobEvent event = event_at(ms, JobEvent::Kind::Status);
    event.status = record;
    return event;
}
JobEvent phase_at(std::int64_t ms, ProcessThread::Phase phase) {
    JobEvent event = event_at(ms, JobEvent::Kind::Phase);
    event.phase = phase;
    return event;
}
JobEvent counted_at(std::int64_t ms, int total) {
    JobEvent event = event_at(ms, JobEvent::Kind::CellsCounted);
    event.total = total;
    return event;
}
JobEvent cell_at(std::int64_t ms, int done, int total) {
    JobEvent event = event_at(ms, JobEvent::Kind::CellFinished);
    event.done = done;
    event.total = total;
    return event;
}

QString stamped(std::int64_t ms, const QString& text) {
    return QStringLiteral("[%1] ").arg(QString::fromStdString(clock::format_local(at_ms(ms), "%H:%M:%S"))) + text;
}

TEST_F(RunEventsTest, EachBatchShowsItsTextsAndWhereItsLastEventsLeaveTheLabelsAndTheBar) {
    app::RunController& run = window_->run_control();
    const std::int64_t t0 = FLOOD_START_MS;
    struct Step {
        const char* name;
        std::vector<JobEvent> events;
        int value, maximum;
        QString rate, eta;
    };
    const std::vector<Step> steps = {
        {"loading", {phase_at(t0, ProcessThread::Phase::Loading), text_at(t0, "开始处理Excel文件: a.xlsx")}, 0, 0, "速度: -", "预计剩余: -"},
        {"counted",
         {phase_at(t0 + 1000, ProcessThread::Phase::Processing), counted_at(t0 + 1000, 4), text_at(t0 + 1000, "\n处理工作表: 商品")},
         0, 4, "速度: -", "预计剩余: -"},
        // Two cells in one batch: the second one's record and count win.
        {"two cells",
         {text_at(t0 + 2500, "单元格一"), status_at(t0 + 3000, {"2/5", "商品", 1, 0, 1}), cell_at(t0 + 3000, 1, 4),
          text_at(t0 + 4000, "单元格二"), status_at(t0 + 5000, {"3/5", "商品", 1, 1, 2}), cell_at(t0 + 5000, 2, 4)},
         2, 4, "速度: 0.5 张/秒", "预计剩余: 0:04"},
        {"saving", {cell_at(t0 + 6000, 4, 4), phase_at(t0 + 6000, ProcessThread::Phase::Saving)}, 0, 0, "速度: 0.8 张/秒",
         "预计剩余: 0:00"},
    };
    int edits = 0;
    QObject::connect(log_->document(), &QTextDocument::contentsChange, [&edits](int, int, int) { ++edits; });
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        edits = 0;
        run.show_events(step.events);
        EXPECT_LE(edits, 1) << "a batch's texts go into the log in one edit";
        EXPECT_EQ(bar_->maximum(), step.maximum) << "0: busy";
        if (step.maximum > 0) EXPECT_EQ(bar_->value(), step.value);
        EXPECT_EQ(label("progress_rate_label"), step.rate);
        EXPECT_EQ(label("progress_eta_label"), step.eta);
    }
    EXPECT_EQ(log_->toPlainText(), stamped(t0, "开始处理Excel文件: a.xlsx") + "\n" + stamped(t0 + 1000, "\n处理工作表: 商品") + "\n" +
                                       stamped(t0 + 2500, "单元格一") + "\n" + stamped(t0 + 4000, "单元格二"));
    EXPECT_EQ(label("current_row_label"), "当前处理行数: 3/5");
    EXPECT_EQ(label("success_count_label"), "成功数量: 1");
    EXPECT_EQ(label("failed_count_label"), "失败数量: 1");
    EXPECT_EQ(label("total_count_label"), "共计: 2");
}

TEST_F(RunEventsTest, AHundredThousandTextsArriveInOrderWithTheTimeEachWasTold) {
    constexpr int TEXTS = 100000;
    clock::set_now_for_testing([] { return at_ms(told_ms.load()); });
    window_->show();
    int edits = 0;
    QObject::connect(log_->document(), &QTextDocument::contentsChange, [&edits](int, int, int) { ++edits; });
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.windowTitle(), "处理完成");
        // The end dialog comes after the last text and the last record.
        EXPECT_EQ(log_->document()->blockCount(), TEXTS + 2);
        EXPECT_EQ(label("current_row_label"), QStringLiteral("当前处理行数: %1/%2").arg(TEXTS / 5 + 1).arg(TEXTS / 5 + 1));
        click_button(box, "取消");
    });
    window_->run_control().launch(std::make_unique<FloodJob>(TEXTS, false));
    ASSERT_TRUE(wait_for_start_enabled());

    const QStringList lines = log_->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), TEXTS + 2);
    int wrong = 0;
    for (int i = 0; i < TEXTS; ++i) {
        if (lines[i] == stamped(FloodJob::time_of(i), FloodJob::text_of(i))) continue;
        if (++wrong <= 3) ADD_FAILURE() << "paragraph " << i << ": " << lines[i].toStdString();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(lines.mid(TEXTS), QStringList({"", "✅ 处理完成!"}));
    EXPECT_LT(edits, TEXTS / 100) << "the texts come in batches, each in one edit";
    // The latest record and count, not any earlier one.
    EXPECT_EQ(label("success_count_label"), QStringLiteral("成功数量: %1").arg(TEXTS / 5));
    EXPECT_EQ(label("total_count_label"), QStringLiteral("共计: %1").arg(TEXTS / 5));
    EXPECT_EQ(std::make_pair(bar_->value(), bar_->maximum()), std::make_pair(TEXTS / 5, TEXTS / 5));
    EXPECT_EQ(bar_->text(), QStringLiteral("%1 / %1").arg(TEXTS / 5));
}

TEST_F(RunEventsTest, DuringAFloodOfTextsTheWindowDrawsScrollsAndStopsWithinASecond) {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // The bar's paints: it changes with every batch.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    bar_->installEventFilter(&counter);
    // Only a bar within the window's view is drawn, whatever rows the settings have.
    if (auto* area = window_->findChild<QScrollArea*>()) area->ensureWidgetVisible(bar_);
    window_->run_control().launch(std::make_unique<FloodJob>(0, true));
    QScrollBar* scroll = log_->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->maximum() > 1000; }, 10000));

    // A reader scrolls back: the log stays there while the run goes on, and
    // the event loop keeps its pace.
    scroll->setValue(10);
    const int maximum = scroll->maximum();
    const int paints = counter.paints;
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(20);
    QTest::qWait(1000);
    ticker.stop();
    EXPECT_EQ(scroll->value(), 10);
    EXPECT_GT(scroll->maximum(), maximum);
    EXPECT_GE(ticks, 10) << "a timer of 20 ms fired " << ticks << " times in a second";
    EXPECT_GE(counter.paints - paints, 5) << "the window went on drawing";

    // Back at the end, the log follows it again.
    scroll->setValue(scroll->maximum());
    const int end = scroll->maximum();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->maximum() > end; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(scroll->value(), scroll->maximum());

    QElapsedTimer since_yes;
    qint64 ended_after_ms = -1;
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        since_yes.start();
        click_button(static_cast<QMessageBox&>(dialog), "停止");
    });
    QString end_text;
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        ended_after_ms = since_yes.elapsed();
        auto& box = static_cast<QMessageBox&>(dialog);
        end_text = box.text();
        click_button(box, "取消");
    });
    child<QPushButton>(*window_, "stop_btn")->click();
    ASSERT_TRUE(wait_for_start_enabled(10000));
    EXPECT_GE(ended_after_ms, 0);
    EXPECT_LT(ended_after_ms, 1000);
    EXPECT_TRUE(end_text.startsWith("已停止: 已处理 ")) << end_text.toStdString();
    EXPECT_TRUE(log_->toPlainText().endsWith("\n\n" + end_text)) << "every text before the stopped line";
}

}  // namespace
}  // namespace norvelle::test

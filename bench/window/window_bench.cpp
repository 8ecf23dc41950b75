// The window under load, on the X server it runs on.
//
//   norvelle-window-bench run WORKBOOK OUTDIR [--no-log-file] [--stop-at-half COPY]
//       starts the window as the program does (its log file unless told not to, Qt's Chinese, the
//       libraries), picks WORKBOOK and OUTDIR, clicks 开始 with the mouse and
//       answers the completion dialog with 取消. With --stop-at-half it clicks
//       停止 once half the cells have ended, copies the stopped run folder to
//       COPY (for the command's --retry to continue from the same state), then
//       continues the run with 重试失败项 and times that instead; stop_s is then
//       the seconds from the stop question's answer to the stopped dialog, or
//       "none" (and exit status 3) when the job had ended before the window
//       showed half its cells.
//       Prints, one "key value" a line:
//       click_ms and dialog_ms (Unix milliseconds), run_s (from the click to the
//       dialog), window_cpu_s and process_cpu_s (CPU seconds of the window's
//       thread and of the whole process over that time), log_blocks (the result
//       log's paragraphs), status (its last text).
//   norvelle-window-bench log plain|rich LINES BATCH
//       the result log alone, shown on the screen, as a QPlainTextEdit (the
//       window's) or a QTextEdit: LINES stamped lines appended BATCH at a time,
//       each batch in one edit and drawn before the next. Prints the seconds
//       of the first and the last tenth of the batches, of all of them, and
//       the memory they added.
//   norvelle-window-bench watch SHOTDIR SECONDS
//       saves the whole screen every SECONDS seconds as SHOTDIR/<Unix ms>.png until
//       killed: a process apart, so a window that stops drawing shows as equal
//       pictures.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <ctime>

#include "app/dialog_hooks.h"
#include "app/main_window.h"
#include "app/resources.h"
#include "app/settings.h"
#include "app/startup.h"
#include "common/log.h"

using norvelle::app::DialogHooks;
using norvelle::app::PickerRequest;

namespace {

qint64 unix_ms() { return QDateTime::currentMSecsSinceEpoch(); }

// CPU seconds of this thread (the window's) and of the whole process so far.
double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int watch(const QString& shot_dir, double seconds) {
    QDir().mkpath(shot_dir);
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&shot_dir] {
        if (QScreen* screen = QGuiApplication::primaryScreen())
            screen->grabWindow(0).save(QDir(shot_dir).filePath(QString::number(unix_ms()) + ".png"));
    });
    timer.start(static_cast<int>(seconds * 1000));
    return QApplication::exec();
}

// This process's resident memory in MB.
double resident_mb() {
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = status.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * 4096 / 1048576 : 0;
}

template <class Edit>
int fill_log(int lines, int batch) {
    Edit edit;
    edit.setReadOnly(true);
    edit.setUndoRedoEnabled(false);
    edit.resize(520, 300);
    edit.show();
    if (!QTest::qWaitForWindowExposed(&edit)) return 1;
    QCoreApplication::processEvents();
    const double before_mb = resident_mb();
    const int batches = lines / batch;
    QElapsedTimer all;
    all.start();
    qint64 first_tenth_ns = 0, last_tenth_ns = 0;
    for (int b = 0; b < batches; ++b) {
        QElapsedTimer one;
        one.start();
        QString text;
        for (int i = 0; i < batch; ++i) {
            if (i > 0) text += QLatin1Char('\n');
            text += QStringLiteral("[09:30:%1] 下载图片成功: http://127.0.0.1:18140/thumbs/img_%2.jpg")
                        .arg(b % 60, 2, 10, QLatin1Char('0'))
                        .arg(b * batch + i);
        }
        QTextCursor cursor(edit.document());
        cursor.movePosition(QTextCursor::End);
        cursor.beginEditBlock();
        if (!edit.document()->isEmpty()) cursor.insertBlock();
        cursor.insertText(text);
        cursor.endEditBlock();
        edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
        edit.repaint();
        QCoreApplication::processEvents();
        if (b < batches / 10) first_tenth_ns += one.nsecsElapsed();
        if (b >= batches - batches / 10) last_tenth_ns += one.nsecsElapsed();
    }
    std::printf("first_tenth_s %.3f\nlast_tenth_s %.3f\nall_s %.3f\nadded_mb %.0f\nblocks %d\n", first_tenth_ns / 1e9,
                last_tenth_ns / 1e9, all.nsecsElapsed() / 1e9, resident_mb() - before_mb, edit.document()->blockCount());
    return 0;
}

// The log's paragraphs, whichever widget shows it.
int log_blocks(QWidget& window) {
    if (auto* plain = window.findChild<QPlainTextEdit*>("result_text")) return plain->document()->blockCount();
    if (auto* rich = window.findChild<QTextEdit*>("result_text")) return rich->document()->blockCount();
    return -1;
}

struct Options {
    bool log_file = true;
    QString stop_copy;  // with --stop-at-half: where the stopped run folder is copied
};

// From a click on `button` to the completion dialog, answered with 取消.
struct Timed {
    qint64 click_ms = 0, dialog_ms = 0;
    double window_cpu = 0, process_cpu = 0;
};

Timed click_to_completion(QPushButton* button, QPushButton* start) {
    Timed t;
    DialogHooks::answer_next_dialog([&t](QDialog& dialog) {
        t.dialog_ms = unix_ms();
        t.window_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        t.process_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        auto& box = static_cast<QMessageBox&>(dialog);
        for (QAbstractButton* b : box.buttons())
            if (b->text() == QStringLiteral("取消")) b->click();
        if (box.isVisible()) box.reject();
    });
    t.click_ms = unix_ms();
    t.window_cpu -= cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    t.process_cpu -= cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    QTest::mouseClick(button, Qt::LeftButton);
    while (!start->isEnabled()) QTest::qWait(20);
    return t;
}

// Half of the cells shown as ended, then 停止 and its question answered: the
// seconds from that answer to the stopped dialog, and the run folder copied to
// `copy`. Negative when the job had already ended by then (a window far behind
// its job has nothing left to stop).
double stop_at_half(ExcelImageApp& window, QPushButton* start, const QString& copy) {
    auto* bar = window.findChild<QProgressBar*>("progress_bar");
    QTest::mouseClick(start, Qt::LeftButton);
    while (!(bar->maximum() > 0 && bar->value() * 2 >= bar->maximum())) QTest::qWait(5);
    qint64 answered_ms = 0, stopped_ms = 0;
    const auto click = [](QDialog& dialog, const QString& text) {
        for (QAbstractButton* b : static_cast<QMessageBox&>(dialog).buttons())
            if (b->text() == text) return b->click();
        dialog.reject();
    };
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        if (dialog.objectName() != QStringLiteral("stop_question")) return click(dialog, QStringLiteral("取消"));
        DialogHooks::answer_next_dialog([&](QDialog& stopped) {
            stopped_ms = unix_ms();
            click(stopped, QStringLiteral("取消"));
        });
        answered_ms = unix_ms();
        click(dialog, QStringLiteral("停止"));
    });
    QTest::mouseClick(window.findChild<QPushButton*>("stop_btn"), Qt::LeftButton);
    // Without a run to stop there is no question: the first answer goes to the completion dialog.
    if (DialogHooks::pending_dialog_answers() > 0 && !window.process_thread()->isRunning()) {
        while (!start->isEnabled()) QTest::qWait(20);
        return -1;
    }
    while (!start->isEnabled()) QTest::qWait(20);
    if (stopped_ms == 0) return -1;
    QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), window.process_thread()->output_dir(), copy});
    return (stopped_ms - answered_ms) / 1000.0;
}

int run(const QString& workbook, const QString& output_dir, const Options& options) {
    // A private resource folder with the disclaimer accepted, and the user's folders beside it.
    QTemporaryDir resources;
    QFile record(resources.filePath("disclaimer_config.json"));
    if (!record.open(QIODevice::WriteOnly)) return 1;
    record.write("{\n  \"disclaimer_accepted\": true,\n  \"accept_time\": \"2026-01-02 03:04:05\"\n}");
    record.close();
    norvelle::app::set_resource_dir_for_testing(resources.path());
    norvelle::app::set_settings_file_for_testing(resources.filePath("settings.ini"));
    // The window's log file, as the program opens it.
    const QString data_dir = norvelle::app::user_data_dir();
    QDir().mkpath(data_dir);
    if (options.log_file) (void)norvelle::log::open_file(QDir(data_dir).filePath("norvelle.log").toStdString());
    norvelle::app::prepare_application();

    ExcelImageApp window;
    if (window.disclaimer_declined()) return 1;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "the window was never exposed\n");
    QTest::qWait(300);

    DialogHooks::set_picker([&](const PickerRequest& request) {
        return request.kind == PickerRequest::Kind::OpenFile ? workbook : output_dir;
    });
    window.findChild<QPushButton*>("file_btn")->click();
    window.findChild<QPushButton*>("output_btn")->click();
    QTest::qWait(300);

    // An end dialog that no answer was left for (a stop that came too late to
    // stop anything) is closed rather than left to hang the run.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && DialogHooks::pending_dialog_answers() == 0) box->reject();
    });
    closer.start(2000);
    auto* start = window.findChild<QPushButton*>("start_btn");
    QPushButton* button = start;
    if (!options.stop_copy.isEmpty()) {
        const double stop_s = stop_at_half(window, start, options.stop_copy);
        if (stop_s < 0) {
            std::printf("stop_s none\n");
            return 3;
        }
        std::printf("stop_s %.3f\n", stop_s);
        button = window.findChild<QPushButton*>("retry_btn");
    }
    const Timed t = click_to_completion(button, start);
    std::printf("click_ms %lld\ndialog_ms %lld\nrun_s %.3f\nwindow_cpu_s %.3f\nprocess_cpu_s %.3f\nlog_blocks %d\nstatus %s\n",
                static_cast<long long>(t.click_ms), static_cast<long long>(t.dialog_ms), (t.dialog_ms - t.click_ms) / 1000.0,
                t.window_cpu, t.process_cpu, log_blocks(window),
                window.findChild<QLabel*>("status_label")->text().toUtf8().constData());
    norvelle::log::close_file();
    return t.dialog_ms > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    norvelle::log::set_min_level(norvelle::log::Level::Info);
    QApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() >= 4 && args[1] == "run") {
        Options options;
        for (int i = 4; i < args.size(); ++i) {
            if (args[i] == "--no-log-file") options.log_file = false;
            else if (args[i] == "--stop-at-half" && i + 1 < args.size()) options.stop_copy = args[++i];
            else return 2;
        }
        return run(QFileInfo(args[2]).absoluteFilePath(), args[3], options);
    }
    if (args.size() == 5 && args[1] == "log" && args[2] == "plain") return fill_log<QPlainTextEdit>(args[3].toInt(), args[4].toInt());
    if (args.size() == 5 && args[1] == "log" && args[2] == "rich") return fill_log<QTextEdit>(args[3].toInt(), args[4].toInt());
    if (args.size() == 4 && args[1] == "watch") return watch(args[2], args[3].toDouble());
    std::fprintf(stderr,
                 "usage: norvelle-window-bench run WORKBOOK OUTDIR [--no-log-file] [--stop-at-half COPY] | log plain|rich LINES BATCH |"
                 " watch SHOTDIR SECONDS\n");
    return 2;
}

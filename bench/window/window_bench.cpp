// The window under load, on the X server it runs on.
//
//   norvelle-window-bench run WORKBOOK OUTDIR
//       starts the window as the program does (its log file, Qt's Chinese, the
//       libraries), picks WORKBOOK and OUTDIR, clicks 开始 with the mouse and
//       answers the completion dialog with 取消. Prints, one "key value" a line:
//       click_ms and dialog_ms (Unix milliseconds), run_s (from the click to the
//       dialog), log_blocks (the result log's paragraphs), status (its last text).
//   norvelle-window-bench watch SHOTDIR SECONDS
//       saves the whole screen every SECONDS seconds as SHOTDIR/<Unix ms>.png until
//       killed: a process apart, so a window that stops drawing shows as equal
//       pictures.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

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

// The log's paragraphs, whichever widget shows it.
int log_blocks(QWidget& window) {
    if (auto* plain = window.findChild<QPlainTextEdit*>("result_text")) return plain->document()->blockCount();
    if (auto* rich = window.findChild<QTextEdit*>("result_text")) return rich->document()->blockCount();
    return -1;
}

int run(const QString& workbook, const QString& output_dir) {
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
    (void)norvelle::log::open_file(QDir(data_dir).filePath("norvelle.log").toStdString());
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

    qint64 dialog_ms = 0;
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        dialog_ms = unix_ms();
        auto& box = static_cast<QMessageBox&>(dialog);
        for (QAbstractButton* button : box.buttons())
            if (button->text() == QStringLiteral("取消")) button->click();
        if (box.isVisible()) box.reject();
    });
    auto* start = window.findChild<QPushButton*>("start_btn");
    const qint64 click_ms = unix_ms();
    QTest::mouseClick(start, Qt::LeftButton);
    while (!start->isEnabled()) QTest::qWait(20);

    std::printf("click_ms %lld\ndialog_ms %lld\nrun_s %.3f\nlog_blocks %d\nstatus %s\n",
                static_cast<long long>(click_ms), static_cast<long long>(dialog_ms), (dialog_ms - click_ms) / 1000.0,
                log_blocks(window), window.findChild<QLabel*>("status_label")->text().toUtf8().constData());
    norvelle::log::close_file();
    return dialog_ms > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    norvelle::log::set_min_level(norvelle::log::Level::Info);
    QApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 4 && args[1] == "run") return run(QFileInfo(args[2]).absoluteFilePath(), args[3]);
    if (args.size() == 4 && args[1] == "watch") return watch(args[2], args[3].toDouble());
    std::fprintf(stderr, "usage: norvelle-window-bench run WORKBOOK OUTDIR | watch SHOTDIR SECONDS\n");
    return 2;
}

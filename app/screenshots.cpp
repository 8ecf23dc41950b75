// norvelle-screenshots OUTDIR WORKBOOK: renders the window and every dialog
// as users see them to PNG files in OUTDIR. A real job runs on WORKBOOK; the
// failure dialog comes from a job on a file that is no workbook.
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <cstdio>

#include "app/dialog_hooks.h"
#include "app/main_window.h"
#include "app/resources.h"
#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "processing/process_thread.h"

using norvelle::app::DialogHooks;

namespace {

QString out_dir;
int failures = 0;

void save(QWidget& widget, const QString& name) {
    QCoreApplication::processEvents();
    const QString path = QDir(out_dir).filePath(name);
    if (widget.grab().save(path)) {
        std::printf("%s\n", path.toLocal8Bit().constData());
    } else {
        std::fprintf(stderr, "norvelle-screenshots: cannot write %s\n", path.toLocal8Bit().constData());
        ++failures;
    }
}

QAbstractButton* button_with_text(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons())
        if (button->text() == text) return button;
    return nullptr;
}

void click(QMessageBox& box, const QString& text) {
    if (QAbstractButton* button = button_with_text(box, text)) {
        button->click();
    } else {
        std::fprintf(stderr, "norvelle-screenshots: no button %s\n", text.toUtf8().constData());
        ++failures;
        box.reject();
    }
}

// Processes events until the window's Start button is enabled again.
bool wait_for_job(QPushButton* start_btn) {
    QDeadlineTimer deadline(120000);
    while (!start_btn->isEnabled() && !deadline.hasExpired()) QTest::qWait(50);
    return start_btn->isEnabled();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication application(argc, argv);
    // Unicode on every platform; the narrow argv holds the local code page on Windows.
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: norvelle-screenshots OUTDIR WORKBOOK\n");
        return 2;
    }
    out_dir = args[1];
    const QString workbook = QFileInfo(args[2]).absoluteFilePath();
    QDir().mkpath(out_dir);

    QFont font = QApplication::font();
    font.setPointSize(10);
    QApplication::setFont(font);
    norvelle::fetch::global_init();
    norvelle::imaging::global_init();
    register_process_thread_types();

    // A fresh resource directory with the shipped icons, so the disclaimer
    // shows and nothing is recorded beside the program.
    QTemporaryDir resources;
    QDir().mkpath(resources.filePath("icons"));
    const QDir shipped_icons(QCoreApplication::applicationDirPath() + "/icons");
    for (const QString& name : shipped_icons.entryList(QDir::Files))
        QFile::copy(shipped_icons.filePath(name), resources.filePath("icons/" + name));
    norvelle::app::set_resource_dir_for_testing(resources.path());

    DialogHooks::set_url_opener([](const QUrl&) { return true; });
    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        save(box, "1_disclaimer_dialog.png");
        if (auto* checkbox = box.findChild<QCheckBox*>("checkbox")) checkbox->setChecked(true);
        save(box, "2_disclaimer_dialog_ticked.png");
        click(box, QStringLiteral("同意"));
    });
    ExcelImageApp window;
    if (window.disclaimer_declined()) return 1;
    window.resize(640, 760);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "norvelle-screenshots: the window was never exposed\n");

    auto* file_btn = window.findChild<QPushButton*>("file_btn");
    auto* start_btn = window.findChild<QPushButton*>("start_btn");
    auto* tutorial_btn = window.findChild<QPushButton*>("tutorial_btn");

    DialogHooks::set_picker([&workbook](const norvelle::app::PickerRequest&) { return workbook; });
    file_btn->click();
    save(window, "3_main_window.png");

    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        save(box, "4_completion_dialog.png");
        click(box, QStringLiteral("取消"));
    });
    start_btn->click();
    if (!wait_for_job(start_btn)) {
        std::fprintf(stderr, "norvelle-screenshots: the job on %s did not end\n", workbook.toUtf8().constData());
        return 1;
    }
    save(window, "5_main_window_after_run.png");

    QTemporaryDir scratch;
    const QString broken = scratch.filePath("不是工作簿.xlsx");
    {
        QFile file(broken);
        if (file.open(QIODevice::WriteOnly)) file.write("this is plain text, not a workbook\n");
    }
    DialogHooks::set_picker([&broken](const norvelle::app::PickerRequest&) { return broken; });
    file_btn->click();
    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        save(dialog, "6_failure_dialog.png");
        dialog.accept();
    });
    start_btn->click();
    wait_for_job(start_btn);
    save(window, "7_main_window_after_failure.png");

    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        save(box, "8_tutorial_dialog.png");
        click(box, QStringLiteral("图文教程"));
    });
    tutorial_btn->click();
    if (auto* support = window.findChild<QWidget*>("support_group")) save(*support, "9_support_panel.png");
    save(window, "10_whole_window.png");

    if (DialogHooks::pending_dialog_answers() != 0) {
        std::fprintf(stderr, "norvelle-screenshots: some dialogs never appeared\n");
        ++failures;
    }
    window.close();
    return failures == 0 ? 0 : 1;
}

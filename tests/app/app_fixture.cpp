/*
 * Gives each window test a fresh resource directory, reset dialog hooks and a timer that watches
 * for stuck dialogs, all on one QApplication shared by the whole process. SetUp points the
 * application's paths and hooks at the test's own objects, and TearDown undoes this before it
 * drops the directory. The free functions find and press message box buttons by their text.
 */
#include "app_fixture.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QPushButton>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <ctime>
#include <filesystem>

#include "app/dialog_hooks.h"
#include "app/resources.h"
#include "app/settings.h"
#include "app/startup.h"
#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "app/process_thread.h"

namespace norvelle::test {

clock::TimePoint local_time_point(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

QAbstractButton* button_with_text(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons())
        if (button->text() == text) return button;
    return nullptr;
}

QStringList button_texts(QMessageBox& box) {
    // buttons() groups by role; the buttons are parented in the order added.
    QStringList texts;
    for (QPushButton* button : box.findChildren<QPushButton*>()) texts << button->text();
    return texts;
}

void click_button(QMessageBox& box, const QString& text) {
    if (QAbstractButton* button = button_with_text(box, text)) {
        button->click();
    } else {
        ADD_FAILURE() << "no button " << text.toStdString();
        // Closes the box, so the test goes on to report the failure instead of waiting in the
        // dialog.
        box.reject();
    }
}

void AppTest::SetUpTestSuite() {
    // Runs once for each suite built on this fixture, but a process can hold only one
    // QApplication.
    if (QApplication::instance()) return;
    // Both attributes must be set before the QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    // QApplication keeps a reference to argc and uses argv for as long as it exists, so both are
    // static.
    static int argc = 1;
    static char name[] = "norvelle_app_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
    norvelle::app::prepare_application();
}

void AppTest::SetUp() {
    resources_ = std::make_unique<TempDir>();
    app::set_resource_dir_for_testing(QString::fromStdString(resources_->str()));
    app::set_settings_file_for_testing(QString::fromStdString(resources_->file("settings.ini")));
    // The user's own folders (the fallback record, the log file) are the test's too.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(resources_->file("user-config")));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(resources_->file("user-data")));
    app::DialogHooks::reset();
    opened_urls_.clear();
    app::DialogHooks::set_url_opener([this](const QUrl& url) {
        opened_urls_.push_back(url);
        return true;
    });
    app::DialogHooks::set_picker([](const app::PickerRequest&) {
        ADD_FAILURE() << "a picker was opened without an answer";
        return QString();
    });

    // A modal dialog that no answer closes would hang the test: fail and close it.
    modal_guard_ = new QTimer;
    // A QPointer turns null when its widget is destroyed, so a new dialog at the same memory
    // address is not mistaken for the old one.
    auto* seen = new QPointer<QWidget>;
    auto* seen_ticks = new int(0);
    QObject::connect(modal_guard_, &QTimer::timeout, [seen, seen_ticks] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal != *seen) {
            *seen = modal;
            *seen_ticks = 0;
            return;
        }
        // The first tick that sees a dialog only records it; 50 more at 100 ms each make about 5
        // seconds before it is rejected. Another dialog on top, or none, starts the count again.
        if (++*seen_ticks >= 50) {
            ADD_FAILURE() << "an unanswered dialog: " << modal->windowTitle().toStdString();
            if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            *seen_ticks = 0;
        }
    });
    // The counters belong to the timer: deleting it in TearDown frees them too.
    QObject::connect(modal_guard_, &QObject::destroyed, [seen, seen_ticks] {
        delete seen;
        delete seen_ticks;
    });
    modal_guard_->start(100);
}

void AppTest::TearDown() {
    // EXPECT rather than ASSERT, so the clean-up below still runs when this fails.
    EXPECT_EQ(app::DialogHooks::pending_dialog_answers(), 0u) << "a dialog that was expected never appeared";
    delete modal_guard_;
    app::DialogHooks::reset();
    app::set_resource_dir_for_testing(QString());
    app::set_settings_file_for_testing(QString());
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    clock::set_now_for_testing({});
    // Goes last, once no override or environment variable points into the directory any more.
    resources_.reset();
}

void AppTest::record_acceptance() { write_file(config_path(), std::string(ACCEPTED_RECORD)); }

void AppTest::install_icons() {
    const std::filesystem::path from = std::filesystem::u8path(source_path("icons"));
    const std::filesystem::path to = resources_->path() / "icons";
    std::filesystem::create_directories(to);
    // copy_file throws if the target exists, so a test can call this only once; the source folder
    // must hold nothing but regular files.
    for (const auto& entry : std::filesystem::directory_iterator(from))
        std::filesystem::copy_file(entry.path(), to / entry.path().filename());
}

}  // namespace norvelle::test

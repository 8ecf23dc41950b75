// Runs the program's start-up with its resource directory and its disclaimer
// answer given on the command line: gate_driver RESOURCE_DIR reject|escape|close|accept.
// Exits with the program's own status, or 3 when the disclaimer never showed.
#include <QApplication>
#include <QCheckBox>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/dialog_hooks.h"
#include "app/disclaimer.h"
#include "app/resources.h"
#include "app/startup.h"

using norvelle::app::DialogHooks;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    norvelle::app::set_resource_dir_for_testing(QString::fromLocal8Bit(argv[1]));
    // The user's own folders (log file, fallback record) inside the test's folder too.
    qputenv("XDG_CONFIG_HOME", QByteArray(argv[1]) + "/user-config");
    qputenv("XDG_DATA_HOME", QByteArray(argv[1]) + "/user-data");
    const std::string answer = argv[2];
    DialogHooks::answer_next_dialog([answer](QDialog& dialog) {
        auto& box = static_cast<DisclaimerDialog&>(dialog);
        if (answer == "escape") {
            QTest::keyClick(&box, Qt::Key_Escape);
        } else if (answer == "close") {
            box.close();
        } else if (answer == "accept") {
            box.checkbox()->setChecked(true);
            box.accept_button()->click();
            // Once the main window is up, report it and close it.
            QTimer::singleShot(100, qApp, [] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (qobject_cast<QMainWindow*>(widget) && widget->isVisible()) std::printf("window shown\n");
                std::fflush(stdout);
                QApplication::closeAllWindows();
            });
        } else {
            for (QAbstractButton* button : box.buttons())
                if (button->text() == QStringLiteral("不同意")) button->click();
        }
    });
    // The program's arguments only: the driver's own are not Qt options.
    int program_argc = 1;
    const int status = norvelle::app::run_application(program_argc, argv);
    if (DialogHooks::pending_dialog_answers() != 0) return 3;
    return status;
}

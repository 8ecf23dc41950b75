#include "app/startup.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QTranslator>

#include "app/main_window.h"
#include "app/resources.h"
#include "common/log.h"
#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "processing/process_thread.h"

namespace norvelle::app {

void prepare_application() {
    QFont font = QApplication::font();
    font.setPointSize(10);
    QApplication::setFont(font);

    fetch::global_init();
    imaging::global_init();
    register_process_thread_types();
}

namespace {

// The window has no console: the log also goes to a file that a user can send to support.
void open_log_file() {
    const QString dir = user_data_dir();
    std::string error;
    if (!QDir().mkpath(dir)) {
        log::debug("无法创建日志文件夹: " + display_path(dir).toStdString());
    } else if (!log::open_file(QDir(dir).filePath(QStringLiteral("norvelle.log")).toStdString(), &error)) {
        log::debug("无法打开日志文件: " + error);
    }
}

}  // namespace

int run_application(int& argc, char** argv) {
    // Both must be set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);

    log::set_min_level(log::Level::Info);

    QApplication application(argc, argv);
    open_log_file();
    prepare_application();
    // Qt's own texts (file dialogs, context menus) in Chinese: the installed folder
    // carries the translations beside the program.
    QTranslator qt_texts;
    if (qt_texts.load(QStringLiteral("qt_zh_CN"), QCoreApplication::applicationDirPath() + QStringLiteral("/translations")))
        QCoreApplication::installTranslator(&qt_texts);

    ExcelImageApp window;
    // A declined disclaimer ends the program before anything is shown.
    if (window.disclaimer_declined()) return 0;
    window.show();
    return application.exec();
}

}  // namespace norvelle::app

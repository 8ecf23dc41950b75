#include "app/startup.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include "app/main_window.h"
#include "app/resources.h"
#include "common/log.h"
#include "processing/library_start.h"
#include "app/process_thread.h"

namespace norvelle::app {

bool install_qt_translation() {
    // Beside the program on Windows (the installer ships Qt's translations
    // there), else where Qt keeps them.
    const QStringList folders = {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
                                 QLibraryInfo::location(QLibraryInfo::TranslationsPath)};
    static QPointer<QTranslator> translator;
    if (translator) return true;
    auto* candidate = new QTranslator(QCoreApplication::instance());
    // windeployqt gathers the modules' catalogues into qt_zh_CN.qm.
    for (const QString& folder : folders) {
        for (const QString& name : {QStringLiteral("qtbase_zh_CN"), QStringLiteral("qt_zh_CN")}) {
            if (candidate->load(name, folder)) {
                QCoreApplication::installTranslator(candidate);
                translator = candidate;
                return true;
            }
        }
    }
    delete candidate;
    log::warning("未找到Qt的中文翻译 qtbase_zh_CN.qm");
    return false;
}

void prepare_application() {
    install_qt_translation();
    QFont font = QApplication::font();
    font.setPointSize(10);
    QApplication::setFont(font);

    const processing::LibraryStart libraries;
    register_process_thread_types();
}

namespace {

// The window has no console: the log also goes to a file that a user can send to support.
void open_log_file() {
    const QString dir = user_data_dir();
    if (!QDir().mkpath(dir)) {
        log::debug("无法创建日志文件夹: " + display_path(dir).toStdString());
    } else if (const Status opened = log::open_file(QDir(dir).filePath(QStringLiteral("norvelle.log")).toStdString());
               !opened) {
        log::debug("无法打开日志文件: " + opened.error().message);
    }
}

}  // namespace

int run_application(int& argc, char** argv) {
    // All must be set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
#ifdef Q_OS_WIN
    // Windows scales by the display setting: a 1920×1080 laptop at 150 % is a
    // 1280×720 screen, where Qt 5 would round the factor up to 2 and draw the
    // window for 960×540.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif

    log::set_min_level(log::Level::Info);

    QApplication application(argc, argv);
    open_log_file();
    prepare_application();

    ExcelImageApp window;
    // A declined disclaimer ends the program before anything is shown.
    if (window.disclaimer_declined()) return 0;
    window.show();
    return application.exec();
}

}  // namespace norvelle::app

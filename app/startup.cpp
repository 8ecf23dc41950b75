#include "app/startup.h"

#include <QApplication>
#include <QFont>

#include "app/main_window.h"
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

int run_application(int& argc, char** argv) {
    // Both must be set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);

    log::set_min_level(log::Level::Info);

    QApplication application(argc, argv);
    prepare_application();

    ExcelImageApp window;
    // A declined disclaimer ends the program before anything is shown.
    if (window.disclaimer_declined()) return 0;
    window.show();
    return application.exec();
}

}  // namespace norvelle::app

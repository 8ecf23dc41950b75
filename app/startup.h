#pragma once
// Program start-up: application attributes, the log, the application object,
// the main window and the event loop. Returns the process's exit status.

namespace norvelle::app {

int run_application(int& argc, char** argv);

// What follows the application object: Qt's Chinese translation, font size 10, the libraries' start-up,
// the job's types for queued signals. Tests that make their own application call it too.
void prepare_application();

// Qt's own dialogs and buttons in Chinese (qtbase_zh_CN); false when the
// translation is nowhere to be found. Once per application object.
bool install_qt_translation();

}  // namespace norvelle::app

#pragma once
// Program start-up: application attributes, the log, the application object,
// the main window and the event loop. Returns the process's exit status.

namespace norvelle::app {

int run_application(int& argc, char** argv);

}  // namespace norvelle::app

#pragma once
// Program start-up: application attributes, the log, the application object,
// the main window and the event loop. Returns the process's exit status.

namespace norvelle::app {

int run_application(int& argc, char** argv);

// What follows the application object: font size 10, the libraries' start-up,
// the job's types for queued signals. Tests that make their own application call it too.
void prepare_application();

}  // namespace norvelle::app

#pragma once
// The window's progress on its Windows taskbar button (the shell's
// ITaskbarList3). Elsewhere every call does nothing.
#include <QtGlobal>

class QWidget;
#ifdef Q_OS_WIN
struct ITaskbarList3;
#endif

namespace norvelle::app {

class TaskbarProgress {
public:
    explicit TaskbarProgress(QWidget* window) : window_(window) {}
    ~TaskbarProgress();
    TaskbarProgress(const TaskbarProgress&) = delete;
    TaskbarProgress& operator=(const TaskbarProgress&) = delete;

    // The taskbar button needs the window's native handle: call once shown.
    void attach();
    void busy();                       // no known end: loading, saving
    void show_value(int value, int maximum);
    void pause();                      // a stop is under way
    void hide();                       // no job runs

private:
    QWidget* window_ = nullptr;
#ifdef Q_OS_WIN
    ITaskbarList3* taskbar_ = nullptr;
    bool paused_ = false;
#endif
};

}  // namespace norvelle::app

#pragma once
// The window's progress on its Windows taskbar button (QtWinExtras). Where
// Qt offers no taskbar progress every call does nothing.
#include <QtGlobal>

class QWidget;
class QWinTaskbarButton;

namespace norvelle::app {

class TaskbarProgress {
public:
    explicit TaskbarProgress(QWidget* window) : window_(window) {}

    // The taskbar button needs the window's native handle: call once shown.
    void attach();
    void busy();                       // no known end: loading, saving
    void show_value(int value, int maximum);
    void pause();                      // a stop is under way
    void hide();                       // no job runs

private:
    QWidget* window_ = nullptr;
#ifdef NORVELLE_HAS_WINEXTRAS
    QWinTaskbarButton* button_ = nullptr;
#endif
};

}  // namespace norvelle::app

/*
 * Shows a job's progress on the window's taskbar button. attach() makes the button once the window
 * has a native handle; until then the other methods return without effect. Without QtWinExtras
 * every method has an empty body, so callers need no condition of their own.
 */
#include "app/taskbar_progress.h"

#include <QWidget>

#ifdef NORVELLE_HAS_WINEXTRAS
#include <QWinTaskbarButton>
#include <QWinTaskbarProgress>
#endif

namespace norvelle::app {

#ifdef NORVELLE_HAS_WINEXTRAS

void TaskbarProgress::attach() {
    // A call that comes too early leaves button_ null, so a later one can still succeed; a
    // repeated call keeps the first button.
    if (button_ || !window_ || !window_->windowHandle()) return;
    button_ = new QWinTaskbarButton(window_);
    button_->setWindow(window_->windowHandle());
}

void TaskbarProgress::busy() {
    if (!button_) return;
    QWinTaskbarProgress* progress = button_->progress();
    // The range 0 to 0 selects the indeterminate display, and resume() lifts an earlier pause.
    progress->setRange(0, 0);
    progress->resume();
    progress->show();
}

void TaskbarProgress::show_value(int value, int maximum) {
    if (!button_) return;
    QWinTaskbarProgress* progress = button_->progress();
    // A maximum of 0 becomes the range 0 to 1 with value 0: an empty bar, not the busy display.
    progress->setRange(0, qMax(1, maximum));
    progress->setValue(maximum > 0 ? value : 0);
    progress->show();
}

void TaskbarProgress::pause() {
    if (button_) button_->progress()->pause();
}

void TaskbarProgress::hide() {
    if (!button_) return;
    button_->progress()->reset();
    button_->progress()->hide();
}

#else

void TaskbarProgress::attach() {}
void TaskbarProgress::busy() {}
void TaskbarProgress::show_value(int, int) {}
void TaskbarProgress::pause() {}
void TaskbarProgress::hide() {}

#endif

}  // namespace norvelle::app

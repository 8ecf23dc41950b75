/*
 * Shows a window's progress on its Windows taskbar button through the ITaskbarList3 COM object.
 * Until attach() has succeeded the other methods do nothing, and what they were told is not kept
 * for later. pause() sets a flag that show_value() reads to choose the colour. On other platforms
 * the methods are empty, so callers need no check.
 */
#include "app/taskbar_progress.h"

#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shobjidl.h>
#endif

namespace norvelle::app {

#ifdef Q_OS_WIN

namespace {
HWND handle_of(QWidget* window) { return reinterpret_cast<HWND>(window->winId()); }
}  // namespace

TaskbarProgress::~TaskbarProgress() {
    if (taskbar_) taskbar_->Release();
}

void TaskbarProgress::attach() {
    if (taskbar_ || !window_) return;
    // Qt's Windows platform has initialised COM on the window's thread already.
    ITaskbarList3* taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&taskbar))))
        return;
    // taskbar_ is set only after HrInit succeeds; on failure the reference is released here and a
    // later attach() can try again.
    if (FAILED(taskbar->HrInit())) {
        taskbar->Release();
        return;
    }
    taskbar_ = taskbar;
}

void TaskbarProgress::busy() {
    if (!taskbar_) return;
    // Going busy ends a pause as hide() does.
    paused_ = false;
    taskbar_->SetProgressState(handle_of(window_), TBPF_INDETERMINATE);
}

void TaskbarProgress::show_value(int value, int maximum) {
    if (!taskbar_) return;
    const HWND window = handle_of(window_);
    // A value after a pause keeps the paused colour until the job ends.
    taskbar_->SetProgressState(window, paused_ ? TBPF_PAUSED : TBPF_NORMAL);
    // Clamped to a valid range: 7 of 5 shows as 5 of 5, and 0 of 0 as 0 of 1.
    taskbar_->SetProgressValue(window, static_cast<ULONGLONG>(maximum > 0 ? qBound(0, value, maximum) : 0),
                               static_cast<ULONGLONG>(qMax(1, maximum)));
}

void TaskbarProgress::pause() {
    if (!taskbar_) return;
    paused_ = true;
    taskbar_->SetProgressState(handle_of(window_), TBPF_PAUSED);
}

void TaskbarProgress::hide() {
    if (!taskbar_) return;
    paused_ = false;
    taskbar_->SetProgressState(handle_of(window_), TBPF_NOPROGRESS);
}

#else

TaskbarProgress::~TaskbarProgress() = default;
void TaskbarProgress::attach() {}
void TaskbarProgress::busy() {}
void TaskbarProgress::show_value(int, int) {}
void TaskbarProgress::pause() {}
void TaskbarProgress::hide() {}

#endif

}  // namespace norvelle::app

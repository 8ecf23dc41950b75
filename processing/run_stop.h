#pragma once
// Everything about stopping a run, in one place: the two flags the run's owner
// raises, and what the walk makes of them.
#include <atomic>

namespace norvelle::processing {

// How a pass ends when the cancel flag is raised.
inline constexpr const char* CANCELLED_TEXT = "任务已取消";

struct RunStop {
    // Raised by the owner (the window's 停止, closing it, a test) and read on
    // every thread; each must outlive the run.
    // cancel: checked between cells, between sheets and before saving; the pass
    // ends there with CANCELLED_TEXT and saves nothing.
    const std::atomic<bool>* cancel = nullptr;
    // finish_early (stop-and-save): the walk ends before the next cell and the
    // workbook is saved with the pictures placed so far.
    const std::atomic<bool>* finish_early = nullptr;

    // The walk's own record, kept on the job thread.
    bool unit_cut_short = false;  // a committed unit's probe or download was cut short: the walk ends after it
    bool walk_ended = false;      // the walk ended early; what was committed is saved
    // Read by the workers: a unit not yet started is dropped unprepared.
    std::atomic<bool> drop_pending{false};

    bool cancel_requested() const { return cancel && cancel->load(); }
    bool finish_requested() const { return finish_early && finish_early->load(); }
    // The flag whose raising aborts the transfers in flight and cuts a unit's
    // probe or download short: the window raises finish_early with cancel, so
    // that one serves both ways.
    const std::atomic<bool>* cut_flag() const { return finish_early ? finish_early : cancel; }
    bool cut_requested() const {
        const std::atomic<bool>* flag = cut_flag();
        return flag && flag->load();
    }
};

}  // namespace norvelle::processing

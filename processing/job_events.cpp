/*
 * Holds back the texts and log records a cell makes until its turn to commit, or passes them on at
 * once when there is a live target. The recorder collects them, take hands them over, and replay
 * sends them out in the order they were made.
 */
#include "processing/job_events.h"

#include <utility>

namespace norvelle::processing {

EventRecorder::EventRecorder(const LiveTarget* live) : live_(live) {
    if (!live_) {
        // The callback keeps a pointer to this recorder, so the recorder must not be moved while
        // the diversion lasts.
        divert_.emplace([this](log::TimedRecord&& r) {
            events_.push_back({CellEvent::Kind::Log, r.level, std::move(r.message), {}, r.time});
        });
    }
}

void EventRecorder::progress(std::string text) {
    if (live_) {
        live_->events.progress(text);
        return;
    }
    events_.push_back({CellEvent::Kind::Progress, log::Level::Info, std::move(text), {}, clock::now()});
}

void EventRecorder::sheet_log(std::string before, std::string after) {
    if (live_) {
        log::info(before + live_->sheet_name + after);
        return;
    }
    events_.push_back({CellEvent::Kind::SheetLog, log::Level::Info, std::move(before), std::move(after), clock::now()});
}

void replay(const std::vector<CellEvent>& held, const std::string& sheet_name, JobEvents& events) {
    for (const CellEvent& e : held) {
        switch (e.kind) {
        case CellEvent::Kind::Progress: events.progress(e.text); break;
        // Written with the time the record was made, not the time of the replay.
        case CellEvent::Kind::Log: log::write_at({e.level, e.text, e.time}); break;
        case CellEvent::Kind::SheetLog: log::write_at({e.level, e.text + sheet_name + e.after_sheet_name, e.time}); break;
        }
    }
}

}  // namespace norvelle::processing

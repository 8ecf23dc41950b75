#pragma once
// What a job tells the outside while it runs (texts, status records, phases,
// counts) and the texts and log records a cell makes ahead of its commit.
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"

namespace norvelle::processing {

// Sent after each counted cell: placed, download failed, image failed, cell failed.
// One definition for any text type: the job sends std::string, the window's
// signal carries QString.
template <class Text>
struct BasicStatusRecord {
    Text row;    // "{row}/{total_rows}"
    Text sheet;  // the sheet's title with blanks turned into underscores
    int success = 0;
    int failed = 0;
    int total = 0;

    // The same record with its texts converted by `convert`.
    template <class To, class Convert>
    BasicStatusRecord<To> with_texts(Convert convert) const {
        return {convert(row), convert(sheet), success, failed, total};
    }
};
using StatusRecord = BasicStatusRecord<std::string>;

enum class JobPhase { Loading, Processing, Saving };

// Where the job's texts go: the thread turns them into signals, tests collect them.
class JobEvents {
public:
    virtual ~JobEvents() = default;
    virtual void progress(const std::string& text) = 0;
    virtual void status(const StatusRecord& record) = 0;
    // Progress for a bar: the phase, the number of cells with an address
    // (once the workbook has loaded), and each such cell as it ends.
    virtual void phase(JobPhase) {}
    virtual void cells_counted(int /*total*/) {}
    virtual void cell_finished(int /*done*/, int /*total*/) {}
    // A committed cell whose download came from the download cache.
    virtual void cache_hit() {}
};

// A progress text or log record made ahead of its commit. A record that shows
// the sheet's name holds the text before and after it: which form the name
// has is known only when the cells before have been committed.
struct CellEvent {
    enum class Kind { Log, Progress, SheetLog };
    Kind kind = Kind::Log;
    log::Level level = log::Level::Info;
    std::string text;
    std::string after_sheet_name;  // SheetLog: the text after the name
    clock::TimePoint time{};
};

// Where a stage's texts go at once when nothing runs ahead of the commits.
struct LiveTarget {
    JobEvents& events;
    const std::string& sheet_name;
};

// Collects a stage's texts and this thread's log records, in the order made;
// with a live target it passes them on as they come instead.
class EventRecorder {
public:
    explicit EventRecorder(const LiveTarget* live = nullptr);
    void progress(std::string text);
    void sheet_log(std::string before, std::string after);
    std::vector<CellEvent> take() { return std::move(events_); }

private:
    const LiveTarget* live_;
    std::vector<CellEvent> events_;
    std::optional<log::DivertThread> divert_;
};

// Writes held-back events in order: texts to `events`, records to the log.
void replay(const std::vector<CellEvent>& held, const std::string& sheet_name, JobEvents& events);

}  // namespace norvelle::processing

#pragma once
// The window's background job: runs one processing::Job on its own thread.
// What the job tells while it runs is queued here and taken in batches by the
// window, which would fall behind a signal per text (a big sheet sends five
// texts per cell); the end comes as one signal after everything else. The
// window talks to the job only through these, the stop requests and the
// results read after the end.
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <vector>

#include "common/clock.h"
#include "fetch/fetch.h"
#include "processing/job.h"
#include "processing/job_events.h"

// The job's status record with the window's texts.
using StatusRecord = norvelle::processing::BasicStatusRecord<QString>;
Q_DECLARE_METATYPE(StatusRecord)
Q_DECLARE_METATYPE(norvelle::processing::JobPhase)

// Parameter key: a run folder to pass over again (failed and missing images
// only); the input, the output folder and the settings then come from that folder.
inline constexpr const char* RETRY_RUN_PARAM = "retry_run";

// Parameter keys of the picture jobs: "export" or "convert" in place of the
// main job, with the name column, one sheet's title and, for "convert", the
// placement as its processing::setting_key text.
inline constexpr const char* PICTURE_JOB_PARAM = "picture_job";
inline constexpr const char* NAME_COLUMN_PARAM = "name_column";
inline constexpr const char* SHEET_PARAM = "sheet";

// One thing the job told, with the time it told it (by the clock seam).
struct JobEvent {
    using Phase = norvelle::processing::JobPhase;
    enum class Kind { Progress, Status, Phase, CellsCounted, CellFinished };

    Kind kind = Kind::Progress;
    norvelle::clock::TimePoint time{};
    QString text;         // Progress
    StatusRecord status;  // Status
    Phase phase = Phase::Loading;
    int done = 0;   // CellFinished: the cells with an address that have ended
    int total = 0;  // CellsCounted, CellFinished: the cells with an address
};

class ProcessThread : public QThread {
    Q_OBJECT

public:
    using Phase = norvelle::processing::JobPhase;

    // `params`: the run's settings as texts by processing::setting_key ("img_height",
    // "jobs", "placement", "picture_size"), and RETRY_RUN_PARAM; a refused setting fails the run.
    ProcessThread(const QString& input_file, const QString& output_file,
                  const QMap<QString, QString>& params = {}, QObject* parent = nullptr);
    // Never destroys a running thread: asks the job to stop and waits for it.
    ~ProcessThread() override;

    const QString& input_file() const { return input_file_; }
    const QString& output_file() const { return output_file_; }
    const QMap<QString, QString>& params() const { return params_; }
    // Empty until the pass has chosen the run folder; written by the job thread.
    QString output_dir() const;

    // The failure list the job wrote (also after a failed run) and its count
    // of failed images; set before finish_signal is emitted.
    QString failure_list() const;
    int failed_images() const;
    // The failed cells by their 说明 with counts ("图片不存在或链接已失效: 12 张").
    QStringList failure_groups() const;
    // The cells the failure list names as 已跳过.
    int skipped_cells() const;

    // Test seam: time-outs and trusted certificates of the job's HTTP client.
    void set_fetch_options(const norvelle::fetch::FetchOptions& options) { fetch_options_ = options; }

    // Ends the job at the next cell boundary, aborting transfers in flight; a
    // stopped job saves nothing and finishes as failed.
    void request_stop() {
        stop_requested_ = true;
        finish_early_requested_ = true;
    }

    // Stop-and-save: ends the job at the next cell, aborting transfers in
    // flight, and saves the workbook with the pictures placed so far.
    void request_finish_early() { finish_early_requested_ = true; }
    // Whether the finished job ended that way; read after finish_signal.
    bool stopped_early() const { return stopped_early_; }

    // What the job has told since the last call, in the order told: its
    // texts, status records, phases, the count of cells with an address once
    // the workbook has loaded, and each such cell as it ends.
    std::vector<JobEvent> take_events();

signals:
    // The first event since the last take_events(): one signal per batch, queued.
    void events_waiting();
    // Once, last: every event is queued before it.
    void finish_signal(bool success, const QString& message, const QString& output_dir);

protected:
    void run() override;
    // The job, on this thread, telling `events`: the window's job on its
    // settings. A test's job in its place tells what it likes.
    virtual norvelle::processing::JobOutcome run_job(norvelle::processing::JobEvents& events);
    bool finish_early_requested() const { return finish_early_requested_; }

private:
    // The export or the conversion that PICTURE_JOB_PARAM names.
    norvelle::processing::JobOutcome run_picture_job(const QString& kind, norvelle::processing::JobEvents& events);
    class Events;  // the job's events into the queue
    void push_event(JobEvent event);

    QString input_file_;
    QString output_file_;
    QMap<QString, QString> params_;
    norvelle::fetch::FetchOptions fetch_options_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> finish_early_requested_{false};
    std::atomic<bool> stopped_early_{false};
    mutable QMutex output_dir_mutex_;
    QString output_dir_;
    QString failure_list_;
    int failed_images_ = 0;
    QStringList failure_groups_;
    int skipped_cells_ = 0;
    QMutex events_mutex_;
    std::vector<JobEvent> events_;
};

// qRegisterMetaType for StatusRecord and the phase, so they can travel through queued connections.
void register_process_thread_types();

/*
 * Runs one job on a thread of its own and hands what it tells to the window through a queue under
 * a mutex. run_job() chooses between a picture job and the main job by the parameters, and the
 * chosen job reports to an Events object that stamps and queues what it is told. run() stores the
 * results under a second mutex before it emits finish_signal, so a slot of that signal finds them
 * complete. Stop requests travel the other way, as atomic flags whose addresses the jobs are
 * given.
 */
#include "app/process_thread.h"

#include <map>
#include <string>
#include <utility>

#include "imaging/imaging.h"
#include "processing/convert_job.h"
#include "processing/export_job.h"
#include "processing/library_start.h"

// Queues the job's events with their times, on the job thread.
class ProcessThread::Events : public norvelle::processing::JobEvents {
public:
    explicit Events(ProcessThread& thread) : thread_(thread) {}
    void progress(const std::string& text) override {
        JobEvent event = told(JobEvent::Kind::Progress);
        event.text = QString::fromStdString(text);
        thread_.push_event(std::move(event));
    }
    void status(const norvelle::processing::StatusRecord& record) override {
        JobEvent event = told(JobEvent::Kind::Status);
        event.status = record.with_texts<QString>(&QString::fromStdString);
        thread_.push_event(std::move(event));
    }
    void phase(norvelle::processing::JobPhase phase) override {
        JobEvent event = told(JobEvent::Kind::Phase);
        event.phase = phase;
        thread_.push_event(std::move(event));
    }
    void cells_counted(int total) override {
        JobEvent event = told(JobEvent::Kind::CellsCounted);
        event.total = total;
        thread_.push_event(std::move(event));
    }
    void cell_finished(int done, int total) override {
        JobEvent event = told(JobEvent::Kind::CellFinished);
        event.done = done;
        event.total = total;
        thread_.push_event(std::move(event));
    }

private:
    // Fills the kind and the time; the caller sets the fields that belong to that kind and the
    // others keep their defaults.
    static JobEvent told(JobEvent::Kind kind) {
        JobEvent event;
        event.kind = kind;
        // Taken when the job speaks, not when the window takes the batch, so the wait in the queue
        // shifts neither the log's stamps nor the measured rate.
        event.time = norvelle::clock::now();
        return event;
    }

    ProcessThread& thread_;
};

void register_process_thread_types() {
    // A function-local static is initialised once, even with several callers, so calling this for
    // each new thread registers the types a single time.
    static const int id = qRegisterMetaType<StatusRecord>("StatusRecord");
    static const int phase_id = qRegisterMetaType<ProcessThread::Phase>("ProcessThread::Phase");
    (void)id;
    (void)phase_id;
}

ProcessThread::ProcessThread(const QString& input_file, const QString& output_file,
                             const QMap<QString, QString>& params, QObject* parent)
    : QThread(parent), input_file_(input_file), output_file_(output_file), params_(params) {
    register_process_thread_types();
}

// The wait has to happen in this body: the job thread still uses the flags, the queue and the
// mutexes, which are destroyed right after it.
ProcessThread::~ProcessThread() {
    request_stop();
    wait();
}

QString ProcessThread::output_dir() const {
    // The job thread may be writing, so the text is copied out under the lock. The same mutex
    // guards the failure list, its groups and both counts.
    QMutexLocker lock(&output_dir_mutex_);
    return output_dir_;
}

QString ProcessThread::failure_list() const {
    QMutexLocker lock(&output_dir_mutex_);
    return failure_list_;
}

int ProcessThread::failed_images() const {
    QMutexLocker lock(&output_dir_mutex_);
    return failed_images_;
}

int ProcessThread::skipped_cells() const {
    QMutexLocker lock(&output_dir_mutex_);
    return skipped_cells_;
}

QStringList ProcessThread::failure_groups() const {
    QMutexLocker lock(&output_dir_mutex_);
    return failure_groups_;
}

// Called on the job thread. The signal goes out after the lock is released, so a slot called
// directly could run take_events() without blocking on the same mutex.
void ProcessThread::push_event(JobEvent event) {
    bool first = false;
    {
        QMutexLocker lock(&events_mutex_);
        // Read before the push and under the lock that take_events() swaps under: three events
        // with no take between them give one signal, and the first event after a take gives the
        // next.
        first = events_.empty();
        events_.push_back(std::move(event));
    }
    // Until the window takes them, later events join this batch unannounced.
    if (first) emit events_waiting();
}

std::vector<JobEvent> ProcessThread::take_events() {
    std::vector<JobEvent> taken;
    QMutexLocker lock(&events_mutex_);
    // The swap leaves the queue empty, which re-arms the signal, and keeps the lock for a moment
    // only, however long the batch is.
    taken.swap(events_);
    return taken;
}

void ProcessThread::run() {
    // Started here at the latest: releasing the image library's thread state
    // at the end needs it running, even when no image was touched.
    const norvelle::processing::LibraryStart libraries;
    Events events(*this);
    const norvelle::processing::JobOutcome outcome = run_job(events);
    // The image library keeps per-thread state; this thread ends here.
    norvelle::imaging::thread_shutdown();
    stopped_early_ = outcome.stopped;
    {
        QMutexLocker lock(&output_dir_mutex_);
        failure_list_ = QString::fromStdString(outcome.failure_list);
        failed_images_ = outcome.failed_images;
        // The loop below appends, so the list starts out empty.
        failure_groups_.clear();
        for (const std::string& line : outcome.failure_groups) failure_groups_ << QString::fromStdString(line);
        skipped_cells_ = outcome.skipped_cells;
    }
    // Emitted with the mutex released, because the getters a directly called slot would use lock
    // it again.
    emit finish_signal(outcome.success, QString::fromStdString(outcome.message),
                       QString::fromStdString(outcome.output_dir));
}

norvelle::processing::JobOutcome ProcessThread::run_job(norvelle::processing::JobEvents& events) {
    const auto picture_job = params_.constFind(QString::fromLatin1(PICTURE_JOB_PARAM));
    if (picture_job != params_.constEnd()) return run_picture_job(picture_job.value(), events);
    // The settings come as texts from the window; a refused one fails the job before anything happens.
    std::map<std::string, std::string> texts;
    for (auto entry = params_.constBegin(); entry != params_.constEnd(); ++entry)
        texts[entry.key().toStdString()] = entry.value().toStdString();
    // The whole map is parsed, so RETRY_RUN_PARAM is among the texts when it is set.
    const auto settings = norvelle::processing::parse_settings(texts);
    if (!settings) {
        norvelle::processing::JobOutcome refused;
        refused.message = "处理失败: " + settings.error().message;
        return refused;
    }

    norvelle::processing::Job job(input_file_.toStdString(), output_file_.toStdString(), events);
    job.set_fetch_options(fetch_options_);
    // Two separate flags: this one ends the job without saving, the next one ends it and saves.
    // request_stop() raises both.
    job.set_stop_flag(&stop_requested_);
    job.set_finish_early_flag(&finish_early_requested_);
    // Records the folder while the job is still running, so output_dir() does not depend on how
    // the job ends.
    job.set_output_dir_listener([this](const std::string& dir) {
        QMutexLocker lock(&output_dir_mutex_);
        output_dir_ = QString::fromStdString(dir);
    });
    const auto retry = params_.constFind(QString::fromLatin1(RETRY_RUN_PARAM));
    if (retry != params_.constEnd()) job.set_retry_run(retry.value().toStdString());
    return job.run(*settings);
}

norvelle::processing::JobOutcome ProcessThread::run_picture_job(const QString& kind,
                                                                norvelle::processing::JobEvents& events) {
    // A key that is missing from the parameters gives an empty text.
    const auto param = [this](const char* key) { return params_.value(QString::fromLatin1(key)).toStdString(); };
    norvelle::processing::PictureJobOutcome outcome;
    // Any kind other than "export" is run as a conversion.
    if (kind == QStringLiteral("export")) {
        norvelle::processing::ExportJob job(input_file_.toStdString(), output_file_.toStdString(), events);
        // A picture job has a single stop flag. Both kinds of request raise this one, so either of
        // them ends the job.
        job.set_stop_flag(&finish_early_requested_);
        outcome = job.run({param(NAME_COLUMN_PARAM), param(SHEET_PARAM)});
    } else {
        // Unlike a refused setting of the main job, a placement that does not parse is no failure:
        // the conversion goes on with Floating.
        const auto placement = norvelle::processing::parse_placement(param("placement"));
        const norvelle::processing::ConvertSettings settings = norvelle::processing::convert_settings_for(
            placement.value_or(norvelle::processing::Placement::Floating), param(SHEET_PARAM));
        norvelle::processing::ConvertJob job(input_file_.toStdString(), output_file_.toStdString(), events);
        job.set_stop_flag(&finish_early_requested_);
        outcome = job.run(settings);
    }
    {
        QMutexLocker lock(&output_dir_mutex_);
        output_dir_ = QString::fromStdString(outcome.output_dir);
    }
    // A sheet or name column the workbook lacks fails the run, naming what it has.
    if (outcome.usage_error) outcome.message = "处理失败: " + outcome.message;
    return outcome;
}

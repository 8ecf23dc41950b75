#include "app/process_thread.h"

#include <map>
#include <string>

#include "imaging/imaging.h"
#include "processing/job.h"

namespace {

// Turns the job's texts into the thread's signals, emitted on the job thread
// (Qt 5 signals are public).
class SignalEvents : public norvelle::processing::JobEvents {
public:
    explicit SignalEvents(ProcessThread& thread) : thread_(thread) {}
    void progress(const std::string& text) override { emit thread_.progress_signal(QString::fromStdString(text)); }
    void status(const norvelle::processing::StatusRecord& record) override {
        emit thread_.status_signal(record.with_texts<QString>(&QString::fromStdString));
    }
    void phase(norvelle::processing::JobPhase phase) override { emit thread_.phase_signal(phase); }
    void cells_counted(int total) override { emit thread_.cells_counted_signal(total); }
    void cell_finished(int done, int total) override { emit thread_.cell_finished_signal(done, total); }

private:
    ProcessThread& thread_;
};

}  // namespace

void register_process_thread_types() {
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

ProcessThread::~ProcessThread() {
    request_stop();
    wait();
}

QString ProcessThread::output_dir() const {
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

QStringList ProcessThread::failure_groups() const {
    QMutexLocker lock(&output_dir_mutex_);
    return failure_groups_;
}

void ProcessThread::run() {
    // Started here at the latest: releasing the image library's thread state
    // at the end needs it running, even when no image was touched.
    norvelle::imaging::global_init();
    // The settings come as texts from the window; a refused one fails the job before anything happens.
    std::map<std::string, std::string> texts;
    for (auto entry = params_.constBegin(); entry != params_.constEnd(); ++entry)
        texts[entry.key().toStdString()] = entry.value().toStdString();
    const auto settings = norvelle::processing::parse_settings(texts);
    if (!settings) {
        norvelle::imaging::thread_shutdown();
        emit finish_signal(false, QString::fromStdString("处理失败: " + settings.error().message), QString());
        return;
    }

    SignalEvents events(*this);
    norvelle::processing::Job job(input_file_.toStdString(), output_file_.toStdString(), events);
    job.set_fetch_options(fetch_options_);
    job.set_stop_flag(&stop_requested_);
    job.set_finish_early_flag(&finish_early_requested_);
    job.set_output_dir_listener([this](const std::string& dir) {
        QMutexLocker lock(&output_dir_mutex_);
        output_dir_ = QString::fromStdString(dir);
    });
    const auto retry = params_.constFind(QString::fromLatin1(RETRY_RUN_PARAM));
    if (retry != params_.constEnd()) job.set_retry_run(retry.value().toStdString());

    const norvelle::processing::JobOutcome outcome = job.run(*settings);
    // The image library keeps per-thread state; this thread ends here.
    norvelle::imaging::thread_shutdown();
    stopped_early_ = outcome.stopped;
    {
        QMutexLocker lock(&output_dir_mutex_);
        failure_list_ = QString::fromStdString(outcome.failure_list);
        failed_images_ = outcome.failed_images;
        failure_groups_.clear();
        for (const std::string& line : outcome.failure_groups) failure_groups_ << QString::fromStdString(line);
    }
    emit finish_signal(outcome.success, QString::fromStdString(outcome.message),
                       QString::fromStdString(outcome.output_dir));
}

#pragma once
// The background job: one run from the input workbook to the saved copy with
// its pictures. Talks to the window only through its three signals.
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

#include "fetch/fetch.h"

struct StatusRecord {
    QString row;    // "{row}/{total_rows}"
    QString sheet;  // the sheet's title with blanks turned into underscores
    int success = 0;
    int failed = 0;
    int total = 0;
};
Q_DECLARE_METATYPE(StatusRecord)

class ProcessThread : public QThread {
    Q_OBJECT

public:
    enum class Phase { Loading, Processing, Saving };
    Q_ENUM(Phase)

    ProcessThread(const QString& input_file, const QString& output_file,
                  const QMap<QString, QString>& params = {}, QObject* parent = nullptr);
    // Never destroys a running thread: asks the job to stop and waits for it.
    ~ProcessThread() override;

    const QString& input_file() const { return input_file_; }
    const QString& output_file() const { return output_file_; }
    const QMap<QString, QString>& params() const { return params_; }
    // Empty until the pass has chosen the run folder; written by the job thread.
    QString output_dir() const;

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

signals:
    void progress_signal(const QString& message);
    void finish_signal(bool success, const QString& message, const QString& output_dir);
    void status_signal(const StatusRecord& status);
    void phase_signal(ProcessThread::Phase phase);
    // The cells with an address, counted once the workbook has loaded.
    void cells_counted_signal(int total);
    // Each such cell as it ends, placed or not.
    void cell_finished_signal(int done, int total);

protected:
    void run() override;

private:
    QString input_file_;
    QString output_file_;
    QMap<QString, QString> params_;
    norvelle::fetch::FetchOptions fetch_options_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> finish_early_requested_{false};
    std::atomic<bool> stopped_early_{false};
    mutable QMutex output_dir_mutex_;
    QString output_dir_;
};

// qRegisterMetaType for StatusRecord, so it can travel through queued connections.
void register_process_thread_types();

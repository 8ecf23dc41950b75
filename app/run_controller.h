#pragma once
// The window's run control: it starts a job, stops it, passes a run over
// again, shows what the job sends (the result log, the status labels, the bar
// with its rate and time left, the taskbar button) and the three end dialogs.
// The window builds the widgets and hands them over; nothing here lays out.
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

#include "app/process_thread.h"
#include "app/taskbar_progress.h"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QPlainTextEdit;
class QWidget;

namespace norvelle::app {

// The texts beside the progress bar: cells per second since the first cell
// began, and the time left at that rate ("-" until a cell has ended).
QString progress_rate_text(int done, qint64 elapsed_ms);
QString progress_eta_text(int done, int total, qint64 elapsed_ms);

// What the five status labels are to show; an absent value leaves its label alone.
struct StatusUpdate {
    std::optional<QString> row;
    std::optional<QString> sheet;
    std::optional<int> success;
    std::optional<int> failed;
    std::optional<int> total;

    // All five values of a job's record.
    static StatusUpdate of(const StatusRecord& record);
};

// The widgets the run control drives, built and laid out by the window.
struct RunWidgets {
    QWidget* window = nullptr;  // the dialogs' parent and the taskbar button's owner
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* retry_btn = nullptr;
    QLabel* status_label = nullptr;
    QLabel* current_row_label = nullptr;
    QLabel* current_sheet_label = nullptr;
    QLabel* success_count_label = nullptr;
    QLabel* failed_count_label = nullptr;
    QLabel* total_count_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_rate_label = nullptr;
    QLabel* progress_eta_label = nullptr;
    QPlainTextEdit* result_text = nullptr;
};

class RunController : public QObject {
    Q_OBJECT

public:
    // Sets the status labels to their texts before any run.
    explicit RunController(const RunWidgets& widgets);
    ~RunController() override;

    // Start: checks both paths, then runs a job on them with `params`
    // (processing::setting_key texts).
    void start(const QString& input_file, const QString& output_dir, const QMap<QString, QString>& params);
    // Runs the last run's folder again: failed and missing images only.
    void retry_failed(const QMap<QString, QString>& params);
    // Asks whether to stop; on yes the job stops at once and saves what it placed.
    void stop_process();
    // Closing the window: during a run it asks as 停止 does; a yes stops and
    // saves the job and waits for it, so no thread outlives its window.
    // Returns whether the window may close.
    bool close_requested();
    // The taskbar button needs the window's native handle: call once shown.
    void window_shown() { taskbar_.attach(); }

    // Appends a paragraph to the result log; the text is plain, never markup.
    void append_log(const QString& text);

    // What the job told, as the window shows it: each text in the result log
    // with the time it was told, in one edit; the latest status record in the
    // labels; the bar, its rate and time left, and the taskbar button as the
    // last of the events leaves them. A log scrolled away from its end stays
    // where it is; one at its end follows.
    void show_events(const std::vector<JobEvent>& events);
    // One event, told now.
    void update_progress(const QString& message);
    void update_status_from_signal(const StatusRecord& status);
    // The progress bar: busy while the workbook loads and saves, else the
    // cells with an address that have ended, with the rate and time left.
    void update_phase(ProcessThread::Phase phase);
    void update_cells_counted(int total);
    void update_cell_finished(int done, int total);

    void update_status(const StatusUpdate& update);
    void process_finished(bool success, const QString& message, const QString& output_dir);
    // Runs `job` in the window: clears the log and the labels, starts it and
    // locks Start until its end dialog has closed.
    void launch(std::unique_ptr<ProcessThread> job);

    const QString& current_row() const { return current_row_; }
    const QString& current_sheet() const { return current_sheet_; }
    int success_count() const { return success_count_; }
    int failed_count() const { return failed_count_; }
    int total_count() const { return total_count_; }
    ProcessThread* process_thread() const { return process_thread_.get(); }

private:
    // The job's events in batches: at most one take per BATCH_INTERVAL_MS,
    // and everything left at its end before the end itself.
    void events_waiting();
    void take_events();
    void job_finished(bool success, const QString& message, const QString& output_dir);
    void append_lines(const QString& lines);
    const QString& stamp(norvelle::clock::TimePoint time);
    bool confirm_stop();
    void show_completion_dialog(const QString& output_dir, const QString& failure_list);
    void show_stopped_dialog(const QString& message, const QString& output_dir);
    void show_failure_dialog(const QString& message, const QString& failure_list);
    void show_bar(int done, int total);
    void job_ended();
    void reset_status_labels();

    RunWidgets w_;
    TaskbarProgress taskbar_;
    bool closing_ = false;
    QPointer<QMessageBox> stop_question_;  // while the stop question is open

    QString current_row_;
    QString current_sheet_;
    int success_count_ = 0;
    int failed_count_ = 0;
    int total_count_ = 0;
    std::unique_ptr<ProcessThread> process_thread_;
    int cells_done_ = 0;
    int cells_total_ = -1;  // not yet counted
    bool bar_busy_ = false;  // loading or saving
    qint64 processing_started_ms_ = 0;  // when the first cell began, by the clock seam
    QTimer take_timer_;
    QElapsedTimer since_take_;
    qint64 stamp_second_ = -1;  // the second `stamp_text_` shows
    QString stamp_text_;
    QString retry_run_;  // the run folder "重试失败项" acts on; empty: nothing to retry
};

}  // namespace norvelle::app

#pragma once
// The main window: the tutorial row, pickers (and a dropped workbook), the
// picture height, placement and size, the status labels with the progress bar,
// Start, Stop and retry, the result log and the support panel.
#include <QMainWindow>
#include <QString>
#include <QtGlobal>

#include <QPointer>

#include <memory>
#include <optional>

#include "app/taskbar_progress.h"
#include "app/process_thread.h"

class ImageSourceRows;
class QCheckBox;
class QComboBox;
class QMessageBox;
class QLabel;
class QLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTextEdit;

namespace norvelle::app {
// The texts beside the progress bar: cells per second since the first cell
// began, and the time left at that rate ("-" until a cell has ended).
QString progress_rate_text(int done, qint64 elapsed_ms);
QString progress_eta_text(int done, int total, qint64 elapsed_ms);
}  // namespace norvelle::app

class ExcelImageApp : public QMainWindow {
    Q_OBJECT

public:
    // Runs the disclaimer gate first; when it is declined nothing else is
    // built and disclaimer_declined() tells the caller to end with status 0.
    ExcelImageApp();
    ~ExcelImageApp() override;

    bool disclaimer_declined() const { return disclaimer_declined_; }

    void show_tutorial();
    // Each value that is given is stored and shown; an absent one is left alone.
    void update_status(std::optional<QString> row = std::nullopt, std::optional<QString> sheet = std::nullopt,
                       std::optional<int> success = std::nullopt, std::optional<int> failed = std::nullopt,
                       std::optional<int> total = std::nullopt);
    void select_file();
    void select_output_dir();
    void start_process();
    // Runs the last run's folder again: failed and missing images only.
    void retry_failed();
    void update_progress(const QString& message);
    void process_finished(bool success, const QString& message, const QString& output_dir);
    void update_status_from_signal(const StatusRecord& status);

    // The progress bar: busy while the workbook loads and saves, else the
    // cells with an address that have ended, with the rate and time left.
    void update_phase(ProcessThread::Phase phase);
    void update_cells_counted(int total);
    void update_cell_finished(int done, int total);
    // Asks whether to stop; on yes the job stops at once and saves what it placed.
    void stop_process();
    // A dropped or picked workbook: the path, its folder as output, remembered.
    void choose_workbook(const QString& path);

    const QString& current_row() const { return current_row_; }
    const QString& current_sheet() const { return current_sheet_; }
    int success_count() const { return success_count_; }
    int failed_count() const { return failed_count_; }
    int total_count() const { return total_count_; }
    ProcessThread* process_thread() const { return process_thread_.get(); }

protected:
    // Closing during a run asks as 停止 does; a yes stops and saves the job
    // and waits for it, so no thread outlives its window.
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void init_ui();
    // The window's groups, top to bottom; each returns what joins the window.
    QLayout* init_tutorial_row();
    QWidget* init_file_group();
    QWidget* init_settings_group();
    QWidget* init_status_group();
    QLayout* init_run_controls();
    QLayout* init_run_status_row();
    QWidget* init_log_group();
    QWidget* init_support_group();
    // The opening size: what the contents ask for when the screen has room.
    void fit_to_screen();
    void append_log(const QString& text);
    // The check box as the job's "use_cache" parameter.
    QString cache_param() const;
    bool confirm_stop();
    void show_stopped_dialog(const QString& message, const QString& output_dir);
    void show_bar(int done, int total);
    void job_ended();
    void reset_status_labels();
    void launch(std::unique_ptr<ProcessThread> job);

    bool disclaimer_declined_ = false;
    bool closing_ = false;
    QPointer<QMessageBox> stop_question_;  // while the stop question is open

    QPushButton* tutorial_btn = nullptr;
    QLineEdit* file_path = nullptr;
    QPushButton* file_btn = nullptr;
    QLineEdit* output_path = nullptr;
    QPushButton* output_btn = nullptr;
    QComboBox* height_combo = nullptr;
    QComboBox* placement_combo = nullptr;  // "floating", "excel-cell" or "wps-cell" as item data
    QComboBox* picture_size_combo = nullptr;  // "full" or "display" as item data
    QCheckBox* cache_check = nullptr;      // the download cache for the run
    ImageSourceRows* source_rows_ = nullptr;  // 图片来源 and, by code, the folder or pattern and the columns
    QLabel* current_row_label = nullptr;
    QLabel* current_sheet_label = nullptr;
    QLabel* success_count_label = nullptr;
    QLabel* failed_count_label = nullptr;
    QLabel* total_count_label = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_rate_label = nullptr;
    QLabel* progress_eta_label = nullptr;
    QScrollArea* scroll_area = nullptr;
    QPushButton* retry_btn = nullptr;
    QLabel* status_label = nullptr;
    QTextEdit* result_text = nullptr;

    QString current_row_;
    QString current_sheet_;
    int success_count_ = 0;
    int failed_count_ = 0;
    int total_count_ = 0;
    std::unique_ptr<ProcessThread> process_thread_;
    int cells_done_ = 0;
    int cells_total_ = -1;  // not yet counted
    qint64 processing_started_ms_ = 0;  // when the first cell began, by the clock seam
    norvelle::app::TaskbarProgress taskbar_{this};
    QString retry_run_;  // the run folder "重试失败项" acts on; empty: nothing to retry
};

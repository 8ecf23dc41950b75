#pragma once
// The main window: the tutorial row, pickers (and a dropped workbook), the
// picture height, placement and size, the status labels with the progress bar,
// Start, Stop and retry, the result log and the support panel.
#include <QMainWindow>
#include <QString>
#include <QtGlobal>

#include <QMap>

#include <memory>

#include "app/run_controller.h"

class ImageSourceRows;
class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QPlainTextEdit;

class ExcelImageApp : public QMainWindow {
    Q_OBJECT

public:
    // Runs the disclaimer gate first; when it is declined nothing else is
    // built and disclaimer_declined() tells the caller to end with status 0.
    ExcelImageApp();
    ~ExcelImageApp() override;

    bool disclaimer_declined() const { return disclaimer_declined_; }

    void show_tutorial();
    void select_file();
    void select_output_dir();
    // Start with the chosen paths and the settings as they are now.
    void start_process();
    // Runs the last run's folder again: failed and missing images only.
    void retry_failed();
    // A dropped or picked workbook: the path, its folder as output, remembered.
    void choose_workbook(const QString& path);
    // 工具 > 图片导出与转换: the picture export and conversion in their own dialog.
    void show_picture_tools();

    // Start, Stop, what the job sends and the end dialogs.
    norvelle::app::RunController& run_control() { return *run_; }
    ProcessThread* process_thread() const { return run_ ? run_->process_thread() : nullptr; }

protected:
    // Closing during a run asks as 停止 does; a yes stops and saves the job
    // and waits for it, so no thread outlives its window.
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void init_ui();
    void init_tools_menu();
    // The window's groups, top to bottom; each returns what joins the window.
    QLayout* init_tutorial_row();
    QWidget* init_file_group();
    QWidget* init_settings_group();
    // An in-cell placement and 全部并排显示 exclude each other: the other choice is greyed with the reason.
    void fit_several_links_to_placement();
    QWidget* init_status_group();
    QLayout* init_run_controls();
    QLayout* init_run_status_row();
    QWidget* init_log_group();
    QWidget* init_support_group();
    // The opening size: what the contents ask for when the screen has room.
    void fit_to_screen();
    // The check box as the job's "use_cache" parameter.
    QString cache_param() const;

    bool disclaimer_declined_ = false;

    QPushButton* tutorial_btn = nullptr;
    QLineEdit* file_path = nullptr;
    QPushButton* file_btn = nullptr;
    QLineEdit* output_path = nullptr;
    QPushButton* output_btn = nullptr;
    QComboBox* height_combo = nullptr;
    QComboBox* placement_combo = nullptr;  // "floating", "excel-cell", "wps-cell" or "floating-sized" as item data
    QComboBox* picture_size_combo = nullptr;  // "full" or "display" as item data
    QComboBox* several_links_combo = nullptr;  // "skip", "first" or "all" as item data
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
    QPlainTextEdit* result_text = nullptr;

    // Last: it goes first, and a running job with it, while the widgets are still there.
    std::unique_ptr<norvelle::app::RunController> run_;
};

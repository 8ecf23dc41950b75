#pragma once
// 工具 > 图片导出与转换: the workbook's own pictures saved as files named by a
// column (导出图片), or moved to another placement (转换放置方式). The same run
// control as the main window's, with its progress, stop and end dialogs, in a
// dialog of its own, so the main window stays as it is.
#include <QDialog>
#include <QString>

#include <memory>

#include "app/run_controller.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QPlainTextEdit;
class QWidget;

namespace norvelle::app {

class PictureToolsDialog : public QDialog {
    Q_OBJECT

public:
    // `workbook` and `output_dir` as the main window has them (either may be empty).
    PictureToolsDialog(const QString& workbook, const QString& output_dir, QWidget* parent = nullptr);
    ~PictureToolsDialog() override;

    void select_file();
    void select_output_dir();
    // Starts the chosen job with the fields as they are.
    void start_job();
    // Export or conversion: shows the fields of the one chosen.
    void show_job_fields();

    RunController& run_control() { return *run_; }

protected:
    // Closing during a job asks as 停止 does.
    void reject() override;

private:
    QWidget* init_file_group();
    QWidget* init_job_group();
    QWidget* init_status_group();

    QLineEdit* file_path = nullptr;
    QLineEdit* output_path = nullptr;
    QRadioButton* export_radio = nullptr;
    QRadioButton* convert_radio = nullptr;
    QLineEdit* name_column_edit = nullptr;
    QLineEdit* sheet_edit = nullptr;
    QComboBox* placement_combo = nullptr;  // "floating", "excel-cell" or "wps-cell" as item data
    QLabel* name_column_label = nullptr;
    QLabel* placement_label = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* retry_btn = nullptr;  // never shown: these jobs have no second pass
    QLabel* status_label = nullptr;
    QLabel* hidden_labels[5] = {};     // the main job's counters, which these jobs do not send
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_rate_label = nullptr;
    QLabel* progress_eta_label = nullptr;
    QPlainTextEdit* result_text = nullptr;
    // Last: it goes first, and a running job with it, while the widgets are still there.
    std::unique_ptr<RunController> run_;
};

}  // namespace norvelle::app

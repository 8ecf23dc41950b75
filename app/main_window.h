#pragma once
// The main window: pickers, height, Start, status labels, the result log,
// the tutorial row and the support panel.
#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>

#include "processing/process_thread.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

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
    void update_progress(const QString& message);
    void process_finished(bool success, const QString& message, const QString& output_dir);
    void update_status_from_signal(const StatusRecord& status);

    const QString& current_row() const { return current_row_; }
    const QString& current_sheet() const { return current_sheet_; }
    int success_count() const { return success_count_; }
    int failed_count() const { return failed_count_; }
    int total_count() const { return total_count_; }
    ProcessThread* process_thread() const { return process_thread_.get(); }

protected:
    // A job still running when the window closes is stopped (it saves
    // nothing) and waited for, so no thread outlives its window.
    void closeEvent(QCloseEvent* event) override;

private:
    void init_ui();
    void append_log(const QString& text);

    bool disclaimer_declined_ = false;
    bool closing_ = false;

    QPushButton* tutorial_btn = nullptr;
    QLineEdit* file_path = nullptr;
    QPushButton* file_btn = nullptr;
    QLineEdit* output_path = nullptr;
    QPushButton* output_btn = nullptr;
    QComboBox* height_combo = nullptr;
    QComboBox* placement_combo = nullptr;  // "floating", "excel-cell" or "wps-cell" as item data
    QLabel* current_row_label = nullptr;
    QLabel* current_sheet_label = nullptr;
    QLabel* success_count_label = nullptr;
    QLabel* failed_count_label = nullptr;
    QLabel* total_count_label = nullptr;
    QPushButton* start_btn = nullptr;
    QLabel* status_label = nullptr;
    QTextEdit* result_text = nullptr;

    QString current_row_;
    QString current_sheet_;
    int success_count_ = 0;
    int failed_count_ = 0;
    int total_count_ = 0;
    std::unique_ptr<ProcessThread> process_thread_;
};

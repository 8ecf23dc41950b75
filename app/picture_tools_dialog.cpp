/*
 * Builds a dialog that runs one of two jobs on a workbook's pictures, exporting them or converting
 * their placement. The constructor creates the groups of widgets first, then hands pointers to
 * them to a RunController, which runs the job. The radio buttons decide which fields are visible
 * and which parameters start_job puts in the map it passes to the controller along with the two
 * paths. Stopping and closing go through the same controller, which can refuse the close.
 */
#include "app/picture_tools_dialog.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "app/dialog_fit.h"
#include "app/dialog_hooks.h"
#include "app/resources.h"
#include "app/settings.h"
#include "app/styles.h"
#include "app/widget_names.h"

namespace norvelle::app {
PictureToolsDialog::PictureToolsDialog(const QString& workbook, const QString& output_dir, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("picture_tools_dialog"));
    setWindowTitle(QStringLiteral("图片导出与转换"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(init_file_group());
    layout->addWidget(init_job_group());

    auto* run_row = new QHBoxLayout;
    start_btn = named(new QPushButton(QStringLiteral("开始")), "picture_start_btn");
    start_btn->setFixedSize(160, 44);
    start_btn->setStyleSheet(style_sheet(StyleSheet::StartButton));
    stop_btn = named(new QPushButton(QStringLiteral("停止")), "picture_stop_btn");
    stop_btn->setFixedSize(100, 44);
    stop_btn->setStyleSheet(style_sheet(StyleSheet::StopButton));
    stop_btn->setEnabled(false);
    // Exists because RunWidgets has a place for it. It joins no layout, so the dialog as parent
    // owns it, and it stays hidden.
    retry_btn = new QPushButton(this);
    retry_btn->hide();
    run_row->addStretch();
    run_row->addWidget(start_btn);
    run_row->addWidget(stop_btn);
    run_row->addStretch();
    layout->addLayout(run_row);
    layout->addWidget(init_status_group());

    // The path fields exist only once init_file_group has run, so the texts are set after the
    // groups are built.
    file_path->setText(workbook);
    output_path->setText(output_dir);
    connect(start_btn, &QPushButton::clicked, this, &PictureToolsDialog::start_job);
    // The lambda reads run_ at the click, so it can be connected before the controller is created
    // below.
    connect(stop_btn, &QPushButton::clicked, this, [this] { run_->stop_process(); });

    RunWidgets widgets;
    widgets.window = this;
    widgets.start_btn = start_btn;
    widgets.stop_btn = stop_btn;
    widgets.retry_btn = retry_btn;
    widgets.status_label = status_label;
    // The order is fixed here alone: row, sheet, success, failed, total. The labels are hidden and
    // serve only to give the controller something to point at.
    widgets.current_row_label = hidden_labels[0];
    widgets.current_sheet_label = hidden_labels[1];
    widgets.success_count_label = hidden_labels[2];
    widgets.failed_count_label = hidden_labels[3];
    widgets.total_count_label = hidden_labels[4];
    widgets.progress_bar = progress_bar;
    widgets.progress_rate_label = progress_rate_label;
    widgets.progress_eta_label = progress_eta_label;
    widgets.result_text = result_text;
    // Comes after all three groups, because the pointers copied into widgets above are null until
    // the init methods have set them.
    run_ = std::make_unique<RunController>(widgets);
    // Hides the fields of the job not chosen before adjustSize measures the dialog, so they add
    // nothing to the opening height.
    show_job_fields();
    // Wide enough for the hints and a path; it opens at the size its contents
    // ask for, the log shorter on a screen that has no room for it.
    setMinimumWidth(600);
    adjustSize();
    const QRect area = opening_screen_area();
    // Shrinks only a dialog too tall for the screen, and never below its minimum size hint. If the
    // area were 700 high and the allowance 40, a height of 760 would become 660, or 680 if the
    // hint asked for that. An empty area leaves the size from adjustSize.
    if (!area.isEmpty() && height() > area.height() - FRAME_HEIGHT_ALLOWANCE)
        resize(width(), std::max(minimumSizeHint().height(), area.height() - FRAME_HEIGHT_ALLOWANCE));
}

PictureToolsDialog::~PictureToolsDialog() = default;

QWidget* PictureToolsDialog::init_file_group() {
    auto* group = named(new QGroupBox(QStringLiteral("选择文件")), "picture_file_group");
    auto* form = new QFormLayout(group);
    // Takes the edit as a reference to the member pointer, so each call also fills file_path or
    // output_path. The edits are read-only: a path gets in through the constructor or a picker,
    // not by typing.
    const auto row = [&](QLineEdit*& edit, const char* name, const char* button_name, void (PictureToolsDialog::*pick)()) {
        auto* line = new QHBoxLayout;
        edit = named(new QLineEdit, name);
        edit->setReadOnly(true);
        edit->setMinimumWidth(320);
        line->addWidget(edit);
        auto* button = named(new QPushButton(QStringLiteral("浏览...")), button_name);
        line->addWidget(button);
        connect(button, &QPushButton::clicked, this, pick);
        return line;
    };
    form->addRow(QStringLiteral("选择文件:"), row(file_path, "picture_file_path", "picture_file_btn", &PictureToolsDialog::select_file));
    form->addRow(QStringLiteral("导出位置:"),
                 row(output_path, "picture_output_path", "picture_output_btn", &PictureToolsDialog::select_output_dir));
    return group;
}

QWidget* PictureToolsDialog::init_job_group() {
    auto* group = named(new QGroupBox(QStringLiteral("任务")), "picture_job_group");
    auto* form = new QFormLayout(group);
    auto* choice = new QHBoxLayout;
    export_radio = named(new QRadioButton(QStringLiteral("导出图片 (另存为文件)")), "export_radio");
    convert_radio = named(new QRadioButton(QStringLiteral("转换放置方式")), "convert_radio");
    export_radio->setChecked(true);
    choice->addWidget(export_radio);
    choice->addWidget(convert_radio);
    choice->addStretch();
    form->addRow(choice);
    // Connected after setChecked(true), since show_job_fields uses labels and fields that are
    // still null at this point. Radio buttons under one parent exclude each other, so watching
    // this one catches a switch either way.
    connect(export_radio, &QRadioButton::toggled, this, &PictureToolsDialog::show_job_fields);

    name_column_label = new QLabel(QStringLiteral("文件名取自列:"));
    name_column_edit = named(new QLineEdit, "name_column_edit");
    name_column_edit->setPlaceholderText(QStringLiteral("列字母或第 1 行的表头，如 B 或 货号；留空则按工作表和单元格命名"));
    form->addRow(name_column_label, name_column_edit);
    placement_label = new QLabel(QStringLiteral("转换为:"));
    placement_combo = named(new QComboBox, "convert_placement_combo");
    // The second argument is the item data that start_job sends, so the visible wording can change
    // without changing the job's parameter.
    placement_combo->addItem(QStringLiteral("浮动在单元格上"), QStringLiteral("floating"));
    placement_combo->addItem(QStringLiteral("嵌入单元格 (Excel 365)"), QStringLiteral("excel-cell"));
    placement_combo->addItem(QStringLiteral("嵌入单元格 (WPS)"), QStringLiteral("wps-cell"));
    placement_combo->addItem(QStringLiteral("浮动，随单元格移动和缩放"), QStringLiteral("floating-sized"));
    form->addRow(placement_label, placement_combo);
    sheet_edit = named(new QLineEdit, "sheet_edit");
    sheet_edit->setPlaceholderText(QStringLiteral("留空处理全部工作表"));
    form->addRow(QStringLiteral("只处理工作表:"), sheet_edit);
    auto* note = named(new QLabel(QStringLiteral("输入的工作簿不会被改写；图片按工作簿中保存的原样写出，清单见“图片清单.csv”。")),
                       "picture_note");
    note->setWordWrap(true);
    form->addRow(note);
    return group;
}

QWidget* PictureToolsDialog::init_status_group() {
    auto* group = named(new QGroupBox(QStringLiteral("处理状态")), "picture_status_group");
    auto* layout = new QVBoxLayout(group);
    auto* bar_row = new QHBoxLayout;
    progress_bar = named(new QProgressBar, "picture_progress_bar");
    // A range of 0 to 1 at value 0 shows an empty bar; a range of 0 to 0 would show Qt's busy
    // animation instead.
    progress_bar->setRange(0, 1);
    progress_bar->setValue(0);
    progress_bar->setFormat(QString());
    // Ignoring the bar's own width hint lets the stretch factors 2, 1 and 1 share out the row.
    progress_bar->setSizePolicy(QSizePolicy::Ignored, progress_bar->sizePolicy().verticalPolicy());
    bar_row->addWidget(progress_bar, 2);
    progress_rate_label = named(new QLabel(QStringLiteral("速度: -")), "picture_rate_label");
    progress_eta_label = named(new QLabel(QStringLiteral("预计剩余: -")), "picture_eta_label");
    bar_row->addWidget(progress_rate_label, 1);
    bar_row->addWidget(progress_eta_label, 1);
    layout->addLayout(bar_row);
    auto* status_row = new QHBoxLayout;
    status_row->addWidget(new QLabel(QStringLiteral("运行状态:")));
    status_label = named(new QLabel(QStringLiteral("就绪")), "picture_status_label");
    status_row->addWidget(status_label, 1);
    layout->addLayout(status_row);
    // Iterates by reference to store each new label in the array. The group owns them, and without
    // hide they would appear in its corner, as no layout places them.
    for (QLabel*& label : hidden_labels) {
        label = new QLabel(group);
        label->hide();
    }
    result_text = named(new QPlainTextEdit, "picture_result_text");
    result_text->setReadOnly(true);
    // Keeps a long log from building up an undo history as text is added.
    result_text->setUndoRedoEnabled(false);
    result_text->setMinimumHeight(80);
    layout->addWidget(result_text);
    return group;
}

// Hides each label along with its field, so the form shows no half-empty row. Hidden fields keep
// their contents, and switching back brings them back as they were.
void PictureToolsDialog::show_job_fields() {
    const bool exporting = export_radio->isChecked();
    name_column_label->setVisible(exporting);
    name_column_edit->setVisible(exporting);
    placement_label->setVisible(!exporting);
    placement_combo->setVisible(!exporting);
}

void PictureToolsDialog::select_file() {
    const QString path = pick_workbook(this);
    if (path.isEmpty()) return;
    file_path->setText(display_path(path));
    const QString folder = QFileInfo(path).absolutePath();
    // Fills the output folder only when it is empty, so a folder already set survives a change of
    // workbook. Picking a file in D:/a and then one in D:/b leaves the output at D:/a, though D:/b
    // is the folder remembered.
    if (output_path->text().isEmpty()) output_path->setText(display_path(folder));
    remember_folder(folder);
}

// Unlike select_file, replaces the output folder even when one is set; an empty result changes
// nothing.
void PictureToolsDialog::select_output_dir() {
    const QString dir = pick_output_folder(this);
    if (dir.isEmpty()) return;
    output_path->setText(display_path(dir));
    remember_folder(dir);
}

// The map always holds the job and the sheet, plus exactly one of name column or placement, so a
// value left in the hidden field is not sent. Blank texts go in as empty strings rather than being
// left out.
void PictureToolsDialog::start_job() {
    QMap<QString, QString> params;
    const bool exporting = export_radio->isChecked();
    params.insert(QString::fromLatin1(PICTURE_JOB_PARAM), exporting ? QStringLiteral("export") : QStringLiteral("convert"));
    params.insert(QString::fromLatin1(SHEET_PARAM), sheet_edit->text().trimmed());
    if (exporting) params.insert(QString::fromLatin1(NAME_COLUMN_PARAM), name_column_edit->text().trimmed());
    else params.insert(QStringLiteral("placement"), placement_combo->currentData().toString());
    run_->start(file_path->text(), output_path->text(), params);
}

// QDialog brings both Escape and the window's close button here, so one override covers both. When
// close_requested returns false the dialog stays open.
void PictureToolsDialog::reject() {
    if (run_ && !run_->close_requested()) return;
    QDialog::reject();
}

}  // namespace norvelle::app

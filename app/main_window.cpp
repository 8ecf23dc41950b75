#include "app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include "app/constants.h"
#include "app/dialog_fit.h"
#include "app/dialog_hooks.h"
#include "app/disclaimer.h"
#include "app/message_box.h"
#include "app/resources.h"
#include "app/settings.h"
#include "app/styles.h"
#include "common/clock.h"
#include "common/log.h"
#include "processing/run_folder.h"

using norvelle::app::DialogHooks;
using norvelle::app::MessageBoxSpec;
using norvelle::app::PickerRequest;
using norvelle::app::StyleSheet;
using norvelle::app::display_path;
using norvelle::app::run_message_box;
using norvelle::app::style_sheet;

namespace {

// The minimum widths of the end dialogs, and of the stop question and the
// stopped dialog, whose second lines are longer.
constexpr int END_DIALOG_MIN_WIDTH = 300;
constexpr int STOP_DIALOG_MIN_WIDTH = 380;

// The buttons of the stop question, and of the completion and the stopped
// dialog, by their index in the box's description.
enum StopQuestionButton { CONTINUE_BUTTON, STOP_BUTTON };
enum EndDialogButton { CANCEL_BUTTON, OPEN_BUTTON, FAILURE_LIST_BUTTON };

std::vector<MessageBoxSpec::Button> end_dialog_buttons() {
    return {{QStringLiteral("取消"), QMessageBox::NoRole}, {QStringLiteral("打开"), QMessageBox::YesRole}};
}

template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A missing file gives no icon rather than an empty one that still takes room.
QIcon icon_if_present(const QString& path) { return QFileInfo::exists(path) ? QIcon(path) : QIcon(); }

qint64 now_ms() { return norvelle::clock::unix_millis(norvelle::clock::now()); }

// The workbook a drag carries: one local file named *.xlsx, else empty.
QString dropped_workbook(const QMimeData* mime) {
    if (!mime || !mime->hasUrls() || mime->urls().size() != 1) return {};
    const QUrl url = mime->urls().front();
    if (!url.isLocalFile()) return {};
    const QString path = url.toLocalFile();
    if (QFileInfo(path).suffix().compare(QStringLiteral("xlsx"), Qt::CaseInsensitive) != 0) return {};
    return QFileInfo(path).isFile() ? path : QString();
}

// "0:05", "12:30", "1:02:03".
QString duration_text(qint64 seconds) {
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0) return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

// The failures by their 说明, a few lines at most: the list has them all.
QString failure_groups_text(const QStringList& groups) {
    constexpr int SHOWN = 5;
    QString text;
    for (int i = 0; i < groups.size() && i < SHOWN; ++i) text += QStringLiteral("\n") + groups[i];
    if (groups.size() > SHOWN)
        text += QStringLiteral("\n另有 %1 种原因，详见失败清单").arg(groups.size() - SHOWN);
    return text;
}

}  // namespace

namespace norvelle::app {

QString progress_rate_text(int done, qint64 elapsed_ms) {
    if (done <= 0 || elapsed_ms <= 0) return QStringLiteral("速度: -");
    return QStringLiteral("速度: %1 张/秒").arg(QString::number(done * 1000.0 / elapsed_ms, 'f', 1));
}

QString progress_eta_text(int done, int total, qint64 elapsed_ms) {
    if (done >= total && total >= 0) return QStringLiteral("预计剩余: 0:00");
    if (done <= 0 || elapsed_ms <= 0) return QStringLiteral("预计剩余: -");
    const double seconds = std::ceil(static_cast<double>(total - done) * elapsed_ms / done / 1000.0);
    return QStringLiteral("预计剩余: ") + duration_text(static_cast<qint64>(seconds));
}

}  // namespace norvelle::app

ExcelImageApp::ExcelImageApp() : QMainWindow(nullptr) {
    register_process_thread_types();
    if (!norvelle::app::check_disclaimer_agreement()) {
        DisclaimerDialog dialog(this);
        if (DialogHooks::exec(dialog) != QDialog::Accepted) {
            disclaimer_declined_ = true;
            return;
        }
    }
    init_ui();
    fit_to_screen();
    current_row_ = QStringLiteral("0");
    current_sheet_.clear();
    success_count_ = 0;
    failed_count_ = 0;
    total_count_ = 0;
}

ExcelImageApp::~ExcelImageApp() = default;

void ExcelImageApp::init_ui() {
    setWindowTitle(QString::fromUtf8(norvelle::app::TITLE));
    setMinimumSize(550, 360);
    setWindowIcon(icon_if_present(norvelle::app::icon_path(QStringLiteral("favicon.ico"))));

    // The contents scroll rather than shrink below what they need on a small screen.
    scroll_area = named(new QScrollArea, "scroll_area");
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setWidgetResizable(true);
    setCentralWidget(scroll_area);
    auto* central = named(new QWidget, "central_widget");
    auto* main_layout = new QVBoxLayout(central);
    setAcceptDrops(true);

    // Top to bottom, which is also the order Tab moves in.
    main_layout->addLayout(init_tutorial_row());
    main_layout->addWidget(init_file_group());
    main_layout->addWidget(init_settings_group());
    main_layout->addWidget(init_status_group());
    main_layout->addLayout(init_run_controls());
    main_layout->addLayout(init_run_status_row());
    main_layout->addWidget(init_log_group());
    main_layout->addWidget(init_support_group());
    scroll_area->setWidget(central);
}

QLayout* ExcelImageApp::init_tutorial_row() {
    auto* tutorial_row = new QHBoxLayout;
    tutorial_btn = named(new QPushButton(QStringLiteral("使用教程")), "tutorial_btn");
    tutorial_btn->setIcon(icon_if_present(norvelle::app::icon_path(QStringLiteral("tutorial_btn.png"))));
    tutorial_btn->setFixedHeight(60);
    tutorial_row->addWidget(tutorial_btn);
    connect(tutorial_btn, &QPushButton::clicked, this, &ExcelImageApp::show_tutorial);
    return tutorial_row;
}

QWidget* ExcelImageApp::init_file_group() {
    auto* file_group = named(new QGroupBox(QStringLiteral("选择文件")), "file_group");
    auto* file_layout = new QVBoxLayout(file_group);
    auto* input_row = new QHBoxLayout;
    input_row->addWidget(new QLabel(QStringLiteral("选择文件:")));
    file_path = named(new QLineEdit, "file_path");
    file_path->setReadOnly(true);
    input_row->addWidget(file_path);
    file_btn = named(new QPushButton(QStringLiteral("浏览...")), "file_btn");
    file_btn->setFixedHeight(30);
    input_row->addWidget(file_btn);
    file_layout->addLayout(input_row);
    auto* output_row = new QHBoxLayout;
    output_row->addWidget(new QLabel(QStringLiteral("导出位置:")));
    output_path = named(new QLineEdit, "output_path");
    output_path->setReadOnly(true);
    output_row->addWidget(output_path);
    output_btn = named(new QPushButton(QStringLiteral("浏览...")), "output_btn");
    output_row->addWidget(output_btn);
    file_layout->addLayout(output_row);
    connect(file_btn, &QPushButton::clicked, this, &ExcelImageApp::select_file);
    connect(output_btn, &QPushButton::clicked, this, &ExcelImageApp::select_output_dir);
    return file_group;
}

QWidget* ExcelImageApp::init_settings_group() {
    auto* settings_group = named(new QGroupBox(QStringLiteral("设置")), "settings_group");
    auto* settings_layout = new QFormLayout(settings_group);
    height_combo = named(new QComboBox, "height_combo");
    height_combo->addItems({"20", "30", "50", "100", "200", "300", "400", "500"});
    height_combo->setCurrentText(QStringLiteral("100"));
    height_combo->setEditable(false);
    settings_layout->addRow(new QLabel(QStringLiteral("嵌入Excel表格的图片高度(像素):")), height_combo);
    // Each item carries the job's placement name; floating stays the default.
    placement_combo = named(new QComboBox, "placement_combo");
    placement_combo->addItem(QStringLiteral("浮动在单元格上"), QStringLiteral("floating"));
    placement_combo->addItem(QStringLiteral("嵌入单元格 (Excel 365)"), QStringLiteral("excel-cell"));
    placement_combo->addItem(QStringLiteral("嵌入单元格 (WPS)"), QStringLiteral("wps-cell"));
    placement_combo->setCurrentIndex(0);
    settings_layout->addRow(new QLabel(QStringLiteral("图片放置方式")), placement_combo);
    // Each item carries the job's picture size name; full size stays the default.
    picture_size_combo = named(new QComboBox, "picture_size_combo");
    picture_size_combo->addItem(QStringLiteral("原始尺寸 (最大 1920×2600)"), QStringLiteral("full"));
    picture_size_combo->addItem(QStringLiteral("适合显示 (2 倍清晰)"), QStringLiteral("display"));
    picture_size_combo->setCurrentIndex(0);
    settings_layout->addRow(new QLabel(QStringLiteral("图片尺寸")), picture_size_combo);
    cache_check = named(new QCheckBox(QStringLiteral("使用下载缓存")), "cache_check");
    cache_check->setChecked(true);
    cache_check->setToolTip(QStringLiteral("再次处理时，未变化的图片从本机缓存中取用，不再重新下载"));
    settings_layout->addRow(cache_check);
    return settings_group;
}

QWidget* ExcelImageApp::init_status_group() {
    auto* status_group = named(new QGroupBox(QStringLiteral("处理状态")), "status_group");
    auto* status_layout = new QGridLayout(status_group);
    current_row_label = named(new QLabel, "current_row_label");
    current_sheet_label = named(new QLabel, "current_sheet_label");
    // A sheet name may be 31 characters long: it is cut at its column's edge
    // rather than widen the contents beyond the window.
    current_sheet_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    success_count_label = named(new QLabel, "success_count_label");
    failed_count_label = named(new QLabel, "failed_count_label");
    total_count_label = named(new QLabel, "total_count_label");
    reset_status_labels();
    status_layout->addWidget(current_row_label, 0, 0);
    status_layout->addWidget(current_sheet_label, 0, 1);
    status_layout->addWidget(success_count_label, 1, 0);
    status_layout->addWidget(failed_count_label, 1, 1);
    status_layout->addWidget(total_count_label, 2, 0, 1, 2);
    progress_bar = named(new QProgressBar, "progress_bar");
    progress_bar->setRange(0, 1);
    progress_bar->setValue(0);
    progress_bar->setFormat(QString());
    // Its size hint, which is also its minimum width, is seven of the style's
    // chunks, some 370 px with Windows' theme: that would leave the rate and
    // time-left texts no room to grow once a run fills them in. The columns'
    // stretch shares the width instead.
    progress_bar->setSizePolicy(QSizePolicy::Ignored, progress_bar->sizePolicy().verticalPolicy());
    status_layout->addWidget(progress_bar, 3, 0);
    progress_rate_label = named(new QLabel(QStringLiteral("速度: -")), "progress_rate_label");
    progress_eta_label = named(new QLabel(QStringLiteral("预计剩余: -")), "progress_eta_label");
    auto* progress_texts = new QHBoxLayout;
    progress_texts->addWidget(progress_rate_label);
    progress_texts->addWidget(progress_eta_label);
    status_layout->addLayout(progress_texts, 3, 1);
    status_layout->setColumnStretch(0, 1);
    status_layout->setColumnStretch(1, 1);
    return status_group;
}

QLayout* ExcelImageApp::init_run_controls() {
    // Start, Stop and retry, centred.
    auto* start_row = new QHBoxLayout;
    start_btn = named(new QPushButton(QStringLiteral("开始")), "start_btn");
    start_btn->setFixedHeight(60);
    start_btn->setFixedWidth(200);
    start_btn->setStyleSheet(style_sheet(StyleSheet::StartButton));
    stop_btn = named(new QPushButton(QStringLiteral("停止")), "stop_btn");
    stop_btn->setFixedHeight(60);
    stop_btn->setFixedWidth(120);
    stop_btn->setStyleSheet(style_sheet(StyleSheet::StopButton));
    stop_btn->setEnabled(false);
    start_row->addStretch();
    start_row->addWidget(start_btn);
    start_row->addWidget(stop_btn);
    retry_btn = named(new QPushButton(QStringLiteral("重试失败项")), "retry_btn");
    retry_btn->setFixedHeight(40);
    retry_btn->setEnabled(false);
    retry_btn->setToolTip(QStringLiteral("在同一运行文件夹中只重新下载失败或缺少的图片"));
    start_row->addWidget(retry_btn);
    start_row->addStretch();
    connect(start_btn, &QPushButton::clicked, this, &ExcelImageApp::start_process);
    connect(stop_btn, &QPushButton::clicked, this, &ExcelImageApp::stop_process);
    connect(retry_btn, &QPushButton::clicked, this, &ExcelImageApp::retry_failed);
    return start_row;
}

QLayout* ExcelImageApp::init_run_status_row() {
    auto* run_status_row = new QHBoxLayout;
    run_status_row->addWidget(new QLabel(QStringLiteral("运行状态:")));
    status_label = named(new QLabel(QStringLiteral("就绪")), "status_label");
    run_status_row->addWidget(status_label);
    return run_status_row;
}

QWidget* ExcelImageApp::init_log_group() {
    auto* result_group = named(new QGroupBox(QStringLiteral("运行结果")), "result_group");
    auto* result_layout = new QVBoxLayout(result_group);
    result_text = named(new QTextEdit, "result_text");
    result_text->setReadOnly(true);
    // A few lines at least: below that the window scrolls instead.
    result_text->setMinimumHeight(120);
    result_layout->addWidget(result_text);
    return result_group;
}

QWidget* ExcelImageApp::init_support_group() {
    auto* support_group = named(new QGroupBox(QStringLiteral("售后支持")), "support_group");
    support_group->setStyleSheet(style_sheet(StyleSheet::SupportGroup));
    auto* support_layout = new QVBoxLayout(support_group);
    auto* support_row = new QHBoxLayout;
    auto* support_text = named(new QTextEdit, "support_text");
    support_text->setReadOnly(true);
    support_text->setFrameShape(QFrame::NoFrame);
    support_text->setFixedHeight(66);
    support_text->setStyleSheet(style_sheet(StyleSheet::SupportText));
    const QString support_html =
        QStringLiteral("<p style=\"color: #E74C3C; font-weight: bold;\">如有问题或需开票，请扫码添加客服微信"
                       "<span style=\"color: #2980B9;\">（%1）</span></p>"
                       "<p style=\"color: #E74C3C; font-weight: bold;\">为避免侵权和下载受限，请确保您拥有图片链接的使用权</p>")
            .arg(QString::fromUtf8(norvelle::app::WEIXIN).toHtmlEscaped());
    support_text->setHtml(support_html);
    // Its height is fixed, so it must be wide enough for each paragraph on one line.
    QTextDocument unwrapped;
    unwrapped.setDefaultFont(support_text->font());
    unwrapped.setHtml(support_html);
    unwrapped.setTextWidth(-1);
    support_text->setMinimumWidth(static_cast<int>(std::ceil(unwrapped.idealWidth())) + 2 * support_text->frameWidth() + 4);
    support_row->addWidget(support_text);
    auto* qr_label = named(new QLabel, "qr_label");
    qr_label->setAlignment(Qt::AlignCenter);
    const QPixmap qr(norvelle::app::icon_path(QStringLiteral("weixin.jpg")));
    if (!qr.isNull()) qr_label->setPixmap(qr.scaled(100, 100, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    support_row->addWidget(qr_label);
    support_layout->addLayout(support_row);
    return support_group;
}

void ExcelImageApp::fit_to_screen() {
    const QRect area = norvelle::app::opening_screen_area();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const QSize size = norvelle::app::opening_size(scroll_area->widget()->sizeHint(), minimumSize(), area, bar);
    resize(size);
    const int x = area.x() + std::max(0, (area.width() - size.width() - norvelle::app::FRAME_WIDTH_ALLOWANCE) / 2);
    const int y = area.y() + std::max(0, (area.height() - size.height() - norvelle::app::FRAME_HEIGHT_ALLOWANCE) / 2);
    move(x, y);
}

void ExcelImageApp::show_tutorial() {
    try {
        QMessageBox box(this);
        box.setWindowTitle(QStringLiteral("使用教程"));
        box.setTextFormat(Qt::RichText);
        box.setText(QStringLiteral("<h3>%1</h3>"
                                   "<p>1. 选择包含图片链接的Excel文件</p>"
                                   "<p>2. 选择导出位置</p>"
                                   "<p>3. 设置EXCEL中图片高度</p>"
                                   "<p>4. 点击开始按钮进行处理</p>"
                                   "<p><br>教程: <a href=\"%2\">点击查看图文教程</a></p>")
                        .arg(QString::fromUtf8(norvelle::app::TITLE), QString::fromUtf8(norvelle::app::TUTORIAL_URL)));
        QPushButton* guide_button = box.addButton(QStringLiteral("图文教程"), QMessageBox::ActionRole);
        box.addButton(QStringLiteral("关闭"), QMessageBox::RejectRole);
        DialogHooks::exec(box);
        if (box.clickedButton() == guide_button) {
            DialogHooks::open_url(QUrl(QString::fromUtf8(norvelle::app::TUTORIAL_URL)));
            append_log(QStringLiteral("已打开教程页面"));
        }
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        append_log(QStringLiteral("打开教程出错: ") + error);
        norvelle::log::error(("显示教程时出错: " + error).toStdString());
    }
}

void ExcelImageApp::update_status(std::optional<QString> row, std::optional<QString> sheet,
                                  std::optional<int> success, std::optional<int> failed,
                                  std::optional<int> total) {
    if (row) {
        current_row_ = *row;
        current_row_label->setText(QStringLiteral("当前处理行数: ") + current_row_);
    }
    if (sheet) {
        current_sheet_ = *sheet;
        current_sheet_label->setText(QStringLiteral("当前Sheet名称: ") + current_sheet_);
    }
    if (success) {
        success_count_ = *success;
        success_count_label->setText(QStringLiteral("成功数量: %1").arg(success_count_));
    }
    if (failed) {
        failed_count_ = *failed;
        failed_count_label->setText(QStringLiteral("失败数量: %1").arg(failed_count_));
    }
    if (total) {
        total_count_ = *total;
        total_count_label->setText(QStringLiteral("共计: %1").arg(total_count_));
    }
}

void ExcelImageApp::select_file() {
    PickerRequest request;
    request.kind = PickerRequest::Kind::OpenFile;
    request.parent = this;
    request.caption = QStringLiteral("选择Excel文件");
    request.filter = QStringLiteral("Excel文件 (*.xlsx)");
    request.start_dir = norvelle::app::last_folder();
    const QString path = DialogHooks::pick(request);
    if (path.isEmpty()) return;
    choose_workbook(path);
}

void ExcelImageApp::choose_workbook(const QString& path) {
    file_path->setText(display_path(path));
    const QString folder = QFileInfo(path).absolutePath();
    output_path->setText(display_path(folder));
    norvelle::app::remember_folder(folder);
}

void ExcelImageApp::select_output_dir() {
    PickerRequest request;
    request.kind = PickerRequest::Kind::ExistingDirectory;
    request.parent = this;
    request.caption = QStringLiteral("选择输出目录");
    request.start_dir = norvelle::app::last_folder();
    const QString dir = DialogHooks::pick(request);
    if (dir.isEmpty()) return;
    output_path->setText(display_path(dir));
    norvelle::app::remember_folder(dir);
}

void ExcelImageApp::start_process() {
    const QString input_file = file_path->text();
    const QString output_dir = output_path->text();
    if (input_file.isEmpty()) {
        append_log(QStringLiteral("错误: 请选择Excel文件"));
        return;
    }
    if (output_dir.isEmpty()) {
        append_log(QStringLiteral("错误: 请选择输出位置"));
        return;
    }

    QMap<QString, QString> params;
    params.insert(QStringLiteral("img_height"), height_combo->currentText());
    params.insert(QStringLiteral("placement"), placement_combo->currentData().toString());
    params.insert(QStringLiteral("picture_size"), picture_size_combo->currentData().toString());
    params.insert(QStringLiteral("use_cache"), cache_param());
    launch(std::make_unique<ProcessThread>(input_file, output_dir, params));
}

QString ExcelImageApp::cache_param() const {
    return cache_check->isChecked() ? QStringLiteral("true") : QStringLiteral("false");
}

void ExcelImageApp::retry_failed() {
    if (retry_run_.isEmpty()) return;
    QMap<QString, QString> params;
    params.insert(QString::fromLatin1(RETRY_RUN_PARAM), retry_run_);
    params.insert(QStringLiteral("use_cache"), cache_param());
    launch(std::make_unique<ProcessThread>(QString(), QString(), params));
}

void ExcelImageApp::reset_status_labels() {
    current_row_label->setText(QStringLiteral("当前处理Excel行数: 0"));
    current_sheet_label->setText(QStringLiteral("当前Sheet名称: 无"));
    success_count_label->setText(QStringLiteral("下载图片成功数量: 0"));
    failed_count_label->setText(QStringLiteral("下载图片失败数量: 0"));
    total_count_label->setText(QStringLiteral("共计处理图片链接: 0"));
}

void ExcelImageApp::launch(std::unique_ptr<ProcessThread> job) {
    result_text->clear();
    status_label->setText(QStringLiteral("处理中..."));
    current_row_ = QStringLiteral("0");
    current_sheet_.clear();
    success_count_ = 0;
    failed_count_ = 0;
    total_count_ = 0;
    // A new run starts from zero, not from the previous run's numbers.
    reset_status_labels();

    connect(job.get(), &ProcessThread::progress_signal, this, &ExcelImageApp::update_progress);
    connect(job.get(), &ProcessThread::finish_signal, this, &ExcelImageApp::process_finished);
    connect(job.get(), &ProcessThread::status_signal, this, &ExcelImageApp::update_status_from_signal);
    connect(job.get(), &ProcessThread::phase_signal, this, &ExcelImageApp::update_phase);
    connect(job.get(), &ProcessThread::cells_counted_signal, this, &ExcelImageApp::update_cells_counted);
    connect(job.get(), &ProcessThread::cell_finished_signal, this, &ExcelImageApp::update_cell_finished);
    // The previous job has sent its last signal; its destructor waits until
    // its thread has wound down.
    process_thread_ = std::move(job);
    cells_done_ = 0;
    cells_total_ = -1;
    processing_started_ms_ = now_ms();
    progress_rate_label->setText(QStringLiteral("速度: -"));
    progress_eta_label->setText(QStringLiteral("预计剩余: -"));
    update_phase(ProcessThread::Phase::Loading);
    process_thread_->start();
    start_btn->setEnabled(false);
    stop_btn->setEnabled(true);
    retry_btn->setEnabled(false);
}

void ExcelImageApp::update_phase(ProcessThread::Phase phase) {
    if (phase == ProcessThread::Phase::Processing) {
        processing_started_ms_ = now_ms();
        show_bar(cells_done_, std::max(cells_total_, 0));
        return;
    }
    // Loading and saving take as long as the workbook is big: no known end.
    progress_bar->setRange(0, 0);
    taskbar_.busy();
}

void ExcelImageApp::update_cells_counted(int total) {
    cells_total_ = total;
    cells_done_ = 0;
    show_bar(0, total);
}

void ExcelImageApp::update_cell_finished(int done, int total) {
    cells_done_ = done;
    cells_total_ = total;
    show_bar(done, total);
    const qint64 elapsed = now_ms() - processing_started_ms_;
    progress_rate_label->setText(norvelle::app::progress_rate_text(done, elapsed));
    progress_eta_label->setText(norvelle::app::progress_eta_text(done, total, elapsed));
}

void ExcelImageApp::show_bar(int done, int total) {
    if (total > 0) {
        progress_bar->setRange(0, total);
        progress_bar->setValue(std::min(done, total));
        progress_bar->setFormat(QStringLiteral("%v / %m"));
    } else {
        // A range of 0 to 0 would be the busy bar: a workbook without addresses shows 0 / 0.
        progress_bar->setRange(0, 1);
        progress_bar->setValue(0);
        progress_bar->setFormat(QStringLiteral("0 / 0"));
    }
    taskbar_.show_value(done, total);
}

bool ExcelImageApp::confirm_stop() {
    MessageBoxSpec spec;
    spec.object_name = QStringLiteral("stop_question");
    spec.title = QStringLiteral("停止处理");
    spec.text = QStringLiteral("确定要停止处理吗？");
    spec.informative_text = QStringLiteral("已放置的图片会保存到新的工作簿中。");
    spec.icon = QMessageBox::Question;
    spec.buttons = {{QStringLiteral("继续处理"), QMessageBox::RejectRole}, {QStringLiteral("停止"), QMessageBox::AcceptRole}};
    spec.default_button = CONTINUE_BUTTON;
    spec.escape_button = CONTINUE_BUTTON;
    spec.style = StyleSheet::StopQuestion;
    spec.min_width = STOP_DIALOG_MIN_WIDTH;
    return run_message_box(this, spec, &stop_question_) == STOP_BUTTON;
}

void ExcelImageApp::stop_process() {
    if (!process_thread_ || !process_thread_->isRunning()) return;
    // The job may have ended while the question was open.
    if (!confirm_stop() || !process_thread_->isRunning()) return;
    process_thread_->request_finish_early();
    stop_btn->setEnabled(false);
    status_label->setText(QStringLiteral("正在停止..."));
    taskbar_.pause();
}

void ExcelImageApp::update_progress(const QString& message) {
    const QString time = QString::fromStdString(norvelle::clock::format_local_now("%H:%M:%S"));
    append_log(QStringLiteral("[%1] %2").arg(time, message));
    QScrollBar* bar = result_text->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ExcelImageApp::process_finished(bool success, const QString& message, const QString& output_dir) {
    // A job stopped because the window closed has nobody left to tell.
    if (closing_) return;
    stop_btn->setEnabled(false);
    // Nothing is left to stop.
    if (stop_question_) stop_question_->reject();
    job_ended();

    // A run with failures, or one that failed or was stopped after some
    // downloads, can be passed over again.
    const bool stopped = success && process_thread_ && process_thread_->stopped_early();
    const QString failure_list = process_thread_ ? process_thread_->failure_list() : QString();
    const QString run_folder = process_thread_ ? process_thread_->output_dir() : QString();
    retry_run_.clear();
    if (norvelle::processing::can_pass_again(run_folder.toStdString(), !failure_list.isEmpty(), !success || stopped))
        retry_run_ = run_folder;

    if (stopped) {
        status_label->setText(QStringLiteral("已停止"));
        progress_eta_label->setText(QStringLiteral("预计剩余: -"));
        append_log(QStringLiteral("\n") + message);
        show_stopped_dialog(message, output_dir);
    } else if (success) {
        show_bar(std::max(cells_total_, 0), std::max(cells_total_, 0));
        status_label->setText(QStringLiteral("处理完成!"));
        append_log(QStringLiteral("\n✅ 处理完成!"));

        MessageBoxSpec spec;
        spec.object_name = QStringLiteral("completion_dialog");
        spec.title = QStringLiteral("处理完成");
        spec.text = QStringLiteral("文件处理已完成！");
        spec.informative_text = QStringLiteral("是否打开输出文件夹？");
        spec.icon = QMessageBox::Information;
        spec.buttons = end_dialog_buttons();
        if (!failure_list.isEmpty()) {
            spec.informative_text = QStringLiteral("是否打开输出文件夹？\n有 %1 张图片处理失败，详见失败清单。")
                                        .arg(process_thread_->failed_images()) +
                                    failure_groups_text(process_thread_->failure_groups());
            spec.buttons.push_back({QStringLiteral("查看失败清单"), QMessageBox::ActionRole});
        }
        spec.default_button = OPEN_BUTTON;
        // Escape and the close button act as "取消".
        spec.escape_button = CANCEL_BUTTON;
        spec.style = StyleSheet::EndDialog;
        spec.min_width = END_DIALOG_MIN_WIDTH;
        const int clicked = run_message_box(this, spec);
        if (clicked == OPEN_BUTTON && !output_dir.isEmpty() && QFileInfo::exists(output_dir))
            DialogHooks::open_url(QUrl::fromLocalFile(output_dir));
        if (clicked == FAILURE_LIST_BUTTON && QFileInfo::exists(failure_list))
            DialogHooks::open_url(QUrl::fromLocalFile(failure_list));
    } else {
        status_label->setText(QStringLiteral("处理失败"));
        append_log(QStringLiteral("\n❌ 处理失败: ") + message);

        MessageBoxSpec spec;
        spec.object_name = QStringLiteral("failure_dialog");
        spec.title = QStringLiteral("处理失败");
        // The job's message is shown as written, never read as markup.
        spec.text_format = Qt::PlainText;
        spec.text = QStringLiteral("处理过程中出现错误：\n") + message;
        // Where the whole story is, for a message to support.
        const std::string log_file = norvelle::log::file_path();
        if (!log_file.empty())
            spec.informative_text = QStringLiteral("详细日志: ") + display_path(QString::fromStdString(log_file));
        // The cells handled before the failure have their list too.
        if (!failure_list.isEmpty()) {
            spec.informative_text += QStringLiteral("\n有 %1 张图片处理失败，详见失败清单: %2")
                                         .arg(process_thread_->failed_images())
                                         .arg(display_path(failure_list)) +
                                     failure_groups_text(process_thread_->failure_groups());
        }
        spec.icon = QMessageBox::Critical;
        spec.style = StyleSheet::FailureDialog;
        spec.min_width = END_DIALOG_MIN_WIDTH;
        run_message_box(this, spec);
    }
    start_btn->setEnabled(true);
    retry_btn->setEnabled(!retry_run_.isEmpty());
}

void ExcelImageApp::job_ended() {
    // A busy bar that no count followed (a failed load) stands still.
    if (progress_bar->maximum() == 0) show_bar(cells_done_, std::max(cells_total_, 0));
    taskbar_.hide();
}

void ExcelImageApp::show_stopped_dialog(const QString& message, const QString& output_dir) {
    MessageBoxSpec spec;
    spec.object_name = QStringLiteral("stopped_dialog");
    spec.title = QStringLiteral("已停止");
    spec.text = message;
    spec.informative_text = QStringLiteral("已放置的图片已保存。是否打开输出文件夹？");
    spec.icon = QMessageBox::Information;
    spec.buttons = end_dialog_buttons();
    spec.default_button = OPEN_BUTTON;
    spec.escape_button = CANCEL_BUTTON;
    spec.style = StyleSheet::EndDialog;
    spec.min_width = STOP_DIALOG_MIN_WIDTH;
    if (run_message_box(this, spec) == OPEN_BUTTON && !output_dir.isEmpty() && QFileInfo::exists(output_dir))
        DialogHooks::open_url(QUrl::fromLocalFile(output_dir));
}

void ExcelImageApp::update_status_from_signal(const StatusRecord& status) {
    update_status(status.row);
    update_status(std::nullopt, status.sheet);
    update_status(std::nullopt, std::nullopt, status.success);
    update_status(std::nullopt, std::nullopt, std::nullopt, status.failed);
    update_status(std::nullopt, std::nullopt, std::nullopt, std::nullopt, status.total);
}

void ExcelImageApp::closeEvent(QCloseEvent* event) {
    if (process_thread_ && process_thread_->isRunning()) {
        if (!confirm_stop()) {
            event->ignore();
            return;
        }
        closing_ = true;
        if (process_thread_->isRunning()) {
            process_thread_->request_finish_early();
            process_thread_->wait();
        }
    }
    closing_ = true;
    QMainWindow::closeEvent(event);
}

void ExcelImageApp::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    taskbar_.attach();
}

void ExcelImageApp::dragEnterEvent(QDragEnterEvent* event) {
    if (!dropped_workbook(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void ExcelImageApp::dropEvent(QDropEvent* event) {
    const QString path = dropped_workbook(event->mimeData());
    if (path.isEmpty()) return;
    event->acceptProposedAction();
    choose_workbook(path);
}

void ExcelImageApp::append_log(const QString& text) {
    // A log that shows its end keeps showing it, as QTextEdit::append does;
    // the text is always plain, never read as markup.
    QScrollBar* bar = result_text->verticalScrollBar();
    const bool at_end = bar->value() >= bar->maximum();
    QTextCursor cursor(result_text->document());
    cursor.movePosition(QTextCursor::End);
    if (!result_text->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(text);
    if (at_end) bar->setValue(bar->maximum());
}

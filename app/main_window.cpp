/*
 * Builds the main window and connects its controls to a RunController, which carries out the job
 * and is handed the widgets that show it. The constructor first settles the disclaimer, then
 * creates the widgets, the controller and the opening size, in that order, because each step uses
 * the one before. Choosing or dropping a workbook fills the two path fields; Start reads those and
 * the settings into a text map and passes it to run_. If the disclaimer is declined the
 * constructor stops early, leaving run_ empty, which the close and show handlers allow for.
 */
#include "app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QStandardItemModel>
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
#include <QMenuBar>
#include <QMap>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

#include "app/constants.h"
#include "app/dialog_fit.h"
#include "app/dialog_hooks.h"
#include "app/image_source_rows.h"
#include "app/disclaimer.h"
#include "app/picture_tools_dialog.h"
#include "app/resources.h"
#include "app/settings.h"
#include "app/styles.h"
#include "app/widget_names.h"
#include "common/log.h"

using norvelle::app::DialogHooks;
using norvelle::app::StyleSheet;
using norvelle::app::display_path;
using norvelle::app::named;
using norvelle::app::style_sheet;

namespace {

// A missing file gives no icon rather than an empty one that still takes room.
QIcon icon_if_present(const QString& path) { return QFileInfo::exists(path) ? QIcon(path) : QIcon(); }

// The workbook a drag carries: one local file named *.xlsx, else empty.
QString dropped_workbook(const QMimeData* mime) {
    // The cheap tests on the drag come first and the disk is asked last. "Report.XLSX" passes
    // because case is ignored; a folder named "a.xlsx" gets through the suffix test but fails
    // isFile(), and two files dragged together are refused.
    if (!mime || !mime->hasUrls() || mime->urls().size() != 1) return {};
    const QUrl url = mime->urls().front();
    if (!url.isLocalFile()) return {};
    const QString path = url.toLocalFile();
    if (QFileInfo(path).suffix().compare(QStringLiteral("xlsx"), Qt::CaseInsensitive) != 0) return {};
    return QFileInfo(path).isFile() ? path : QString();
}

// A wheel over a box the user has not clicked into scrolls the window, as it
// does over any other part of it, instead of changing a setting unseen.
class WheelNeedsFocus : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        // A focused box handles the wheel itself, so a user who has clicked into it can still step
        // through its values.
        if (!widget || widget->hasFocus()) return false;
        // Left unaccepted, the wheel travels on up to the scroll area like any unused one.
        event->ignore();
        // True keeps the event from reaching the box. Both halves are needed: with true alone the
        // wheel would stop here, and with ignore() alone the box would still change its value.
        return true;
    }
};

void take_wheel_only_with_focus(QWidget* widget, QObject* guard) {
    // A wheel never gives the focus either: only a click or the tab key does.
    widget->setFocusPolicy(Qt::StrongFocus);
    // Installing a filter does not pass on ownership, so the guard must be given a parent that
    // keeps it alive as long as the box is in use.
    widget->installEventFilter(guard);
}

}  // namespace

ExcelImageApp::ExcelImageApp() : QMainWindow(nullptr) {
    if (!norvelle::app::check_disclaimer_agreement()) {
        DisclaimerDialog dialog(this);
        if (DialogHooks::exec(dialog) != QDialog::Accepted) {
            // From here on the window has neither contents nor a controller. The flag is how this
            // outcome can be told from a normal start, as a constructor returns nothing.
            disclaimer_declined_ = true;
            return;
        }
    }
    init_ui();
    // The controller gets plain pointers, which stay owned by the window's widget tree. They must
    // be copied after init_ui(), which is what creates the widgets.
    norvelle::app::RunWidgets widgets;
    widgets.window = this;
    widgets.start_btn = start_btn;
    widgets.stop_btn = stop_btn;
    widgets.retry_btn = retry_btn;
    widgets.status_label = status_label;
    widgets.current_row_label = current_row_label;
    widgets.current_sheet_label = current_sheet_label;
    widgets.success_count_label = success_count_label;
    widgets.failed_count_label = failed_count_label;
    widgets.total_count_label = total_count_label;
    widgets.progress_bar = progress_bar;
    widgets.progress_rate_label = progress_rate_label;
    widgets.progress_eta_label = progress_eta_label;
    widgets.result_text = result_text;
    run_ = std::make_unique<norvelle::app::RunController>(widgets);
    // Comes last because the size is taken from the finished contents.
    fit_to_screen();
}

ExcelImageApp::~ExcelImageApp() = default;

void ExcelImageApp::init_ui() {
    setWindowTitle(QString::fromUtf8(norvelle::app::TITLE));
    setMinimumSize(550, 360);
    setWindowIcon(icon_if_present(norvelle::app::icon_path(QStringLiteral("favicon.ico"))));

    // The contents scroll rather than shrink below what they need on a small screen.
    scroll_area = named(new QScrollArea, "scroll_area");
    scroll_area->setFrameShape(QFrame::NoFrame);
    // Lets the contents grow with the window; scroll bars appear once the view is smaller than the
    // contents' minimum.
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
    // Handed over only after its layout is filled: QScrollArea expects the layout to be in place
    // by then. The area takes ownership of the widget.
    scroll_area->setWidget(central);
    init_tools_menu();
}

void ExcelImageApp::init_tools_menu() {
    // The picture jobs live in a dialog of their own: the window stays the main job's.
    QMenu* tools = menuBar()->addMenu(QStringLiteral("工具"));
    tools->setObjectName(QStringLiteral("tools_menu"));
    QAction* pictures = tools->addAction(QStringLiteral("图片导出与转换..."));
    pictures->setObjectName(QStringLiteral("picture_tools_action"));
    connect(pictures, &QAction::triggered, this, &ExcelImageApp::show_picture_tools);
}

// Refused while a job is running, with a line in the log instead of a dialog. The thread pointer
// is tested first because it may be null. Otherwise the dialog starts from the two paths now in
// the window and blocks until it is closed.
void ExcelImageApp::show_picture_tools() {
    if (process_thread() && process_thread()->isRunning()) {
        run_->append_log(QStringLiteral("请等当前任务结束后再使用图片导出与转换"));
        return;
    }
    norvelle::app::PictureToolsDialog dialog(file_path->text(), output_path->text(), this);
    DialogHooks::exec(dialog);
}

// Returned without a parent, like the other rows built as bare layouts: addLayout() in init_ui()
// adopts the row and gives its widgets their parent.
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
    // Both path fields are read-only, so their text comes from a picker or a drop and not from
    // typing.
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
    // In a box that cannot be edited this selects the entry with exactly this text and does
    // nothing if there is none, so the default has to be one of the heights listed above. The
    // chosen text itself is sent as "img_height".
    height_combo->setCurrentText(QStringLiteral("100"));
    height_combo->setEditable(false);
    settings_layout->addRow(new QLabel(QStringLiteral("嵌入Excel表格的图片高度(像素):")), height_combo);
    // Each item carries the job's placement name; floating stays the default.
    placement_combo = named(new QComboBox, "placement_combo");
    placement_combo->addItem(QStringLiteral("浮动在单元格上"), QStringLiteral("floating"));
    placement_combo->addItem(QStringLiteral("嵌入单元格 (Excel 365)"), QStringLiteral("excel-cell"));
    placement_combo->addItem(QStringLiteral("嵌入单元格 (WPS)"), QStringLiteral("wps-cell"));
    placement_combo->addItem(QStringLiteral("浮动，随单元格移动和缩放（排序、筛选时跟随）"), QStringLiteral("floating-sized"));
    placement_combo->setCurrentIndex(0);
    settings_layout->addRow(new QLabel(QStringLiteral("图片放置方式")), placement_combo);
    // Each item carries the job's picture size name; full size stays the default.
    picture_size_combo = named(new QComboBox, "picture_size_combo");
    picture_size_combo->addItem(QStringLiteral("原始尺寸 (最大 1920×2600)"), QStringLiteral("full"));
    picture_size_combo->addItem(QStringLiteral("适合显示 (2 倍清晰)"), QStringLiteral("display"));
    picture_size_combo->setCurrentIndex(0);
    settings_layout->addRow(new QLabel(QStringLiteral("图片尺寸")), picture_size_combo);
    // Each item carries the job's name for cells of several addresses; skipping stays the default.
    several_links_combo = named(new QComboBox, "several_links_combo");
    several_links_combo->addItem(QStringLiteral("跳过 (默认)"), QStringLiteral("skip"));
    several_links_combo->addItem(QStringLiteral("只取第一张"), QStringLiteral("first"));
    several_links_combo->addItem(QStringLiteral("全部并排显示"), QStringLiteral("all"));
    several_links_combo->setCurrentIndex(0);
    several_links_combo->setToolTip(QStringLiteral("一个单元格中有多个图片链接时的处理方式"));
    settings_layout->addRow(new QLabel(QStringLiteral("多个链接")), several_links_combo);
    // A picture in its cell is one per cell: those placements and a strip exclude each other.
    const auto fit_choices = [this] { fit_several_links_to_placement(); };
    // Connected after the defaults are set. "floating" and "skip" do not exclude anything, so the
    // lists are right without a first call.
    connect(placement_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, fit_choices);
    connect(several_links_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, fit_choices);
    cache_check = named(new QCheckBox(QStringLiteral("使用下载缓存")), "cache_check");
    cache_check->setChecked(true);
    cache_check->setToolTip(QStringLiteral("再次处理时，未变化的图片从本机缓存中取用，不再重新下载"));
    settings_layout->addRow(cache_check);
    // Adds its rows at the end of the form, so the place of this call decides where they appear.
    // It must also come before the search below, which would otherwise miss the source box.
    source_rows_ = new ImageSourceRows(settings_layout, this);
    // Every box of the group, the picture source's included.
    auto* wheel_guard = new WheelNeedsFocus(settings_group);
    for (QComboBox* box : settings_group->findChildren<QComboBox*>()) take_wheel_only_with_focus(box, wheel_guard);
    return settings_group;
}

// Keeps the two choices compatible by greying out entries on both sides. Picking "excel-cell"
// disables "all"; picking "all" disables "excel-cell" and "wps-cell"; going back to "first"
// enables them again. As each side blocks the other before it can be picked, no selection has to
// be changed here.
void ExcelImageApp::fit_several_links_to_placement() {
    auto* placements = qobject_cast<QStandardItemModel*>(placement_combo->model());
    // Single entries can be disabled only through the item model. QComboBox uses a
    // QStandardItemModel by default; with another model the casts give null and the entries are
    // left as they are.
    auto* several = qobject_cast<QStandardItemModel*>(several_links_combo->model());
    if (!placements || !several) return;
    const QString placement = placement_combo->currentData().toString();
    const bool in_cell = placement == QStringLiteral("excel-cell") || placement == QStringLiteral("wps-cell");
    const bool strip = several_links_combo->currentData().toString() == QStringLiteral("all");
    const QString why = QStringLiteral("嵌入单元格的图片每个单元格只能放一张，“全部并排显示”只能用于浮动图片");
    // Entries are looked up by their data, not their position, so the lists can be reordered. The
    // names used here must match the data given in init_settings_group().
    QStandardItem* all = several->item(several_links_combo->findData(QStringLiteral("all")));
    all->setEnabled(!in_cell);
    all->setToolTip(in_cell ? why : QString());
    for (const char* name : {"excel-cell", "wps-cell"}) {
        QStandardItem* item = placements->item(placement_combo->findData(QString::fromLatin1(name)));
        item->setEnabled(!strip);
        item->setToolTip(strip ? why : QString());
    }
    // The box repeats the reason, so it can be read without opening the list, and returns to its
    // general hint for a floating placement.
    several_links_combo->setToolTip(in_cell ? why : QStringLiteral("一个单元格中有多个图片链接时的处理方式"));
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
    status_layout->addWidget(current_row_label, 0, 0);
    status_layout->addWidget(current_sheet_label, 0, 1);
    status_layout->addWidget(success_count_label, 1, 0);
    status_layout->addWidget(failed_count_label, 1, 1);
    status_layout->addWidget(total_count_label, 2, 0, 1, 2);
    progress_bar = named(new QProgressBar, "progress_bar");
    // A range of 0 to 1 at value 0 shows an empty bar. A range of 0 to 0 would make Qt show a
    // moving busy indicator before anything has started.
    progress_bar->setRange(0, 1);
    progress_bar->setValue(0);
    // An empty format removes the percentage text from the bar.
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
    // Equal stretch splits the width evenly. The bar and the sheet label ignore their size hints,
    // so this is what gives them their width.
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
    // Nothing can be stopped before a run, so the button starts disabled, as does the retry button
    // below.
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
    // Goes through the window because run_ does not exist yet when this is connected; it is looked
    // up at the click.
    connect(stop_btn, &QPushButton::clicked, this, [this] { run_->stop_process(); });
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
    // A run writes five paragraphs per picture: a plain-text view lays out
    // only the lines in sight, and keeps no undo steps of them.
    result_text = named(new QPlainTextEdit, "result_text");
    result_text->setReadOnly(true);
    result_text->setUndoRedoEnabled(false);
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
    // A separate document starts with a default font of its own; the view's font is needed for the
    // measured width to apply to the view.
    unwrapped.setDefaultFont(support_text->font());
    unwrapped.setHtml(support_html);
    // A width of -1 turns wrapping off, so idealWidth() below gives the length of the longest
    // paragraph on a single line.
    unwrapped.setTextWidth(-1);
    // Rounded up so that a fraction of a pixel cannot force a wrap, plus the frame on both sides
    // and 4 pixels to spare. An ideal width of 412.3 with no frame gives 413 + 0 + 4 = 417.
    support_text->setMinimumWidth(static_cast<int>(std::ceil(unwrapped.idealWidth())) + 2 * support_text->frameWidth() + 4);
    support_row->addWidget(support_text);
    auto* qr_label = named(new QLabel, "qr_label");
    qr_label->setAlignment(Qt::AlignCenter);
    const QPixmap qr(norvelle::app::icon_path(QStringLiteral("weixin.jpg")));
    // Without a readable image the label stays empty. Otherwise the picture is fitted into 100 by
    // 100 with its proportions kept: 400 by 200 becomes 100 by 50.
    if (!qr.isNull()) qr_label->setPixmap(qr.scaled(100, 100, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    support_row->addWidget(qr_label);
    support_layout->addLayout(support_row);
    return support_group;
}

// Sizes the window to its contents within the free screen area, then centres it there. The scroll
// bar's width comes from the current style and goes to opening_size() for the case that the
// contents do not fit.
void ExcelImageApp::fit_to_screen() {
    const QRect area = norvelle::app::opening_screen_area();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    // The menu bar takes its height above the contents.
    const QSize wanted = scroll_area->widget()->sizeHint() + QSize(0, menuBar()->sizeHint().height());
    const QSize size = norvelle::app::opening_size(wanted, minimumSize(), area, bar);
    resize(size);
    // The window's size leaves out its frame, so room for that is taken off before halving. On an
    // area 1920 wide starting at 0, a window of 800 goes to (1920 - 800 - 16) / 2 = 552. The lower
    // limit of 0 keeps a window larger than the area from starting left of it, and area.x() keeps
    // it on the right screen when there are several.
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
        // Kept so that the click can be recognised after the box closes. Closing it in another way
        // gives a different button or none, and no page is opened.
        QPushButton* guide_button = box.addButton(QStringLiteral("图文教程"), QMessageBox::ActionRole);
        box.addButton(QStringLiteral("关闭"), QMessageBox::RejectRole);
        DialogHooks::exec(box);
        if (box.clickedButton() == guide_button) {
            const QString url = QString::fromUtf8(norvelle::app::TUTORIAL_URL);
            // The outcome goes to the log either way; on failure the address is written out so the
            // user can copy it into a browser.
            if (DialogHooks::open_url(QUrl(url)))
                run_->append_log(QStringLiteral("已打开教程页面"));
            else
                run_->append_log(QStringLiteral("无法打开浏览器，请手动访问教程页面: ") + url);
        }
    } catch (const std::exception& e) {
        // Exceptions end here, in the user's log and the program's, because Qt does not support
        // throwing out of a slot into its event loop.
        const QString error = QString::fromUtf8(e.what());
        run_->append_log(QStringLiteral("打开教程出错: ") + error);
        norvelle::log::error(("显示教程时出错: " + error).toStdString());
    }
}

void ExcelImageApp::select_file() {
    const QString path = norvelle::app::pick_workbook(this);
    if (path.isEmpty()) return;
    choose_workbook(path);
}

// Shared by the picker and by drag and drop, so both leave the same state. The output folder is
// set to the workbook's own each time, replacing one chosen earlier: a different output folder has
// to be picked after the workbook.
void ExcelImageApp::choose_workbook(const QString& path) {
    file_path->setText(display_path(path));
    const QString folder = QFileInfo(path).absolutePath();
    output_path->setText(display_path(folder));
    norvelle::app::remember_folder(folder);
}

void ExcelImageApp::select_output_dir() {
    const QString dir = norvelle::app::pick_output_folder(this);
    // A cancelled picker leaves both the field and the remembered folder as they were.
    if (dir.isEmpty()) return;
    output_path->setText(display_path(dir));
    norvelle::app::remember_folder(dir);
}

// Collects the settings as they stand at the click. Nothing is cached between runs, so a change
// made after one start counts for the next. If a path is still empty the source check is skipped,
// and start() receives the empty text.
void ExcelImageApp::start_process() {
    // What the source still lacks is said once both paths are chosen.
    if (!file_path->text().isEmpty() && !output_path->text().isEmpty()) {
        if (const QString problem = source_rows_->problem(); !problem.isEmpty()) {
            run_->append_log(QStringLiteral("错误: ") + problem);
            return;
        }
    }
    QMap<QString, QString> params;
    // The height is sent as the text shown; the other boxes send their item data, so rewording or
    // translating their entries does not affect the job.
    params.insert(QStringLiteral("img_height"), height_combo->currentText());
    params.insert(QStringLiteral("placement"), placement_combo->currentData().toString());
    params.insert(QStringLiteral("picture_size"), picture_size_combo->currentData().toString());
    params.insert(QStringLiteral("several_links"), several_links_combo->currentData().toString());
    params.insert(QStringLiteral("use_cache"), cache_param());
    // Adds no entries when the pictures come from the cells' addresses.
    source_rows_->add_params(params);
    run_->start(file_path->text(), output_path->text(), params);
}

// Job parameters are a map of texts, so the check box is spelled out. Start and retry both use
// this, which keeps the spelling the same.
QString ExcelImageApp::cache_param() const {
    return cache_check->isChecked() ? QStringLiteral("true") : QStringLiteral("false");
}

// Sends the cache setting alone. The paths, height, placement and source now shown in the window
// are not passed, so changing them before a retry has no effect through this call.
void ExcelImageApp::retry_failed() {
    QMap<QString, QString> params;
    params.insert(QStringLiteral("use_cache"), cache_param());
    run_->retry_failed(params);
}

// The controller may refuse, and ignoring the event then keeps the window open. Without a
// controller, after a declined disclaimer, the window closes at once.
void ExcelImageApp::closeEvent(QCloseEvent* event) {
    if (run_ && !run_->close_requested()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void ExcelImageApp::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Qt can deliver a show event more than once in a window's life, for instance after it was
    // hidden, so this call may be repeated.
    if (run_) run_->window_shown();
}

void ExcelImageApp::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers the drop only if the drag was accepted here, and an unsuitable drag shows the
    // user that it cannot be dropped.
    if (!dropped_workbook(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void ExcelImageApp::dropEvent(QDropEvent* event) {
    // Worked out again from the drop itself, as nothing is kept from the enter event; a file that
    // has vanished meanwhile is ignored.
    const QString path = dropped_workbook(event->mimeData());
    if (path.isEmpty()) return;
    event->acceptProposedAction();
    choose_workbook(path);
}


// The main window: its contents, the pickers, Start, the log, the status
// labels, the end dialogs and real jobs driven through the window.
#include <QCheckBox>
#include <QComboBox>
#include <QStandardItemModel>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QElapsedTimer>
#include <QMimeData>
#include <QProgressBar>
#include <QProxyStyle>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <QApplication>
#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "app/dialog_hooks.h"
#include "app/main_window.h"
#include "app/resources.h"
#include "common/log.h"
#include "app_fixture.h"
#include "support/http_server.h"
#include "support/xlsx_check.h"

namespace norvelle::test {
namespace {

using app::DialogHooks;
using app::PickerRequest;
using test::HttpServer;
using test::ReceivedRequest;
using test::Reply;

namespace {
// The reason a step failed, empty when it succeeded.
std::string error_of(const norvelle::Status& status) { return status ? std::string() : status.error().message; }
}  // namespace

// Finds a descendant of this type and object name at any depth. A miss is reported without ending
// the test, and null is returned. The names are thus a contract between the window and these
// tests: renaming a widget there fails here.
template <typename T>
T* child(QWidget& window, const char* name) {
    T* widget = window.findChild<T*>(QString::fromLatin1(name));
    if (!widget) ADD_FAILURE() << "no widget " << name;
    return widget;
}

// The log as plain text: paragraphs and line breaks inside a text both come out as \n, which the
// expected texts below rely on.
QString log_text(QWidget& window) { return child<QPlainTextEdit>(window, "result_text")->toPlainText(); }

// Samples one pixel of the widget's background, an eighth of the way in from the left and halfway
// down, to keep clear of a centred caption. For the 200 x 60 Start button at scale 1 that is the
// pixel (25, 30). The position is taken from the image's own size, so it holds for scaled screens
// too.
QRgb centre_left_pixel(QWidget& widget) {
    const QImage image = widget.grab().toImage();
    return image.pixel(image.width() / 8, image.height() / 2);
}

// Builds a workbook with openpyxl (the test support script).
void make_workbook(const std::string& spec, const std::string& path) {
    const ProcessResult made = run_process(system_python(), {source_path("tests/support/xlsx_tools.py"), "make", "-", path}, spec);
    // A fatal assertion in a helper returns from the helper only; the calling test is marked as
    // failed but carries on.
    ASSERT_EQ(made.exit_code, 0) << made.err;
}

// Fixture that owns one main window per test. Tests reach the widgets by object name and the run
// logic through run_control(); pickers are replaced by queued answers, and each request is kept
// for later checks.
class WindowTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        record_acceptance();
        window_ = std::make_unique<ExcelImageApp>();
        // A declined disclaimer would leave no usable window. As a fatal failure during set-up it
        // also keeps the test body from running.
        ASSERT_FALSE(window_->disclaimer_declined());
    }
    void TearDown() override {
        // The window goes first, so that it never outlives what the base fixture takes down.
        window_.reset();
        AppTest::TearDown();
    }

    // Answers the pickers in turn; an empty text cancels.
    void answer_pickers(std::vector<QString> answers) {
        // The handler stays installed after this function returns, so the queue cannot be a local.
        // Through the shared pointer, copies of the handler also draw on the same queue.
        auto queue = std::make_shared<std::vector<QString>>(std::move(answers));
        DialogHooks::set_picker([this, queue](const PickerRequest& request) {
            requests_.push_back(request);
            // An unexpected picker fails the test but still returns an empty text, which counts as
            // a cancel, so the window can carry on.
            if (queue->empty()) {
                ADD_FAILURE() << "more pickers than answers";
                return QString();
            }
            // Copied out before the erase, which destroys the element.
            QString answer = queue->front();
            queue->erase(queue->begin());
            return answer;
        });
    }

    // Runs the event loop until Start is enabled again, which is the sign that a run and its end
    // dialog are over. It returns at once when Start is enabled already, so it belongs after the
    // click or launch that disables it.
    bool wait_for_start_enabled(int timeout_ms = 60000) {
        auto* start = child<QPushButton>(*window_, "start_btn");
        return QTest::qWaitFor([start] { return start->isEnabled(); }, timeout_ms);
    }

    std::unique_ptr<ExcelImageApp> window_;
    // Grows over the whole test: a second call of answer_pickers replaces the answers but keeps
    // the earlier requests, so later checks use back().
    std::vector<PickerRequest> requests_;
};

TEST_F(WindowTest, InitialContentsTextsAndLayout) {
    ExcelImageApp& w = *window_;
    EXPECT_EQ(w.windowTitle(), "Norvelle v3.1");
    EXPECT_EQ(w.minimumSize(), QSize(550, 360));
    // Asks for less than the minimum; the window must stay at 550 x 360 or more.
    w.resize(100, 100);
    EXPECT_GE(w.width(), 550);
    EXPECT_GE(w.height(), 360);

    // The rows of the main layout, top to bottom.
    // The rows sit in a scroll area, so a small screen scrolls them instead of squeezing them.
    ASSERT_NE(qobject_cast<QScrollArea*>(w.centralWidget()), nullptr);
    // The rows belong to the widget inside the scroll area, so their layout is found by that
    // widget's name and not through centralWidget().
    auto* rows = qobject_cast<QVBoxLayout*>(child<QWidget>(w, "central_widget")->layout());
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->count(), 8);
    // A row is either a widget or a nested layout. For a nested one, indexOf sees its direct
    // members, which is how Start and Stop can both be in row 4.
    auto row_holds = [rows](int index, QWidget* widget) {
        QLayoutItem* item = rows->itemAt(index);
        if (item->widget()) return item->widget() == widget;
        return item->layout() && item->layout()->indexOf(widget) >= 0;
    };
    EXPECT_TRUE(row_holds(0, child<QPushButton>(w, "tutorial_btn")));
    EXPECT_TRUE(row_holds(1, child<QGroupBox>(w, "file_group")));
    EXPECT_TRUE(row_holds(2, child<QGroupBox>(w, "settings_group")));
    EXPECT_TRUE(row_holds(3, child<QGroupBox>(w, "status_group")));
    EXPECT_TRUE(row_holds(4, child<QPushButton>(w, "start_btn")));
    EXPECT_TRUE(row_holds(4, child<QPushButton>(w, "stop_btn")));
    EXPECT_TRUE(row_holds(5, child<QLabel>(w, "status_label")));
    EXPECT_TRUE(row_holds(6, child<QGroupBox>(w, "result_group")));
    EXPECT_TRUE(row_holds(7, child<QGroupBox>(w, "support_group")));

    EXPECT_EQ(child<QGroupBox>(w, "file_group")->title(), "选择文件");
    EXPECT_EQ(child<QGroupBox>(w, "settings_group")->title(), "设置");
    EXPECT_EQ(child<QGroupBox>(w, "status_group")->title(), "处理状态");
    EXPECT_EQ(child<QGroupBox>(w, "result_group")->title(), "运行结果");
    QStringList label_texts;
    // The captions are looked for by text among all labels of the window, so their place in the
    // layout does not matter here.
    for (QLabel* label : w.findChildren<QLabel*>()) label_texts << label->text();
    for (const char* text : {"选择文件:", "导出位置:", "嵌入Excel表格的图片高度(像素):", "运行状态:"})
        EXPECT_TRUE(label_texts.contains(QString::fromUtf8(text))) << text;

    for (const char* name : {"file_path", "output_path"}) {
        auto* edit = child<QLineEdit>(w, name);
        EXPECT_TRUE(edit->isReadOnly()) << name;
        EXPECT_TRUE(edit->text().isEmpty()) << name;
    }
    auto* file_btn = child<QPushButton>(w, "file_btn");
    EXPECT_EQ(file_btn->text(), "浏览...");
    EXPECT_EQ(file_btn->minimumHeight(), 30);
    // Equal minimum and maximum mean a fixed height.
    EXPECT_EQ(file_btn->maximumHeight(), 30);
    EXPECT_EQ(child<QPushButton>(w, "output_btn")->text(), "浏览...");

    auto* combo = child<QComboBox>(w, "height_combo");
    QStringList values;
    for (int i = 0; i < combo->count(); ++i) values << combo->itemText(i);
    EXPECT_EQ(values, QStringList({"20", "30", "50", "100", "200", "300", "400", "500"}));
    EXPECT_EQ(combo->currentText(), "100");
    EXPECT_FALSE(combo->isEditable());

    // The placement, under the height in the settings group.
    auto* placement = child<QComboBox>(w, "placement_combo");
    QStringList placements;
    for (int i = 0; i < placement->count(); ++i) placements << placement->itemText(i);
    EXPECT_EQ(placements, QStringList({"浮动在单元格上", "嵌入单元格 (Excel 365)", "嵌入单元格 (WPS)",
                                       "浮动，随单元格移动和缩放（排序、筛选时跟随）"}));
    EXPECT_EQ(placement->currentIndex(), 0);
    auto* settings = qobject_cast<QFormLayout*>(child<QGroupBox>(w, "settings_group")->layout());
    ASSERT_NE(settings, nullptr);
    // The rows start at -1, the value left when a widget is not in the form, so a missing widget
    // cannot pass for row 0.
    int height_row = -1, placement_row = -1;
    // getWidgetPosition needs somewhere to write the role; the checks use the row alone.
    QFormLayout::ItemRole role;
    settings->getWidgetPosition(combo, &height_row, &role);
    settings->getWidgetPosition(placement, &placement_row, &role);
    EXPECT_EQ(placement_row, height_row + 1);
    auto* placement_label = qobject_cast<QLabel*>(settings->itemAt(placement_row, QFormLayout::LabelRole)->widget());
    ASSERT_NE(placement_label, nullptr);
    EXPECT_EQ(placement_label->text(), "图片放置方式");
    // The download cache, on at start, in the row under the picture size.
    auto* cache = child<QCheckBox>(w, "cache_check");
    EXPECT_EQ(cache->text(), "使用下载缓存");
    EXPECT_TRUE(cache->isChecked());
    int cache_row = -1;
    settings->getWidgetPosition(cache, &cache_row, &role);
    // With the placement in row p, the picture size is in p + 1, the choice for several links in p
    // + 2 and the cache in p + 3. The checks below pin the two rows between, so a new settings row
    // there changes these numbers.
    EXPECT_EQ(cache_row, placement_row + 3);

    // The picture size, under the placement: full size by default.
    auto* picture_size = child<QComboBox>(w, "picture_size_combo");
    QStringList sizes;
    for (int i = 0; i < picture_size->count(); ++i) sizes << picture_size->itemText(i);
    EXPECT_EQ(sizes, QStringList({"原始尺寸 (最大 1920×2600)", "适合显示 (2 倍清晰)"}));
    EXPECT_EQ(picture_size->currentIndex(), 0);
    EXPECT_FALSE(picture_size->isEditable());
    int size_row = -1;
    settings->getWidgetPosition(picture_size, &size_row, &role);
    EXPECT_EQ(size_row, placement_row + 1);
    auto* size_label = qobject_cast<QLabel*>(settings->itemAt(size_row, QFormLayout::LabelRole)->widget());
    ASSERT_NE(size_label, nullptr);
    EXPECT_EQ(size_label->text(), "图片尺寸");

    // Cells of several addresses, under the picture size: skipped by default.
    auto* several = child<QComboBox>(w, "several_links_combo");
    QStringList choices;
    // The index matters as well as the text: other tests choose an entry by position and expect a
    // certain job parameter, for example entry 1 here gives "first".
    for (int i = 0; i < several->count(); ++i) choices << several->itemText(i);
    EXPECT_EQ(choices, QStringList({"跳过 (默认)", "只取第一张", "全部并排显示"}));
    EXPECT_EQ(several->currentIndex(), 0);
    int several_row = -1;
    settings->getWidgetPosition(several, &several_row, &role);
    EXPECT_EQ(several_row, size_row + 1);
    EXPECT_EQ(qobject_cast<QLabel*>(settings->itemAt(several_row, QFormLayout::LabelRole)->widget())->text(), "多个链接");

    // The status grid: label, cell, span and initial text.
    struct GridCell {
        const char* name;
        int row, column, column_span;
        const char* text;
    };
    auto* grid = qobject_cast<QGridLayout*>(child<QGroupBox>(w, "status_group")->layout());
    ASSERT_NE(grid, nullptr);
    // These are the texts before a run reports anything. The first status record replaces the
    // whole text, caption included: 当前处理Excel行数: 0 turns into something like 当前处理行数: 3/10.
    for (const GridCell& cell : std::vector<GridCell>{
             {"current_row_label", 0, 0, 1, "当前处理Excel行数: 0"},
             {"current_sheet_label", 0, 1, 1, "当前Sheet名称: 无"},
             {"success_count_label", 1, 0, 1, "下载图片成功数量: 0"},
             {"failed_count_label", 1, 1, 1, "下载图片失败数量: 0"},
             {"total_count_label", 2, 0, 2, "共计处理图片链接: 0"},
         }) {
        auto* label = child<QLabel>(w, cell.name);
        EXPECT_EQ(label->text(), QString::fromUtf8(cell.text));
        // Start values that match no expected cell, so a position that was never filled in shows
        // up as a difference.
        int row = -1, column = -1, row_span = 0, column_span = 0;
        grid->getItemPosition(grid->indexOf(label), &row, &column, &row_span, &column_span);
        // The row span is 1 for each label; only the total spans both columns.
        EXPECT_EQ(std::make_tuple(row, column, row_span, column_span),
                  std::make_tuple(cell.row, cell.column, 1, cell.column_span))
            << cell.name;
    }

    auto* start = child<QPushButton>(w, "start_btn");
    EXPECT_EQ(start->text(), "开始");
    EXPECT_EQ(start->minimumSize(), QSize(200, 60));
    EXPECT_EQ(start->maximumSize(), QSize(200, 60));
    EXPECT_TRUE(start->isEnabled());
    auto* stop = child<QPushButton>(w, "stop_btn");
    EXPECT_EQ(stop->text(), "停止");
    EXPECT_FALSE(stop->isEnabled()) << "nothing runs yet";
    EXPECT_EQ(child<QLabel>(w, "status_label")->text(), "就绪");
    EXPECT_TRUE(child<QPlainTextEdit>(w, "result_text")->isReadOnly());
    EXPECT_TRUE(log_text(w).isEmpty());

    // The controller keeps the same values as the labels show, in its own fields, and these must
    // start empty too.
    const app::RunController& run = w.run_control();
    EXPECT_EQ(run.current_row(), "0");
    EXPECT_TRUE(run.current_sheet().isEmpty());
    EXPECT_EQ(std::make_tuple(run.success_count(), run.failed_count(), run.total_count()), std::make_tuple(0, 0, 0));
    // No job object exists until Start is pressed with valid settings.
    EXPECT_EQ(w.process_thread(), nullptr);
}

TEST_F(WindowTest, StartButtonIsGreenAndGreyWhenDisabled) {
    window_->show();
    auto* start = child<QPushButton>(*window_, "start_btn");
    EXPECT_EQ(QColor(centre_left_pixel(*start)), QColor("#4CAF50"));
    // Disables the button directly, without a run, since only the colour of the disabled state is
    // tested.
    start->setEnabled(false);
    EXPECT_EQ(QColor(centre_left_pixel(*start)), QColor("#cccccc"));
}

TEST_F(WindowTest, PickersSetThePathsAndCancellingChangesNothing) {
    TempDir other;
    // The name has a second dot, so that anything which cuts at the first one would be noticed.
    const QString book = QString::fromStdString(resources_->file("报表.final.xlsx"));
    const QString book_folder = QString::fromStdString(resources_->str());
    const QString chosen_folder = QString::fromStdString(other.str());
    // The answers follow the clicks below: output folder, workbook, two cancels, output folder
    // again.
    answer_pickers({chosen_folder, book, QString(), QString(), chosen_folder});
    auto* file_path = child<QLineEdit>(*window_, "file_path");
    auto* output_path = child<QLineEdit>(*window_, "output_path");
    auto* file_btn = child<QPushButton>(*window_, "file_btn");
    auto* output_btn = child<QPushButton>(*window_, "output_btn");

    output_btn->click();
    EXPECT_EQ(output_path->text(), chosen_folder);
    EXPECT_TRUE(file_path->text().isEmpty());

    file_btn->click();  // the workbook's folder replaces the chosen output folder
    EXPECT_EQ(file_path->text(), book);
    EXPECT_EQ(output_path->text(), book_folder);

    file_btn->click();  // cancelled
    output_btn->click();  // cancelled
    EXPECT_EQ(file_path->text(), book);
    EXPECT_EQ(output_path->text(), book_folder);

    output_btn->click();  // chosen again afterwards: replaces the workbook's folder
    EXPECT_EQ(output_path->text(), chosen_folder);
    EXPECT_EQ(file_path->text(), book);

    ASSERT_EQ(requests_.size(), 5u);
    EXPECT_EQ(requests_[0].kind, PickerRequest::Kind::ExistingDirectory);
    EXPECT_EQ(requests_[0].caption, "选择输出目录");
    EXPECT_EQ(requests_[1].kind, PickerRequest::Kind::OpenFile);
    EXPECT_EQ(requests_[1].caption, "选择Excel文件");
    EXPECT_EQ(requests_[1].filter, "Excel文件 (*.xlsx)");
    for (const PickerRequest& request : requests_) EXPECT_EQ(request.parent, window_.get());
    // Each picker opens where the last one chose; a cancelled one changes nothing.
    const std::vector<QString> start_dirs = {QString(), chosen_folder, book_folder, book_folder, book_folder};
    // Request 0 has no earlier choice, so it starts empty. Request 1 starts in the folder chosen
    // by request 0. Picking the workbook moves the start to its folder, and because requests 2 and
    // 3 are cancelled, request 4 still starts there.
    for (std::size_t i = 0; i < requests_.size(); ++i) EXPECT_EQ(requests_[i].start_dir, start_dirs[i]) << i;

    // The fields take no typing; only the pickers set them.
    window_->show();
    QTest::keyClicks(file_path, "typed");
    QTest::keyClicks(output_path, "typed");
    EXPECT_EQ(file_path->text(), book);
    EXPECT_EQ(output_path->text(), chosen_folder);

    // The next start: empty fields, the pickers still open in the folder last chosen.
    window_ = std::make_unique<ExcelImageApp>();
    // The old window is gone at this point, and the edits and buttons looked up earlier went with
    // it, so they have to be looked up again.
    EXPECT_TRUE(child<QLineEdit>(*window_, "file_path")->text().isEmpty());
    EXPECT_TRUE(child<QLineEdit>(*window_, "output_path")->text().isEmpty());
    answer_pickers({QString()});
    child<QPushButton>(*window_, "output_btn")->click();
    // back(), because the five requests of the first window are still in the list.
    EXPECT_EQ(requests_.back().start_dir, chosen_folder);
}

TEST_F(WindowTest, StartWithAMissingPathOnlyAppendsItsError) {
    struct Case {
        const char* file;
        const char* output;
        const char* error;
    };
    // The workbook is checked before the output folder: with both missing, only the first error
    // appears. The second row shows that an output path alone does not change that.
    for (const Case& c : std::vector<Case>{{"", "", "错误: 请选择Excel文件"},
                                           {"", "/tmp", "错误: 请选择Excel文件"},
                                           {"/tmp/a.xlsx", "", "错误: 请选择输出位置"}}) {
        SCOPED_TRACE(c.error);
        clock::set_now_for_testing([] { return local_time_point(2026, 3, 5, 9, 7, 3); });
        auto* log = child<QPlainTextEdit>(*window_, "result_text");
        // The same window serves all cases, so the log is emptied to make the exact comparison
        // below possible.
        log->clear();
        // Stands for the text of an earlier run. A start that is refused must leave it there,
        // unlike a real start, which empties the log.
        window_->run_control().update_progress(QStringLiteral("上一次的文字"));
        child<QLineEdit>(*window_, "file_path")->setText(QString::fromUtf8(c.file));
        child<QLineEdit>(*window_, "output_path")->setText(QString::fromUtf8(c.output));
        child<QPushButton>(*window_, "start_btn")->click();
        // The progress text has a time stamp from the fixed clock; the error line is appended
        // without one.
        EXPECT_EQ(log->toPlainText(), QStringLiteral("[09:07:03] 上一次的文字\n") + QString::fromUtf8(c.error));
        EXPECT_EQ(child<QLabel>(*window_, "status_label")->text(), "就绪");
        EXPECT_TRUE(child<QPushButton>(*window_, "start_btn")->isEnabled());
        EXPECT_EQ(window_->process_thread(), nullptr);
    }
}

TEST_F(WindowTest, ProgressTextsGetTimeStampsAndKeepTheirLineBreaks) {
    clock::set_now_for_testing([] { return local_time_point(2026, 3, 5, 9, 7, 3); });
    window_->run_control().update_progress(QStringLiteral("开始处理"));
    clock::set_now_for_testing([] { return local_time_point(2026, 3, 5, 23, 0, 9); });
    // The stamp is set before the text as a whole and not before each line. A leading line break
    // therefore leaves the stamp alone on its line, with the text below it.
    window_->run_control().update_progress(QStringLiteral("\n处理工作表: Sales Q1"));
    window_->run_control().update_progress(QStringLiteral("处理完成\n成功: 2\n失败: 0"));
    // Angle brackets must come out as typed: the log takes plain text, not markup.
    window_->run_control().update_progress(QStringLiteral("<b>不是标记</b>"));
    EXPECT_EQ(log_text(*window_), QStringLiteral("[09:07:03] 开始处理\n"
                                                 "[23:00:09] \n处理工作表: Sales Q1\n"
                                                 "[23:00:09] 处理完成\n成功: 2\n失败: 0\n"
                                                 "[23:00:09] <b>不是标记</b>"));

    // The log follows its end.
    window_->resize(600, 400);
    window_->show();
    // Enough lines to overflow the small window; without a scroll range the checks on the bar
    // would prove nothing.
    for (int i = 0; i < 200; ++i) window_->run_control().update_progress(QStringLiteral("第%1行").arg(i));
    QScrollBar* bar = child<QPlainTextEdit>(*window_, "result_text")->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    const int before = bar->maximum();
    // The paths are empty, so Start adds its error line. That line takes another way into the log
    // than progress texts, and the view has to follow it as well.
    child<QPushButton>(*window_, "start_btn")->click();  // appends its error text
    EXPECT_GT(bar->maximum(), before);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// The wheel over a box that was never clicked scrolls the window; a box with
// the focus takes it, as before.
TEST_F(WindowTest, TheWheelOverAnUnfocusedBoxScrollsTheWindow) {
    window_->resize(600, 300);  // smaller than the contents: they scroll
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    auto* area = qobject_cast<QScrollArea*>(window_->centralWidget());
    ASSERT_NE(area, nullptr);
    QScrollBar* bar = area->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // Sends one wheel notch towards the user, -120 in Qt's eighths of a degree, to the middle of
    // the widget. The event needs the position both in the widget's and in screen coordinates.
    const auto wheel_down = [](QWidget* over) {
        const QPointF at(over->width() / 2.0, over->height() / 2.0);
        QWheelEvent event(at, over->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As a mouse sends it (sendEvent would make it a synthetic one): only such
        // a wheel goes on to the parents when not taken.
        QSpontaneKeyEvent::setSpontaneous(&event);
        qApp->notify(over, &event);
    };
    for (const char* name :
         {"height_combo", "placement_combo", "picture_size_combo", "several_links_combo", "image_source_combo"}) {
        SCOPED_TRACE(name);
        auto* box = child<QComboBox>(*window_, name);
        area->ensureWidgetVisible(box);
        // Back to the top, so that any scrolling by the wheel shows as a value above 0. The event
        // goes straight to the box, so it need not be in view.
        bar->setValue(0);
        // Takes the focus away from the box; the first half of each round depends on that.
        window_->setFocus();
        const int index = box->currentIndex();
        wheel_down(box);
        EXPECT_EQ(box->currentIndex(), index);
        EXPECT_GT(bar->value(), 0);
        EXPECT_FALSE(box->hasFocus());

        box->setFocus();
        // Read after the focus change, so that the comparison covers the wheel alone.
        const int scrolled = bar->value();
        wheel_down(box);
        // One notch down selects the next entry. This needs an entry after the current one: the
        // height box, for example, goes from 100 to 200.
        EXPECT_EQ(box->currentIndex(), index + 1);
        EXPECT_EQ(bar->value(), scrolled);
        // Put back for the next round, because a placement left at its second entry would grey out
        // a choice in another box.
        box->setCurrentIndex(index);
    }
}

TEST_F(WindowTest, StatusUpdatesApplyGivenValuesOnly) {
    ExcelImageApp& w = *window_;
    // The fields in order are row, sheet, successes, failures and total. A record sets all five.
    w.run_control().update_status_from_signal(StatusRecord{"3/10", "Sales_Q1", 2, 0, 2});
    EXPECT_EQ(child<QLabel>(w, "current_row_label")->text(), "当前处理行数: 3/10");
    EXPECT_EQ(child<QLabel>(w, "current_sheet_label")->text(), "当前Sheet名称: Sales_Q1");
    EXPECT_EQ(child<QLabel>(w, "success_count_label")->text(), "成功数量: 2");
    EXPECT_EQ(child<QLabel>(w, "failed_count_label")->text(), "失败数量: 0");
    EXPECT_EQ(child<QLabel>(w, "total_count_label")->text(), "共计: 2");
    const app::RunController& run = w.run_control();
    EXPECT_EQ(run.current_row(), "3/10");
    EXPECT_EQ(run.current_sheet(), "Sales_Q1");
    EXPECT_EQ(std::make_tuple(run.success_count(), run.failed_count(), run.total_count()), std::make_tuple(2, 0, 2));

    // An update differs from a record: fields that were not assigned leave their labels alone.
    // Here only the failures change, from 0 to 7.
    app::StatusUpdate failed_only;
    failed_only.failed = 7;
    w.run_control().update_status(failed_only);
    EXPECT_EQ(child<QLabel>(w, "failed_count_label")->text(), "失败数量: 7");
    EXPECT_EQ(child<QLabel>(w, "success_count_label")->text(), "成功数量: 2");
    EXPECT_EQ(child<QLabel>(w, "current_row_label")->text(), "当前处理行数: 3/10");

    app::StatusUpdate empty_texts;
    // Assigning an empty QString counts as giving a value, so the label loses its old text; not
    // assigning the field would keep it.
    empty_texts.row = QString();
    empty_texts.sheet = QString();
    w.run_control().update_status(empty_texts);  // empty texts are applied like any other
    EXPECT_EQ(child<QLabel>(w, "current_row_label")->text(), "当前处理行数: ");
    EXPECT_EQ(child<QLabel>(w, "current_sheet_label")->text(), "当前Sheet名称: ");

    w.run_control().update_status({});
    // Still the 2 of the first record. The total is shown as given and is not worked out again
    // from the 2 successes and 7 failures.
    EXPECT_EQ(child<QLabel>(w, "total_count_label")->text(), "共计: 2");
}

// How the completion dialog is closed, and what gets opened.
enum class Close { ClickOpen, ClickCancel, Escape, CloseButton };

// Closes a message box in one of the four ways. ClickOpen needs a button with the text 打开, so a
// test whose box has none must handle that value itself.
void close_dialog(QMessageBox& box, Close how) {
    switch (how) {
        case Close::ClickOpen: click_button(box, "打开"); break;
        case Close::ClickCancel: click_button(box, "取消"); break;
        case Close::Escape: QTest::keyClick(&box, Qt::Key_Escape); break;
        case Close::CloseButton: box.close(); break;
    }
}

TEST_F(WindowTest, CompletionDialogOpensTheRunFolderOnlyThroughOpen) {
    TempDir run_folder;
    const QString existing = QString::fromStdString(run_folder.str());
    // A path inside an existing folder that is never created: it stands for a run folder deleted
    // before the user answers.
    const QString missing = QString::fromStdString(run_folder.file("不存在"));
    struct Case {
        const char* name;
        Close how;
        QString output_dir;
        bool opens;
    };
    // Only the first case may open a folder. The last two click 打开 as well, but the folder is
    // missing or was never named, so nothing is opened and the run still ends normally.
    for (const Case& c : std::vector<Case>{{"open", Close::ClickOpen, existing, true},
                                           {"cancel", Close::ClickCancel, existing, false},
                                           {"escape", Close::Escape, existing, false},
                                           {"close button", Close::CloseButton, existing, false},
                                           {"open, folder gone", Close::ClickOpen, missing, false},
                                           {"open, no folder", Close::ClickOpen, QString(), false}}) {
        SCOPED_TRACE(c.name);
        opened_urls_.clear();
        auto* start = child<QPushButton>(*window_, "start_btn");
        // process_finished is called without a job here, so the test itself puts the button into
        // the state a running job would leave it in.
        start->setEnabled(false);
        child<QPlainTextEdit>(*window_, "result_text")->setPlainText(QStringLiteral("[09:00:00] 最后一行"));
        bool shown = false;
        // The handler runs inside process_finished, while the dialog is open. It can therefore
        // check what the window looks like at that moment, before Start is enabled again.
        DialogHooks::answer_next_dialog([&](QDialog& dialog) {
            shown = true;
            auto& box = static_cast<QMessageBox&>(dialog);
            EXPECT_EQ(box.windowTitle(), "处理完成");
            EXPECT_EQ(box.text(), "文件处理已完成！");
            EXPECT_EQ(box.informativeText(), "是否打开输出文件夹？");
            EXPECT_EQ(box.icon(), QMessageBox::Information);
            EXPECT_EQ(button_texts(box), QStringList({"取消", "打开"}));
            // 取消 has no role of its own, yet the escape and close button cases show that closing
            // the box counts as 取消.
            EXPECT_EQ(box.buttonRole(button_with_text(box, "取消")), QMessageBox::NoRole);
            EXPECT_EQ(box.buttonRole(button_with_text(box, "打开")), QMessageBox::YesRole);
            // Pressing Enter therefore opens the folder.
            EXPECT_EQ(box.defaultButton(), button_with_text(box, "打开"));
            EXPECT_EQ(child<QLabel>(*window_, "status_label")->text(), "处理完成!");
            EXPECT_FALSE(start->isEnabled()) << "Start stays disabled while the dialog is open";
            // "打开" is blue, the other button grey.
            EXPECT_EQ(QColor(centre_left_pixel(*button_with_text(box, "打开"))), QColor("#1890ff"));
            EXPECT_EQ(QColor(centre_left_pixel(*button_with_text(box, "取消"))), QColor("#f0f0f0"));
            close_dialog(box, c.how);
        });
        window_->run_control().process_finished(true, QStringLiteral("任务完成"), c.output_dir);
        EXPECT_TRUE(shown);
        EXPECT_TRUE(start->isEnabled());
        // The closing line starts with a line break of its own, so an empty line separates it from
        // the last progress text. The message passed in, 任务完成, does not appear.
        EXPECT_EQ(log_text(*window_), QStringLiteral("[09:00:00] 最后一行\n\n✅ 处理完成!"));
        if (c.opens) {
            // Fatal, because the next line reads the first element.
            ASSERT_EQ(opened_urls_.size(), 1u);
            EXPECT_EQ(opened_urls_[0], QUrl::fromLocalFile(existing));
        } else {
            EXPECT_TRUE(opened_urls_.empty());
        }
    }
}

TEST_F(WindowTest, FailureDialogShowsTheMessageWithTheStandardOkButton) {
    // For this dialog ClickOpen means a click on its one button, as there is no 打开 to look for.
    for (Close how : {Close::Escape, Close::CloseButton, Close::ClickOpen}) {
        auto* start = child<QPushButton>(*window_, "start_btn");
        start->setEnabled(false);
        child<QPlainTextEdit>(*window_, "result_text")->clear();
        bool shown = false;
        DialogHooks::answer_next_dialog([&](QDialog& dialog) {
            shown = true;
            auto& box = static_cast<QMessageBox&>(dialog);
            EXPECT_EQ(box.windowTitle(), "处理失败");
            // The message is passed on unchanged below the fixed first line, angle brackets
            // included.
            EXPECT_EQ(box.text(), "处理过程中出现错误：\n处理失败: 文件<损坏>");
            EXPECT_EQ(box.icon(), QMessageBox::Critical);
            ASSERT_EQ(box.buttons().size(), 1);
            EXPECT_EQ(box.standardButton(box.buttons().front()), QMessageBox::Ok);
            EXPECT_EQ(child<QLabel>(*window_, "status_label")->text(), "处理失败");
            EXPECT_FALSE(start->isEnabled());
            if (how == Close::ClickOpen)
                box.buttons().front()->click();  // its only button
            else
                close_dialog(box, how);
        });
        window_->run_control().process_finished(false, QStringLiteral("处理失败: 文件<损坏>"), QString());
        EXPECT_TRUE(shown);
        EXPECT_TRUE(start->isEnabled());
        // The words 处理失败 appear twice: once from the window's own prefix and once from the
        // message. The log was emptied, so the text begins with the line break that otherwise
        // makes the empty line.
        EXPECT_EQ(log_text(*window_), QStringLiteral("\n❌ 处理失败: 处理失败: 文件<损坏>"));
        EXPECT_TRUE(opened_urls_.empty());
    }
}

TEST_F(WindowTest, FailureDialogNamesTheLogFileWhenThereIsOne) {
    TempDir logs;
    const std::string log_file = logs.file("norvelle.log");
    // An empty reason means success. With a log file open, the failure dialog has a path to name.
    ASSERT_EQ(error_of(log::open_file(log_file)), "");
    QString informative;
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        // Copied out and compared after the dialog has closed, because the text belongs to a box
        // that is then gone.
        informative = static_cast<QMessageBox&>(dialog).informativeText();
        close_dialog(static_cast<QMessageBox&>(dialog), Close::Escape);
    });
    window_->run_control().process_finished(false, QStringLiteral("处理失败: 文件<损坏>"), QString());
    // Closed before the folder holding it is removed, and so that later tests do not find a log
    // file open.
    log::close_file();
    EXPECT_EQ(informative, "详细日志: " + app::display_path(QString::fromStdString(log_file)));
}

// A picture in its cell is one per cell: 全部并排显示 and the in-cell placements grey each other out, saying why.
TEST_F(WindowTest, AStripAndAnInCellPlacementCannotBeChosenTogether) {
    auto* placement = child<QComboBox>(*window_, "placement_combo");
    auto* several = child<QComboBox>(*window_, "several_links_combo");
    // A combo box has no query for a single disabled entry, so the state is read from the item in
    // its model. Entries are found by their stored data, the same words the job gets as
    // parameters, and not by the text on show.
    const auto enabled = [](QComboBox* box, const char* data) {
        auto* model = qobject_cast<QStandardItemModel*>(box->model());
        return model->item(box->findData(QString::fromLatin1(data)))->isEnabled();
    };
    for (const char* in_cell : {"excel-cell", "wps-cell"}) {
        SCOPED_TRACE(in_cell);
        placement->setCurrentIndex(placement->findData(QString::fromLatin1(in_cell)));
        EXPECT_FALSE(enabled(several, "all"));
        // Only the strip conflicts with a picture in its cell; taking the first link gives one
        // picture and stays possible.
        EXPECT_TRUE(enabled(several, "first"));
        EXPECT_NE(several->toolTip().indexOf("只能用于浮动图片"), -1);
    }
    // Both floating placements allow a strip. This one releases the entry again, so that it can be
    // chosen and the opposite direction tested.
    placement->setCurrentIndex(placement->findData(QStringLiteral("floating-sized")));
    EXPECT_TRUE(enabled(several, "all"));
    several->setCurrentIndex(several->findData(QStringLiteral("all")));
    EXPECT_FALSE(enabled(placement, "excel-cell"));
    EXPECT_FALSE(enabled(placement, "wps-cell"));
    EXPECT_TRUE(enabled(placement, "floating"));
    // Leaving 全部并排显示 must give the in-cell placements back, or the user could never reach them
    // again.
    several->setCurrentIndex(0);
    EXPECT_TRUE(enabled(placement, "excel-cell"));
}

TEST_F(WindowTest, JobRunsFromStartToTheCompletionDialog) {
    TempDir work;
    const std::string book = work.file("销售 报表.xlsx");
    // A workbook without a single address: the run needs no server and still goes through every
    // stage to its end.
    make_workbook(R"({"sheets": [{"title": "Sales Q1", "cells": {"A1": "名称", "B2": "没有链接"}}]})", book);
    // Kept to prove at the end that the input workbook was not written to.
    const auto input_bytes = read_file(book);
    answer_pickers({QString::fromStdString(book)});
    child<QPushButton>(*window_, "file_btn")->click();
    // This and the next four settings each differ from their default, so a setting that did not
    // reach the job would show in the parameters below.
    child<QComboBox>(*window_, "height_combo")->setCurrentText("200");
    child<QComboBox>(*window_, "placement_combo")->setCurrentIndex(2);
    child<QCheckBox>(*window_, "cache_check")->setChecked(false);
    child<QComboBox>(*window_, "picture_size_combo")->setCurrentIndex(1);
    child<QComboBox>(*window_, "several_links_combo")->setCurrentIndex(1);
    // Leaves numbers and a sheet name as if from an earlier run; Start has to clear them.
    window_->run_control().update_status_from_signal(StatusRecord{"9/9", "旧的", 1, 1, 2});
    child<QPlainTextEdit>(*window_, "result_text")->setPlainText("上一次运行");

    QString run_folder_seen;
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.windowTitle(), "处理完成");
        EXPECT_FALSE(child<QPushButton>(*window_, "start_btn")->isEnabled());
        // Read while the dialog is open; this is the folder that 打开 must open.
        run_folder_seen = window_->process_thread()->output_dir();
        click_button(box, "打开");
    });
    // The click returns with the job under way. The checks that follow do not run the event loop,
    // so nothing the job reports can reach the window in between.
    child<QPushButton>(*window_, "start_btn")->click();
    // Before the first progress text arrives.
    EXPECT_TRUE(log_text(*window_).isEmpty());
    EXPECT_EQ(child<QLabel>(*window_, "status_label")->text(), "处理中...");
    EXPECT_FALSE(child<QPushButton>(*window_, "start_btn")->isEnabled());
    // The controller's fields are reset together with the labels, not just the texts on show.
    EXPECT_EQ(window_->run_control().current_row(), "0");
    EXPECT_EQ(window_->run_control().total_count(), 0);
    // The labels start again from zero, not from the last run's numbers.
    EXPECT_EQ(child<QLabel>(*window_, "total_count_label")->text(), "共计处理图片链接: 0");
    EXPECT_EQ(child<QLabel>(*window_, "failed_count_label")->text(), "下载图片失败数量: 0");
    EXPECT_EQ(child<QLabel>(*window_, "current_sheet_label")->text(), "当前Sheet名称: 无");
    ProcessThread* job = window_->process_thread();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->input_file(), QString::fromStdString(book));
    // Despite its name this holds a folder: picking the workbook set the output to the folder it
    // lies in.
    EXPECT_EQ(job->output_file(), QString::fromStdString(work.str()));
    EXPECT_EQ(job->params().value("img_height"), "200");
    // Entry 2 of the placement box. The boxes' entries are turned into these words, so moving an
    // entry changes what the job is told.
    EXPECT_EQ(job->params().value("placement"), "wps-cell");
    EXPECT_EQ(job->params().value("use_cache"), "false");
    EXPECT_EQ(job->params().value("picture_size"), "display");
    EXPECT_EQ(job->params().value("several_links"), "first");

    ASSERT_TRUE(wait_for_start_enabled());
    EXPECT_EQ(child<QLabel>(*window_, "status_label")->text(), "处理完成!");
    const QStringList lines = log_text(*window_).split('\n');
    ASSERT_GE(lines.size(), 3);
    // Splitting gives the empty line and the closing line as the last two entries, whatever the
    // job wrote before them.
    EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({"", "✅ 处理完成!"}));
    EXPECT_TRUE(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] )").match(lines.front()).hasMatch()) << lines.front().toStdString();
    ASSERT_FALSE(run_folder_seen.isEmpty());
    ASSERT_EQ(opened_urls_.size(), 1u);
    EXPECT_EQ(opened_urls_[0], QUrl::fromLocalFile(run_folder_seen));
    EXPECT_EQ(read_file(book), input_bytes);

    // A second run replaces the finished job.
    DialogHooks::answer_next_dialog([](QDialog& dialog) { static_cast<QMessageBox&>(dialog).reject(); });
    // The window still holds the finished job; a new start must get past it and end normally.
    child<QPushButton>(*window_, "start_btn")->click();
    EXPECT_NE(window_->process_thread(), nullptr);
    ASSERT_TRUE(wait_for_start_enabled());
}

TEST_F(WindowTest, ARunWithFailuresOffersItsListAndARetryOfWhatFailed) {
    if (!corpus_available()) GTEST_SKIP() << "no corpus";
    const auto png = read_file(corpus_path("images/png/hopper.png"));
    HttpServer server;
    // Two addresses, one good and one that answers 404, give a run with one success and one
    // failure.
    server.route("/ok.png", Reply::ok("image/png", std::string(png.begin(), png.end())));
    server.route("/late.png", Reply::status_only(404));
    TempDir work;
    const std::string book = work.file("book.xlsx");
    // The addresses are put into the text at run time because they come from the server started
    // above.
    make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": ")" + server.url("/ok.png") + R"(", "A2": ")" +
                      server.url("/late.png") + R"("}}]})",
                  book);
    answer_pickers({QString::fromStdString(book)});
    child<QPushButton>(*window_, "file_btn")->click();
    auto* retry = child<QPushButton>(*window_, "retry_btn");
    EXPECT_EQ(retry->text(), "重试失败项");
    // There is nothing to retry before a run has had a failure.
    EXPECT_FALSE(retry->isEnabled());

    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        // The third button appears for a run with failures; the second pass below, which has none,
        // shows only two.
        EXPECT_EQ(button_texts(box), QStringList({"取消", "打开", "查看失败清单"}));
        EXPECT_EQ(box.buttonRole(button_with_text(box, "查看失败清单")), QMessageBox::ActionRole);
        // The failures by what happened, as the list explains them.
        EXPECT_EQ(box.informativeText(),
                  "是否打开输出文件夹？\n有 1 张图片处理失败，详见失败清单。\n图片不存在或链接已失效: 1 张");
        click_button(box, "查看失败清单");
    });
    child<QPushButton>(*window_, "start_btn")->click();
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_EQ(window_->process_thread()->params().value("picture_size"), "full");
    ASSERT_TRUE(wait_for_start_enabled());
    EXPECT_EQ(child<QLabel>(*window_, "failed_count_label")->text(), "失败数量: 1");
    EXPECT_EQ(child<QLabel>(*window_, "total_count_label")->text(), "共计: 2");
    const QString run_folder = window_->process_thread()->output_dir();
    const QString list = window_->process_thread()->failure_list();
    EXPECT_TRUE(list.startsWith(run_folder + "/失败清单_")) << list.toStdString();
    ASSERT_EQ(opened_urls_.size(), 1u);
    // The button opens the list itself and not the run folder, and it is the one address opened.
    EXPECT_EQ(opened_urls_[0], QUrl::fromLocalFile(list));
    ASSERT_TRUE(retry->isEnabled());

    // The second pass fetches only the failed address, into the same run folder.
    server.route("/late.png", Reply::ok("image/png", std::string(png.begin(), png.end())));
    // Forgets the first pass, so that the requests counted later are those of the retry alone.
    server.clear_requests();
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(button_texts(box), QStringList({"取消", "打开"}));
        click_button(box, "取消");
    });
    retry->click();
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*window_, "start_btn")->isEnabled());
    // The check box as it is now holds for the second pass too.
    EXPECT_EQ(window_->process_thread()->params().value("use_cache"), "true");
    ASSERT_TRUE(wait_for_start_enabled());
    // The retry goes on in the same folder instead of making a new one.
    EXPECT_EQ(window_->process_thread()->output_dir(), run_folder);
    EXPECT_TRUE(window_->process_thread()->failure_list().isEmpty());
    // The count covers both passes: one picture from the first and one from the retry.
    EXPECT_EQ(child<QLabel>(*window_, "success_count_label")->text(), "成功数量: 2");
    const auto requests = server.requests();
    // A single request proves that the picture which had succeeded was not fetched again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/late.png");
    EXPECT_FALSE(retry->isEnabled());
}

TEST_F(WindowTest, JobThatFailsBeforeAnyProgressText) {
    TempDir work;
    const std::string book = work.file("a.xlsx");
    make_workbook(R"({"sheets": [{"title": "Sheet1", "cells": {"A1": "x"}}]})", book);
    answer_pickers({QString::fromStdString(book)});
    child<QPushButton>(*window_, "file_btn")->click();
    auto* combo = child<QComboBox>(*window_, "height_combo");
    // The box is not editable, so setCurrentText can only select an entry that exists; the bad
    // height has to be added first.
    combo->addItem("abc");
    combo->setCurrentText("abc");

    QString dialog_text;
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        dialog_text = box.text();
        EXPECT_EQ(box.windowTitle(), "处理失败");
        QTest::keyClick(&box, Qt::Key_Escape);
    });
    child<QPushButton>(*window_, "start_btn")->click();
    ASSERT_TRUE(wait_for_start_enabled());
    EXPECT_EQ(child<QLabel>(*window_, "status_label")->text(), "处理失败");
    // The fixed first line of the dialog, followed by the job's own message with its prefix.
    EXPECT_TRUE(dialog_text.startsWith("处理过程中出现错误：\n处理失败: ")) << dialog_text.toStdString();
    // Nothing but the failure line: no progress text came before it.
    const QString log = log_text(*window_);
    EXPECT_TRUE(log.startsWith("\n❌ 处理失败: 处理失败: ")) << log.toStdString();
    // The one line break is the one before the failure line. A second would mean that some other
    // text had been written.
    EXPECT_EQ(log.count('\n'), 1);
    // The message names the value that could not be used.
    EXPECT_TRUE(log.contains("abc"));
    EXPECT_TRUE(opened_urls_.empty());
    // Nothing was fetched, so there is nothing to retry.
    EXPECT_FALSE(child<QPushButton>(*window_, "retry_btn")->isEnabled());
}

// A small real picture, made here so no corpus is needed.
std::string png_bytes(int width, int height) {
    // A single plain colour is enough: the tests need bytes that decode as a PNG of the given
    // size, not a particular picture.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor("#2980B9"));
    QByteArray bytes;
    // The buffer writes into `bytes` and must be open before the image is saved to it. The result
    // is converted by length, so zero bytes inside the PNG are kept.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The names directly inside a folder, as UTF-8, so that the Chinese file names compare equal to
// the literals. The folder has to exist, or the iterator throws. A set makes the comparison
// independent of the order on disk.
std::set<std::string> names_in(const QString& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(folder.toStdString())))
        names.insert(entry.path().filename().u8string());
    return names;
}

// The run folder's output workbook, or an empty text.
std::string output_workbook(const QString& run_folder) {
    // Takes the first name that carries the marker and returns its full path; the callers check
    // for an empty result before opening it.
    for (const std::string& name : names_in(run_folder))
        if (name.find("_处理完成_") != std::string::npos) return (std::filesystem::u8path(run_folder.toStdString()) / std::filesystem::u8path(name)).u8string();
    return {};
}

// True once the server has recorded a request for exactly this path. Tests wait on it to be sure
// that a transfer is under way before they interfere.
bool requested(const HttpServer& server, const std::string& path) {
    for (const ReceivedRequest& request : server.requests())
        if (request.path == path) return true;
    return false;
}

// A server with quick pictures and one that answers only after 30 s.
class JobWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        server_.route("/a.png", Reply::ok("image/png", png_bytes(40, 30)));
        server_.route("/b.png", Reply::ok("image/png", png_bytes(20, 20)));
        // Answers successfully but with a page instead of a picture, which gives a cell that fails
        // after its download.
        server_.route("/page.html", Reply::ok("text/html", "<html><body>no picture</body></html>"));
        Reply stall = Reply::ok("image/png", png_bytes(10, 10));
        // The delay comes before the head of the answer, so the client gets nothing at all for 30
        // s. A job that reaches this address stays there long enough to be stopped.
        stall.delay_head = std::chrono::milliseconds(30000);
        server_.route("/slow.png", stall);
    }

    // Makes the workbook from {cell: served path or text}, picks it and presses Start.
    std::string start_job(const std::vector<std::pair<std::string, std::string>>& cells) {
        // Goes the way a user does: pick the workbook, then press Start. It returns while the job
        // is running, so a test must wait for what it needs. The output goes to the folder of the
        // workbook.
        QJsonObject sheet_cells;
        for (const auto& [cell, value] : cells) {
            // A value that begins with a slash becomes an address on the test server; anything
            // else is written as it is. So "/a.png" is turned into a link, while "商品" and a full
            // http address stay unchanged.
            const std::string text = value.rfind('/', 0) == 0 ? server_.url(value) : value;
            sheet_cells[QString::fromStdString(cell)] = QString::fromStdString(text);
        }
        const std::string book = work_.file("商品.xlsx");
        make_workbook(QJsonDocument(QJsonObject{{"sheets", QJsonArray{QJsonObject{{"title", "Sheet1"}, {"cells", sheet_cells}}}}})
                          .toJson(QJsonDocument::Compact)
                          .toStdString(),
                      book);
        // One answer for one picker; a second picker in the test would need a new call.
        answer_pickers({QString::fromStdString(book)});
        child<QPushButton>(*window_, "file_btn")->click();
        child<QPushButton>(*window_, "start_btn")->click();
        return book;
    }

    // The bar shows `done` of `total` cells.
    bool shows_cells(int done, int total) {
        // Both numbers have to match, since the maximum alone tells a busy bar, at 0, from one
        // that counts cells.
        auto* bar = child<QProgressBar>(*window_, "progress_bar");
        return bar->maximum() == total && bar->value() == done;
    }

    // Outlives the window: TearDown destroys the window before the members of the fixture go.
    HttpServer server_;
    TempDir work_;
};

TEST_F(JobWindowTest, ProgressBarFollowsTheCellsOfARealJob) {
    // Four cells count: A1, A2, A3 and A5. B1 holds no address and A4 is skipped for holding two.
    // A3 leads to a page and not a picture, but it is still finished, so the bar can reach 4 of 4.
    start_job({{"A1", "/a.png"}, {"B1", "商品"}, {"A2", "/b.png"}, {"A3", "/page.html"},
               {"A4", "http://127.0.0.1:1/a.png http://127.0.0.1:1/b.png"},  // two addresses: skipped, not counted
               {"A5", "/a.png"}});
    auto* bar = child<QProgressBar>(*window_, "progress_bar");
    // Qt shows a progress bar with minimum and maximum both 0 as busy.
    EXPECT_EQ(bar->maximum(), 0) << "busy while the workbook loads";
    // Each value the bar takes; the window shows the cells in batches, so a
    // value may be passed over, never shown out of order.
    std::vector<std::pair<int, int>> seen;
    QObject::connect(bar, &QProgressBar::valueChanged, window_.get(),
                     [&](int value) { seen.emplace_back(value, bar->maximum()); });
    // Placed before the wait, because the end dialog opens from within the event loop that the
    // wait runs.
    DialogHooks::answer_next_dialog([](QDialog& dialog) { click_button(static_cast<QMessageBox&>(dialog), "取消"); });
    ASSERT_TRUE(wait_for_start_enabled());

    // Keeps only the values seen while the bar counted 4 cells; changes during the busy stages at
    // the start and the end are left out.
    std::vector<int> counted;
    for (const auto& [value, maximum] : seen)
        if (maximum == 4) counted.push_back(value);
    ASSERT_FALSE(counted.empty());
    EXPECT_TRUE(std::is_sorted(counted.begin(), counted.end()));
    // Values between may be missing, but the last one may not.
    EXPECT_EQ(counted.back(), 4);
    EXPECT_EQ(std::make_tuple(bar->value(), bar->maximum(), bar->text()), std::make_tuple(4, 4, QString("4 / 4")));
    EXPECT_TRUE(QRegularExpression(R"(^速度: \d+\.\d 张/秒$)").match(child<QLabel>(*window_, "progress_rate_label")->text()).hasMatch())
        << child<QLabel>(*window_, "progress_rate_label")->text().toStdString();
    // With no cell left the time left is a real zero and not the dash shown before the first cell.
    EXPECT_EQ(child<QLabel>(*window_, "progress_eta_label")->text(), "预计剩余: 0:00");
    EXPECT_FALSE(child<QPushButton>(*window_, "stop_btn")->isEnabled());
}

TEST_F(WindowTest, ProgressTextsGiveTheRateAndTheTimeLeft) {
    struct Case {
        int done, total;
        qint64 elapsed_ms;
        const char* rate;
        const char* eta;
    };
    // The rate is cells per second and the time left is the remaining cells divided by it. For 2
    // of 10 in 4 s: 0.5 a second, 8 left, 16 s. For 1 of 7201 in 1 s: 7200 s, written with hours.
    // With no cell done there is no rate, so both show a dash, however much time has passed.
    for (const Case& c : std::vector<Case>{{0, 10, 0, "速度: -", "预计剩余: -"},
                                           {0, 10, 5000, "速度: -", "预计剩余: -"},
                                           {2, 10, 4000, "速度: 0.5 张/秒", "预计剩余: 0:16"},
                                           {3, 10, 1000, "速度: 3.0 张/秒", "预计剩余: 0:03"},  // 2.33 s rounds up
                                           {1, 7201, 1000, "速度: 1.0 张/秒", "预计剩余: 2:00:00"},
                                           {10, 10, 4000, "速度: 2.5 张/秒", "预计剩余: 0:00"}}) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
        EXPECT_EQ(app::progress_rate_text(c.done, c.elapsed_ms), QString::fromUtf8(c.rate));
        EXPECT_EQ(app::progress_eta_text(c.done, c.total, c.elapsed_ms), QString::fromUtf8(c.eta));
    }
    // The window measures from the start of the cells, by the clock seam.
    qint64 now = 1767225600000;
    // The clock reads `now` by reference, so the test moves time on by adding to the variable.
    clock::set_now_for_testing([&now] { return clock::TimePoint(std::chrono::milliseconds(now)); });
    window_->run_control().update_phase(ProcessThread::Phase::Processing);
    window_->run_control().update_cells_counted(10);
    now += 4000;
    // Two of ten cells after 4000 ms, the same figures as the third row of the table, this time
    // through the window.
    window_->run_control().update_cell_finished(2, 10);
    EXPECT_EQ(child<QLabel>(*window_, "progress_rate_label")->text(), "速度: 0.5 张/秒");
    EXPECT_EQ(child<QLabel>(*window_, "progress_eta_label")->text(), "预计剩余: 0:16");
    // No address at all: 0 / 0, never the busy bar.
    window_->run_control().update_cells_counted(0);
    auto* bar = child<QProgressBar>(*window_, "progress_bar");
    // A maximum of 0 would turn the bar into the busy one, so with no cells the maximum has to be
    // something else while the text still says 0 / 0.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->text(), "0 / 0");
}

// A style whose progress chunk is as wide as it is asked to be: wine's Windows
// theme gives 49 px where Fusion gives 9, and the bar's size hint is seven of them.
class ChunkStyle : public QProxyStyle {
public:
    explicit ChunkStyle(int chunk) : chunk_(chunk) {}
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        // Only this one metric is replaced; everything else is passed on to the underlying style,
        // so the rest of the bar keeps its usual size.
        if (metric == PM_ProgressBarChunkWidth) return chunk_;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

private:
    int chunk_;
};

TEST_F(WindowTest, TheTextsOfARunNeverWidenTheContentsBeyondTheOpeningWindow) {
    struct Case {
        // Each case pairs a chunk width with a sheet name, since the bar and the labels can each
        // push the contents wider.
        int chunk;
        const char* sheet;
    };
    // Widgets count in their layouts once shown.
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    auto* central = child<QWidget>(*window_, "central_widget");
    auto* bar = child<QProgressBar>(*window_, "progress_bar");
    // The vertical scroll bar takes its share of the window, as the opening size allows for.
    const int room = window_->width() - window_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, window_.get());
    qint64 now = 1767225600000;
    clock::set_now_for_testing([&now] { return clock::TimePoint(std::chrono::milliseconds(now)); });
    // Sheet names are at most 31 characters long.
    for (const Case& c : std::vector<Case>{{9, "商品"},
                                           {49, "商品"},
                                           {9, "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一"},
                                           {49, "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一"},
                                           {9, "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"}}) {
        // Names the case in any failure message, as the checks in the loop are the same for all.
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + ", sheet " + c.sheet);
        // A widget does not own the style it is given. This one lives for a single round, so the
        // bar has to let go of it before the round ends.
        ChunkStyle style(c.chunk);
        bar->setStyle(&style);
        window_->run_control().update_phase(ProcessThread::Phase::Processing);
        // The number of rows an Excel sheet can have, for the widest row and bar texts.
        window_->run_control().update_cells_counted(1048576);
        window_->run_control().update_status_from_signal(StatusRecord{"1048576/1048576", QString::fromUtf8(c.sheet), 99999, 99999, 99999});
        // The longest rate and time left together: 999.9 per second, a day and more to go.
        now += 100000;
        // The clock has moved on by 100 s, so 99990 cells make 999.9 a second. The 90000000 cells
        // left then take about 90010 s, a little over 25 hours.
        window_->run_control().update_cell_finished(99990, 99990 + 90000000);
        // The layouts take new size hints as the event loop delivers their requests.
        QApplication::processEvents();
        // The smallest width the contents accept. If it were more than the room, the scroll area
        // could not show them without sideways scrolling.
        EXPECT_LE(central->minimumSizeHint().width(), room)
            << "rate " << child<QLabel>(*window_, "progress_rate_label")->text().toStdString() << ", eta "
            << child<QLabel>(*window_, "progress_eta_label")->text().toStdString() << ", bar minimum "
            << bar->minimumSizeHint().width();
        // Back to the default style while the local one still exists.
        bar->setStyle(nullptr);
    }
}

TEST_F(JobWindowTest, StopEndsTheJobWithinASecondAndSavesThePicturesPlacedSoFar) {
    // The third address stalls, so the job stands still with two of four cells done. That gives
    // the stop a fixed point and makes the counts below exact.
    start_job({{"A1", "/a.png"}, {"A2", "/b.png"}, {"A3", "/slow.png"}, {"A4", "/a.png"}});
    ProcessThread* job = window_->process_thread();
    ASSERT_NE(job, nullptr);
    auto* stop = child<QPushButton>(*window_, "stop_btn");
    EXPECT_TRUE(stop->isEnabled());
    // Two pictures placed and the third transfer under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows_cells(2, 4) && requested(server_, "/slow.png"); }, 30000));

    // Started in the first answer and read in the second: the time from the click on 停止 to the end
    // dialog.
    QElapsedTimer since_yes;
    qint64 ended_after_ms = -1;
    // Answers are used in the order they were given: this one for the question, the next one for
    // the dialog at the end of the job.
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.windowTitle(), "停止处理");
        EXPECT_EQ(button_texts(box), QStringList({"继续处理", "停止"}));
        // Started before the click, so that whatever the click itself sets off is included in the
        // time.
        since_yes.start();
        click_button(box, "停止");
    });
    QString end_text;
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        ended_after_ms = since_yes.elapsed();
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.windowTitle(), "已停止");
        end_text = box.text();
        EXPECT_GE(box.width(), 300) << "the minimum width takes effect";
        click_button(box, "取消");
    });
    stop->click();
    ASSERT_TRUE(wait_for_start_enabled(10000));
    // Still -1 if the end dialog never came, which would otherwise pass the upper limit below.
    EXPECT_GE(ended_after_ms, 0);
    EXPECT_LT(ended_after_ms, 1000) << "the stalled transfer is aborted, not waited out";
    EXPECT_EQ(end_text, "已停止: 已处理 2 / 4");
    EXPECT_EQ(child<QLabel>(*window_, "status_label")->text(), "已停止");
    EXPECT_FALSE(stop->isEnabled());
    const QString log = log_text(*window_);
    EXPECT_TRUE(log.endsWith("\n\n已停止: 已处理 2 / 4")) << log.toStdString();
    // The message is in the log twice. The line break after this one shows that it is the job's
    // stamped line, followed by more, and not the closing line checked above.
    EXPECT_TRUE(log.contains("] 已停止: 已处理 2 / 4\n")) << "the job says so too, with its time stamp";
    auto* bar = child<QProgressBar>(*window_, "progress_bar");
    // The bar stays where the job stopped and does not jump to the end.
    EXPECT_EQ(std::make_tuple(bar->value(), bar->maximum()), std::make_tuple(2, 4));

    // The run folder is complete: both pictures, no partial download, the saved workbook.
    const QString run_folder = job->output_dir();
    // The names begin with row and column counted from 1, so these are the pictures of A1 and A2.
    // An exact set also shows that no leftover of the third download remains.
    EXPECT_EQ(names_in(run_folder + "/原图"), (std::set<std::string>{"1_1_Sheet1.png", "2_1_Sheet1.png"}));
    EXPECT_EQ(names_in(run_folder + "/压缩后图片"), (std::set<std::string>{"1_1_Sheet1.png", "2_1_Sheet1.png"}));
    const std::string saved = output_workbook(run_folder);
    ASSERT_FALSE(saved.empty());
    const QJsonObject report = inspect_workbook(saved);
    ASSERT_FALSE(report.contains("error")) << report["error"].toString().toStdString();
    const QJsonObject sheet = report_sheet(report, "Sheet1");
    QSet<int> picture_rows;
    // In the report the rows count from 0, so 0 and 1 are the cells A1 and A2.
    for (const QJsonValue& picture : sheet["images"].toArray()) picture_rows.insert(picture.toObject()["from_row"].toInt());
    EXPECT_EQ(picture_rows, (QSet<int>{0, 1}));
    const QJsonObject cells = sheet["cells"].toObject();
    EXPECT_EQ(cells["A3"].toObject()["value"].toString().toStdString(), server_.url("/slow.png")) << "the cut-short cell keeps its address";
    // A4 was never reached and has to keep its address too, although the same picture had been
    // fetched for A1.
    EXPECT_EQ(cells["A4"].toObject()["value"].toString().toStdString(), server_.url("/a.png"));
    // The workbook saved after a stop must also open in another program, not just pass this
    // suite's own check.
    EXPECT_TRUE(succeeded(libreoffice_check({saved})));
}

TEST_F(JobWindowTest, ClosingDuringAJobAsksAndAYesStopsAndSavesIt) {
    window_->show();
    start_job({{"A1", "/slow.png"}});
    // Closes only once the transfer is under way; before that the job might still be loading the
    // workbook.
    ASSERT_TRUE(QTest::qWaitFor([&] { return requested(server_, "/slow.png"); }, 30000));
    DialogHooks::answer_next_dialog([](QDialog& dialog) { click_button(static_cast<QMessageBox&>(dialog), "继续处理"); });
    // 继续处理 refuses the close: the window stays and the job is not touched.
    EXPECT_FALSE(window_->close());
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->process_thread()->isRunning());

    DialogHooks::answer_next_dialog([](QDialog& dialog) { click_button(static_cast<QMessageBox&>(dialog), "停止"); });
    QElapsedTimer timer;
    timer.start();
    // After 停止 the close goes through within the call itself. The server would hold its answer for
    // 30 s, so the short time shows that the transfer was cut off.
    EXPECT_TRUE(window_->close());
    EXPECT_LT(timer.elapsed(), 1000);
    // The job's thread has ended by the time close() returns, so its folder and workbook can be
    // read without waiting.
    EXPECT_FALSE(window_->process_thread()->isRunning());
    const QString run_folder = window_->process_thread()->output_dir();
    // The folder is there but empty, as the only picture was still on its way.
    EXPECT_TRUE(names_in(run_folder + "/原图").empty());
    const std::string saved = output_workbook(run_folder);
    ASSERT_FALSE(saved.empty());
    const QJsonObject cells = report_sheet(inspect_workbook(saved), "Sheet1")["cells"].toObject();
    EXPECT_EQ(cells["A1"].toObject()["value"].toString().toStdString(), server_.url("/slow.png"));
    // What the job sent last is delivered now and shows no dialog (the guard
    // would fail an unanswered one).
    QTest::qWait(200);
    // Destroyed inside the test, after the last events were delivered; TearDown then finds an
    // empty pointer, which is harmless.
    window_.reset();
}

TEST_F(JobWindowTest, TheStopQuestionGoesOnUnlessAnsweredStopAndClosesWhenTheJobEnds) {
    start_job({{"A1", "/a.png"}, {"A2", "/b.png"}, {"A3", "/slow.png"}, {"A4", "/a.png"}});
    ProcessThread* job = window_->process_thread();
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows_cells(2, 4) && requested(server_, "/slow.png"); }, 30000));
    auto* stop = child<QPushButton>(*window_, "stop_btn");
    // Neither way of closing the question is a yes, so the job must go on each time and Stop must
    // work again for the next round.
    for (Close how : {Close::Escape, Close::CloseButton}) {
        bool shown = false;
        DialogHooks::answer_next_dialog([&](QDialog& dialog) {
            shown = true;
            auto& box = static_cast<QMessageBox&>(dialog);
            EXPECT_EQ(box.objectName(), "stop_question");
            EXPECT_EQ(box.text(), "确定要停止处理吗？");
            EXPECT_EQ(box.informativeText(), "已放置的图片会保存到新的工作簿中。");
            EXPECT_EQ(box.icon(), QMessageBox::Question);
            EXPECT_EQ(box.buttonRole(button_with_text(box, "继续处理")), QMessageBox::RejectRole);
            EXPECT_EQ(box.buttonRole(button_with_text(box, "停止")), QMessageBox::AcceptRole);
            // Pressing Enter by accident therefore keeps the job running.
            EXPECT_EQ(box.defaultButton(), button_with_text(box, "继续处理"));
            close_dialog(box, how);
        });
        // The click returns after the question was answered, so the checks follow without a wait.
        stop->click();
        EXPECT_TRUE(shown);
        EXPECT_TRUE(job->isRunning()) << "only 停止 stops";
        EXPECT_TRUE(stop->isEnabled());
    }

    // The job ends while the question is open: the question closes unanswered
    // (else the modal guard fails the test) and the stopped dialog follows.
    bool stopped_dialog = false;
    // This answer does not close the question. It only asks the job to finish, so the box can go
    // away only because the run has ended.
    DialogHooks::answer_next_dialog([&](QDialog&) { job->request_finish_early(); });
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        stopped_dialog = true;
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.objectName(), "stopped_dialog");
        EXPECT_EQ(box.defaultButton(), button_with_text(box, "打开"));
        close_dialog(box, Close::Escape);
    });
    // Both dialogs come and go inside this one click: the question closes when the job ends, and
    // the stopped dialog follows.
    stop->click();
    EXPECT_TRUE(stopped_dialog);
    // The dialog follows the job's last signal, which its thread sends just before it ends.
    EXPECT_TRUE(job->wait(10000));
    // The button is back before the thread is waited for, since it depends on the job's last
    // signal and not on the end of its thread.
    EXPECT_TRUE(child<QPushButton>(*window_, "start_btn")->isEnabled());
    EXPECT_EQ(child<QLabel>(*window_, "status_label")->text(), "已停止");
    EXPECT_TRUE(opened_urls_.empty()) << "Escape is 取消";
}

TEST_F(WindowTest, ADroppedWorkbookIsPickedAsIfChosenWithBrowse) {
    TempDir folder;
    // The ending is in capitals to show that its case does not matter.
    const QString book = QString::fromStdString(folder.file("拖入 报表.XLSX"));
    const QString other = QString::fromStdString(folder.file("other.xlsx"));
    const QString notes = QString::fromStdString(folder.file("notes.txt"));
    // The files hold a single letter and are no real workbooks: a drop is accepted by name and
    // existence, and the content is not looked at here.
    for (const QString& path : {book, other, notes}) write_file(path.toStdString(), std::string("x"));
    // An event only points to its data and does not own it, so the caller keeps the returned
    // pointer until the event has been handled.
    auto mime_with = [](const QList<QUrl>& urls) {
        auto* mime = new QMimeData;
        mime->setUrls(urls);
        return std::unique_ptr<QMimeData>(mime);
    };
    auto drag_accepted = [&](const QList<QUrl>& urls) {
        const auto mime = mime_with(urls);
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window_.get(), &enter);
        // The acceptance of the enter event is what tells the user whether a drop would be taken.
        return enter.isAccepted();
    };
    EXPECT_TRUE(window_->acceptDrops());
    // The refused drags are a file of another type, two workbooks at once, an address on the web
    // and a workbook that does not exist.
    EXPECT_FALSE(drag_accepted({QUrl::fromLocalFile(notes)}));
    EXPECT_FALSE(drag_accepted({QUrl::fromLocalFile(book), QUrl::fromLocalFile(other)}));
    EXPECT_FALSE(drag_accepted({QUrl("https://example.com/a.xlsx")}));
    EXPECT_FALSE(drag_accepted({QUrl::fromLocalFile(folder.file("gone.xlsx").c_str())}));
    EXPECT_TRUE(drag_accepted({QUrl::fromLocalFile(book)}));

    // An output folder set beforehand, to show that a drop replaces it just as the picker does.
    child<QLineEdit>(*window_, "output_path")->setText("/somewhere/else");
    const auto mime = mime_with({QUrl::fromLocalFile(book)});
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(child<QLineEdit>(*window_, "file_path")->text(), book);
    EXPECT_EQ(child<QLineEdit>(*window_, "output_path")->text(), QString::fromStdString(folder.str()));
    // Its folder is where the next picker opens.
    answer_pickers({QString()});
    child<QPushButton>(*window_, "file_btn")->click();
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].start_dir, QString::fromStdString(folder.str()));
}

TEST_F(WindowTest, QtsOwnButtonsAreInChinese) {
    // No text is set here, so the captions come from the translation that is installed for Qt's
    // own strings.
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "确定");
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "取消");
}

}  // namespace
}  // namespace norvelle::test

namespace norvelle::test {
namespace {

// 图片来源: the folder and the pattern rows show for their source only, a
// missing folder stops the start, and what is chosen reaches the job.
TEST_F(WindowTest, TheImageSourceRowsReachTheJob) {
    if (!corpus_available()) GTEST_SKIP() << "no corpus";
    // The entries by index: 0 takes the addresses in the cells, 1 a folder of pictures, 2 a
    // pattern for addresses.
    auto* source = child<QComboBox>(*window_, "image_source_combo");
    auto* folder_edit = child<QLineEdit>(*window_, "image_folder_path");
    auto* pattern_edit = child<QLineEdit>(*window_, "url_template_edit");
    auto* code_edit = child<QLineEdit>(*window_, "code_column_edit");
    EXPECT_EQ(source->currentText(), "单元格中的链接");
    // The window is not shown in this test; isVisibleTo still tells which rows would be visible
    // inside it.
    EXPECT_FALSE(folder_edit->isVisibleTo(window_.get()));
    EXPECT_FALSE(pattern_edit->isVisibleTo(window_.get()));
    EXPECT_FALSE(code_edit->isVisibleTo(window_.get()));
    source->setCurrentIndex(2);
    EXPECT_TRUE(pattern_edit->isVisibleTo(window_.get()));
    EXPECT_FALSE(folder_edit->isVisibleTo(window_.get()));
    source->setCurrentIndex(1);
    EXPECT_TRUE(folder_edit->isVisibleTo(window_.get()));
    EXPECT_TRUE(code_edit->isVisibleTo(window_.get()));
    EXPECT_EQ(code_edit->text(), "货号");

    TempDir work;
    const std::string book = work.file("商品.xlsx");
    // Two codes, K1 and K2, in the column headed 货号, which is the name the code field starts with.
    // Only K1 gets a picture below, so the run ends with one success and one failure.
    make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "名称", "B1": "货号", "A2": "甲", "B2": "K1",
                      "A3": "乙", "B3": "K2"}}]})", book);
    const std::string pictures = work.file("照片");
    std::filesystem::create_directories(std::filesystem::u8path(pictures));
    const auto png = read_file(corpus_path("images/png/hopper.png"));
    write_file(pictures + "/K1-1.png", png);
    // Two answers: the first for the workbook, the second kept for the picture folder, which is
    // chosen only after the refused start.
    answer_pickers({QString::fromStdString(book), QString::fromStdString(pictures)});
    child<QPushButton>(*window_, "file_btn")->click();

    // No folder yet: the start says what is missing and runs nothing.
    child<QPushButton>(*window_, "start_btn")->click();
    // A refused start creates no job object at all.
    EXPECT_EQ(window_->process_thread(), nullptr);
    EXPECT_TRUE(log_text(*window_).endsWith("错误: 请选择图片文件夹")) << log_text(*window_).toStdString();

    child<QPushButton>(*window_, "image_folder_btn")->click();
    EXPECT_EQ(requests_.back().kind, PickerRequest::Kind::ExistingDirectory);
    EXPECT_EQ(folder_edit->text(), QString::fromStdString(pictures));
    child<QLineEdit>(*window_, "target_column_edit")->setText("C");
    DialogHooks::answer_next_dialog([](QDialog& dialog) { static_cast<QMessageBox&>(dialog).reject(); });
    child<QPushButton>(*window_, "start_btn")->click();
    ProcessThread* job = window_->process_thread();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->params().value("image_source"), "folder");
    EXPECT_EQ(job->params().value("image_folder"), QString::fromStdString(pictures));
    EXPECT_EQ(job->params().value("code_column"), "货号");
    EXPECT_EQ(job->params().value("target_column"), "C");
    // The pattern belongs to the other source, so it is left out altogether and not passed on as
    // an empty text.
    EXPECT_FALSE(job->params().contains("url_template"));
    ASSERT_TRUE(wait_for_start_enabled());
    EXPECT_EQ(child<QLabel>(*window_, "success_count_label")->text(), "成功数量: 1");
    EXPECT_EQ(child<QLabel>(*window_, "failed_count_label")->text(), "失败数量: 1");
    EXPECT_FALSE(job->failure_list().isEmpty());

    // Back to the cells' addresses: none of the code settings go with the job.
    source->setCurrentIndex(0);
    DialogHooks::answer_next_dialog([](QDialog& dialog) { static_cast<QMessageBox&>(dialog).reject(); });
    child<QPushButton>(*window_, "start_btn")->click();
    ASSERT_NE(window_->process_thread(), nullptr);
    for (const char* key : {"image_source", "image_folder", "code_column", "target_column"})
        EXPECT_FALSE(window_->process_thread()->params().contains(key)) << key;
    ASSERT_TRUE(wait_for_start_enabled());
}

}  // namespace
}  // namespace norvelle::test

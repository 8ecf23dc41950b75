// 工具 > 图片导出与转换: the dialog runs both jobs with the window's run control.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <filesystem>

#include "app/dialog_fit.h"
#include "app/dialog_hooks.h"
#include "app/main_window.h"
#include "app/picture_tools_dialog.h"
#include "app_fixture.h"

namespace norvelle::test {
namespace {

using app::DialogHooks;

// Fixture for tests that drive the picture tools dialog, through the window's menu action or built
// directly. The acceptance is recorded after the base set-up, so a test body can construct a
// window at once.
class PictureToolsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        record_acceptance();
    }
};

// Looks for a descendant at any depth that matches both the type and the object name. A miss is a
// non-fatal failure: the test goes on and the caller gets null.
template <typename T>
T* child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Polls every 50 ms, at most 1200 times, so it gives up after about a minute. QTest::qWait runs
// the event loop, which lets the job's events and its end dialog through. An enabled button
// returns at once, so call this after the click that starts a run.
bool wait_until_enabled(QPushButton* button) {
    for (int i = 0; i < 1200 && !button->isEnabled(); ++i) QTest::qWait(50);
    return button->isEnabled();
}

TEST_F(PictureToolsTest, TheToolsMenuOpensTheDialogWithTheWindowsPaths) {
    ExcelImageApp window;
    auto* action = window.findChild<QAction*>(QStringLiteral("picture_tools_action"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), QStringLiteral("图片导出与转换..."));
    bool shown = false;
    // The answer must be in place before trigger(): `shown` is checked as soon as that call
    // returns, so the dialog has to open and be rejected inside it.
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        shown = true;
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("图片导出与转换"));
        EXPECT_TRUE(child<QRadioButton>(dialog, "export_radio")->isChecked());
        // isVisibleTo asks whether the widget would show once the dialog does, so it tests the
        // choice of rows and not the state of the screen.
        EXPECT_TRUE(child<QLineEdit>(dialog, "name_column_edit")->isVisibleTo(&dialog));
        EXPECT_FALSE(child<QComboBox>(dialog, "convert_placement_combo")->isVisibleTo(&dialog));
        child<QRadioButton>(dialog, "convert_radio")->click();
        EXPECT_FALSE(child<QLineEdit>(dialog, "name_column_edit")->isVisibleTo(&dialog));
        EXPECT_TRUE(child<QComboBox>(dialog, "convert_placement_combo")->isVisibleTo(&dialog));
        // It fits the smaller of the screens the window is made for, title bar included.
        EXPECT_LE(dialog.minimumSizeHint().height(), 720 - app::FRAME_HEIGHT_ALLOWANCE);
        EXPECT_LE(dialog.height(), 720 - app::FRAME_HEIGHT_ALLOWANCE);
        EXPECT_LE(dialog.width(), 1280 - app::FRAME_WIDTH_ALLOWANCE);
        dialog.reject();
    });
    action->trigger();
    EXPECT_TRUE(shown);
}

TEST_F(PictureToolsTest, AnExportEndsInTheCompletionDialogAndABadSheetInTheFailureDialog) {
    NORVELLE_REQUIRE_REFERENCES();
    TempDir out;
    app::PictureToolsDialog dialog(QString::fromStdString(reference_workbook("embed_image13.xlsx")), QString::fromStdString(out.str()));
    auto* start = child<QPushButton>(dialog, "picture_start_btn");
    child<QLineEdit>(dialog, "sheet_edit")->setText(QStringLiteral("Sheet3"));
    bool done = false;
    DialogHooks::answer_next_dialog([&](QDialog& box) {
        done = true;
        EXPECT_EQ(box.windowTitle(), QStringLiteral("处理完成"));
        click_button(static_cast<QMessageBox&>(box), QStringLiteral("取消"));
    });
    start->click();
    ASSERT_TRUE(wait_until_enabled(start));
    EXPECT_TRUE(done);
    EXPECT_EQ(child<QLabel>(dialog, "picture_status_label")->text(), QStringLiteral("处理完成!"));
    EXPECT_TRUE(child<QPlainTextEdit>(dialog, "picture_result_text")->toPlainText().contains(QStringLiteral("- 导出图片: 3 张")));
    int files = 0;
    // The pictures lie in a folder below `out`, hence two nested loops. The comparison adds 1 for
    // a .png file and 0 for another, so the 3 here must agree with the count in the result text.
    for (const auto& folder : std::filesystem::directory_iterator(out.path()))
        for (const auto& f : std::filesystem::directory_iterator(folder.path())) files += f.path().extension() == ".png";
    EXPECT_EQ(files, 3);

    // A conversion on a sheet the workbook lacks: the failure dialog names the sheets it has.
    child<QRadioButton>(dialog, "convert_radio")->click();
    child<QLineEdit>(dialog, "sheet_edit")->setText(QStringLiteral("没有这张表"));
    bool failed = false;
    // The export used up the first answer, so the second run on the same dialog needs its own.
    DialogHooks::answer_next_dialog([&](QDialog& box) {
        failed = true;
        EXPECT_EQ(box.windowTitle(), QStringLiteral("处理失败"));
        EXPECT_TRUE(static_cast<QMessageBox&>(box).text().contains(QStringLiteral("已有的工作表: Sheet1, Sheet2, Sheet3")))
            << static_cast<QMessageBox&>(box).text().toStdString();
        box.accept();
    });
    start->click();
    ASSERT_TRUE(wait_until_enabled(start));
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace norvelle::test

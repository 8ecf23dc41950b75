// The tutorial dialog, the support panel and the icons.
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "app/dialog_hooks.h"
#include "app/main_window.h"
#include "app_fixture.h"
#include "common/log.h"

#include <stdexcept>

namespace norvelle::test {
namespace {

using app::DialogHooks;

// Fixture for the tutorial and support tests. The acceptance is recorded before the test body,
// because each test builds its own window, some of them only after changing what the window will
// find, such as the icons.
class TutorialTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        record_acceptance();
    }
};

TEST_F(TutorialTest, DialogTextsAndTheWaysToCloseIt) {
    ExcelImageApp window;
    auto* log = window.findChild<QPlainTextEdit*>("result_text");
    // The first two entries are button texts and are clicked as such; the last two name ways to
    // close the box without a button. Only 图文教程 may open the page.
    for (const char* how : {"图文教程", "关闭", "escape", "close"}) {
        SCOPED_TRACE(how);
        // One window serves all four rounds, so the recorded addresses and the log are set back
        // each time; otherwise the first round's page would count in the later ones.
        opened_urls_.clear();
        log->setPlainText("[09:00:00] 之前");
        DialogHooks::answer_next_dialog([how](QDialog& dialog) {
            auto& box = static_cast<QMessageBox&>(dialog);
            EXPECT_EQ(box.windowTitle(), "使用教程");
            EXPECT_EQ(box.textFormat(), Qt::RichText);
            const QString text = box.text();
            EXPECT_TRUE(text.startsWith("<h3>Norvelle v3.1</h3>")) << text.toStdString();
            // Checks order as well as presence: each search starts where the previous step was
            // found. A step that comes too early is not found, indexOf gives -1, and -1 is below
            // `at`.
            int at = 0;
            for (const char* step : {"<p>1. 选择包含图片链接的Excel文件</p>", "<p>2. 选择导出位置</p>",
                                     "<p>3. 设置EXCEL中图片高度</p>", "<p>4. 点击开始按钮进行处理</p>",
                                     "<p><br>教程: <a href=\"https://norvelle.example.com/excel/tutorial.html\">"
                                     "点击查看图文教程</a></p>"}) {
                const int found = text.indexOf(QString::fromUtf8(step), at);
                EXPECT_GE(found, at) << step;
                if (found >= 0) at = found;
            }
            EXPECT_EQ(box.icon(), QMessageBox::NoIcon);
            EXPECT_EQ(button_texts(box), QStringList({"图文教程", "关闭"}));
            EXPECT_EQ(box.buttonRole(button_with_text(box, "图文教程")), QMessageBox::ActionRole);
            // The single button with the reject role is what QMessageBox uses for Escape and for
            // the window's close button, so both of those end like 关闭.
            EXPECT_EQ(box.buttonRole(button_with_text(box, "关闭")), QMessageBox::RejectRole);
            // `how` is a character pointer; as a std::string it is compared by content, not by
            // address.
            const std::string way = how;
            if (way == "escape")
                QTest::keyClick(&box, Qt::Key_Escape);
            else if (way == "close")
                box.close();
            else
                click_button(box, QString::fromUtf8(how));
        });
        window.findChild<QPushButton*>("tutorial_btn")->click();
        if (std::string(how) == "图文教程") {
            ASSERT_EQ(opened_urls_.size(), 1u);
            EXPECT_EQ(opened_urls_[0], QUrl("https://norvelle.example.com/excel/tutorial.html"));
            EXPECT_EQ(opened_urls_[0].path(), "/excel/tutorial.html");
            EXPECT_EQ(log->toPlainText(), "[09:00:00] 之前\n已打开教程页面");
        } else {
            EXPECT_TRUE(opened_urls_.empty());
            EXPECT_EQ(log->toPlainText(), "[09:00:00] 之前");
        }
    }
}

TEST_F(TutorialTest, WithoutABrowserTheLogSaysSoAndGivesTheAddress) {
    ExcelImageApp window;
    // An opener that returns false stands for a system that could not open the page; the log must
    // then carry the full address for the user to copy.
    DialogHooks::set_url_opener([](const QUrl&) { return false; });
    DialogHooks::answer_next_dialog([](QDialog& dialog) { click_button(static_cast<QMessageBox&>(dialog), "图文教程"); });
    window.show_tutorial();
    EXPECT_EQ(window.findChild<QPlainTextEdit*>("result_text")->toPlainText(),
              "无法打开浏览器，请手动访问教程页面: https://norvelle.example.com/excel/tutorial.html");
}

TEST_F(TutorialTest, AFailureWhileOpeningThePageIsReportedAndTheWindowCarriesOn) {
    ExcelImageApp window;
    // The body only throws, so the return type has to be written out to match an opener that
    // returns bool.
    DialogHooks::set_url_opener([](const QUrl&) -> bool { throw std::runtime_error("浏览器不可用"); });
    DialogHooks::answer_next_dialog([](QDialog& dialog) { click_button(static_cast<QMessageBox&>(dialog), "图文教程"); });
    log::Capture capture;
    window.show_tutorial();
    EXPECT_EQ(window.findChild<QPlainTextEdit*>("result_text")->toPlainText(), "打开教程出错: 浏览器不可用");
    // The exception's text goes to two places with different prefixes: the window's log for the
    // user and an error entry in the program's log.
    EXPECT_EQ(capture.messages(log::Level::Error), std::vector<std::string>{"显示教程时出错: 浏览器不可用"});
}

TEST_F(TutorialTest, SupportPanelAndIcons) {
    // Has to come before the window is built, since the window, the button and the QR label are
    // checked for their pictures straight after construction.
    install_icons();
    ExcelImageApp window;
    EXPECT_FALSE(window.windowIcon().isNull());
    auto* tutorial = window.findChild<QPushButton*>("tutorial_btn");
    EXPECT_EQ(tutorial->text(), "使用教程");
    EXPECT_FALSE(tutorial->icon().isNull());
    EXPECT_EQ(tutorial->minimumHeight(), 60);
    EXPECT_EQ(tutorial->maximumHeight(), 60);

    auto* group = window.findChild<QGroupBox*>("support_group");
    EXPECT_EQ(group->title(), "售后支持");
    auto* text = window.findChild<QTextEdit*>("support_text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(),
              "如有问题或需开票，请扫码添加客服微信（norvelle-kf）\n为避免侵权和下载受限，请确保您拥有图片链接的使用权");
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(text->minimumHeight(), 66);
    EXPECT_EQ(text->maximumHeight(), 66);
    // Both paragraphs bold red, the ID blue.
    for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
        // A fragment is a run of characters in one format. The ID has its own colour, so it forms
        // its own fragment and can be told from the red text around it.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const bool is_id = fragment.text().contains("norvelle-kf");
            SCOPED_TRACE(fragment.text().toStdString());
            EXPECT_EQ(fragment.charFormat().foreground().color(), QColor(is_id ? "#2980B9" : "#E74C3C"));
            EXPECT_EQ(fragment.charFormat().fontWeight(), QFont::Bold);
        }
    }
    window.show();
    QTest::keyClicks(text, "x");
    // Neither paragraph contains an x, so one could only have come from the key press.
    EXPECT_FALSE(text->toPlainText().contains('x'));

    auto* qr = window.findChild<QLabel*>("qr_label");
    EXPECT_EQ(qr->pixmap(Qt::ReturnByValue).size(), QSize(100, 100));
    EXPECT_EQ(qr->alignment(), Qt::AlignCenter);
}

TEST_F(TutorialTest, WithoutTheIconsFolderTheWindowHasNoIcons) {
    ExcelImageApp window;
    EXPECT_TRUE(window.windowIcon().isNull());
    EXPECT_TRUE(window.findChild<QPushButton*>("tutorial_btn")->icon().isNull());
    auto* qr = window.findChild<QLabel*>("qr_label");
    // The label itself must exist without its picture; only the pixmap is null.
    ASSERT_NE(qr, nullptr);
    EXPECT_TRUE(qr->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_NE(window.findChild<QGroupBox*>("support_group"), nullptr);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
}

}  // namespace
}  // namespace norvelle::test

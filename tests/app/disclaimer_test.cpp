// The first-run disclaimer: the record file, the dialog and the gate.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "app/dialog_hooks.h"
#include "app/disclaimer.h"
#include "app/main_window.h"
#include "app/resources.h"
#include "app_fixture.h"
#include "common/log.h"

#ifndef NORVELLE_GATE_DRIVER
#error "NORVELLE_GATE_DRIVER names the start-up driver"
#endif

namespace norvelle::test {
namespace {

using app::DialogHooks;

// Drives the first-run disclaimer through its record file, by building ExcelImageApp in this
// process and by starting a separate driver process. The window's constructor runs the dialog, so
// a test has to queue its answer with answer_next_dialog before it builds the window. The outcome
// is then read from disclaimer_declined(), the record on disk and the captured log. The clock is
// pinned to one moment, which lets a newly written record be compared with this text byte for
// byte.
const char* const RECORD_AT_09_07_03 =
    "{\n  \"disclaimer_accepted\": true,\n  \"accept_time\": \"2026-03-05 09:07:03\"\n}";

std::string file_text(const std::string& path) {
    const auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Month 3, day 5, hour 9, minute 7 and second 3 are all below ten, so the expected "2026-03-05
// 09:07:03" also proves the zero padding of each part.
class DisclaimerTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        clock::set_now_for_testing([] { return local_time_point(2026, 3, 5, 9, 7, 3); });
    }
    // Ticks the box and clicks "同意".
    static void agree(QDialog& dialog) {
        auto& box = static_cast<DisclaimerDialog&>(dialog);
        // The tick has to come first: the accept button is disabled until then, and click() on a
        // disabled button does nothing, which would leave the dialog open.
        box.checkbox()->setChecked(true);
        box.accept_button()->click();
    }
};

TEST_F(DisclaimerTest, FirstStartShowsTheDialogAndAgreeingRecordsTheAcceptance) {
    ASSERT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_FALSE(app::check_disclaimer_agreement());

    bool shown = false;
    DialogHooks::answer_next_dialog([&](QDialog& dialog) {
        shown = true;
        auto* box = qobject_cast<DisclaimerDialog*>(&dialog);
        // A fatal assertion returns from this callback alone, not from the test, so the dialog
        // would then be left without a click.
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "免责声明");
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(box->textFormat(), Qt::RichText);
        // The exact headings in order, then the bold closing sentence.
        const QString text = box->text();
        // Each search starts at the previous match, so a heading that exists but stands too early
        // gives -1 and fails. After a miss the position stays put, and the remaining parts are
        // still checked.
        int at = 0;
        for (const char* part : {"<h3>免责声明</h3>", "<h4>用户责任</h4>", "<h4>工具限制</h4>", "<h4>风险自担</h4>",
                                 "<h4>禁止用途</h4>", "<h4>免责范围</h4>", "<b>继续使用本工具即视为已阅读并同意以上条款。</b>"}) {
            const int found = text.indexOf(QString::fromUtf8(part), at);
            EXPECT_GE(found, 0) << part;
            if (found >= 0) at = found;
        }
        EXPECT_EQ(button_texts(*box), QStringList({"不同意", "同意"}));
        EXPECT_EQ(box->buttonRole(button_with_text(*box, "不同意")), QMessageBox::RejectRole);
        EXPECT_EQ(box->buttonRole(box->accept_button()), QMessageBox::AcceptRole);
        EXPECT_EQ(box->defaultButton(), box->accept_button());
        EXPECT_EQ(box->checkbox()->text(), "我已阅读并同意以上免责声明");
        EXPECT_FALSE(box->checkbox()->isChecked());
        EXPECT_FALSE(box->accept_button()->isEnabled());
        EXPECT_TRUE(button_with_text(*box, "不同意")->isEnabled());

        // The check box sits in the grid's last row, below the button row, across all columns.
        auto* grid = qobject_cast<QGridLayout*>(box->layout());
        ASSERT_NE(grid, nullptr);
        // The grid holds the check box's parent widget, not the check box itself. If that parent
        // were not in the grid, getItemPosition would leave these values alone, and row -1 would
        // fail the comparison with the last row.
        int row = -1, column = -1, row_span = 0, column_span = 0;
        grid->getItemPosition(grid->indexOf(box->checkbox()->parentWidget()), &row, &column, &row_span, &column_span);
        int buttons_row = -1, unused = 0;
        grid->getItemPosition(grid->indexOf(box->findChild<QDialogButtonBox*>()), &buttons_row, &unused, &unused, &unused);
        EXPECT_EQ(row, grid->rowCount() - 1);
        EXPECT_GT(row, buttons_row);
        EXPECT_EQ(column, 0);
        EXPECT_EQ(column_span, grid->columnCount());
        EXPECT_GT(box->checkbox()->mapTo(box, QPoint()).y(), box->accept_button()->mapTo(box, QPoint()).y());

        // "同意" follows the box, both ways.
        box->checkbox()->click();
        // The box starts unticked, so the three clicks go on, off, on; the last leaves the button
        // enabled for the click that closes the dialog.
        EXPECT_TRUE(box->accept_button()->isEnabled());
        box->checkbox()->click();
        EXPECT_FALSE(box->accept_button()->isEnabled());
        box->checkbox()->click();
        box->accept_button()->click();
    });
    log::Capture capture;
    ExcelImageApp window;
    EXPECT_TRUE(shown);
    EXPECT_FALSE(window.disclaimer_declined());
    EXPECT_NE(window.findChild<QWidget*>("start_btn"), nullptr);
    EXPECT_EQ(file_text(config_path()), RECORD_AT_09_07_03);
    EXPECT_TRUE(capture.messages().empty());

    // The next start shows no dialog (the guard fails an unanswered one).
    EXPECT_TRUE(app::check_disclaimer_agreement());
    ExcelImageApp second;
    EXPECT_FALSE(second.disclaimer_declined());
}

// A QPointer turns null when its object is destroyed, so it shows whether the dialog's destructor
// takes the check box with it although the dialog was never executed. Asserting first that it is
// set keeps the final null check from passing trivially.
TEST_F(DisclaimerTest, ADialogThatNeverRanStillFreesItsCheckBox) {
    QPointer<QCheckBox> checkbox;
    {
        DisclaimerDialog dialog;
        checkbox = dialog.checkbox();
        ASSERT_FALSE(checkbox.isNull());
    }
    EXPECT_TRUE(checkbox.isNull());
}

// The three rounds share one record path, so each also depends on the previous one leaving no
// file: an accepted record would keep the next dialog from showing.
TEST_F(DisclaimerTest, DecliningBuildsNothingAndWritesNothing) {
    for (const char* how : {"不同意", "escape", "close"}) {
        SCOPED_TRACE(how);
        DialogHooks::answer_next_dialog([how](QDialog& dialog) {
            auto& box = static_cast<DisclaimerDialog&>(dialog);
            box.checkbox()->setChecked(true);  // ticking alone agrees to nothing
            if (std::string(how) == "escape")
                QTest::keyClick(&box, Qt::Key_Escape);
            else if (std::string(how) == "close")
                box.close();
            else
                click_button(box, "不同意");
        });
        log::Capture capture;
        ExcelImageApp window;
        EXPECT_TRUE(window.disclaimer_declined());
        EXPECT_EQ(window.centralWidget(), nullptr);
        EXPECT_FALSE(std::filesystem::exists(config_path()));
        EXPECT_TRUE(capture.messages().empty());
    }
}

TEST_F(DisclaimerTest, RecordContentsDecideWhetherTheDialogShows) {
    struct Case {
        const char* name;
        std::string content;
        bool accepted;
        bool logs_read_error;
    };
    // The value need not be a boolean: null, 0, an empty text and an empty list count as not
    // accepted, while 2 and "yes" count as accepted, all without a log message. Content that
    // cannot be read as a JSON object, such as cut-off text or a list, logs an error and asks
    // again.
    const std::vector<Case> cases = {
        {"accepted", ACCEPTED_RECORD, true, false},
        {"false", R"({"disclaimer_accepted": false, "accept_time": "2026-01-02 03:04:05"})", false, false},
        {"member missing", R"({"accept_time": "2026-01-02 03:04:05"})", false, false},
        {"null", R"({"disclaimer_accepted": null})", false, false},
        {"zero", R"({"disclaimer_accepted": 0})", false, false},
        {"empty text", R"({"disclaimer_accepted": ""})", false, false},
        {"empty list", R"({"disclaimer_accepted": []})", false, false},
        {"non-zero number", R"({"disclaimer_accepted": 2})", true, false},
        {"text", R"({"disclaimer_accepted": "yes"})", true, false},
        {"not JSON", "{\"disclaimer_accepted\": true", false, true},
        {"empty file", "", false, true},
        {"top level is a list", "[true]", false, true},
        {"not UTF-8", "{\"disclaimer_accepted\": \"\xff\xfe\"}", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(config_path(), c.content);
        log::Capture capture;
        bool shown = false;
        // An answer is queued only where a dialog is due. In the accepted cases nothing waits, and
        // the record must stay as it was, with the time 03:04:05 in the first case.
        if (!c.accepted)
            DialogHooks::answer_next_dialog([&](QDialog& dialog) {
                shown = true;
                agree(dialog);
            });
        ExcelImageApp window;
        EXPECT_FALSE(window.disclaimer_declined());
        EXPECT_EQ(shown, !c.accepted);
        const auto errors = capture.messages(log::Level::Error);
        if (c.logs_read_error) {
            ASSERT_EQ(errors.size(), 1u);
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test; the size check after it demands some reason behind the prefix.
            EXPECT_EQ(errors[0].rfind("读取免责声明配置失败: ", 0), 0u) << errors[0];
            EXPECT_GT(errors[0].size(), std::string("读取免责声明配置失败: ").size());
        } else {
            EXPECT_TRUE(capture.messages().empty());
        }
        // Accepting replaces whatever was there with a valid record.
        EXPECT_EQ(file_text(config_path()), c.accepted ? c.content : std::string(RECORD_AT_09_07_03));
    }
}

TEST_F(DisclaimerTest, AnUnwritableResourceDirectoryRecordsInTheUsersFolder) {
    // The tests run as root, for whom a read-only folder is still writable: a
    // folder path below a regular file can never be written.
    write_file(resources_->file("plain_file"), std::string("x"));
    app::set_resource_dir_for_testing(QString::fromStdString(resources_->file("plain_file") + "/resources"));
    DialogHooks::answer_next_dialog(agree);
    {
        // The scope ends the first window and its capture before the second start. Only errors are
        // ruled out here, whereas the second start must log nothing at any level.
        log::Capture capture;
        ExcelImageApp window;
        EXPECT_FALSE(window.disclaimer_declined());
        EXPECT_NE(window.findChild<QWidget*>("start_btn"), nullptr);
        EXPECT_TRUE(capture.messages(log::Level::Error).empty());
    }
    const std::string user_record = resources_->file("user-config") + "/Norvelle/disclaimer_config.json";
    EXPECT_EQ(file_text(user_record), std::string(RECORD_AT_09_07_03));
    EXPECT_EQ(app::user_disclaimer_config_path().toStdString(), user_record);
    // The next start finds it there and asks nothing.
    log::Capture capture;
    ExcelImageApp window;
    EXPECT_FALSE(window.disclaimer_declined());
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(DisclaimerTest, NoWritableFolderStillOpensTheWindow) {
    write_file(resources_->file("plain_file"), std::string("x"));
    app::set_resource_dir_for_testing(QString::fromStdString(resources_->file("plain_file") + "/resources"));
    // The user's folder now also lies below a regular file, so both places for the record fail.
    // The window must still open, with one error logged in total rather than one per place.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(resources_->file("plain_file") + "/config"));
    DialogHooks::answer_next_dialog(agree);
    log::Capture capture;
    ExcelImageApp window;
    EXPECT_FALSE(window.disclaimer_declined());
    EXPECT_NE(window.findChild<QWidget*>("start_btn"), nullptr);
    const auto errors = capture.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("保存免责声明配置失败: ", 0), 0u) << errors[0];
    EXPECT_FALSE(app::check_disclaimer_agreement());  // asked again on the next start
}

// The real start-up path in a process of its own, its dialog answered by the driver.
TEST_F(DisclaimerTest, ProgramEndsWithStatusZeroWhenDeclined) {
    // Each round gets a fresh directory, so no earlier record hides the dialog. Status 0 also
    // proves that the dialog ran, because the driver returns 3 when its queued answer is left over
    // and 2 for a wrong argument count.
    for (const char* answer : {"reject", "escape", "close", "accept"}) {
        SCOPED_TRACE(answer);
        TempDir resources;
        const ProcessResult run = run_process(NORVELLE_GATE_DRIVER, {resources.str(), answer});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const bool accepted = std::string(answer) == "accept";
        EXPECT_EQ(std::filesystem::exists(resources.path() / "disclaimer_config.json"), accepted);
        if (!accepted) {
            // Nothing logged and no window shown.
            EXPECT_EQ(run.err.find(" - INFO - "), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find(" - ERROR - "), std::string::npos) << run.err;
            EXPECT_EQ(run.out.find("window shown"), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find("window shown"), std::string::npos) << run.out;
        }
    }
}

}  // namespace
}  // namespace norvelle::test

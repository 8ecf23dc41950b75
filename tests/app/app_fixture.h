#pragma once
// Shared set-up of the window tests: one QApplication, a temporary resource
// directory, dialog answers and a guard that fails a test on an unanswered dialog.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "support/test_support.h"

class QTimer;

namespace norvelle::test {

// The same file layout that an acceptance writes.
inline const char* ACCEPTED_RECORD = "{\n  \"disclaimer_accepted\": true,\n  \"accept_time\": \"2026-01-02 03:04:05\"\n}";

// A local time as the clock seam's time point.
clock::TimePoint local_time_point(int year, int month, int day, int hour, int minute, int second);

QAbstractButton* button_with_text(QMessageBox& box, const QString& text);
// The button texts in the order they were added.
QStringList button_texts(QMessageBox& box);
// Clicks the button with that text, or fails and rejects the box.
void click_button(QMessageBox& box, const QString& text);

class AppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Records the acceptance so the window opens without the disclaimer.
    void record_acceptance();
    // Icons copied from the repository into the resource directory.
    void install_icons();
    std::string config_path() const { return resources_->file("disclaimer_config.json"); }

    std::unique_ptr<TempDir> resources_;
    std::vector<QUrl> opened_urls_;

private:
    QTimer* modal_guard_ = nullptr;
};

}  // namespace norvelle::test

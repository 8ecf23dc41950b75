// The disclaimer and the main window on the screens users have: each start-up
// runs in a process of its own on an X server of that size.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>

#include <string>
#include <vector>

#include "support/test_support.h"

#include <gtest/gtest.h>

#ifndef NORVELLE_FIT_DRIVER
#error "NORVELLE_FIT_DRIVER names the measuring driver"
#endif

namespace norvelle::test {
namespace {

QRect rect_of(const QJsonValue& value) {
    const QJsonObject o = value.toObject();
    return QRect(o["x"].toInt(), o["y"].toInt(), o["width"].toInt(), o["height"].toInt());
}

// Under a real X server of that size (the offscreen platform has one fixed screen).
QJsonObject measure_start_up(int width, int height) {
    TempDir resources;
    const ProcessResult run = run_process(source_path("scripts/with-xvfb"),
                                          {std::to_string(width) + "x" + std::to_string(height), NORVELLE_FIT_DRIVER,
                                           resources.str(), "-platform", "xcb"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const QJsonObject report = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
    EXPECT_FALSE(report.isEmpty()) << run.out << run.err;
    return report;
}

// Laid out widgets get at least the minimum their layout owes them.
void expect_minimum_sizes(const QJsonArray& widgets) {
    for (const QJsonValue& value : widgets) {
        const QJsonObject w = value.toObject();
        if (!w["managed"].toBool()) continue;
        const QRect r = rect_of(w["global"]);
        const int min_width = w["min_width"].toInt() > 0 ? w["min_width"].toInt() : w["min_hint_width"].toInt();
        const int min_height = w["min_height"].toInt() > 0 ? w["min_height"].toInt() : w["min_hint_height"].toInt();
        EXPECT_GE(r.width(), min_width) << w["class"].toString().toStdString() << " " << w["name"].toString().toStdString();
        EXPECT_GE(r.height(), min_height) << w["class"].toString().toStdString() << " " << w["name"].toString().toStdString();
    }
}

QJsonObject widget_named(const QJsonArray& widgets, const QString& name) {
    for (const QJsonValue& value : widgets)
        if (value.toObject()["name"].toString() == name) return value.toObject();
    ADD_FAILURE() << "no widget " << name.toStdString();
    return {};
}

TEST(FitTest, WindowAndDisclaimerFitEachScreen) {
    struct Screen {
        int width, height;
        bool contents_fit;  // the whole window shows without scrolling
    };
    for (const Screen& s : std::vector<Screen>{{1280, 720, false}, {1366, 768, false}, {1920, 1080, true}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const QJsonObject report = measure_start_up(s.width, s.height);
        if (report.isEmpty()) continue;
        const QRect screen = rect_of(report["screen"]);
        ASSERT_EQ(screen.size(), QSize(s.width, s.height));

        // The disclaimer: on screen with its check box and both buttons; its text scrolls inside.
        const QJsonObject disclaimer = report["disclaimer"].toObject();
        EXPECT_TRUE(screen.contains(rect_of(disclaimer["frame"])));
        const QJsonArray dialog_widgets = disclaimer["widgets"].toArray();
        EXPECT_GE(rect_of(disclaimer["frame"]).width(), 600);
        EXPECT_TRUE(screen.contains(rect_of(widget_named(dialog_widgets, "checkbox")["global"])));
        int buttons = 0;
        for (const QJsonValue& value : dialog_widgets) {
            const QJsonObject w = value.toObject();
            if (w["class"].toString() != "QPushButton") continue;
            ++buttons;
            EXPECT_TRUE(screen.contains(rect_of(w["global"]))) << w["text"].toString().toStdString();
        }
        EXPECT_EQ(buttons, 2);
        EXPECT_FALSE(widget_named(dialog_widgets, "text_scroll").isEmpty());

        // The window: wholly on screen, nothing below its minimum, never smaller than 550 x 360.
        const QJsonObject window = report["window"].toObject();
        const QRect frame = rect_of(window["frame"]);
        EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_GE(window["size_width"].toInt(), 550);
        EXPECT_GE(window["size_height"].toInt(), 360);
        const QJsonArray widgets = window["widgets"].toArray();
        expect_minimum_sizes(widgets);
        expect_minimum_sizes(dialog_widgets);
        for (const QJsonValue& value : widgets) {
            const QRect r = rect_of(value.toObject()["global"]);
            EXPECT_GE(r.left(), frame.left()) << value.toObject()["name"].toString().toStdString();
            EXPECT_LE(r.right(), frame.right()) << value.toObject()["name"].toString().toStdString();
        }
        // Contents taller than the window scroll; on a big screen the window opens at their size.
        const QJsonObject scroll = report["scroll"].toObject();
        EXPECT_EQ(scroll["bar_visible"].toBool(), !s.contents_fit);
        if (s.contents_fit) EXPECT_EQ(scroll["contents_height"].toInt(), scroll["viewport_height"].toInt());
        else EXPECT_GT(scroll["contents_height"].toInt(), scroll["viewport_height"].toInt());

        // The status labels never cut through each other.
        std::vector<std::pair<QString, QRect>> labels;
        for (const char* name : {"current_row_label", "current_sheet_label", "success_count_label", "failed_count_label",
                                 "total_count_label", "progress_bar", "progress_rate_label", "progress_eta_label"}) {
            const QJsonObject w = widget_named(widgets, QString::fromLatin1(name));
            labels.emplace_back(QString::fromLatin1(name), rect_of(w["in_window"]));
            EXPECT_FALSE(labels.back().second.isEmpty()) << name;
        }
        for (std::size_t i = 0; i < labels.size(); ++i)
            for (std::size_t j = i + 1; j < labels.size(); ++j)
                EXPECT_FALSE(labels[i].second.intersects(labels[j].second))
                    << labels[i].first.toStdString() << " and " << labels[j].first.toStdString();
    }
}

}  // namespace
}  // namespace norvelle::test

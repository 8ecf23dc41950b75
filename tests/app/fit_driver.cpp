// Runs the program's start-up on the screen its Qt arguments give (offscreen
// with a screen file) and prints, as JSON, where the disclaimer and the main
// window put their parts: fit_driver RESOURCE_DIR [Qt arguments].
// The disclaimer is agreed to once measured; the window is closed once measured.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <cstdio>

#include "app/dialog_hooks.h"
#include "app/disclaimer.h"
#include "app/resources.h"
#include "app/settings.h"
#include "app/startup.h"

using norvelle::app::DialogHooks;

namespace {

// Measures the start-up layout in two steps that share one report object. The queued dialog answer
// records the screen and the disclaimer's widgets, agrees, and starts a timer; the timer callback
// records the main window and its scroll area, prints the JSON and closes all windows, which lets
// run_application return. The resource folder, the settings file and the dialog answer all have to
// be in place before run_application starts.
QJsonObject rect_json(const QRect& r) {
    return QJsonObject{{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
}

QRect global_rect(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

// Nested layouts are searched by recursion, but the layouts of child widgets are not, since a
// widget item has no layout of its own to return. A spacer yields null for both and is passed
// over.
bool layout_holds(const QLayout* layout, const QWidget* widget) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == widget) return true;
        if (item->layout() && layout_holds(item->layout(), widget)) return true;
    }
    return false;
}

// Placed by a layout, so the layout owes it its minimum size.
bool managed(const QWidget* widget) {
    const QWidget* parent = widget->parentWidget();
    // A widget without a parent has no layout around it, and a main window's direct children are
    // left out too, so both report managed as false.
    if (!parent || qobject_cast<const QMainWindow*>(parent)) return false;
    return parent->layout() && layout_holds(parent->layout(), widget);
}

QJsonObject widget_json(const QWidget* widget, const QWidget* window) {
    const QSize hint = widget->minimumSizeHint();
    return QJsonObject{{"name", widget->objectName()},
                       {"class", QString::fromLatin1(widget->metaObject()->className())},
                       {"text", widget->property("text").toString()},
                       {"global", rect_json(global_rect(widget))},
                       {"in_window", rect_json(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()))},
                       {"min_hint_width", hint.width()},
                       {"min_hint_height", hint.height()},
                       {"min_width", widget->minimumWidth()},
                       {"min_height", widget->minimumHeight()},
                       {"managed", managed(widget)}};
}

QJsonArray visible_children(const QWidget* root, const QWidget* window) {
    QJsonArray out;
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        // Visibility is judged relative to the window, so widgets scrolled out of view are still
        // listed. Children that are windows of their own are skipped, as they have no place inside
        // this one.
        if (!widget->isVisibleTo(window) || widget->isWindow()) continue;
        out.append(widget_json(widget, window));
    }
    return out;
}

// Kept at file scope because the timer callback runs after the dialog callback has returned and
// captures nothing.
QJsonObject report;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // No OpenGL under the test's X server: its loader leaks in ways nothing can name.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    const QString resources = QString::fromLocal8Bit(argv[1]);
    norvelle::app::set_resource_dir_for_testing(resources);
    norvelle::app::set_settings_file_for_testing(resources + QStringLiteral("/settings.ini"));

    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<DisclaimerDialog&>(dialog);
        const QScreen* screen = box.screen();
        report["screen"] = rect_json(screen->availableGeometry());
        report["disclaimer"] = QJsonObject{{"frame", rect_json(box.frameGeometry())},
                                           {"widgets", visible_children(&box, &box)}};
        box.checkbox()->setChecked(true);
        box.accept_button()->click();
        // The delay gives the main window time to be built and laid out after the dialog closes.
        // If none is visible by then, the report is printed without the "window" member.
        QTimer::singleShot(300, qApp, [] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* window = qobject_cast<QMainWindow*>(widget);
                if (!window || !window->isVisible()) continue;
                auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("scroll_area"));
                if (scroll)
                    report["scroll"] = QJsonObject{{"contents_height", scroll->widget()->height()},
                                                   {"viewport_height", scroll->viewport()->height()},
                                                   {"bar_visible", scroll->verticalScrollBar()->isVisible()}};
                report["window"] = QJsonObject{{"frame", rect_json(window->frameGeometry())},
                                               {"size_width", window->width()},
                                               {"size_height", window->height()},
                                               {"widgets", visible_children(window, window)}};
            }
            std::printf("%s\n", QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
            std::fflush(stdout);
            QApplication::closeAllWindows();
        });
    });
    // Qt takes its own arguments (-platform ...); the resource folder is ours.
    argv[1] = argv[0];
    // For "fit_driver DIR -platform xcb" argc is 4. The program name is copied over DIR and the
    // start moves by one, so the program sees 3 arguments: fit_driver -platform xcb.
    int program_argc = argc - 1;
    const int status = norvelle::app::run_application(program_argc, argv + 1);
    // A leftover answer means the disclaimer never appeared, which gives status 3 whatever the
    // program returned.
    return DialogHooks::pending_dialog_answers() == 0 ? status : 3;
}

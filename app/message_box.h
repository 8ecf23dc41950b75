#pragma once
// The window's styled message boxes: built from a description in one place and
// run through DialogHooks, so that tests can answer them.
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <optional>
#include <vector>

#include "app/styles.h"

class QWidget;

namespace norvelle::app {

struct MessageBoxSpec {
    struct Button {
        QString text;
        QMessageBox::ButtonRole role;
    };

    QString object_name;
    QString title;
    QString text;
    Qt::TextFormat text_format = Qt::AutoText;
    QString informative_text;  // empty: none
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // In the order added; none gives Qt's own OK button.
    std::vector<Button> buttons;
    int default_button = -1;  // an index into buttons, or -1 for Qt's choice
    int escape_button = -1;   // likewise
    std::optional<StyleSheet> style;
    int min_width = 0;  // 0: as wide as the box makes itself
};

// Runs the box modally and returns the index of the button clicked, or -1
// when it closed another way. While it runs, `open` (if given) points at it,
// so that the caller can close it from outside.
int run_message_box(QWidget* parent, const MessageBoxSpec& spec, QPointer<QMessageBox>* open = nullptr);

}  // namespace norvelle::app

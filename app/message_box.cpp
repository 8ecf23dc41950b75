/*
 * Turns a description into a QMessageBox that lives on the stack for one modal run, then maps the
 * clicked button back to its position in the description's list.
 */
#include "app/message_box.h"

#include <QPushButton>

#include "app/dialog_fit.h"
#include "app/dialog_hooks.h"

namespace norvelle::app {

int run_message_box(QWidget* parent, const MessageBoxSpec& spec, QPointer<QMessageBox>* open) {
    QMessageBox box(parent);
    box.setObjectName(spec.object_name);
    box.setWindowTitle(spec.title);
    box.setTextFormat(spec.text_format);
    box.setText(spec.text);
    if (!spec.informative_text.isEmpty()) box.setInformativeText(spec.informative_text);
    box.setIcon(spec.icon);
    std::vector<QPushButton*> buttons;
    for (const MessageBoxSpec::Button& button : spec.buttons) buttons.push_back(box.addButton(button.text, button.role));
    // An index outside the list gives nullptr, which leaves the choice to Qt: with two buttons, 1
    // finds the second, while 2 and -1 find none.
    const auto button_at = [&buttons](int index) {
        return index >= 0 && index < static_cast<int>(buttons.size()) ? buttons[static_cast<std::size_t>(index)] : nullptr;
    };
    if (QPushButton* button = button_at(spec.default_button)) box.setDefaultButton(button);
    if (QPushButton* button = button_at(spec.escape_button)) box.setEscapeButton(button);
    if (spec.style) box.setStyleSheet(style_sheet(*spec.style));
    // After the texts and buttons, which rebuild the box's grid.
    if (spec.min_width > 0) set_message_box_min_width(box, spec.min_width);

    if (open) *open = &box;
    DialogHooks::exec(box);
    if (open) *open = nullptr;
    // The buttons were stored in the description's order, so i is the caller's index. With no
    // buttons described, the loop has nothing to match and even Qt's own OK gives -1.
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace norvelle::app

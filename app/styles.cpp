/*
 * Maps each StyleSheet name to a complete Qt style sheet text. The function keeps no state and
 * touches no widget: the caller gets a string to apply, so calls may come in any order. Each case
 * is one literal split over several lines, and the compiler joins the pieces without adding
 * anything between them.
 */
#include "app/styles.h"

namespace norvelle::app {

QString style_sheet(StyleSheet name) {
    switch (name) {
        // A pressed button is usually hovered too, and both rules weigh the same, so the later one
        // wins: :pressed has to stay below :hover or its darker green would not show.
        case StyleSheet::StartButton:
            return QStringLiteral(
                "QPushButton { background-color: #4CAF50; color: white; border: none; border-radius: 5px;"
                " font-size: 18px; font-weight: bold; padding: 10px; }"
                "QPushButton:hover { background-color: #45a049; }"
                "QPushButton:pressed { background-color: #3d8b40; }"
                "QPushButton:disabled { background-color: #cccccc; }");
        case StyleSheet::StopButton:
            return QStringLiteral(
                "QPushButton { background-color: #E74C3C; color: white; border: none; border-radius: 5px;"
                " font-size: 18px; font-weight: bold; padding: 10px; }"
                "QPushButton:hover { background-color: #d84334; }"
                "QPushButton:pressed { background-color: #c0392b; }"
                "QPushButton:disabled { background-color: #cccccc; }");
        case StyleSheet::StopQuestion:
            return QStringLiteral(
                "QMessageBox QLabel { font-size: 14px; padding: 15px; }"
                "QMessageBox QPushButton { font-size: 12px; min-width: 80px; min-height: 30px; margin: 8px; }");
        // The blue rules pick the button by its text property, so a button captioned other than 打开
        // stays grey. They weigh as much as the plain :hover and :pressed rules and win by
        // standing after them.
        case StyleSheet::EndDialog:
            return QStringLiteral(
                "QMessageBox { min-width: 300px; min-height: 150px; }"
                "QMessageBox QLabel { font-size: 14px; padding: 15px; font-family: \"Microsoft YaHei\"; }"
                "QMessageBox QPushButton { font-size: 12px; min-width: 80px; min-height: 30px; margin: 8px;"
                " padding: 5px 15px; background-color: #f0f0f0; border: 1px solid #c0c0c0; border-radius: 4px;"
                " font-family: \"Microsoft YaHei\"; }"
                "QMessageBox QPushButton:hover { background-color: #e0e0e0; }"
                "QMessageBox QPushButton:pressed { background-color: #d0d0d0; }"
                "QMessageBox QPushButton[text=\"打开\"] { background-color: #1890ff; color: white; border: none; }"
                "QMessageBox QPushButton[text=\"打开\"]:hover { background-color: #40a9ff; }"
                "QMessageBox QPushButton[text=\"打开\"]:pressed { background-color: #096dd9; }");
        case StyleSheet::FailureDialog:
            return QStringLiteral(
                "QMessageBox { min-width: 300px; min-height: 150px; }"
                "QMessageBox QLabel { font-size: 14px; padding: 15px; }"
                "QMessageBox QPushButton { font-size: 12px; min-width: 80px; min-height: 30px; margin: 8px; }");
        // The title is placed from the margin's edge, so the 10px top margin is the room that lets
        // it sit across the border.
        case StyleSheet::SupportGroup:
            return QStringLiteral(
                "QGroupBox { background-color: #F8F9FA; border: 2px solid #E74C3C; border-radius: 5px;"
                " margin-top: 10px; padding: 10px; }"
                "QGroupBox::title { color: #E74C3C; subcontrol-origin: margin; left: 10px; padding: 0 5px 0 5px; }");
        case StyleSheet::SupportText:
            return QStringLiteral(
                "QTextEdit { background-color: transparent; border: none;"
                " selection-background-color: #B3D4FC; selection-color: black; }");
    }
    // Reached only by a value outside the enum; with no default label, compilers can warn when a
    // new name has no case.
    return {};
}

}  // namespace norvelle::app

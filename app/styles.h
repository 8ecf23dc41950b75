#pragma once
// The window's style sheets, by name.
#include <QString>

namespace norvelle::app {

enum class StyleSheet {
    StartButton,
    StopButton,
    StopQuestion,
    // The completion and the stopped dialog, with the blue "打开" button.
    EndDialog,
    FailureDialog,
    SupportGroup,
    SupportText,
};

QString style_sheet(StyleSheet name);

}  // namespace norvelle::app

#pragma once
// Making message boxes and the main window fit the screen they open on.
#include <QRect>
#include <QSize>

class QMessageBox;
class QWidget;

namespace norvelle::app {

// The free area of the screen a window opens on: the one under the mouse,
// else the primary one.
QRect opening_screen_area();

// A message box sizes itself at show time and ignores min-width in its style
// sheet; a spacer row in its grid holds it at least this wide. Call it after
// the box's texts and buttons are set (setting them rebuilds the grid).
void set_message_box_min_width(QMessageBox& box, int width);

// Moves the box's text into a scroll area no taller than the screen leaves
// beside `reserved_height` pixels (title bar, buttons and the rest), so the
// rest of the box stays on screen. `text_width` is the width the text wraps at.
void make_message_box_text_scroll(QMessageBox& box, int text_width, int reserved_height);

// The size a window opens at: what its contents ask for, within the screen
// area less room for the window frame, never below the window's minimum.
// Scroll bars take room when the contents must scroll.
QSize opening_size(QSize wanted, QSize minimum, const QRect& area, int scroll_bar_extent);

// Room kept for a window frame and title bar the platform adds around a window.
inline constexpr int FRAME_WIDTH_ALLOWANCE = 16;
inline constexpr int FRAME_HEIGHT_ALLOWANCE = 40;

}  // namespace norvelle::app

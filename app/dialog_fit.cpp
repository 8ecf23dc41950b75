/*
 * Fits windows and message boxes to the free area of a screen. The two message-box helpers edit
 * the grid that QMessageBox lays itself out with, and leave the box as it is when they don't find
 * one. The text helper caps its scroll area by opening_screen_area(), while opening_size() is
 * plain arithmetic on the area it is given.
 */
#include "app/dialog_fit.h"

#include <QCursor>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStyle>

#include <algorithm>

namespace norvelle::app {

QRect opening_screen_area() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
}

void set_message_box_min_width(QMessageBox& box, int width) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

void make_message_box_text_scroll(QMessageBox& box, int text_width, int reserved_height) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!grid || !label) return;
    const int index = grid->indexOf(label);
    if (index < 0) return;
    int row = 0, column = 0, row_span = 0, column_span = 0;
    // The cell must be read while the label is still in the grid: the scroll area takes over
    // exactly this place and span.
    grid->getItemPosition(index, &row, &column, &row_span, &column_span);
    grid->removeWidget(label);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("text_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    label->setWordWrap(true);
    scroll->setWidget(label);
    grid->addWidget(scroll, row, column, row_span, column_span);

    // Applies the style sheet first, since its font and padding change the height measured below.
    label->ensurePolished();
    const int bar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
    const int text_height = label->heightForWidth(text_width);
    // A 720 pixel area with 230 reserved leaves 490 for text; the floor of 120 keeps some lines
    // readable on very low screens.
    const int room = std::max(120, opening_screen_area().height() - reserved_height);
    scroll->setMinimumWidth(text_width + bar);
    scroll->setMinimumHeight(std::min(text_height, room));
}

QSize opening_size(QSize wanted, QSize minimum, const QRect& area, int scroll_bar_extent) {
    const QSize room(area.width() - FRAME_WIDTH_ALLOWANCE, area.height() - FRAME_HEIGHT_ALLOWANCE);
    // A vertical scroll bar takes width, a horizontal one height.
    if (wanted.height() > room.height()) wanted.rwidth() += scroll_bar_extent;
    // Tests the width already widened above: 1260x800 with a 17 pixel bar in 1280x720 becomes
    // 1277x817, then is cut to 1264x680.
    if (wanted.width() > room.width()) wanted.rheight() += scroll_bar_extent;
    return wanted.boundedTo(room).expandedTo(minimum);
}

}  // namespace norvelle::app

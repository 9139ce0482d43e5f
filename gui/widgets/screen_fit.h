#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace orvane {

// The area top-level windows fit into: the available area of the screen
// they open on, unless one was set (tests run on a virtual screen of fixed
// size and set the screen they mean).
void set_screen_area_override(QRect area);
QRect screen_area_for(const QWidget* window);

// A dialog laid out for a large screen opens at `preferred`, or smaller on a
// screen that cannot hold it, and its minimum never exceeds the screen:
// otherwise its buttons sit below the screen's edge. The content has to
// scroll at the smaller size; the buttons stay outside the scrolling part.
void fit_to_screen(QWidget* window, QSize preferred, QSize minimum);

}  // namespace orvane

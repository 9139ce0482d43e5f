/*
 * Finds the usable area for a top-level window and cuts the window's sizes to it; a non-empty
 * rectangle kept for the whole process wins over the real screen.
 */
#include "gui/widgets/screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace orvane {

namespace {

QRect& area_override() {
    static QRect area;
    return area;
}

}  // namespace

void set_screen_area_override(QRect area) { area_override() = area; }

QRect screen_area_for(const QWidget* window) {
    if (!area_override().isEmpty()) return area_override();
    // A dialog is measured on the screen of its parent's top-level window.
    const QWidget* anchor = window && window->parentWidget() ? window->parentWidget()->window() : window;
    const QScreen* screen = anchor && anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void fit_to_screen(QWidget* window, QSize preferred, QSize minimum) {
    const QRect area = screen_area_for(window);
    if (area.isEmpty()) {
        window->setMinimumSize(minimum);
        window->resize(preferred);
        return;
    }
    const QSize room = area.size();
    window->setMinimumSize(minimum.boundedTo(room));
    // Width and height are cut separately: 1200x600 in a room of 1024x768 opens at 1024x600.
    window->resize(preferred.boundedTo(room));
}

}  // namespace orvane

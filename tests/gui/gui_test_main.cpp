#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

#include "gui/widgets/screen_fit.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                     : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // The virtual screen is 800 x 600; the dialogs are laid out for the
    // full-HD screen the window tests assume, unless a test sets another.
    orvane::set_screen_area_override(QRect(0, 0, 1920, 1040));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

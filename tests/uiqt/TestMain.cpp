// The Qt tests need one QApplication for the whole run, made before any
// test and on the main thread.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>

#include "tests/uiqt/X11Windows.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Under a window manager that has only just started, the first windows
    // could be lost to it: wait until it takes windows on.
    if (morvane::testing::x11WindowManagerRuns() && !morvane::testing::x11WindowManagerTakesWindows())
        std::fprintf(stderr, "the window manager takes no windows\n");
    return RUN_ALL_TESTS();
}

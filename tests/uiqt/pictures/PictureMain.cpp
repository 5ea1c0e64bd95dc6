// The picture tests pin everything a rendered pixel depends on before the
// application starts: the offscreen platform, our fontconfig file, the time
// zone, and no scaling from the environment.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "PouchUI/Qt/Design/ThemeQt.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("FONTCONFIG_FILE", MORVANE_FONTS_CONF, 1);
    ::setenv("TZ", "UTC", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("QT_SCALE_FACTOR");
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    ::unsetenv("QT_FONT_DPI");
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setFont(morvane::themeFont(morvane::Typo::row));
    return RUN_ALL_TESTS();
}

// The picture tests pin everything a rendered pixel depends on before the
// application starts: the offscreen platform, our fontconfig file, the time
// zone, and no scaling from the environment.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "PouchUI/Qt/Design/Snapshot.h"
#include "PouchUI/Qt/Design/ThemeQt.h"

int main(int argc, char** argv) {
    morvane::Snapshot::pinProcess(MORVANE_FONTS_CONF);
    ::setenv("LANG", "C.UTF-8", 1);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setFont(morvane::themeFont(morvane::Typo::row));
    return RUN_ALL_TESTS();
}

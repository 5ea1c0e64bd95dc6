// The display options watch on GSettings' in-memory backend: turning high
// contrast on or the animations off calls back. No Qt header here: gio's
// structures use a member named "signals".

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "PouchUI/Qt/Desktop/DisplayOptionsWatch.h"
#include "tests/uiqt/GSettingsTestSupport.h"

namespace morvane {
namespace {

using testing::setGSettingsBool;

bool spinUntil(const int& calls, int wanted) {
    for (int i = 0; i < 500 && calls < wanted; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
    return calls >= wanted;
}

TEST(DisplayOptionsWatchTest, ContrastAndAnimationChangesCallBack) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!testing::desktopSchemasInstalled())
        GTEST_SKIP() << "the desktop schemas are not installed";
    setGSettingsBool("org.gnome.desktop.a11y.interface", "high-contrast", false);
    int calls = 0;
    {
        DisplayOptionsWatch watch([&calls] { ++calls; });
        EXPECT_EQ(watch.watched(), 2);
        setGSettingsBool("org.gnome.desktop.a11y.interface", "high-contrast", true);
        EXPECT_TRUE(spinUntil(calls, 1));
        setGSettingsBool("org.gnome.desktop.interface", "enable-animations", false);
        EXPECT_TRUE(spinUntil(calls, 2));
    }
    // Gone with the watch.
    const int before = calls;
    setGSettingsBool("org.gnome.desktop.a11y.interface", "high-contrast", false);
    spinUntil(calls, before + 1);
    EXPECT_EQ(calls, before);
    setGSettingsBool("org.gnome.desktop.interface", "enable-animations", true);
}

}  // namespace
}  // namespace morvane

// Whether the tray is dark, from what the tray, the session and the
// desktop's look say, most telling first.

#include <gtest/gtest.h>

#include "PouchUI/Core/Status/TrayLook.h"

namespace morvane {
namespace {

TEST(TrayLookTest, TheTraysOwnColourThenGnomeThenTheDesktopsLook) {
    const ThemeColor white{255, 255, 255}, black{0, 0, 0}, lightGrey{200, 200, 200}, darkGrey{60, 60, 60},
        midGrey{128, 128, 128};
    struct Case {
        const char* what;
        TrayFacts facts;
        bool dark;
    };
    const Case cases[] = {
        {"nothing known", {}, false},
        {"the desktop is light", {std::nullopt, false, ColorScheme::light}, false},
        {"the desktop is dark", {std::nullopt, false, ColorScheme::dark}, true},
        {"GNOME, its look not read yet", {std::nullopt, true, std::nullopt}, true},
        {"GNOME with light apps: the top bar is still dark", {std::nullopt, true, ColorScheme::light}, true},
        {"the tray wants white icons", {white, false, std::nullopt}, true},
        {"the tray wants light grey icons", {lightGrey, false, std::nullopt}, true},
        {"the tray wants black icons", {black, false, std::nullopt}, false},
        {"the tray wants dark grey icons", {darkGrey, false, std::nullopt}, false},
        // Mid grey stands out more on black than on white.
        {"the tray wants mid grey icons", {midGrey, false, std::nullopt}, true},
        {"the tray's word over a dark desktop", {black, false, ColorScheme::dark}, false},
        {"the tray's word over GNOME", {black, true, ColorScheme::dark}, false},
        {"the tray's word over a light desktop", {white, false, ColorScheme::light}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(trayIsDark(c.facts), c.dark) << c.what;
}

}  // namespace
}  // namespace morvane

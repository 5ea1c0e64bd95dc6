// What the panel hangs from when the tray gives no icon rectangle: the
// activation's point, the pointer, else the tray's corner of the main
// screen, found from the edge the desktop's bar takes; and the panel that
// hangs from such a corner stays on the screen.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "PouchUI/Core/ListPanel/TrayAnchor.h"

namespace morvane {
namespace {

// A 1280 × 800 screen, y-up, with the strip a bar takes.
PanelScreen screenWith(double top, double bottom, double left, double right) {
    return PanelScreen{{0, 0, 1280, 800}, {left, bottom, 1280 - left - right, 800 - top - bottom}, true};
}

TEST(TrayAnchorTest, TheCornerFollowsTheEdgeTheBarTakes) {
    struct Case {
        const char* name;
        PanelScreen screen;
        PanelRect corner;
    };
    const std::vector<Case> cases = {
        {"no bar: the top right", screenWith(0, 0, 0, 0), {1256, 800, 24, 1}},
        {"a top bar", screenWith(32, 0, 0, 0), {1256, 768, 24, 32}},
        {"a bottom bar", screenWith(0, 44, 0, 0), {1256, 0, 24, 44}},
        {"a left dock", screenWith(0, 0, 64, 0), {0, 0, 64, 24}},
        {"a right dock", screenWith(0, 0, 0, 48), {1232, 0, 48, 24}},
        // Two bars: the wider one holds the tray.
        {"a top bar and a wider left dock", screenWith(28, 0, 64, 0), {0, 0, 64, 24}},
        {"a top bar and a thinner bottom bar", screenWith(32, 20, 0, 0), {1256, 768, 24, 32}},
    };
    for (const Case& c : cases) EXPECT_EQ(TrayAnchor::corner(c.screen), c.corner) << c.name;
}

TEST(TrayAnchorTest, TheBestKnownPlaceWins) {
    const PanelScreen side{{1280, 0, 1920, 1080}, {1280, 0, 1920, 1080}, false};
    const PanelScreen main = screenWith(0, 40, 0, 0);
    const PanelRect icon{1200, 770, 24, 24};
    const PanelRect activation{1100, 790, 1, 1};
    const PanelRect pointer{300, 300, 1, 1};
    struct Case {
        const char* name;
        TrayAnchor::Facts facts;
        PanelRect anchor;
    };
    const std::vector<Case> cases = {
        {"the icon", {icon, activation, pointer, {side, main}}, icon},
        {"the activation", {std::nullopt, activation, pointer, {side, main}}, activation},
        {"the pointer", {std::nullopt, std::nullopt, pointer, {side, main}}, pointer},
        {"the main screen's corner", {std::nullopt, std::nullopt, std::nullopt, {side, main}}, {1256, 0, 24, 40}},
        {"no main screen: the first", {std::nullopt, std::nullopt, std::nullopt, {side}}, {3176, 1080, 24, 1}},
        {"no screen at all", {}, {1416, 900, 24, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(TrayAnchor::choose(c.facts), c.anchor) << c.name;
}

TEST(TrayAnchorTest, APanelFromEachCornerStaysOnTheScreen) {
    for (const PanelScreen& screen :
         {screenWith(0, 0, 0, 0), screenWith(32, 0, 0, 0), screenWith(0, 44, 0, 0), screenWith(0, 0, 64, 0),
          screenWith(0, 0, 0, 48)}) {
        const PanelRect panel = PanelPlacement::panelFrame(screen.visible, TrayAnchor::corner(screen), 500);
        EXPECT_GE(panel.x, screen.visible.x);
        EXPECT_LE(panel.right(), screen.visible.right());
        EXPECT_GE(panel.y, screen.visible.y);
        EXPECT_LE(panel.top(), screen.visible.top());
    }
}

}  // namespace
}  // namespace morvane

// Where the list panel opens under its anchor and where its action menu
// floats: the panel's x and y for anchors near the screen's edges, the
// fallback anchor and screen, and the menu below or above its row, in a
// scrolled list too, always inside the panel; a message row's height and
// the selected row's title beside its Return hint.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/ListPanel/PanelPlacement.h"

namespace morvane {
namespace {

TEST(PanelPlacementTest, PanelHangsBelowItsAnchorInsideTheVisibleFrame) {
    struct Case {
        const char* name;
        PanelRect visible;
        std::optional<PanelRect> anchor;
        double height;
        PanelRect frame;
    };
    const std::vector<Case> cases = {
        // Right edge of the anchor at 1430: min(1072, max(8, 1082)).
        {"tray icon at the far right", {0, 0, 1440, 875}, PanelRect{1406, 875, 24, 22}, 400, {1072, 469, 360, 400}},
        // No anchor: (1300, 875, 24, 22), so min(1072, max(8, 976)).
        {"no anchor: the fallback", {0, 0, 1440, 875}, std::nullopt, 400, {976, 469, 360, 400}},
        {"anchor at the far left", {0, 0, 1440, 875}, PanelRect{0, 875, 24, 22}, 300, {8, 569, 360, 300}},
        // Narrower than 376: the right-hand margin wins.
        {"narrow visible frame", {100, 0, 300, 875}, PanelRect{120, 875, 24, 22}, 300, {32, 569, 360, 300}},
        // An anchor below the visible top: the panel hangs from the anchor.
        {"anchor below the top", {0, 0, 1440, 875}, PanelRect{700, 500, 24, 22}, 240, {376, 254, 360, 240}},
        {"second screen", {1440, 0, 1920, 1050}, PanelRect{3300, 1050, 24, 22}, 600, {2976, 444, 360, 600}},
        // A bottom bar's tray: below it is off the screen, so the panel rises
        // 6 points above the anchor's top (30); its right edge 12 past the
        // anchor's (1416).
        {"anchor in a bottom bar", {0, 30, 1440, 870}, PanelRect{1392, 0, 24, 30}, 400, {1068, 36, 360, 400}},
        // Neither below nor above fits: it hangs below as before.
        {"too tall either way", {0, 30, 1440, 400}, PanelRect{1392, 0, 24, 30}, 420, {1068, -426, 360, 420}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PanelPlacement::panelFrame(c.visible, c.anchor, c.height), c.frame) << c.name;
    }
}

TEST(PanelPlacementTest, ScreenIsTheOneHoldingTheAnchorsCentreElseMainElseDefault) {
    const PanelScreen left{{0, 0, 1440, 900}, {0, 0, 1440, 875}, true};
    const PanelScreen right{{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}, false};
    EXPECT_EQ(PanelPlacement::visibleFrame(PanelRect{3000, 1060, 24, 22}, {left, right}), right.visible);
    EXPECT_EQ(PanelPlacement::visibleFrame(PanelRect{100, 880, 24, 22}, {left, right}), left.visible);
    // No screen holds the centre, or no anchor: the main screen.
    EXPECT_EQ(PanelPlacement::visibleFrame(PanelRect{9000, 9000, 24, 22}, {right, left}), left.visible);
    EXPECT_EQ(PanelPlacement::visibleFrame(std::nullopt, {right, left}), left.visible);
    // No main screen either.
    EXPECT_EQ(PanelPlacement::visibleFrame(std::nullopt, {right}), (PanelRect{0, 0, 1440, 900}));
    EXPECT_EQ(PanelPlacement::visibleFrame(std::nullopt, {}), (PanelRect{0, 0, 1440, 900}));
}

TEST(PanelPlacementTest, FlipTurnsYUpIntoYDownAndBack) {
    const PanelRect up{1072, 469, 360, 400};
    const PanelRect down = PanelPlacement::flip(up, 900);
    EXPECT_EQ(down, (PanelRect{1072, 31, 360, 400}));
    EXPECT_EQ(PanelPlacement::flip(down, 900), up);
}

TEST(PanelPlacementTest, MenuGoesBelowTheRowWhenItFitsElseAboveAlwaysInsideThePanel) {
    struct Case {
        const char* name;
        double rowTop;
        double scroll;
        double menu;
        double panel;
        double y;
        bool below;
    };
    const std::vector<Case> cases = {
        // 212 + 34 + 215 = 461 <= 594.
        {"fits below", 212, 0, 215, 600, 246, true},
        {"exactly fits below", 345, 0, 215, 600, 379, true},
        {"one point short: above", 346, 0, 215, 600, 129, false},
        {"above, never higher than 6", 200, 0, 400, 420, 6, false},
        // The scrolled list: row at 700 in the list, scrolled by 400, sits
        // at 300 on screen; the menu goes below it, not 700 + 34.
        {"scrolled: below the row as shown", 700, 400, 215, 600, 334, true},
        {"scrolled: above the row as shown", 900, 400, 215, 600, 283, false},
        // A row scrolled off the top still leaves the menu inside the panel.
        {"row scrolled past the top", 92, 200, 215, 600, 6, true},
        // Taller than the panel: keeps its top edge at 6.
        {"menu taller than the panel", 92, 0, 700, 600, 6, false},
    };
    for (const Case& c : cases) {
        const auto spot = PanelPlacement::menuSpot(c.rowTop, c.scroll, c.menu, c.panel);
        EXPECT_EQ(spot.x, 56) << c.name;
        EXPECT_EQ(spot.y, c.y) << c.name;
        EXPECT_EQ(spot.below, c.below) << c.name;
        EXPECT_GE(spot.y, 6) << c.name;
    }
}

TEST(PanelPlacementTest, RowTopWalksTheRowsFromTheListTop) {
    const std::vector<PanelRow> rows = {PanelRow::header("Pinned"), PanelRow::item("a"), PanelRow::item("b"),
                                        PanelRow::message("t", "b"), PanelRow::item("c"), PanelRow::showInAll(3)};
    EXPECT_EQ(PanelPlacement::rowTop(rows, PanelRow::item("a"), false), 92 + 24);
    EXPECT_EQ(PanelPlacement::rowTop(rows, PanelRow::item("c"), false), 92 + 24 + 32 + 32 + 64);
    EXPECT_EQ(PanelPlacement::rowTop(rows, PanelRow::item("a"), true), 220 + 24);
    EXPECT_EQ(PanelPlacement::rowTop(rows, PanelRow::item("zz"), false), std::nullopt);
}

TEST(PanelPlacementTest, MenuHeightCountsEntriesAndSeparators) {
    std::vector<ActionItem> six(6);
    six[5].separated = true;
    EXPECT_EQ(PanelPlacement::menuHeight(six), 215);
    EXPECT_EQ(PanelPlacement::menuHeight({}), 38);
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST(PanelLayoutTest, AMessageRowIsAsTallAsItsTextsAndNeverLessThanTheRow) {
    const struct {
        double title, body, height;
    } cases[] = {
        {17, 15, 64},               // one line each: the row's own height
        {34, 15, 14 + 34 + 3 + 15 + 10},  // a wrapped title
        {17, 30, 14 + 17 + 3 + 30 + 10},  // a wrapped body
        {34, 30, 14 + 34 + 3 + 30 + 10},
    };
    for (const auto& c : cases) EXPECT_EQ(PanelLayout::messageHeight(c.title, c.body), c.height) << c.title << " " << c.body;
    // The list counts each message as measured.
    const std::vector<PanelRow> rows{PanelRow::message("No matches", "Search reads names"), PanelRow::showInAll(3)};
    EXPECT_EQ(PanelLayout::listHeight(rows, [](const PanelRow&) { return 91.0; }),
              PanelLayout::listPadTop + 91 + PanelLayout::row + PanelLayout::listPadBottom);
    EXPECT_EQ(PanelLayout::listHeight(rows, nullptr), PanelLayout::listHeight(rows));
}

TEST(PanelLayoutTest, TheSelectedRowsTitleKeepsItsRoomAndTheHintGivesWay) {
    // room from the title's left edge: 290; the cap 30 wide, 6 to its label.
    using Fit = PanelLayout::HintFit;
    const struct {
        double title, label;
        Fit fit;
    } cases[] = {
        {120, 60, {120, 60, 96}},    // both fit
        {200, 60, {200, 46, 82}},    // the label is cut to what is left
        {220, 60, {220, 0, 30}},     // too little for a label: the cap alone
        {300, 60, {252, 0, 30}},     // a title too long even then is cut
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelLayout::fitReturnHint(290, c.title, 30, 6, c.label), c.fit) << c.title;
}

}  // namespace
}  // namespace morvane

// The floating windows' rules: where a key press goes, the settings of each
// panel kind, the background a host picks and the screen under the pointer.

#include <gtest/gtest.h>

#include "PouchUI/Core/FloatingPanels/FloatingPanelRules.h"

namespace morvane {
namespace {

TEST(FloatingPanelRulesTest, KeyPressesGoToTheOwnerThenCancelThenTheWindow) {
    struct Case {
        const char* what;
        std::optional<bool> owner;
        bool cancelKey;
        KeyDisposition expected;
    };
    const Case cases[] = {
        {"owner takes a letter", true, false, KeyDisposition::consumed},
        {"owner takes Escape: no cancel", true, true, KeyDisposition::consumed},
        {"owner declines a letter", false, false, KeyDisposition::passOn},
        {"owner declines Escape", false, true, KeyDisposition::cancel},
        {"no owner hook, letter", std::nullopt, false, KeyDisposition::passOn},
        {"no owner hook, Escape", std::nullopt, true, KeyDisposition::cancel},
    };
    for (const Case& c : cases) EXPECT_EQ(routeKeyDown(c.owner, c.cancelKey), c.expected) << c.what;
}

TEST(FloatingPanelRulesTest, EachKindKeepsItsSizeLevelKeyboardAndRadius) {
    const FloatingPanelSettings card = floatingPanelSettings(FloatingPanelKind::card);
    EXPECT_EQ(card.width, 560);
    EXPECT_EQ(card.height, 56);
    EXPECT_TRUE(card.movableByBackground);
    EXPECT_TRUE(card.acceptsKey);
    EXPECT_FALSE(card.keyOnlyIfNeeded);
    EXPECT_EQ(card.radius, 28);

    const FloatingPanelSettings list = floatingPanelSettings(FloatingPanelKind::list);
    EXPECT_EQ(list.width, 360);
    EXPECT_EQ(list.height, 240);
    EXPECT_EQ(list.level, PanelLevel::floating);
    EXPECT_FALSE(list.movableByBackground);
    EXPECT_EQ(list.radius, 16);

    // Notices sit above the other panels and never take the keyboard.
    const FloatingPanelSettings hud = floatingPanelSettings(FloatingPanelKind::notice);
    const FloatingPanelSettings toast = floatingPanelSettings(FloatingPanelKind::notice, true);
    EXPECT_EQ(hud.width, 340);
    EXPECT_EQ(hud.height, 60);
    EXPECT_EQ(hud.level, PanelLevel::status);
    EXPECT_EQ(static_cast<int>(hud.level), 25);
    EXPECT_FALSE(hud.acceptsKey);
    EXPECT_TRUE(hud.keyOnlyIfNeeded);
    EXPECT_FALSE(hud.ignoresMouse);
    EXPECT_EQ(hud.radius, 12);
    EXPECT_EQ(toast.radius, 14);

    const FloatingPanelSettings sheet = floatingPanelSettings(FloatingPanelKind::sheet);
    EXPECT_EQ(sheet.width, 420);
    EXPECT_EQ(sheet.height, 200);
    EXPECT_TRUE(sheet.acceptsKey);
    EXPECT_EQ(static_cast<int>(sheet.level), 3);
}

// Under a Wayland compositor the X focus the list panel takes is sent back
// to nobody at once: a loss to nobody closed it as it opened. There only a
// loss to another program's window closes it; on X11 a loss to nobody (a
// click on the desktop) does too.
TEST(FloatingPanelRulesTest, TheListPanelClosesOnALossToNobodyOnlyOnX11) {
    HotkeySession x11;
    HotkeySession sway;
    sway.wayland = sway.sway = true;
    HotkeySession kde;
    kde.wayland = kde.kde = true;
    const struct {
        KeyboardWent where;
        HotkeySession session;
        bool closes;
    } cases[] = {
        {KeyboardWent::anotherProgram, x11, true},  {KeyboardWent::nobody, x11, true},
        {KeyboardWent::thisWindow, x11, false},     {KeyboardWent::anotherProgram, sway, true},
        {KeyboardWent::nobody, sway, false},        {KeyboardWent::thisWindow, sway, false},
        {KeyboardWent::anotherProgram, kde, true},  {KeyboardWent::nobody, kde, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listPanelClosesOnLoss(c.where, c.session), c.closes)
            << static_cast<int>(c.where) << " wayland " << c.session.wayland;
}

TEST(FloatingPanelRulesTest, EitherAccessibilitySwitchOrNoCompositorAsksForTheSolidBackground) {
    for (const bool transparency : {false, true})
        for (const bool contrast : {false, true})
            for (const bool compositing : {false, true}) {
                DisplayEnvironment env;
                env.reduceTransparency = transparency;
                env.increaseContrast = contrast;
                env.compositing = compositing;
                env.reduceMotion = true;  // has no say
                const bool solid = transparency || contrast || !compositing;
                EXPECT_EQ(wantsSolidSurface(env), solid) << transparency << contrast << compositing;
                EXPECT_EQ(hostSurfaceMode(env), solid ? SurfaceMode::solid : SurfaceMode::glass);
                EXPECT_EQ(env.surfaceMode(), hostSurfaceMode(env));
            }
}

TEST(FloatingPanelRulesTest, TheScreenUnderThePointerElseThePrimaryElseNone) {
    const std::vector<ScreenFrame> two = {{0, 0, 1280, 800}, {1280, -200, 1920, 1080}};
    EXPECT_EQ(screenIndexUnder(10, 10, two, 0), 0u);
    EXPECT_EQ(screenIndexUnder(1300, -100, two, 0), 1u);
    // The right and bottom edges belong to the next screen.
    EXPECT_EQ(screenIndexUnder(1280, 10, two, 0), 1u);
    EXPECT_EQ(screenIndexUnder(10, 800, two, 1), 1u) << "below the first screen: the primary";
    EXPECT_EQ(screenIndexUnder(-5, -5, two, 0), 0u);
    // Overlapping frames: the first in the list wins.
    EXPECT_EQ(screenIndexUnder(5, 5, {{0, 0, 100, 100}, {0, 0, 50, 50}}, 1), 0u);
    EXPECT_EQ(screenIndexUnder(-5, -5, two, std::nullopt), std::nullopt);
    EXPECT_EQ(screenIndexUnder(-5, -5, {}, 0), std::nullopt) << "a primary index past the list is none";
    EXPECT_EQ(fallbackScreenFrame, (ScreenFrame{0, 0, 1440, 900}));
}

}  // namespace
}  // namespace morvane

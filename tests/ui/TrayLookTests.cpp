// The tray glyph's ink: what the tray asks of its icons, then its ground
// as seen on the screen, then GNOME's dark top bar, else outlined (the
// desktop's look is not the tray's); the ground read from the pixels
// beside the glyph; and at least 3:1 on the trays people have, in both
// looks.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "PouchUI/Core/Design/Contrast.h"
#include "PouchUI/Core/Status/TrayLook.h"

namespace morvane {
namespace {

TEST(TrayLookTest, TheTraysOwnColourThenItsGroundThenGnomeElseOutlined) {
    const ThemeColor white{255, 255, 255}, black{0, 0, 0}, lightGrey{200, 200, 200}, darkGrey{60, 60, 60},
        midGrey{128, 128, 128};
    struct Case {
        const char* what;
        TrayFacts facts;
        TrayInk ink;
    };
    const Case cases[] = {
        {"nothing known", {}, TrayInk::outlined},
        {"GNOME: the top bar is dark", {std::nullopt, std::nullopt, true}, TrayInk::light},
        {"the tray wants white icons", {white, std::nullopt, false}, TrayInk::light},
        {"the tray wants light grey icons", {lightGrey, std::nullopt, false}, TrayInk::light},
        {"the tray wants black icons", {black, std::nullopt, false}, TrayInk::dark},
        {"the tray wants dark grey icons", {darkGrey, std::nullopt, false}, TrayInk::dark},
        // Mid grey stands out more on black than on white.
        {"the tray wants mid grey icons", {midGrey, std::nullopt, false}, TrayInk::light},
        {"a light ground", {std::nullopt, lightGrey, false}, TrayInk::dark},
        {"a dark ground", {std::nullopt, darkGrey, false}, TrayInk::light},
        {"a black ground", {std::nullopt, black, false}, TrayInk::light},
        {"the tray's word over its ground", {black, black, false}, TrayInk::dark},
        {"a light ground under GNOME", {std::nullopt, white, true}, TrayInk::dark},
        {"the tray's word over GNOME", {black, std::nullopt, true}, TrayInk::dark},
    };
    for (const Case& c : cases) EXPECT_EQ(trayInk(c.facts), c.ink) << c.what;
}

// The ink chosen for a ground, and the outlined ink on any ground, reads
// at 3:1 or more: every grey, and the trays' own grounds in their light
// and dark looks (their defaults; waybar's is translucent, over black and
// over white).
TEST(TrayLookTest, EveryGroundGetsThreeToOne) {
    for (int level = 0; level < 256; ++level) {
        const auto v = static_cast<std::uint8_t>(level);
        const ThemeColor grey{v, v, v};
        EXPECT_GE(trayInkContrast(trayInk({std::nullopt, grey, false}), grey), 3.0) << level;
        EXPECT_GE(trayInkContrast(TrayInk::outlined, grey), 3.0) << level;
    }
    const ThemeColor waybar{43, 48, 59, 0.5};
    struct Tray {
        const char* what;
        ThemeColor ground;
    };
    const Tray trays[] = {
        {"swaybar", {0, 0, 0}},
        {"waybar over black", over(waybar, {0, 0, 0})},
        {"waybar over white", over(waybar, {255, 255, 255})},
        {"KDE Breeze light", {0xef, 0xf0, 0xf1}},
        {"KDE Breeze dark", {0x31, 0x36, 0x3b}},
        {"KDE Breeze dark (Plasma 6)", {0x20, 0x23, 0x26}},
        {"Xfce, Adwaita", {0xf6, 0xf5, 0xf4}},
        {"Xfce, Adwaita dark", {0x35, 0x35, 0x35}},
        {"trayer (measured)", {0xdc, 0xda, 0xd5}},
    };
    for (const Tray& t : trays) {
        EXPECT_GE(trayInkContrast(TrayInk::outlined, t.ground), 3.0) << t.what;
        EXPECT_GE(trayInkContrast(trayInk({std::nullopt, t.ground, false}), t.ground), 3.0) << t.what;
    }
    // What the old rule did on trayer's light tray in the dark look.
    EXPECT_LT(trayInkContrast(TrayInk::light, {0xdc, 0xda, 0xd5}), 1.5);
}

// An icon's place 24 × 24: the glyph's picture fitted into it (24 × 19.2)
// and its body drawn; the pixels beside the body are the tray's ground.
TEST(TrayLookTest, TheGroundIsWhatShowsBesideTheGlyph) {
    const ThemeColor ground{218, 218, 218}, ink{38, 38, 38};
    const int side = 24;
    std::vector<ThemeColor> pixels(static_cast<std::size_t>(side * side), ground);
    // The body (x 3 to 21, y 5.4 to 19.8) and a pixel more all round.
    for (int y = 4; y < 21; ++y)
        for (int x = 2; x < 22; ++x) pixels[static_cast<std::size_t>(y * side + x)] = ink;
    const std::vector<ThemeColor> beside = besideTheGlyph(pixels, side, side);
    ASSERT_FALSE(beside.empty());
    for (const ThemeColor& c : beside) EXPECT_EQ(c, ground);
    EXPECT_EQ(trayGround(beside), ground);
    // Over the whole place the glyph's ink is the commonest colour.
    EXPECT_EQ(trayGround(pixels), ink);
    EXPECT_TRUE(besideTheGlyph(pixels, side, side + 1).empty()) << "the size does not match the pixels";
    EXPECT_TRUE(besideTheGlyph({}, 0, 0).empty());
}

TEST(TrayLookTest, TheGroundIsTheColourMostPixelsShare) {
    const ThemeColor a{200, 200, 200}, near{203, 201, 199}, b{20, 40, 60};
    struct Case {
        const char* what;
        std::vector<ThemeColor> pixels;
        std::optional<ThemeColor> ground;
    };
    const Case cases[] = {
        {"no pixels", {}, std::nullopt},
        {"one colour", {a, a, a}, a},
        {"colours a few steps apart are one, their mean", {a, near, b}, ThemeColor{202, 201, 200}},
        {"a third is enough", {a, a, b, ThemeColor{90, 0, 0}, ThemeColor{0, 90, 0}, ThemeColor{0, 0, 90}}, a},
        {"a picture: no colour has a third",
         {a, b, ThemeColor{90, 0, 0}, ThemeColor{0, 90, 0}, ThemeColor{0, 0, 90}, ThemeColor{90, 90, 0},
          ThemeColor{0, 90, 90}},
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(trayGround(c.pixels), c.ground) << c.what;
}

}  // namespace
}  // namespace morvane

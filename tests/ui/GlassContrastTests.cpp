// The glass of a floating window must keep its text readable over any
// desktop, since nothing blurs what lies behind it on X11.

#include <gtest/gtest.h>

#include "PouchUI/Core/Design/Contrast.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace morvane {
namespace {

TEST(ContrastTest, RatiosOfKnownPairs) {
    const ThemeColor black{0, 0, 0}, white{255, 255, 255};
    EXPECT_NEAR(contrastRatio(black, white), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(white, black), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(ThemeColor{118, 118, 118}, white), 4.54, 0.01);  // the usual AA grey
    EXPECT_DOUBLE_EQ(contrastRatio(ThemeColor{58, 56, 54}, ThemeColor{58, 56, 54}), 1.0);
    EXPECT_EQ(over(ThemeColor{255, 255, 255, 0.5}, black), (ThemeColor{128, 128, 128}));
    EXPECT_EQ(over(ThemeColor{10, 20, 30, 1.0}, white), (ThemeColor{10, 20, 30}));
}

TEST(ContrastTest, GlassTextIsReadableOverAnyDesktop) {
    // Every desktop colour on a grid of 6 steps a channel (black, white,
    // the greys, orange, the pure hues among them).
    std::vector<ThemeColor> desktops;
    for (int r = 0; r <= 255; r += 51)
        for (int g = 0; g <= 255; g += 51)
            for (int b = 0; b <= 255; b += 51)
                desktops.push_back({std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
    desktops.push_back({255, 128, 0});
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Palette p = Palette::forScheme(scheme);
        for (const ThemeColor& desktop : desktops) {
            const ThemeColor ground = glassGround(scheme, desktop);
            for (const ThemeColor& text : {p.ink, p.ink2, p.muted, p.accent})
                EXPECT_GE(contrastRatio(text, ground), bodyTextContrast)
                    << (p.isDark ? "dark" : "light") << " over " << int(desktop.r) << "," << int(desktop.g) << ","
                    << int(desktop.b) << " text " << int(text.r) << "," << int(text.g) << "," << int(text.b);
        }
    }
}

// A menu's quieter lines: the menu's text colour taken toward its ground,
// for the toolkit's light and dark menus and desktops' own, keeping at
// least 5.5:1 on both grounds a menu may paint; a theme whose text already
// reads worse keeps its text colour.
TEST(ContrastTest, AQuietInkStaysReadableOnTheMenusGrounds) {
    struct Case {
        const char* name;
        ThemeColor ink;
        std::vector<ThemeColor> grounds;
        bool quieter;  // lighter than the ink on a light ground, darker on a dark one
    };
    const Case cases[] = {
        {"light menu", {0, 0, 0}, {{255, 255, 255}, {239, 239, 239}}, true},
        {"dark menu", {255, 255, 255}, {{42, 42, 42}, {53, 53, 53}}, true},
        {"dark desktop theme", {238, 238, 236}, {{36, 36, 36}, {48, 48, 48}}, true},
        {"grey text on white", {118, 118, 118}, {{255, 255, 255}}, false},
        {"no ground given", {10, 20, 30}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ThemeColor quiet = quietInk(c.ink, c.grounds);
        EXPECT_EQ(quiet.opacity, 1.0);
        double least = 21;
        for (const ThemeColor& ground : c.grounds) least = std::min(least, contrastRatio(quiet, ground));
        if (c.quieter) {
            // Readable on every ground, and no more than that asks.
            EXPECT_GE(least, quietTextContrast);
            EXPECT_LT(least, quietTextContrast + 0.2);
        }
        if (c.quieter) {
            EXPECT_NE(quiet, c.ink);
            EXPECT_LT(contrastRatio(quiet, c.grounds.front()), contrastRatio(c.ink, c.grounds.front()));
        } else {
            EXPECT_EQ(quiet, withOpacity(c.ink, 1.0));
        }
    }
}

TEST(ContrastTest, TheTintAloneIsNotEnough) {
    // What the window showed before it had a backing: the tint over black.
    const ThemeColor tintOverBlack = over(NativeColors::glassTint.light, ThemeColor{0, 0, 0});
    EXPECT_LT(contrastRatio(Palette::light().ink, tintOverBlack), bodyTextContrast);
    const ThemeColor tintOverWhite = over(NativeColors::glassTint.dark, ThemeColor{255, 255, 255});
    EXPECT_LT(contrastRatio(Palette::dark().ink, tintOverWhite), bodyTextContrast);
}

}  // namespace
}  // namespace morvane

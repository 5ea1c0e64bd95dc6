// The glass of a floating window must keep its text readable over any
// desktop, since nothing blurs what lies behind it on X11.

#include <gtest/gtest.h>

#include "PouchUI/Core/Design/Contrast.h"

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

TEST(ContrastTest, TheTintAloneIsNotEnough) {
    // What the window showed before it had a backing: the tint over black.
    const ThemeColor tintOverBlack = over(NativeColors::glassTint.light, ThemeColor{0, 0, 0});
    EXPECT_LT(contrastRatio(Palette::light().ink, tintOverBlack), bodyTextContrast);
    const ThemeColor tintOverWhite = over(NativeColors::glassTint.dark, ThemeColor{255, 255, 255});
    EXPECT_LT(contrastRatio(Palette::dark().ink, tintOverWhite), bodyTextContrast);
}

}  // namespace
}  // namespace morvane

// The theme environment on a widget tree: defaults with nothing above,
// the nearest setting wins, and the theme root swaps every palette colour
// below it when the scheme changes.

#include <gtest/gtest.h>

#include <QWidget>

#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

TEST(ThemeScopeTest, DefaultsThenNearestSettingThenSchemeSwitch) {
    QWidget root;
    auto* middle = new QWidget(&root);
    auto* leaf = new QWidget(middle);

    const ThemeEnvironment bare = ThemeScope::of(leaf);
    EXPECT_EQ(bare.palette, Palette::light());
    EXPECT_EQ(bare.language, Language::en);
    EXPECT_EQ(bare.surfaceMode, SurfaceMode::glass);
    EXPECT_FALSE(bare.isSnapshot);

    ThemeEnvironment host;
    host.language = Language::ko;
    host.surfaceMode = SurfaceMode::snapshot;
    host.isSnapshot = true;
    ThemeScope::set(&root, host);
    ThemeScope::applyScheme(&root, ColorScheme::light);
    EXPECT_EQ(ThemeScope::of(leaf).palette, Palette::light());

    ThemeScope::applyScheme(&root, ColorScheme::dark);
    const ThemeEnvironment dark = ThemeScope::of(leaf);
    EXPECT_EQ(dark.palette, Palette::dark());
    EXPECT_TRUE(dark.palette.isDark);
    EXPECT_EQ(dark.language, Language::ko);  // the root changes the palette only
    EXPECT_EQ(dark.surfaceMode, SurfaceMode::snapshot);
    EXPECT_TRUE(dark.isSnapshot);

    // A setting nearer the leaf wins over the root's.
    ThemeScope::set(middle, ThemeEnvironment{}.withScheme(ColorScheme::light));
    EXPECT_EQ(ThemeScope::of(leaf).palette, Palette::light());
    EXPECT_EQ(ThemeScope::of(leaf).language, Language::en);
    EXPECT_EQ(ThemeScope::of(&root).palette, Palette::dark());
}

}  // namespace
}  // namespace morvane

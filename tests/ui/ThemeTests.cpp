// The theme's constants are the design's numbers: a changed colour is a
// visible regression, so every palette value is pinned here in both
// variants. Also the language rule and how desktop settings become the
// display environment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchUI/Core/Design/DisplayEnvironment.h"
#include "PouchUI/Core/Design/PreferredLanguage.h"
#include "PouchUI/Core/Design/Theme.h"

namespace morvane {
namespace {

// Opacity defaults to 1, so a row with three numbers means a fully opaque colour.
struct Rgba {
    int r, g, b;
    double a = 1.0;
};

// Compares one channel at a time, so a failure shows which one moved, with `what` naming the
// colour. It also requires the sRGB space, so a grey-scale colour cannot be checked through it.
void expectColor(const ThemeColor& actual, Rgba want, const std::string& what) {
    EXPECT_EQ(actual.r, want.r) << what;
    EXPECT_EQ(actual.g, want.g) << what;
    EXPECT_EQ(actual.b, want.b) << what;
    EXPECT_DOUBLE_EQ(actual.opacity, want.a) << what;
    EXPECT_EQ(actual.space, ColorSpace::srgb) << what;
}

// The pointer to member lets one row read the same field from the light and the dark palette, so
// the two expected values sit side by side.
struct PaletteRow {
    const char* name;
    ThemeColor Palette::*field;
    Rgba light;
    Rgba dark;
};

// The first row, for example, expects `float_` to be 252, 250, 248 at 0.84 in the light palette
// and 44, 39, 43 at 0.86 in the dark one. A deliberate change of colour has to be made here as
// well.
const PaletteRow kPaletteRows[] = {
    {"float", &Palette::float_, {252, 250, 248, 0.84}, {44, 39, 43, 0.86}},
    {"surface", &Palette::surface, {255, 255, 255, 0.8}, {255, 255, 255, 0.06}},
    {"solid", &Palette::solid, {253, 252, 251}, {42, 37, 40}},
    {"line", &Palette::line, {42, 36, 39, 0.09}, {255, 255, 255, 0.07}},
    {"line2", &Palette::line2, {42, 36, 39, 0.15}, {255, 255, 255, 0.13}},
    {"hover", &Palette::hover, {42, 36, 39, 0.05}, {255, 255, 255, 0.05}},
    {"selected", &Palette::selected, {152, 43, 152, 0.12}, {228, 153, 225, 0.16}},
    {"selEdge", &Palette::selEdge, {255, 255, 255, 0.6}, {255, 255, 255, 0.08}},
    {"cardEdge", &Palette::cardEdge, {255, 255, 255, 0.9}, {255, 255, 255, 0.05}},
    {"ink", &Palette::ink, {30, 25, 28}, {244, 238, 241}},
    {"ink2", &Palette::ink2, {78, 68, 73}, {209, 198, 203}},
    {"muted", &Palette::muted, {102, 90, 97}, {181, 169, 175}},
    {"accent", &Palette::accent, {152, 43, 152}, {228, 153, 225}},
    {"accentTop", &Palette::accentTop, {176, 71, 159}, {166, 74, 164}},
    {"accentFill", &Palette::accentFill, {147, 42, 146}, {143, 58, 141}},
    {"accentWash", &Palette::accentWash, {152, 43, 152, 0.2}, {228, 153, 225, 0.26}},
    {"ok", &Palette::ok, {20, 107, 73}, {92, 196, 154}},
    {"needs", &Palette::needs, {127, 82, 0}, {233, 174, 63}},
    {"needsWash", &Palette::needsWash, {154, 100, 0, 0.13}, {233, 174, 63, 0.14}},
    {"red", &Palette::red, {163, 18, 58}, {255, 115, 147}},
    {"redWash", &Palette::redWash, {163, 18, 58, 0.1}, {255, 115, 147, 0.12}},
    {"stitch", &Palette::stitch, {195, 181, 166}, {100, 88, 94}},
    {"field", &Palette::field, {255, 255, 255, 0.9}, {0, 0, 0, 0.22}},
    {"digit", &Palette::digit, {63, 98, 134}, {147, 182, 218}},
    {"solidGround", &Palette::solidGround, {244, 239, 233}, {29, 25, 28}},
    {"rim", &Palette::rim, {255, 255, 255, 0.55}, {255, 255, 255, 0.14}},
    {"shadow", &Palette::shadow, {40, 20, 35, 0.32}, {0, 0, 0, 0.55}},
};

TEST(PaletteTest, EveryColourHasItsDesignValueInBothVariants) {
    const Palette light = Palette::light();
    const Palette dark = Palette::dark();
    // Guards the table against a row lost or added by accident. It counts rows, not the fields of
    // `Palette`, so a new field needs both a row and a higher number here.
    ASSERT_EQ(std::size(kPaletteRows), 27u);
    for (const PaletteRow& row : kPaletteRows) {
        // `light.*row.field` picks the row's field out of this palette. The prefix in the message
        // tells the variants apart when only one fails.
        expectColor(light.*row.field, row.light, std::string("light ") + row.name);
        expectColor(dark.*row.field, row.dark, std::string("dark ") + row.name);
    }
    EXPECT_FALSE(light.isDark);
    EXPECT_TRUE(dark.isDark);
}

// The geometry of a bloom is the same in both variants and only its colour differs, which is why
// each row has one set of positions and reaches but two colours.
TEST(PaletteTest, DeskBackdropColoursAndBloomGeometry) {
    struct Bloom {
        double x, y, reachX, reachY;
        Rgba light, dark;
    };
    const Bloom blooms[] = {
        {0.15, 0.1, 0.7, 0.9, {245, 217, 198}, {74, 44, 60}},
        {0.9, 0.2, 0.6, 0.8, {217, 196, 230}, {59, 42, 85}},
        {0.6, 1.0, 0.8, 0.9, {185, 201, 230}, {31, 44, 72}},
    };
    const Palette light = Palette::light();
    const Palette dark = Palette::dark();
    expectColor(light.desk.base, {232, 220, 210}, "light desk");
    expectColor(dark.desk.base, {23, 20, 26}, "dark desk");
    // The order counts: bloom `i` of the palette is compared with row `i`, so swapping two blooms
    // fails even if their values are unchanged. The messages number them from one.
    for (std::size_t i = 0; i < 3; ++i) {
        for (const Palette* p : {&light, &dark}) {
            const DeskBloom& got = p->desk.blooms[i];
            EXPECT_DOUBLE_EQ(got.centre.x, blooms[i].x);
            EXPECT_DOUBLE_EQ(got.centre.y, blooms[i].y);
            EXPECT_DOUBLE_EQ(got.reachX, blooms[i].reachX);
            EXPECT_DOUBLE_EQ(got.reachY, blooms[i].reachY);
        }
        expectColor(light.desk.blooms[i].color, blooms[i].light, "light bloom " + std::to_string(i + 1));
        expectColor(dark.desk.blooms[i].color, blooms[i].dark, "dark bloom " + std::to_string(i + 1));
    }
}

// Changing a palette one holds must not reach the built-in one: after `mine.ink` is overwritten, a
// newly fetched light palette still has 30 as the red of its ink.
TEST(PaletteTest, SchemePicksTheVariantAndCopiesAreIndependent) {
    EXPECT_EQ(Palette::forScheme(ColorScheme::dark), Palette::dark());
    EXPECT_EQ(Palette::forScheme(ColorScheme::light), Palette::light());
    Palette mine = Palette::light();
    mine.ink = ThemeColor{1, 2, 3};
    mine.isDark = true;
    EXPECT_EQ(Palette::light().ink.r, 30);
    EXPECT_FALSE(Palette::light().isDark);
}

// `solidGround` and `accent` repeat the values the palette table has under the same names.
// Changing one of them in the design therefore means changing it in both tables.
TEST(NativeColorsTest, NamesAndBothAppearances) {
    struct Row {
        const NativeColor* color;
        const char* name;
        Rgba light, dark;
    };
    const Row rows[] = {
        {&NativeColors::glassTint, "morvane.glassTint", {233, 225, 216, 0.25}, {29, 25, 28, 0.3}},
        {&NativeColors::solidGround, "morvane.solidGround", {244, 239, 233}, {29, 25, 28}},
        {&NativeColors::accent, "morvane.accent", {152, 43, 152}, {228, 153, 225}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.color->name, row.name);
        expectColor(row.color->resolve(ColorScheme::light), row.light, row.name);
        expectColor(row.color->resolve(ColorScheme::dark), row.dark, row.name);
    }
    // The ring is sRGB when light and a grey-scale white when dark.
    EXPECT_EQ(NativeColors::ring.name, "morvane.ring");
    expectColor(NativeColors::ring.resolve(ColorScheme::light), {42, 36, 39, 0.22}, "light ring");
    // `expectColor` would reject this colour for its space, so its parts are checked by hand. One
    // channel is enough for a grey, and 255 makes it white.
    const ThemeColor darkRing = NativeColors::ring.resolve(ColorScheme::dark);
    EXPECT_EQ(darkRing.space, ColorSpace::greyscale);
    EXPECT_EQ(darkRing.r, 255);
    EXPECT_DOUBLE_EQ(darkRing.opacity, 0.18);
}

// Whole specs are compared, so the parts a short form leaves out are pinned too: `title` must have
// the default design and flag, while `meta` must have the fourth value set.
TEST(TypoTest, StylesAndDurations) {
    EXPECT_EQ(Typo::title, (FontSpec{22, FontWeight::regular}));
    EXPECT_EQ(Typo::headline, (FontSpec{15, FontWeight::semibold}));
    EXPECT_EQ(Typo::rowStrong, (FontSpec{13, FontWeight::medium}));
    EXPECT_EQ(Typo::meta, (FontSpec{12, FontWeight::regular, FontDesign::standard, true}));
    EXPECT_EQ(Typo::smallStrong, (FontSpec{11, FontWeight::semibold}));
    EXPECT_EQ(Typo::mono, (FontSpec{12, FontWeight::regular, FontDesign::monospaced}));
    EXPECT_EQ(Typo::button, (FontSpec{13, FontWeight::semibold}));
    EXPECT_DOUBLE_EQ(Motion::open, 0.18);
    EXPECT_DOUBLE_EQ(Motion::tucked, 0.52);
    EXPECT_DOUBLE_EQ(Motion::rowStagger, 0.03);
}

// The families are listed in order of preference. The DemiLight cut comes before the plain Korean
// family for regular and medium weights, and is left out from semibold up. `rowStrong` is medium
// and gets it; `button` is semibold and does not. The monospaced design changes only the first
// family.
TEST(TypoTest, HangulTakesTheLighterCutBesideTheLatinRegular) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(Typo::families(Typo::row), (V{"Noto Sans", "Noto Sans CJK KR DemiLight", "Noto Sans CJK KR"}));
    EXPECT_EQ(Typo::families(Typo::rowStrong), (V{"Noto Sans", "Noto Sans CJK KR DemiLight", "Noto Sans CJK KR"}));
    EXPECT_EQ(Typo::families(Typo::mono), (V{"JetBrains Mono", "Noto Sans CJK KR DemiLight", "Noto Sans CJK KR"}));
    EXPECT_EQ(Typo::families(Typo::button), (V{"Noto Sans", "Noto Sans CJK KR"}));
    EXPECT_EQ(Typo::families(FontSpec{13, FontWeight::bold}), (V{"Noto Sans", "Noto Sans CJK KR"}));
}

// An explicit setting beats the system's list. Without one, only the first tag is looked at: it is
// lower-cased and tested for a leading "ko", so "Ko_KR.UTF-8" gives Korean, while "en-GB" followed
// by "ko-KR" gives English. An empty list, an empty tag and one too short to match all fall back
// to English.
TEST(PreferredLanguageTest, SettingWinsThenOnlyTheFirstSystemTagCounts) {
    struct Case {
        std::optional<Language> setting;
        std::vector<std::string> preferred;
        Language want;
    };
    const Case cases[] = {
        {Language::ko, {"en-US"}, Language::ko},
        {Language::en, {"ko-KR"}, Language::en},
        {std::nullopt, {}, Language::en},
        {std::nullopt, {"ko-KR"}, Language::ko},
        {std::nullopt, {"KO"}, Language::ko},
        {std::nullopt, {"ko"}, Language::ko},
        {std::nullopt, {"Ko_KR.UTF-8"}, Language::ko},
        {std::nullopt, {"kok-IN"}, Language::ko},  // begins with "ko" once lower-cased
        {std::nullopt, {"en-GB", "ko-KR"}, Language::en},
        {std::nullopt, {"k"}, Language::en},
        {std::nullopt, {""}, Language::en},
    };
    for (const Case& c : cases) {
        // `front()` on an empty vector is undefined behaviour, so the case without tags gets a
        // label of its own.
        const std::string first = c.preferred.empty() ? "(none)" : c.preferred.front();
        EXPECT_EQ(preferredLanguage(c.setting, c.preferred), c.want) << first;
    }
}

// Only the portal's values 1 and 2 settle the matter. With 0, 7 or no value the theme's name
// decides, and "dark" counts in any letter case and anywhere in the name, as "Yaru-Dark" and
// "Darkly" show. With no theme name either, the result is light.
TEST(DisplayEnvironmentTest, AppearanceFromPortalThenThemeNameThenLight) {
    struct Case {
        std::optional<std::uint32_t> portal;
        std::optional<std::string> theme;
        ColorScheme want;
    };
    const Case cases[] = {
        {1u, "Adwaita", ColorScheme::dark},       // the portal prefers dark
        {2u, "Adwaita-dark", ColorScheme::light},  // the portal prefers light over the theme
        {0u, "Adwaita-dark", ColorScheme::dark},   // no preference: the theme decides
        {std::nullopt, "Yaru-Dark", ColorScheme::dark},
        {std::nullopt, "Darkly", ColorScheme::dark},
        {std::nullopt, "Adwaita", ColorScheme::light},
        {7u, std::nullopt, ColorScheme::light},  // an unknown value is no preference
        {std::nullopt, std::nullopt, ColorScheme::light},
    };
    for (const Case& c : cases) {
        // A new source for each case keeps settings from leaking between rows. An empty optional
        // stands for a setting that could not be read.
        MemoryDisplaySettings source;
        source.colorScheme = c.portal;
        source.themeName = c.theme;
        EXPECT_EQ(readDisplayEnvironment(source).appearance, c.want)
            << (c.portal ? std::to_string(*c.portal) : "no portal") << " / " << c.theme.value_or("no theme");
    }
}

// The `animations` setting has the opposite sense to the field it feeds: animations off means
// `reduceMotion` on. The environment is read again after each change to the source, because `env`
// holds the result of the earlier reading.
TEST(DisplayEnvironmentTest, AccessibilitySwitchesAndTheSurfaceTheyChoose) {
    MemoryDisplaySettings source;
    DisplayEnvironment env = readDisplayEnvironment(source);
    EXPECT_EQ(env, DisplayEnvironment{});  // nothing readable: the defaults
    EXPECT_EQ(env.surfaceMode(), SurfaceMode::glass);

    // Settings that are present but ask for nothing special must give the same glass surface as
    // settings that are missing.
    source.animations = true;
    source.contrast = false;
    env = readDisplayEnvironment(source);
    EXPECT_FALSE(env.reduceMotion);
    EXPECT_FALSE(env.increaseContrast);
    EXPECT_EQ(env.surfaceMode(), SurfaceMode::glass);

    source.animations = false;
    source.contrast = true;
    env = readDisplayEnvironment(source);
    EXPECT_TRUE(env.reduceMotion);
    EXPECT_TRUE(env.increaseContrast);
    // No transparency setting was given: asking for more contrast turns this on as well, and the
    // surface becomes solid.
    EXPECT_TRUE(env.reduceTransparency);
    EXPECT_EQ(env.surfaceMode(), SurfaceMode::solid);

    // Built by hand, without a source, to show that reduced transparency alone is enough for the
    // solid surface, with contrast left at its default.
    DisplayEnvironment onlyTransparency;
    onlyTransparency.reduceTransparency = true;
    EXPECT_EQ(onlyTransparency.surfaceMode(), SurfaceMode::solid);
}

}  // namespace
}  // namespace morvane

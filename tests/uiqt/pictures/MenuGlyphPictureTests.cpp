// The tray glyph in pictures: a sheet of the seven states at 1x and 2x on
// light and dark trays, and pixel probes of what each state must (and
// must not) show: the hole the attention dot sits in, the ring's track
// without an arc at zero, the cut-out around the ring, no clasp when the
// pouch is empty.

#include <gtest/gtest.h>

#include <QPainter>

#include <string>
#include <vector>

#include "PictureSupport.h"
#include "PouchUI/Qt/Status/MenuGlyph.h"

namespace morvane {
namespace {

using testing::describe;

// The alpha (0–255) of the 2x picture's device pixel at a point.
int alphaAt(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(x * 2), static_cast<int>(y * 2)).alpha();
}

QImage twoX(const GlyphState& state) { return menuGlyphImage(state, 2, Qt::black); }

const std::vector<GlyphState>& sevenStates() {
    static const std::vector<GlyphState> states = {
        GlyphState::plain(),          GlyphState::empty(),       GlyphState::locked(),
        GlyphState::attention(),      GlyphState::dropTarget(),  GlyphState::clipboard(0.6),
        GlyphState::tucking(0.5),
    };
    return states;
}

QImage sheet() {
    // One row per state; the light tray's preview on the left, the dark
    // tray's on the right, each with its 1x and 2x bars.
    constexpr int cellW = 336, cellH = 128, gap = 16;
    const int rows = static_cast<int>(sevenStates().size());
    QImage image(2 * cellW + 3 * gap, rows * cellH + (rows + 1) * gap, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(255, 255, 255));
    QPainter painter(&image);
    for (int r = 0; r < rows; ++r) {
        const int y = gap + r * (cellH + gap);
        painter.drawImage(QPoint(gap, y), menuGlyphPixelPreview(sevenStates()[r], false));
        painter.drawImage(QPoint(2 * gap + cellW, y), menuGlyphPixelPreview(sevenStates()[r], true));
    }
    return image;
}

TEST(MenuGlyphPictureTest, TheSheetOfSevenStatesRendersTheSameTwice) {
    const QByteArray first = testing::savePicture(sheet(), "menu-glyph-sheet");
    EXPECT_EQ(first, Snapshot::png(sheet()));
    for (const GlyphState& state : sevenStates()) {
        for (const bool dark : {false, true}) {
            const std::string name = std::string("menu-glyph-") + std::string(state.name()) + (dark ? "-dark" : "-light");
            testing::savePicture(menuGlyphBar(state, 2, dark), name);
        }
        EXPECT_GT(menuGlyphInkedPixels(state), 60) << state.name();
    }
}

TEST(MenuGlyphPictureTest, TheAttentionGlyphLeavesAHoleForTheOrangeDot) {
    // The body's top edge inside the hole's reach: inked at rest, clear
    // with attention.
    EXPECT_GT(alphaAt(twoX(GlyphState::plain()), 15, 2.25), 200);
    EXPECT_EQ(alphaAt(twoX(GlyphState::attention()), 15, 2.25), 0);
    EXPECT_EQ(alphaAt(twoX(GlyphState::attention()), 17.2, 3.2), 0);
    // On a tray bar the dot fills the hole.
    for (const bool dark : {false, true}) {
        const QColor dot = menuGlyphBar(GlyphState::attention(), 2, dark).pixelColor(34, 6);
        EXPECT_EQ(dot, attentionOrange()) << describe(dot);
        const QColor none = menuGlyphBar(GlyphState::plain(), 2, dark).pixelColor(34, 6);
        EXPECT_NE(none, attentionOrange());
    }
    EXPECT_EQ(menuGlyphBar(GlyphState::attention(), 1, false).pixelColor(17, 3), attentionOrange()) << "at 1x too";
}

TEST(MenuGlyphPictureTest, TheCountdownShowsWhatIsLeftAndOnlyItsTrackAtZero) {
    const GlyphPoint c = MenuGlyph::countdownCentre;
    const double r = MenuGlyph::countdownTrack;
    const int track = static_cast<int>(0.55 * 255);
    // The track at three and nine o'clock; the wedge halfway in on both sides.
    const QImage zero = twoX(GlyphState::clipboard(0));
    EXPECT_NEAR(alphaAt(zero, c.x + r, c.y), track, 40) << "the track at 0";
    EXPECT_NEAR(alphaAt(zero, c.x - r, c.y), track, 40);
    EXPECT_EQ(alphaAt(zero, c.x + 1.5, c.y), 0) << "no wedge at 0";
    const QImage half = twoX(GlyphState::clipboard(0.5));
    EXPECT_GT(alphaAt(half, c.x + 1.5, c.y), 240) << "the first half runs clockwise from twelve";
    EXPECT_EQ(alphaAt(half, c.x - 1.5, c.y), 0);
    const QImage full = twoX(GlyphState::clipboard(1));
    EXPECT_GT(alphaAt(full, c.x - 1.5, c.y), 240);
    // A clear ring between the track and the body around it.
    EXPECT_EQ(alphaAt(zero, c.x - r - 0.95, c.y + 0.5), 0);
    EXPECT_EQ(zero, twoX(GlyphState::clipboard(-1))) << "below zero draws as zero";
}

// The countdown reads on a 22- and a 44-pixel tray: half the time left
// inks at least an eighth of the countdown's own square, which nothing
// inks at 0.
TEST(MenuGlyphPictureTest, TheCountdownReadsAt22And44Pixels) {
    for (const int trayPixels : {22, 44}) {
        SCOPED_TRACE(trayPixels);
        const int scale = trayPixels >= 32 ? 2 : 1;
        // The icon as the tray scales it to its height.
        const auto shown = [&](double remaining) {
            return menuGlyphImage(GlyphState::clipboard(remaining), scale, Qt::black)
                .scaledToHeight(trayPixels * 16 / 22, Qt::SmoothTransformation);
        };
        const QImage zero = shown(0), half = shown(0.5);
        const double k = zero.height() / MenuGlyph::height;
        const GlyphPoint c = MenuGlyph::countdownCentre;
        const double r = MenuGlyph::countdownTrack;
        int gained = 0, area = 0;
        for (int y = static_cast<int>((c.y - r) * k); y <= static_cast<int>((c.y + r) * k); ++y) {
            for (int x = static_cast<int>((c.x - r) * k); x <= static_cast<int>((c.x + r) * k); ++x) {
                if (x >= zero.width() || y >= zero.height()) continue;
                ++area;
                if (half.pixelColor(x, y).alpha() - zero.pixelColor(x, y).alpha() > 128) ++gained;
            }
        }
        EXPECT_GE(gained * 8, area) << gained << " of " << area << " pixels";
        testing::savePicture(half, "glyph-countdown-" + std::to_string(trayPixels) + "px");
    }
}

TEST(MenuGlyphPictureTest, AnEmptyPouchHasAnOutlinedFlapAndNoClasp) {
    const QImage plain = twoX(GlyphState::plain());
    const QImage empty = twoX(GlyphState::empty());
    // Inside the flap beside the clasp: filled at rest, open when empty.
    EXPECT_GT(alphaAt(plain, 10, 6), 200);
    EXPECT_EQ(alphaAt(empty, 10, 6), 0);
    // The clasp hole at rest.
    EXPECT_EQ(alphaAt(plain, 10, 8.25), 0);
    // The flap's lower edge is drawn in both.
    EXPECT_GT(alphaAt(empty, 10, 10.25), 200);
    EXPECT_LT(menuGlyphInkedPixels(GlyphState::empty()), menuGlyphInkedPixels(GlyphState::plain()));
}

TEST(MenuGlyphPictureTest, TheBarsTakeTheTraysColours) {
    const QImage light = menuGlyphBar(GlyphState::plain(), 2, false);
    const QImage dark = menuGlyphBar(GlyphState::plain(), 2, true);
    EXPECT_EQ(light.pixelColor(0, 0).rgba(), qRgb(237, 237, 237)) << "white level 0.93";
    EXPECT_EQ(dark.pixelColor(0, 0).rgba(), qRgb(43, 43, 43)) << "white level 0.17";
    // The filled flap: near black at 0.85 on light, white on dark.
    EXPECT_LT(light.pixelColor(20, 12).red(), 50) << describe(light.pixelColor(20, 12));
    EXPECT_EQ(dark.pixelColor(20, 12), QColor(255, 255, 255)) << describe(dark.pixelColor(20, 12));
    EXPECT_EQ(light.size(), QSize(40, 32));
    EXPECT_EQ(menuGlyphBar(GlyphState::plain(), 1, false).size(), QSize(20, 16));
    EXPECT_EQ(menuGlyphPixelPreview(GlyphState::plain(), false).size(), QSize(336, 128));
}

}  // namespace
}  // namespace morvane

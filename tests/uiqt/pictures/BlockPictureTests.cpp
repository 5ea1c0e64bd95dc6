// The design system's blocks drawn to pictures in both schemes: the
// floating surface over the desk in its three modes, the buttons in their
// states, the choosers, the drain ring and the tray strip. Pixels are
// probed where a state must show (or must not): the surface's fill and
// shadow, the busy spinner, the dimmed fade, no hover look, the chosen
// pill, the wedge, the highlight behind the tray glyph and its dot.

#include <gtest/gtest.h>

#include <QPainter>
#include <QWidget>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "PictureSupport.h"
#include "PouchUI/Core/Design/StripLayout.h"
#include "PouchUI/Qt/Design/Buttons.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"
#include "PouchUI/Qt/Design/Keycap.h"
#include "PouchUI/Qt/Design/MenuBarStrip.h"
#include "PouchUI/Qt/Design/Segmented.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Design/Tick.h"

namespace morvane {
namespace {

using testing::describe;
using testing::pixelAt;

// The name ends up in picture file names and failure traces, so the two entries need different
// names or one scheme's pictures would overwrite the other's.
struct Scheme {
    const char* name;
    ColorScheme scheme;
};
constexpr Scheme kSchemes[] = {{"light", ColorScheme::light}, {"dark", ColorScheme::dark}};

// The fields are filled in before withScheme because callers get its result, not env itself. The
// language defaults to English; the tray test is the one here that passes another.
ThemeEnvironment pictureEnvironment(ColorScheme scheme, SurfaceMode mode, Language language = Language::en) {
    ThemeEnvironment env;
    env.language = language;
    env.surfaceMode = mode;
    env.isSnapshot = true;  // nothing animates in a picture
    return env.withScheme(scheme);
}

// The theme is attached before the render because painting looks it up through ThemeScope, as
// Tile's paintEvent does.
QImage renderIn(QWidget& widget, const ThemeEnvironment& env) {
    ThemeScope::set(&widget, env);
    return Snapshot::render(widget);
}

// Sizes the widget to its size hint as it stands at this moment, so a setting that changes the
// hint has to be applied before the call. The same pointer comes back, which lets a caller create,
// place and keep a widget in one expression. Ownership stays with the parent given to the
// constructor.
template <typename W>
W* place(W* widget, int x, int y) {
    widget->setGeometry(QRect(QPoint(x, y), widget->sizeHint()));
    return widget;
}

// A flat ground of the palette's solid ground colour.
class Tile : public QWidget {
public:
    // The size is fixed here and not laid out: the tests place children at hand-picked coordinates
    // and probe the picture at the same ones.
    Tile(int w, int h) { resize(w, h); }

protected:
    // Covers the whole tile with one flat colour, which lets tests tell untouched ground from
    // painted pixels by exact comparison with solidGround.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), toQColor(ThemeScope::of(this).palette.solidGround));
    }
};

// A weighted brightness in whole numbers, 3:6:1 for red, green and blue, so white gives 255 and
// pure green 255 * 6 / 10 = 153. Alpha is ignored, so it suits opaque pixels.
int luminance(const QColor& c) { return (c.red() * 3 + c.green() * 6 + c.blue()) / 10; }

// Compares channel by channel, alpha included, and the limit is inclusive: at the default
// tolerance a difference of 2 in a channel still matches and 3 does not.
bool near(const QColor& a, const QColor& b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// ---- The floating surface over the desk ----

const QRect kShape(40, 30, 360, 200);
// The inside probe of the mode test lies 20 points from the left edge, just beyond an 18 point
// corner, so the curve cannot cut it off.
constexpr double kRadius = 18;

// The desk with a surface on it holding a sample of the controls. The
// environment is set before the surface is made, so it keeps the right
// room for its shadows.
class SurfaceScene : public DeskBackdrop {
public:
    // With withSurface false the scene is the bare desk at the same size and theme, a reference
    // that can be compared point for point with a scene that has the surface.
    SurfaceScene(const ThemeEnvironment& env, bool withSurface) {
        resize(440, 300);
        ThemeScope::set(this, env);
        if (!withSurface) return;
        auto* surface = new FloatingSurface(kRadius, this);
        // The shadow room is read on the next line to set the geometry, so it has to be up to date
        // by then.
        surface->refreshRoom();
        // The widget is the shape grown by its shadow margins. That keeps the visible shape at
        // kShape whatever room a mode asks for, so the same probe points serve each mode.
        surface->setGeometry(kShape.marginsAdded(surface->shadowRoom()));
        // The shape's corner in the surface's own coordinates, which equals the left and top
        // margins: with margins of 30 and 20 it would be (30, 20). Children are positioned
        // relative to the surface, so their offsets start from here.
        const QPoint o = kShape.topLeft() - surface->geometry().topLeft();
        auto at = [&](int x, int y) { return QPoint(o.x() + x, o.y() + y); };
        place(new Segmented({"Password", "Note", "Key"}, 0, surface), at(14, 12).x(), at(14, 12).y());
        auto* save = new PrimaryButton("Save", QString("Ctrl+S"), false, false, {}, surface);
        // The button's widget includes room for its own shadow. Taking that off puts the capsule,
        // not the widget's corner, at (14, 56), level with the secondary button beside it.
        place(save, at(14, 56).x() - PrimaryButton::shadowRoom().left(), at(14, 56).y() - PrimaryButton::shadowRoom().top());
        place(new SecondaryButton("Not now", QString("Esc"), std::nullopt, {}, surface), at(150, 56).x(), at(150, 56).y());
        auto* line = new Hairline(14, false, surface);
        // The widget starts at the shape's left edge and is 360 - 14 = 346 wide. With the indent
        // of 14 the visible line runs from 14 to 346, leaving equal gaps on both sides.
        line->setGeometry(QRect(at(0, 100), QSize(kShape.width() - 14, 1)));
        place(new Tick(true, "ticked", "not ticked", surface), at(14, 116).x(), at(14, 116).y());
        place(new Tick(false, "ticked", "not ticked", surface), at(36, 116).x(), at(36, 116).y());
        place(new Keycap("Ctrl+Alt+P", false, surface), at(60, 114).x(), at(60, 114).y());
        place(new DrainRingView(0.62, 14, surface), at(150, 116).x(), at(150, 116).y());
    }
};

// Each mode is judged by two pixels against the bare desk: glass must match it at both, solid must
// change the inside one alone, and snapshot must change both.
TEST(SurfacePictureTest, EachModeDrawsItsOwnBackgroundOverTheDesk) {
    for (const Scheme& s : kSchemes) {
        const Palette palette = Palette::forScheme(s.scheme);
        // One bare desk is the reference for all three modes, so the exact comparisons below also
        // rely on the desk drawing the same whatever the surface mode is.
        SurfaceScene bare(pictureEnvironment(s.scheme, SurfaceMode::snapshot), false);
        const QImage desk = Snapshot::render(bare);
        testing::savePicture(desk, std::string("desk-") + s.name);

        // Inside the shape, clear of every control; and just below it.
        const QPointF inside(kShape.left() + 20, kShape.bottom() - 14);
        // QRect's bottom() is the last row inside, 30 + 200 - 1 = 229, so this probe is at y 241:
        // outside the shape, yet close enough for the shadow to reach.
        const QPointF below(kShape.center().x(), kShape.bottom() + 12);
        const QColor deskInside = pixelAt(desk, inside.x(), inside.y());
        const QColor deskBelow = pixelAt(desk, below.x(), below.y());

        for (const auto& [mode, modeName] : {std::pair{SurfaceMode::glass, "glass"}, std::pair{SurfaceMode::solid, "solid"},
                                             std::pair{SurfaceMode::snapshot, "snapshot"}}) {
            SCOPED_TRACE(std::string(s.name) + " " + modeName);
            SurfaceScene scene(pictureEnvironment(s.scheme, mode), true);
            const QImage image = Snapshot::render(scene);
            const QByteArray bytes = testing::savePicture(image, std::string("surface-") + s.name + "-" + modeName);
            // A second scene is built from scratch instead of rendering the first one twice, so
            // differences that arise while constructing or placing the controls are caught as
            // well.
            SurfaceScene again(pictureEnvironment(s.scheme, mode), true);
            EXPECT_EQ(Snapshot::png(Snapshot::render(again)), bytes) << "a second render differs";

            const QColor in = pixelAt(image, inside.x(), inside.y());
            const QColor out = pixelAt(image, below.x(), below.y());
            switch (mode) {
            case SurfaceMode::glass:
                EXPECT_EQ(in, deskInside) << "glass paints nothing: " << describe(in);
                EXPECT_EQ(out, deskBelow);
                break;
            case SurfaceMode::solid:
                // The tolerance also covers alpha, so the fill has to be practically opaque; a
                // desk showing through would shift the colour.
                EXPECT_TRUE(near(in, toQColor(palette.solidGround))) << describe(in);
                EXPECT_EQ(out, deskBelow) << "no shadow outside a solid surface";
                break;
            case SurfaceMode::snapshot:
                // Together with the next check this separates the mode from the other two: the
                // pixel must be off the desk colour and off the solid ground by more than 3 in at
                // least one channel.
                EXPECT_FALSE(near(in, deskInside, 3)) << "the float fill covers the desk: " << describe(in);
                EXPECT_FALSE(near(in, toQColor(palette.solidGround), 3)) << describe(in);
                // Luminance is a whole number, so the pixel has to be at least 4 darker than the
                // bare desk; a difference of 3 could be rounding or a faint tint and fails.
                EXPECT_LT(luminance(out), luminance(deskBelow) - 3) << "the far shadow darkens the desk: " << describe(out);
                break;
            }
        }
    }
}

TEST(SurfacePictureTest, TheRimLightsTheTopEdgeOnly) {
    for (const Scheme& s : kSchemes) {
        SurfaceScene scene(pictureEnvironment(s.scheme, SurfaceMode::snapshot), true);
        const QImage image = Snapshot::render(scene);
        // One device pixel inside the top edge, mid-width: brighter than the
        // same row near the bottom edge, where the rim has faded out.
        const QColor top = image.pixelColor(static_cast<int>(kShape.center().x() * 2), kShape.top() * 2 + 2);
        // Coordinates here are device pixels, two per point. The first row below the shape is (229
        // + 1) * 2 = 460, so row 457 is two rows in from the last inside row, 459. That mirrors
        // row 62 at the top, where the shape begins at row 60.
        const QColor bottom = image.pixelColor(static_cast<int>(kShape.center().x() * 2), (kShape.bottom() + 1) * 2 - 3);
        EXPECT_GT(luminance(top), luminance(bottom)) << s.name << " top " << describe(top) << " bottom " << describe(bottom);
    }
}

// ---- Buttons in their states ----

struct ButtonState {
    // Also the key under which the finished picture is looked up, so it must be unique and match
    // the strings used in the checks.
    const char* name;
    // dim and busy are constructor arguments of the button, while hover is set on the widget
    // afterwards.
    bool dim, busy, hover;
};
// The hover entry has the same flags as normal apart from hover itself, so any difference between
// their pictures could come from nothing else. The last entry checks that dimming and the spinner
// combine.
constexpr ButtonState kStates[] = {{"normal", false, false, false},
                                   {"hover", false, false, true},
                                   {"dimmed", true, false, false},
                                   {"busy", false, true, false},
                                   {"dimmed-busy", true, true, false}};

QImage renderPrimary(const ButtonState& state, ColorScheme scheme) {
    PrimaryButton button("Save to pouch", QString("Ctrl+Enter"), state.dim, state.busy);
    button.resize(button.sizeHint());
    // This attribute is what QWidget::underMouse() reports, so the button takes the pointer to be
    // over it without a real cursor.
    if (state.hover) button.setAttribute(Qt::WA_UnderMouse, true);
    return renderIn(button, pictureEnvironment(scheme, SurfaceMode::snapshot));
}

TEST(ButtonPictureTest, BusyShowsTheSpinnerDimFadesAndHoverChangesNothing) {
    for (const Scheme& s : kSchemes) {
        SCOPED_TRACE(s.name);
        // This button is never drawn; it supplies the capsule's geometry. Its label and shortcut
        // must stay the same as in renderPrimary, or the probe points would no longer fit the
        // pictures.
        PrimaryButton probe("Save to pouch", QString("Ctrl+Enter"));
        probe.resize(probe.sizeHint());
        const QRectF capsule = probe.capsuleRect();
        // A busy button has a wider capsule, so the spinner's position has to be measured on a
        // button that is busy too.
        PrimaryButton busyProbe("Save to pouch", QString("Ctrl+Enter"), false, true);
        busyProbe.resize(busyProbe.sizeHint());
        const QRectF busyCapsule = busyProbe.capsuleRect();
        // The spinner's left side (nine o'clock lies on its arc).
        const QPointF spinnerLeft(busyCapsule.left() + 14 + 1.1, busyCapsule.center().y());
        // Eight points in, at mid-height, is still left of the content, since the spinner starts
        // 14 points in. The pixel therefore shows the bare capsule fill.
        const QPointF padding(capsule.left() + 8, capsule.center().y());
        // Three points below the capsule nothing but its shadow can be painted, so the alpha here
        // tells whether there is one.
        const QPointF underneath(capsule.center().x(), capsule.bottom() + 3);

        std::map<std::string, QImage> shots;
        for (const ButtonState& state : kStates) {
            shots[state.name] = renderPrimary(state, s.scheme);
            testing::savePicture(shots[state.name], std::string("primary-") + s.name + "-" + state.name);
        }
        // Comparing the encoded pictures covers every pixel, where a probe could miss a change
        // elsewhere on the button.
        EXPECT_EQ(Snapshot::png(shots["hover"]), Snapshot::png(shots["normal"])) << "no hover look";

        const QColor normalPad = pixelAt(shots["normal"], padding.x(), padding.y());
        const QColor dimPad = pixelAt(shots["dimmed"], padding.x(), padding.y());
        EXPECT_EQ(normalPad.alpha(), 255) << describe(normalPad);
        // Nothing lies behind the button, so its opacity can be read directly from the alpha: 0.42
        // * 255 is about 107.
        EXPECT_NEAR(dimPad.alpha(), 107, 3) << "0.42 of full: " << describe(dimPad);

        EXPECT_GT(pixelAt(shots["normal"], underneath.x(), underneath.y()).alpha(), 10) << "the accent shadow";
        // Exactly zero means the shadow is left out, not merely faded. At 0.42 an alpha of 11
        // would still leave about 4.
        EXPECT_EQ(pixelAt(shots["dimmed"], underneath.x(), underneath.y()).alpha(), 0) << "no shadow when dim";
        EXPECT_GT(pixelAt(shots["busy"], underneath.x(), underneath.y()).alpha(), 10) << "busy keeps its shadow";

        const QColor spin = pixelAt(shots["busy"], spinnerLeft.x(), spinnerLeft.y());
        // Green tells the two colours apart: it is 255 in white, while the accent at this same
        // point must stay below 140 in the normal picture.
        EXPECT_GT(spin.green(), 200) << "white spinner stroke: " << describe(spin);
        const QColor noSpin = pixelAt(shots["normal"], spinnerLeft.x(), spinnerLeft.y());
        EXPECT_LT(noSpin.green(), 140) << "accent where a spinner would be: " << describe(noSpin);
        const QColor dimSpin = pixelAt(shots["dimmed-busy"], spinnerLeft.x(), spinnerLeft.y());
        EXPECT_GT(dimSpin.green(), 200) << "a dim busy button still spins: " << describe(dimSpin);
        // Fading the capsule and the spinner separately would let them add up where they overlap:
        // 1 - 0.58 * 0.58 is about 0.66, an alpha near 169. An alpha of 107 shows that the fade is
        // applied once, to the finished drawing.
        EXPECT_NEAR(dimSpin.alpha(), 107, 3) << "faded as one picture: " << describe(dimSpin);
        EXPECT_GT(busyCapsule.width(), capsule.width()) << "the spinner takes room in the row";
    }
}

TEST(ButtonPictureTest, ControlSheetInBothSchemes) {
    for (const Scheme& s : kSchemes) {
        Tile tile(420, 176);
        // The theme is set once on the tile; the controls created below are its children and are
        // given none of their own.
        ThemeScope::set(&tile, pictureEnvironment(s.scheme, SurfaceMode::snapshot));
        int x = 10;
        for (const ButtonState& state : kStates) {
            if (state.hover) continue;
            auto* b = place(new PrimaryButton(state.name, std::nullopt, state.dim, state.busy, {}, &tile), x, 6);
            // The width already includes the shadow room around the capsule, so a gap of 2 is
            // enough to keep neighbours apart.
            x += b->width() + 2;
        }
        x = 14;
        auto* plain = place(new SecondaryButton("Cancel", QString("Esc"), std::nullopt, {}, &tile), x, 56);
        x += plain->width() + 10;
        auto* red = place(new SecondaryButton("Delete", std::nullopt, Palette::forScheme(s.scheme).red, {}, &tile), x, 56);
        x += red->width() + 10;
        place(new Keycap("Ctrl+Shift+K", false, &tile), x, 61);
        place(new Keycap("", false, &tile), x + 90, 61);
        place(new Tick(true, "ticked", "not ticked", &tile), 14, 100);
        place(new Tick(false, "ticked", "not ticked", &tile), 36, 100);
        auto* strong = new Hairline(0, true, &tile);
        strong->setGeometry(0, 130, 420, 1);
        auto* soft = new Hairline(12, false, &tile);
        soft->setGeometry(0, 150, 420, 1);
        const QImage image = Snapshot::render(tile);
        testing::savePicture(image, std::string("controls-") + s.name);
        // The indented hairline leaves its first 12 points empty.
        const Palette p = Palette::forScheme(s.scheme);
        // The line sits at y 150, so both probes are on its row: x 6 falls within the indent of 12
        // and x 20 after it. An exact match works because the tile's ground is one flat colour.
        EXPECT_EQ(pixelAt(image, 6, 150), toQColor(p.solidGround)) << describe(pixelAt(image, 6, 150));
        EXPECT_NE(pixelAt(image, 20, 150), toQColor(p.solidGround)) << "the line after the indent";
    }
}

// ---- Choosers ----

std::vector<StripItem> categoryItems(bool withAll, bool someDimmed) {
    std::vector<StripItem> items;
    // This item goes first and moves each category one place along, so index 1 is dev only in a
    // strip built without it.
    if (withAll) items.push_back(StripItem::all("All", 21));
    // The order decides the pill indexes the test uses. With someDimmed set, the categories whose
    // number divides by three are dimmed, which is 3 and 6 among the numbers 1 to 8.
    for (Category c : {Category::ai, Category::dev, Category::cloud, Category::payments, Category::accounts,
                       Category::home, Category::documents, Category::other})
        items.push_back(StripItem::category(c, Language::en, std::nullopt, someDimmed && categoryNumber(c) % 3 == 0));
    return items;
}

TEST(StripPictureTest, StripsAndSegmentsInBothSchemes) {
    for (const Scheme& s : kSchemes) {
        SCOPED_TRACE(s.name);
        const Palette p = Palette::forScheme(s.scheme);
        Tile tile(460, 300);
        ThemeScope::set(&tile, pictureEnvironment(s.scheme, SurfaceMode::snapshot));
        // No item goes by this id, so every pill stays plain and the strip serves as the
        // counterpart to the one with dev chosen.
        auto* none = place(new CategoryStrip(categoryItems(false, false), "nothing", &tile), 10, 6);
        auto* dev = place(new CategoryStrip(categoryItems(false, true), "dev", &tile), 10, 50);
        auto* numbers = new CategoryStrip(categoryItems(true, false), "all", &tile);
        numbers->setShowNumbers(true);
        numbers->setFocused(true);
        // Placed after the settings above because place reads the size hint once and does not
        // follow later changes.
        place(numbers, 10, 94);
        auto* filled = new CategoryStrip(categoryItems(true, true), "payments", &tile);
        filled->setFill(true);
        filled->setIncreasedContrast(true);
        // Only the height comes from the hint; the width is imposed, since a filling strip is
        // meant to stretch to what it is given.
        filled->setGeometry(10, 144, 440, filled->sizeHint().height());
        auto* seg = place(new Segmented({"Password", "Secure note", "API key"}, 1, &tile), 10, 194);
        auto* segFocused = new Segmented({"One", "Two"}, 7, &tile);  // nothing chosen
        segFocused->setFocused(true);
        place(segFocused, 10, 236);
        const QImage image = Snapshot::render(tile);
        testing::savePicture(image, std::string("strips-") + s.name);

        EXPECT_EQ(none->trackRect().width(), 242) << "eight plain pills";
        // The 8 points are the room at both sides together. The same 8 comes off the offered width
        // in the next check: 440 - 8 = 432.
        EXPECT_EQ(none->sizeHint().width(), 242 + 8) << "with the room for ring and badges";
        EXPECT_DOUBLE_EQ(filled->trackRect().width(), 440 - 8) << "a filled strip takes the offered width";
        const auto fillPills = filled->pillRects();
        // The last pill must end 2 points short of the track's edge, which shows that the pills
        // share out the whole width. The small tolerance absorbs rounding from dividing it.
        EXPECT_NEAR(fillPills.back().right(), filled->trackRect().right() - 2, 0.01);

        // The chosen pill's capsule is the solid colour; a plain pill's
        // place shows the track.
        const QRectF chosen = dev->pillRects()[1];
        // Pill rectangles are in the strip's own coordinates, so the strip's place on the tile,
        // (10, 50), is added. Four points in from the pill's left keeps the probe near its edge,
        // away from the middle.
        const QColor inChosen = pixelAt(image, 10 + chosen.left() + 4, 50 + chosen.center().y());
        EXPECT_TRUE(near(inChosen, toQColor(p.solid), 3)) << describe(inChosen);
        // The same index as in the dev strip, so the two probes differ in whether the pill is
        // chosen and not in which pill it is.
        const QRectF plain = none->pillRects()[1];
        const QColor inPlain = pixelAt(image, 10 + plain.left() + 4, 6 + plain.center().y());
        // (On the dark palette the solid colour is close to the track's.)
        if (!p.isDark) {
            EXPECT_FALSE(near(inPlain, toQColor(p.solid), 3)) << describe(inPlain);
        }

        // The chosen segment is the solid capsule too.
        const QRectF chosenSegment = seg->segmentRects()[1];
        const QColor inSegment = pixelAt(image, 10 + chosenSegment.left() + 6, 194 + chosenSegment.center().y());
        EXPECT_TRUE(near(inSegment, toQColor(p.solid), 3)) << describe(inSegment);
    }
}

// ---- Drain ring ----

TEST(DrainRingPictureTest, TheWedgeFillsClockwiseFromTwelveAndBadFractionsStillDraw) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double fraction;
        bool ur, lr, ll, ul;  // which quarter's interior is filled
    };
    // Each quarter is listed in the order the wedge reaches it. Fractions outside 0 to 1 behave
    // like the nearer end, so -1 is empty and 2 is full, and a fraction that is not a number draws
    // as full.
    const Case cases[] = {{"0", 0, false, false, false, false},     {"0.25", 0.25, true, false, false, false},
                          {"0.5", 0.5, true, true, false, false},    {"0.75", 0.75, true, true, true, false},
                          {"1", 1, true, true, true, true},          {"nan", nan, true, true, true, true},
                          {"-1", -1, false, false, false, false},    {"2", 2, true, true, true, true}};
    constexpr double kSide = 44, kStep = 56;
    for (const Scheme& s : kSchemes) {
        SCOPED_TRACE(s.name);
        // Eight steps of 56 bring the small extra ring to x = 8 + 448 = 456. It is 11 wide and
        // ends at 467, inside the tile's 478.
        Tile tile(static_cast<int>(kStep * 8 + 30), 64);
        ThemeScope::set(&tile, pictureEnvironment(s.scheme, SurfaceMode::snapshot));
        for (std::size_t i = 0; i < std::size(cases); ++i)
            place(new DrainRingView(cases[i].fraction, kSide, &tile), static_cast<int>(8 + kStep * i), 10);
        place(new DrainRingView(0.4, 11, &tile), static_cast<int>(8 + kStep * 8), 26);
        const QImage image = Snapshot::render(tile);
        testing::savePicture(image, std::string("drain-ring-") + s.name);
        const QColor ground = toQColor(Palette::forScheme(s.scheme).solidGround);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            // The first ring's centre is (30, 32). Probes 8 points away on both axes lie about
            // 11.3 from the centre, well within the radius of 22, and midway between the axes
            // where the wedge's edges fall in these cases.
            const double cx = 8 + kStep * i + kSide / 2, cy = 10 + kSide / 2, d = 8;
            const std::pair<QPointF, bool> probes[] = {{{cx + d, cy - d}, c.ur}, {{cx + d, cy + d}, c.lr},
                                                       {{cx - d, cy + d}, c.ll}, {{cx - d, cy - d}, c.ul}};
            for (const auto& [point, filled] : probes) {
                const QColor px = pixelAt(image, point.x(), point.y());
                // Any departure from the ground counts as filled, so the wedge's colour is not
                // pinned down, but an unfilled quarter must be left completely untouched.
                EXPECT_EQ(px != ground, filled) << c.name << " at " << point.x() << "," << point.y() << " " << describe(px);
            }
            // Just under the ring's top edge, on its outline, so it must be painted even when the
            // fraction is 0.
            const QColor ring = pixelAt(image, cx, 10 + 0.6);
            EXPECT_NE(ring, ground) << c.name << ": the ring is always there";
        }
    }
}

// ---- Tray strip ----

TEST(TrayStripPictureTest, HighlightWhenOpenDotOnAttentionClockInTheStripLanguage) {
    for (const Scheme& s : kSchemes) {
        SCOPED_TRACE(s.name);
        struct Shot {
            const char* name;
            bool attention, open;
            Language language;
        };
        // Each later entry differs from the first in one respect: whether it is open, whether it
        // wants attention, or its language. A difference from the open picture can thus be put
        // down to that one thing.
        const Shot shots[] = {{"open", false, true, Language::en},
                              {"closed", false, false, Language::en},
                              {"attention", true, true, Language::en},
                              {"ko", false, true, Language::ko}};
        std::map<std::string, QImage> images;
        // Each strip is gone at the end of its turn of the loop, so its glyph box is kept along
        // with the picture.
        std::map<std::string, QRectF> boxes;
        for (const Shot& shot : shots) {
            MenuBarStrip strip(shot.attention, shot.open);
            // The theme carries the language, so it is set before the size hint is read on the
            // next line.
            ThemeScope::set(&strip, pictureEnvironment(s.scheme, SurfaceMode::snapshot, shot.language));
            strip.resize(std::max(strip.sizeHint().width(), 300), strip.sizeHint().height());
            images[shot.name] = Snapshot::render(strip);
            boxes[shot.name] = strip.glyphBox();
            testing::savePicture(images[shot.name], std::string("tray-strip-") + s.name + "-" + shot.name);
        }
        EXPECT_EQ(images["open"].height(), 52) << "26 points high at ratio 2";
        // The open strip's box is used to probe the closed and attention pictures as well, which
        // relies on the glyph sitting at the same place in all three.
        const QRectF box = boxes["open"];
        // Close to the box's left edge at mid-height, beside the glyph, so the highlight is what
        // makes the difference.
        const QPointF corner(box.left() + 2.5, box.center().y());
        EXPECT_NE(pixelAt(images["open"], corner.x(), corner.y()), pixelAt(images["closed"], corner.x(), corner.y()))
            << "the open item is highlighted";
        const QPointF dot(box.right() - 6 - 0.3, box.top() + 2 + 0.7);
        const QColor orange = pixelAt(images["attention"], dot.x(), dot.y());
        EXPECT_GT(orange.red(), 200) << describe(orange);
        // High red alone would also fit a white glyph; low blue rules that out. The check without
        // attention below uses the same two limits, so a light pixel there is not mistaken for the
        // dot.
        EXPECT_LT(orange.blue(), 90) << describe(orange);
        const QColor noDot = pixelAt(images["open"], dot.x(), dot.y());
        EXPECT_FALSE(noDot.red() > 200 && noDot.blue() < 90) << "no dot without attention";
        EXPECT_NE(Snapshot::png(images["ko"]), Snapshot::png(images["open"])) << "the clock follows the language";
    }
}

}  // namespace
}  // namespace morvane

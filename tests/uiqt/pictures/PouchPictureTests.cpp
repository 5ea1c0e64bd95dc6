// The pouch glyph rendered to pictures in both schemes at the lifts that
// matter: closed, the last lift with a shut mouth, half open and thrown
// back. Pixels are probed at design points where each part must show.

#include <gtest/gtest.h>

#include <QPainter>
#include <QWidget>

#include <string>

#include "PictureSupport.h"
#include "PouchUI/Core/Design/ColorPouchPlan.h"
#include "PouchUI/Qt/Design/ColorPouchView.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

using testing::describe;
using testing::pixelAt;

constexpr double kTile = 128;
constexpr double kSize = 96;
constexpr double kInset = (kTile - kSize) / 2;

// A specimen tile: the scheme's ground with the pouch in its middle.
class PouchTile : public QWidget {
public:
    explicit PouchTile(double lift) {
        resize(static_cast<int>(kTile), static_cast<int>(kTile));
        auto* pouch = new ColorPouchView(lift, kSize, std::nullopt, this);
        pouch->setGeometry(static_cast<int>(kInset), static_cast<int>(kInset), static_cast<int>(kSize),
                           static_cast<int>(kSize));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), toQColor(ThemeScope::of(this).palette.solidGround));
    }
};

QColor rgb(const ThemeColor& c) { return QColor(c.r, c.g, c.b); }

// Where a design point of the pouch lands in the tile.
QColor probe(const QImage& image, double lift, DesignPoint p) {
    const DesignPoint v = planColorPouch(lift).toView(p, kSize);
    return pixelAt(image, kInset + v.x, kInset + v.y);
}

struct PaletteShot {
    const char* name;
    ColorScheme scheme;
    Palette palette;
};

class PouchPictureTest : public ::testing::TestWithParam<double> {};

TEST_P(PouchPictureTest, RendersInBothSchemesWithTheRightPartsAndSameBytes) {
    const double lift = GetParam();
    const QColor white(255, 255, 255);
    for (const PaletteShot& shot : {PaletteShot{"light", ColorScheme::light, Palette::light()},
                                    PaletteShot{"dark", ColorScheme::dark, Palette::dark()}}) {
        SCOPED_TRACE(std::string(shot.name) + " at lift " + std::to_string(lift));
        PouchTile tile(lift);
        const QImage image = Snapshot::render(tile, {shot.scheme});
        ASSERT_EQ(image.size(), QSize(256, 256));
        std::string name = "pouch-" + std::string(shot.name) + "-lift-" + std::to_string(lift).substr(0, 4);
        const QByteArray bytes = testing::savePicture(image, name);

        PouchTile again(lift);
        EXPECT_EQ(Snapshot::png(Snapshot::render(again, {shot.scheme})), bytes) << "a second render differs";

        EXPECT_EQ(pixelAt(image, 2, 2), rgb(shot.palette.solidGround)) << describe(pixelAt(image, 2, 2));
        const QColor lowBody = probe(image, lift, {300, 740});
        EXPECT_EQ(lowBody, white) << describe(lowBody);

        // The corner of the mouth, left of where the closed flap ends.
        const QColor mouthCorner = probe(image, lift, {284, 336});
        const QColor flapMiddle = probe(image, lift, {512, 400});
        if (lift <= 0.05) {
            EXPECT_EQ(flapMiddle, rgb(PouchColors::flapFront)) << describe(flapMiddle);
            EXPECT_EQ(mouthCorner, white) << "no mouth yet: " << describe(mouthCorner);
            const QColor clasp = probe(image, lift, {512, 600 - 318 * (1 - planColorPouch(lift).flapScale)});
            EXPECT_EQ(clasp, white) << "clasp " << describe(clasp);
        } else {
            // White under the shadow at 0.28: about 196.
            EXPECT_NEAR(mouthCorner.red(), 196, 4) << describe(mouthCorner);
            EXPECT_NEAR(mouthCorner.blue(), 196, 4) << describe(mouthCorner);
            const QColor catchColor = probe(image, lift, {512, 640});
            EXPECT_EQ(catchColor, rgb(PouchColors::catch_)) << describe(catchColor);
        }
        if (lift >= 1) {
            const QColor underside = probe(image, lift, {512, 290});
            EXPECT_EQ(underside, rgb(PouchColors::flapUnderside)) << describe(underside);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lifts, PouchPictureTest, ::testing::Values(0.0, 0.05, 0.5, 1.0));

TEST(PouchPictureTest, CardFallsInFrontOfTheThrownBackFlapAndBehindTheBody) {
    ColorPouchView pouch(1.0, kSize, 0.3);
    pouch.resize(static_cast<int>(kSize), static_cast<int>(kSize));
    const QImage image = Snapshot::render(pouch, {ColorScheme::light});
    testing::savePicture(image, "pouch-card-falling");
    const ColorPouchPlan plan = planColorPouch(1.0, 0.3);
    // The card's top is at 240: above the body it shows over the flap's
    // underside; below the body's edge the body hides it.
    const DesignPoint above = plan.toView({512, 290}, kSize);
    const DesignPoint behind = plan.toView({512, 380}, kSize);
    EXPECT_EQ(pixelAt(image, above.x, above.y), rgb(PouchColors::card)) << describe(pixelAt(image, above.x, above.y));
    EXPECT_EQ(pixelAt(image, behind.x, behind.y), QColor(255, 255, 255))
        << describe(pixelAt(image, behind.x, behind.y));
}

TEST(PouchPictureTest, SmallClosedPouchKeepsItsColours) {
    // The card's stand-in: size 22, closed.
    ColorPouchView pouch(0, 22);
    pouch.resize(22, 22);
    const QImage image = Snapshot::render(pouch);
    testing::savePicture(image, "pouch-small-closed");
    const DesignPoint flap = planColorPouch(0).toView({512, 420}, 22);
    EXPECT_EQ(pixelAt(image, flap.x, flap.y), rgb(PouchColors::flapFront)) << describe(pixelAt(image, flap.x, flap.y));
    EXPECT_EQ(pixelAt(image, 0, 0).alpha(), 0) << "the corners stay clear";
}

}  // namespace
}  // namespace morvane

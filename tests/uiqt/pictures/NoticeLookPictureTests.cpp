// The notice look in pictures: the four tones' surfaces with their seals,
// light and dark, and with more contrast. Probes: the glow is strongest
// at the seal, more contrast takes the glow away, and the seal's ring has
// 24 dashes (none with more contrast).

#include <gtest/gtest.h>

#include <QPainter>
#include <QWidget>

#include <cmath>
#include <numbers>
#include <string>

#include "PictureSupport.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Notices/NoticeLook.h"

namespace morvane {
namespace {

using testing::describe;
using testing::pixelAt;

constexpr NoticeTone kTones[] = {NoticeTone::needs, NoticeTone::blocked, NoticeTone::ok, NoticeTone::info};
constexpr const char* kSymbols[] = {"exclamationmark.triangle", "lock", "checkmark", "info.circle"};
constexpr double kSeal = 22, kSealX = 30;

// Four notices stacked, each a surface with its seal at sealX.
class ToneStackScene : public QWidget {
public:
    explicit ToneStackScene(const NoticeAccess& access) {
        resize(320, 4 * 68 + 8);
        for (int i = 0; i < 4; ++i) {
            auto* surface = new NoticeSurfaceView(kTones[i], 12, kSealX, std::nullopt, std::nullopt, this);
            surface->setAccess(access);
            surface->setGeometry(8, 8 + i * 68, 304, 60);
            auto* seal = new NoticeSealView(kSymbols[i], kTones[i], kSeal, 11, surface);
            seal->setAccess(access);
            const QSize side = seal->sizeHint();
            seal->setGeometry(static_cast<int>(kSealX - side.width() / 2.0), 30 - side.height() / 2, side.width(),
                              side.height());
        }
    }
};

QImage render(const NoticeAccess& access, ColorScheme scheme) {
    ToneStackScene scene(access);
    ThemeEnvironment env;
    env.isSnapshot = true;
    env.surfaceMode = SurfaceMode::glass;
    ThemeScope::set(&scene, env.withScheme(scheme));
    return Snapshot::render(scene);
}

// Inked and clear runs along the ring's centre line of the notice at row i.
int ringRuns(const QImage& image, int row) {
    const double cx = 8 + kSealX, cy = 8 + row * 68 + 30;
    const double r = (NoticeSeal::outer(kSeal) - 1) / 2;
    int runs = 0;
    bool last = false;
    for (int k = 0; k <= 480; ++k) {
        const double a = 2 * std::numbers::pi * k / 480;
        const bool inked = pixelAt(image, cx + r * std::cos(a), cy + r * std::sin(a)).alpha() > 60;
        if (k > 0 && inked != last) ++runs;
        last = inked;
    }
    return runs;
}

TEST(NoticeLookPictureTest, TonesGlowFromTheSealAndTheRingIsDashed) {
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const std::string suffix = scheme == ColorScheme::dark ? "dark" : "light";
        const QImage image = render({}, scheme);
        testing::savePicture(image, "notice-tones-" + suffix);
        for (int i = 0; i < 3; ++i) {
            // Above the seal the glow shows; far right it has faded out.
            const QColor nearSeal = pixelAt(image, 8 + kSealX, 8 + i * 68 + 4);
            const QColor far = pixelAt(image, 300, 8 + i * 68 + 4);
            EXPECT_GT(nearSeal.alpha(), far.alpha() + 20) << i << " " << describe(nearSeal) << " " << describe(far);
            const int runs = ringRuns(image, i);
            EXPECT_GE(runs, 44) << "about 24 dashes, row " << i;
            EXPECT_LE(runs, 50) << i;
        }
        // Info has no glow.
        const QColor infoNear = pixelAt(image, 8 + kSealX, 8 + 3 * 68 + 4);
        EXPECT_LT(infoNear.alpha(), 10) << describe(infoNear);
    }
}

TEST(NoticeLookPictureTest, MoreContrastGivesASolidGroundNoGlowAndSolidRings) {
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const std::string suffix = scheme == ColorScheme::dark ? "dark" : "light";
        const QImage image = render({true, false}, scheme);
        testing::savePicture(image, "notice-tones-contrast-" + suffix);
        for (int i = 0; i < 4; ++i) {
            const QColor nearSeal = pixelAt(image, 8 + kSealX, 8 + i * 68 + 4);
            const QColor far = pixelAt(image, 300, 8 + i * 68 + 4);
            EXPECT_EQ(nearSeal, far) << "no glow, row " << i;
            EXPECT_EQ(nearSeal.alpha(), 255);
            EXPECT_EQ(ringRuns(image, i), 0) << "a solid ring, row " << i;
        }
    }
}

}  // namespace
}  // namespace morvane

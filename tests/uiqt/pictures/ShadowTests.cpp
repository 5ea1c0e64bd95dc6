// Soft shadows: one kept from an earlier frame is the very shadow a fresh
// blur would draw, wherever the shape stands and whatever came between;
// another colour, blur, shape or pixel ratio is a shadow of its own.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <thread>
#include <vector>

#include "PouchUI/Qt/Design/Shapes.h"

namespace morvane {
namespace {

struct Shadow {
    QRectF shape;
    QColor color;
    double blur = 0;
    double dpr = 1;
};

QImage painted(const Shadow& s) {
    QImage image(QSize(160, 80) * s.dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(s.dpr);
    image.fill(Qt::white);
    QPainter painter(&image);
    paintShadow(painter, capsulePath(s.shape), s.color, s.blur, 1);
    return image;
}

// Each shadow drawn on a thread of its own: nothing kept from before.
std::vector<QImage> paintedFresh(const std::vector<Shadow>& shadows) {
    std::vector<QImage> out;
    for (const Shadow& s : shadows) {
        std::thread([&] { out.push_back(painted(s)); }).join();
    }
    return out;
}

TEST(ShadowTest, AKeptShadowIsTheOneAFreshBlurDraws) {
    const QColor soft(0, 0, 0, 26), darker(0, 0, 0, 77);
    const std::vector<Shadow> shadows = {
        {QRectF(20, 20, 90, 28), soft, 1.5, 2},
        {QRectF(40.25, 10.5, 90, 28), soft, 1.5, 2},  // the same shape elsewhere, off the pixel grid
        {QRectF(20, 20, 90, 28), darker, 1.5, 2},     // another colour
        {QRectF(20, 20, 90, 28), soft, 6, 2},         // another blur
        {QRectF(20, 20, 91, 28), soft, 1.5, 2},       // another size
        {QRectF(20, 20, 90, 28), soft, 1.5, 1},       // another pixel ratio
        {QRectF(20, 20, 90, 28), soft, 1.5, 2},       // the first again, after the others
    };
    const std::vector<QImage> fresh = paintedFresh(shadows);
    // Twice over on this thread: the second round draws only kept shadows.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < shadows.size(); ++i)
            EXPECT_EQ(painted(shadows[i]), fresh[i]) << "shadow " << i << ", round " << round;
    }
    // The cases differ from the first where they should.
    for (std::size_t i = 2; i < 6; ++i) EXPECT_NE(fresh[i], fresh[0]) << "shadow " << i;
}

}  // namespace
}  // namespace morvane

// Squircle corners are cubic curves that start 1.28 × radius from the
// corner (clamped to half a side) with their handles close to the corner,
// which keeps the curvature continuous where the side begins. Shadows are
// blurred in an offscreen image at the painter's device-pixel ratio with
// three box passes, close to a Gaussian and the same on every run.

#include "PouchUI/Qt/Design/Shapes.h"

#include <QImage>
#include <QPainter>
#include <QPaintDevice>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace morvane {
namespace {

constexpr double kReach = 1.28;   // where the corner curve starts, in radii
constexpr double kHandle = 0.32;  // handle length as a share of that reach

// One box pass of radius r over a w × h alpha plane: along the rows into
// `tmp`, then along the columns back into `a`. The columns are walked a row
// at a time with one running sum per column (the same additions in the same
// order as walking each column on its own), so both passes read memory in
// order.
void boxBlurAlpha(float* a, float* tmp, std::vector<float>& sums, int w, int h, int r) {
    if (r <= 0) return;
    const float norm = 1.0f / static_cast<float>(2 * r + 1);
    const auto row = [w](float* plane, int y) { return plane + static_cast<std::ptrdiff_t>(y) * w; };
    for (int y = 0; y < h; ++y) {
        const float* in = row(a, y);
        float* out = row(tmp, y);
        float sum = 0;
        for (int x = -r; x <= r; ++x) sum += in[x < 0 ? 0 : (x > w - 1 ? w - 1 : x)];
        for (int x = 0; x < w; ++x) {
            out[x] = sum * norm;
            const int add = x + r + 1 < w - 1 ? x + r + 1 : w - 1;
            const int drop = x - r > 0 ? x - r : 0;
            sum += in[add] - in[drop];
        }
    }
    sums.assign(static_cast<std::size_t>(w), 0.0f);
    float* total = sums.data();
    for (int y = -r; y <= r; ++y) {
        const float* in = row(tmp, y < 0 ? 0 : (y > h - 1 ? h - 1 : y));
        for (int x = 0; x < w; ++x) total[x] += in[x];
    }
    for (int y = 0; y < h; ++y) {
        float* out = row(a, y);
        const float* add = row(tmp, y + r + 1 < h - 1 ? y + r + 1 : h - 1);
        const float* drop = row(tmp, y - r > 0 ? y - r : 0);
        for (int x = 0; x < w; ++x) {
            out[x] = total[x] * norm;
            total[x] += add[x] - drop[x];
        }
    }
}

}  // namespace

QRegion squircleRegion(const QRectF& rect, double radius) {
    return QRegion(squirclePath(rect, radius).toFillPolygon().toPolygon());
}

QPainterPath squirclePath(const QRectF& rect, double radius) {
    QPainterPath path;
    const double half = std::min(rect.width(), rect.height()) / 2;
    if (radius >= half) return capsulePath(rect);
    const double r = std::max(0.0, radius);
    const double rx = std::min(r * kReach, rect.width() / 2);
    const double ry = std::min(r * kReach, rect.height() / 2);
    const double hx = rx * kHandle, hy = ry * kHandle;
    const double l = rect.left(), t = rect.top(), rt = rect.right(), b = rect.bottom();
    path.moveTo(l + rx, t);
    path.lineTo(rt - rx, t);
    path.cubicTo(rt - hx, t, rt, t + hy, rt, t + ry);
    path.lineTo(rt, b - ry);
    path.cubicTo(rt, b - hy, rt - hx, b, rt - rx, b);
    path.lineTo(l + rx, b);
    path.cubicTo(l + hx, b, l, b - hy, l, b - ry);
    path.lineTo(l, t + ry);
    path.cubicTo(l, t + hy, l + hx, t, l + rx, t);
    path.closeSubpath();
    return path;
}

QPainterPath capsulePath(const QRectF& rect) {
    QPainterPath path;
    const double r = std::min(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, r, r);
    return path;
}

void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& color, double width) {
    // The band between the edge and the edge moved in by the width,
    // filled: what a stroke down its middle covers, without the stroker's
    // cost on a curved outline.
    QPainterPath band = squirclePath(rect, radius);
    const QRectF inner = rect.adjusted(width, width, -width, -width);
    if (inner.width() > 0 && inner.height() > 0) band.addPath(squirclePath(inner, std::max(0.0, radius - width)));
    band.setFillRule(Qt::OddEvenFill);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(band, color);
    painter.restore();
}

namespace {

// The shadow of `shape` (placed `margin` in from the image's corner) as
// an image at the device-pixel ratio: a Gaussian of sigma = blur / 2 from
// three boxes.
QImage blurredShadow(const QPainterPath& shape, const QColor& color, double blur, double dpr, int w, int h) {
    const double sigma = blur / 2 * dpr;
    const int box = std::max(0, static_cast<int>(std::lround(std::sqrt(12.0 * sigma * sigma / 3 + 1) - 1) / 2));
    QImage mask(w, h, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.scale(dpr, dpr);
        p.fillPath(shape, Qt::black);
    }
    // Two planes, written in full before they are read, and the column sums.
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::unique_ptr<float[]> alpha(new float[count]);
    const std::unique_ptr<float[]> tmp(new float[count]);
    std::vector<float> sums;
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
        float* out = alpha.get() + static_cast<std::ptrdiff_t>(y) * w;
        for (int x = 0; x < w; ++x) out[x] = static_cast<float>(qAlpha(line[x]));
    }
    for (int pass = 0; pass < 3; ++pass) boxBlurAlpha(alpha.get(), tmp.get(), sums, w, h, box);
    QImage shadow(w, h, QImage::Format_ARGB32_Premultiplied);
    const double a = color.alphaF();
    const double red = color.red(), green = color.green(), blue = color.blue();
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        const float* in = alpha.get() + static_cast<std::ptrdiff_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            const double level = in[x] / 255.0;
            const double k = (level < 0.0 ? 0.0 : (level > 1.0 ? 1.0 : level)) * a;
            line[x] = qRgba(static_cast<int>(std::lround(red * k)), static_cast<int>(std::lround(green * k)),
                            static_cast<int>(std::lround(blue * k)), static_cast<int>(std::lround(255 * k)));
        }
    }
    shadow.setDevicePixelRatio(dpr);
    return shadow;
}

// The shadows painted lately: a window draws the same few on every frame
// (a chosen pill, a button), and blurring one anew costs more than the
// rest of the control. Keyed on the shape as placed in the image, so a
// shadow found here is the one that would be drawn.
struct ShadowKey {
    QPainterPath shape;
    quint64 color;
    double blur;
    double dpr;
    // Exact: the toolkit's own comparison of paths allows a small error.
    bool operator==(const ShadowKey& o) const {
        if (color != o.color || blur != o.blur || dpr != o.dpr || shape.fillRule() != o.shape.fillRule() ||
            shape.elementCount() != o.shape.elementCount())
            return false;
        for (int i = 0; i < shape.elementCount(); ++i) {
            const QPainterPath::Element a = shape.elementAt(i), b = o.shape.elementAt(i);
            if (a.type != b.type || a.x != b.x || a.y != b.y) return false;
        }
        return true;
    }
};
constexpr std::size_t kShadowsKept = 16;
constexpr qsizetype kLargestKept = 256 * 1024;  // bytes: a window-sized shadow is drawn once

}  // namespace

void paintShadow(QPainter& painter, const QPainterPath& path, const QColor& color, double blur, double offsetY) {
    if (color.alpha() == 0) return;
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const double margin = blur * 1.5 + 2;
    const QRectF area = path.boundingRect().adjusted(-margin, -margin, margin, margin);
    const int w = static_cast<int>(std::ceil(area.width() * dpr));
    const int h = static_cast<int>(std::ceil(area.height() * dpr));
    if (w <= 0 || h <= 0) return;
    ShadowKey key{path.translated(-area.topLeft()), quint64(color.rgba64()), blur, dpr};
    thread_local std::deque<std::pair<ShadowKey, QImage>> kept;
    const auto found = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == key; });
    QImage shadow;
    if (found != kept.end()) {
        shadow = found->second;
        kept.erase(found);
    } else {
        shadow = blurredShadow(key.shape, color, blur, dpr, w, h);
    }
    if (shadow.sizeInBytes() <= kLargestKept) {
        kept.emplace_front(std::move(key), shadow);
        if (kept.size() > kShadowsKept) kept.pop_back();
    }
    painter.drawImage(area.topLeft() + QPointF(0, offsetY), shadow);
}

}  // namespace morvane

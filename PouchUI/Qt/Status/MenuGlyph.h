#pragma once
// The tray glyph painted with Qt: the one-colour picture of a state at 1x
// or 2x, the same picture on a light or dark tray bar (with the orange
// dot of the attention state), and the enlarged side-by-side preview of
// both scales.

#include <QColor>
#include <QImage>

#include "PouchUI/Core/Status/MenuGlyphPlan.h"

class QPainter;

namespace morvane {

// The orange of the attention dot.
QColor attentionOrange();

// Paints the plan's shapes at the painter's origin in one colour. Cut-outs
// clear what is below them, so paint onto a transparent layer of its own.
void paintGlyphPlan(QPainter& painter, const std::vector<GlyphOp>& plan, const QColor& ink);

// The glyph of a state in `ink` on transparent ground: 20 × 16 points at
// the pixel scale (1 or 2), device-pixel ratio set to that scale.
QImage menuGlyphImage(const GlyphState& state, int scale, const QColor& ink);

// The glyph as it looks on a tray of the given darkness: grey ground
// (0.17 dark, 0.93 light), the glyph white (dark) or black at 0.85
// (light), and for `attention` the orange dot in the hole.
QImage menuGlyphBar(const GlyphState& state, int scale, bool dark);

// 336 × 128 pixels, 50 % grey: the 1x bar in (0, 0, 160, 128) and the 2x
// bar in (176, 0, 160, 128), enlarged without smoothing.
QImage menuGlyphPixelPreview(const GlyphState& state, bool dark);

// The number of pixels of the 2x picture (40 × 32) whose alpha is above 0.25.
int menuGlyphInkedPixels(const GlyphState& state);

}  // namespace morvane

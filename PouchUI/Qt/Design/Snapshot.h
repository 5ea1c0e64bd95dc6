#pragma once
// Renders a widget to a picture offscreen, at device-pixel ratio 2, on a
// transparent ground. With the fonts pinned (fonts.conf in this folder, set
// as FONTCONFIG_FILE before the application starts) and TZ fixed, the same
// widget gives the same bytes on every run.

#include <QByteArray>
#include <QImage>

class QWidget;

namespace morvane::Snapshot {

inline constexpr double scale = 2.0;

// The widget at its current size, laid out and polished first.
QImage render(QWidget& widget, double devicePixelRatio = scale);

// The image as PNG bytes (no time stamp or other varying chunk).
QByteArray png(const QImage& image);

}  // namespace morvane::Snapshot

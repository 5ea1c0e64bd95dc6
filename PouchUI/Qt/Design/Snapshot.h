#pragma once
// Renders a widget to a picture offscreen, at device-pixel ratio 2, on a
// transparent ground. With the fonts pinned (fonts.conf in this folder, set
// as FONTCONFIG_FILE before the application starts) and TZ fixed, the same
// widget gives the same bytes on every run.

#include <QByteArray>
#include <QImage>

#include <string>

#include "PouchUI/Core/Design/Theme.h"
#include "model/Language.h"

class QWidget;

namespace morvane::Snapshot {

inline constexpr double scale = 2.0;

// Pins what a rendered pixel depends on; call before the application is
// made: the offscreen platform, the fontconfig file, the time zone, and
// no scaling or font size taken from the environment.
void pinProcess(const std::string& fontsConf);

struct Options {
    ColorScheme scheme = ColorScheme::light;
    Language language = Language::en;
};

// Sets the widget's theme environment for a picture (the scheme's palette,
// the language, the snapshot surface) and renders it.
QImage render(QWidget& widget, const Options& options);

// The widget at its current size, laid out and polished first.
QImage render(QWidget& widget, double devicePixelRatio = scale);

// The image as PNG bytes (no time stamp or other varying chunk).
QByteArray png(const QImage& image);

}  // namespace morvane::Snapshot

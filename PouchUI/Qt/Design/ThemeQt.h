#pragma once
// The theme's constants as Qt values: colours as QColor and text styles as
// QFont, with sizes in the surfaces' points (one point is one logical pixel,
// whatever the screen's dots per inch).

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>

#include <string_view>

#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Core/Words/CutText.h"

namespace morvane {

QColor toQColor(const ThemeColor& color);

// The face for a style: Noto Sans (JetBrains Mono for the monospaced
// design), Noto Sans CJK KR for Korean, at the style's size and weight.
QFont themeFont(const FontSpec& spec);
// The standard design at a size and weight, digits optionally monospaced.
QFont themeFont(double size, FontWeight weight = FontWeight::regular, bool monospacedDigits = false);

// The width of one line of UTF-8 text in `font`, for fitting a CutText.
LineMeasure lineMeasure(const QFont& font);

// UTF-8 text as a QString.
QString qs(std::string_view utf8);

// A size rounded up to whole pixels.
QSize ceilSize(double w, double h);

// A font size in the surfaces' points as Qt's point size.
double qtPointSize(double points);

}  // namespace morvane

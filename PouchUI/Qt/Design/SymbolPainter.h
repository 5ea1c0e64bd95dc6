#pragma once
// Draws a symbol by name: a glyph of the icon font or one of our own paths,
// centred on a point, at the size of the text it stands beside.

#include <QColor>
#include <QPointF>

#include <string_view>

class QPainter;

namespace morvane {

// `size` is the font size in points of the text the symbol goes with; the
// symbol fills a square a quarter larger. A name the table lacks draws
// nothing and answers false.
bool paintSymbol(QPainter& painter, std::string_view name, QPointF centre, double size, const QColor& color);

}  // namespace morvane

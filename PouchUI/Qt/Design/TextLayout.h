#pragma once

#include <QSize>
#include <QString>
#include <QTextLayout>

class QWidget;

namespace morvane {

// Lays text out at a width, wrapping at word boundaries (anywhere in a word
// longer than the line), lines lineSpacing apart; with maxLines > 0 the
// text stops after that many lines. The height it takes.
double layoutText(QTextLayout& layout, double width, double lineSpacing, int maxLines = 0);

// The text as a label lays it out: a word that holds a path's or an id's
// marks ("~/Applications", "prod-eu-west-1", "Ctrl+Alt+V") is joined with
// zero-width word joiners, so a line breaks inside it only when it is
// wider than the whole line; a line break ("\n") ends a line. A
// zero-width space in a word is where it may still break (after a
// path's slash).
QString keepingNamesWhole(const QString& text);

// Whether `text` fits `width` in at most `maxLines` lines breaking only at
// word boundaries: a word wider than the line does not fit, so a name and
// what is joined to it ("KEY=…") are never split inside.
bool fitsAtWordBoundaries(const QString& text, const QFont& font, double width, int maxLines);

// The size `widget` asks for with its height laid out at the width it asks
// for: a text that wraps (or cuts) by its width gets the lines it shows.
QSize sizeLaidOut(QWidget* widget);

}  // namespace morvane

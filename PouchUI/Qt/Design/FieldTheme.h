#pragma once
// A line field in the theme's colours wherever it is shown. The typed text
// (the dots of a secure field too), the placeholder and the selection take
// the colours of the appearance the field sits in, set again each time it
// is shown (a field may move into content built for another appearance,
// and a field with a style sheet inherits no colours from its parents).
// The insertion point is the theme's accent: the toolkit draws its caret
// in the text colour, so once the field has painted, a bar in the accent
// is painted over it. The bar shows while the field has the keyboard in
// the active window and holds still (the toolkit's blink cannot be
// followed).

class QLineEdit;

namespace morvane {

void themeField(QLineEdit& field);

}  // namespace morvane

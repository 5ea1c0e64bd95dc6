#pragma once
// The theme environment hung on a widget tree: a widget reads the nearest
// environment set on itself or an ancestor, else the defaults. Setting a
// new scheme at the root repaints everything below it.

#include "PouchUI/Core/Design/ThemeEnvironment.h"

class QWidget;

namespace morvane::ThemeScope {

// Gives the toolkit's own drawing on the widget and below it (typed text,
// placeholders, the selection and any focus ring it draws) the palette's
// colours instead of the toolkit's defaults; changes nothing when they are
// in place already. `set` does it for the widget it is given.
void applyToolkitColors(QWidget* widget, const Palette& palette);

// The environment in force for the widget.
ThemeEnvironment of(const QWidget* widget);

// Sets the environment on the widget (for it and every widget below it).
void set(QWidget* widget, const ThemeEnvironment& environment);

// The theme root: keeps the widget's environment, with the palette of the
// scheme, and repaints the tree.
void applyScheme(QWidget* widget, ColorScheme scheme);

}  // namespace morvane::ThemeScope

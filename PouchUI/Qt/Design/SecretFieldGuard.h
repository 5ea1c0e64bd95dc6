#pragma once
// Fields that show or take a secret keep it out of the X11 primary
// selection. The toolkit puts a field's selection there whenever it changes,
// with the mouse or with the keyboard (Select All, Shift with the arrows),
// and X11 hands it, unmarked, to any program that asks, until another
// selection replaces it.

class QWidget;

namespace morvane {

// Whenever this process takes the primary selection while the field has
// text selected, the selection is let go at once, so no other program can
// read it from us. The field keeps its own selection.
void keepOutOfPrimarySelection(QWidget* field);

// keepOutOfPrimarySelection, and a middle-click paste into the field is
// refused; for every field that takes a secret (and its viewport).
void guardSecretField(QWidget* field);

}  // namespace morvane

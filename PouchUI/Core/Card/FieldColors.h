#pragma once
// The two text colours of the card's fields (and of the list panel's search
// field): the ink of typed text and the muted ink of placeholders, each with
// its light and dark shade. Anything but the dark scheme takes the light one.

#include "PouchUI/Core/Design/Theme.h"

namespace morvane::FieldColors {

inline constexpr NativeColor fieldInk{"morvane.ink", ThemeColor{30, 25, 28}, ThemeColor{244, 238, 241}};
inline constexpr NativeColor fieldMuted{"morvane.muted", ThemeColor{102, 90, 97}, ThemeColor{181, 169, 175}};

}  // namespace morvane::FieldColors

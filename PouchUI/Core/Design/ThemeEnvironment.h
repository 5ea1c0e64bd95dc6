#pragma once
// What a view reads from the surface it is drawn on: the palette, the
// interface language, the kind of surface and whether it is being rendered
// to a picture. A view with nothing set above it reads the defaults. The
// theme root sets the palette from the colour scheme and nothing else;
// the hosts that build a surface set the other three.

#include "PouchUI/Core/Design/Theme.h"
#include "model/Language.h"

namespace morvane {

struct ThemeEnvironment {
    Palette palette = Palette::light();
    Language language = Language::en;
    SurfaceMode surfaceMode = SurfaceMode::glass;
    bool isSnapshot = false;

    friend bool operator==(const ThemeEnvironment&, const ThemeEnvironment&) = default;

    // The theme root: the same environment with the scheme's palette.
    ThemeEnvironment withScheme(ColorScheme scheme) const {
        ThemeEnvironment out = *this;
        out.palette = Palette::forScheme(scheme);
        return out;
    }
};

}  // namespace morvane

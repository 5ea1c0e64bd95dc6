#include "PouchUI/Core/Status/TrayLook.h"

#include "PouchUI/Core/Design/Contrast.h"

namespace morvane {

bool trayIsDark(const TrayFacts& facts) {
    // A light foreground stands out on a dark tray: nearer white than black
    // by contrast.
    if (facts.foreground)
        return contrastRatio(*facts.foreground, ThemeColor{0, 0, 0}) >
               contrastRatio(*facts.foreground, ThemeColor{255, 255, 255});
    if (facts.gnome) return true;
    return facts.appearance == ColorScheme::dark;
}

}  // namespace morvane

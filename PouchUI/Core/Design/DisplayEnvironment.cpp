/*
 * Reads the desktop's settings through a source and folds them into one environment, asking for
 * the theme name only when the portal states no preference for dark or light.
 */
#include "PouchUI/Core/Design/DisplayEnvironment.h"

#include <cctype>

namespace morvane {

bool themeNameIsDark(std::string_view name) {
    // Adding to i rather than subtracting from the size avoids unsigned wrap-around for names
    // under four characters.
    for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < 4 && match; ++k)
            match = std::tolower(static_cast<unsigned char>(name[i + k])) == "dark"[k];
        if (match) return true;
    }
    return false;
}

DisplayEnvironment readDisplayEnvironment(DisplaySettingsSource& source) {
    DisplayEnvironment env;
    const std::optional<std::uint32_t> scheme = source.portalColorScheme();
    if (scheme == 1u) {
        env.appearance = ColorScheme::dark;
    } else if (scheme == 2u) {
        env.appearance = ColorScheme::light;
    } else if (const std::optional<std::string> theme = source.gtkThemeName(); theme && themeNameIsDark(*theme)) {
        env.appearance = ColorScheme::dark;
    }
    // An empty optional equals neither true nor false, so a missing reading leaves the switch off.
    env.reduceMotion = source.enableAnimations() == false;
    env.increaseContrast = source.highContrast() == true;
    env.reduceTransparency = env.increaseContrast;
    return env;
}

}  // namespace morvane

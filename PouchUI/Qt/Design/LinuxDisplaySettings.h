#pragma once
// The desktop's display settings on Linux: the colour scheme from the XDG
// desktop portal on the session bus (where it runs: it is not started for
// this), the GTK theme name, the animation
// switch and the high-contrast switch from GSettings. Every reading is
// asked afresh; one the desktop cannot give is none.

#include <QString>

#include "PouchUI/Core/Design/DisplayEnvironment.h"

namespace morvane {

class LinuxDisplaySettings final : public DisplaySettingsSource {
public:
    // `busName` names a Qt bus connection to use ("" for the session bus);
    // the portal gets `timeoutMs` to answer.
    explicit LinuxDisplaySettings(QString busName = {}, int timeoutMs = 500);

    std::optional<std::uint32_t> portalColorScheme() override;
    std::optional<std::string> gtkThemeName() override;
    std::optional<bool> enableAnimations() override;
    std::optional<bool> highContrast() override;

private:
    QString busName_;
    int timeoutMs_;
};

}  // namespace morvane

#pragma once
// The desktop's display settings on Linux: the colour scheme from the XDG
// desktop portal on the session bus (where it runs: it is not started for
// this), the GTK theme name, the animation switch and the high-contrast
// switch from GSettings. The GSettings readings are asked afresh on every
// call; the portal is asked without waiting (PortalColorScheme), and a
// reading takes the portal's last answer. One the desktop cannot give is
// none.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "PouchUI/Core/Design/DisplayEnvironment.h"

namespace morvane {

class LinuxDisplaySettings final : public DisplaySettingsSource {
public:
    // `portalScheme` is the portal's colour scheme as last heard (none: no
    // answer yet, or no portal).
    explicit LinuxDisplaySettings(std::optional<std::uint32_t> portalScheme = std::nullopt);

    std::optional<std::uint32_t> portalColorScheme() override { return portalScheme_; }
    std::optional<std::string> gtkThemeName() override;
    std::optional<bool> enableAnimations() override;
    std::optional<bool> highContrast() override;

private:
    std::optional<std::uint32_t> portalScheme_;
};

// The portal's colour scheme (org.freedesktop.appearance color-scheme),
// asked over the bus without waiting: the main thread goes on, and the
// answer is heard later. Main thread only.
class PortalColorScheme final : public QObject {
public:
    // `busName` names a Qt bus connection to use ("" for the session bus);
    // the portal gets `timeoutMs` to answer each question.
    explicit PortalColorScheme(QString busName = {}, int timeoutMs = 1000);

    // Asks the portal; `heard` runs once, from the main loop, with its
    // answer (none: no portal runs, it has no such setting, or it did not
    // answer in time). An older portal without ReadOne is asked with Read.
    void ask(std::function<void(std::optional<std::uint32_t>)> heard);

private:
    void askWith(const char* method, std::function<void(std::optional<std::uint32_t>)> heard);

    QString busName_;
    int timeoutMs_;
};

}  // namespace morvane

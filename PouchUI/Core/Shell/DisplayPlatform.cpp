/*
 * Picks the Qt platform from an environment map, tells whether the session is a Wayland one and
 * words the line for a missing X display; a variable set to nothing counts as absent.
 */
#include "PouchUI/Core/Shell/DisplayPlatform.h"

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

namespace {
bool present(const Wire::Environment& environment, const char* name) {
    const auto found = environment.find(name);
    return found != environment.end() && !found->second.empty();
}
}  // namespace

DisplayPlatform chooseDisplayPlatform(const Wire::Environment& environment) {
    // Tested before DISPLAY, so a platform such as "offscreen" can be used with no X display.
    if (present(environment, "QT_QPA_PLATFORM")) return DisplayPlatform::asSet;
    if (present(environment, "DISPLAY")) return DisplayPlatform::x11;
    return DisplayPlatform::noX11;
}

bool waylandSession(const Wire::Environment& environment) {
    const auto type = environment.find("XDG_SESSION_TYPE");
    return present(environment, "WAYLAND_DISPLAY") || (type != environment.end() && type->second == "wayland");
}

std::string needsX11Line(Language language) {
    return "MorvaneAgent: " + Words(language).t(WordKey::agentNeedsX11) + "\n";
}

}  // namespace morvane

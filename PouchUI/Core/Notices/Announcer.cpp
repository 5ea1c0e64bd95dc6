// The HUD's spoken confirmation.

#include "PouchUI/Core/Notices/Announcer.h"

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

std::string hudAnnouncement(int seconds, Language language) {
    // The number is spoken as given; HUDController::show has already raised a negative one to 0.
    const std::string s = std::to_string(seconds);
    return Words(language).t(WordKey::a11yHudCopied, {{"s", s}});
}

}  // namespace morvane

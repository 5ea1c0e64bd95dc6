#pragma once
// Speaks a short text to the person through the screen reader when one
// runs (the HUD's "Copied, clears in N seconds"). The Qt layer announces
// through the desktop's accessibility bus; tests record.

#include <string>
#include <vector>

#include "model/Language.h"

namespace morvane {

class Announcer {
public:
    virtual ~Announcer() = default;
    // High priority: it interrupts what the reader says.
    virtual void announce(const std::string& text) = 0;
};

class RecordingAnnouncer final : public Announcer {
public:
    std::vector<std::string> said;
    void announce(const std::string& text) override { said.push_back(text); }
};

// What the HUD announces after a copy; it never names the item.
std::string hudAnnouncement(int seconds, Language language);

}  // namespace morvane

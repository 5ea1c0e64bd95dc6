#pragma once
// What the system tells the engine: sleep, lock, user switch and the like.
// No text or JSON form.

#include <array>

namespace morvane {

enum class SystemEvent { sleep, screenLocked, screensaver, userSwitched, quit, sessionEnded, wake, screenUnlocked };

inline constexpr std::array<SystemEvent, 8> allSystemEvents{
    SystemEvent::sleep, SystemEvent::screenLocked, SystemEvent::screensaver,  SystemEvent::userSwitched,
    SystemEvent::quit,  SystemEvent::sessionEnded, SystemEvent::wake,         SystemEvent::screenUnlocked,
};

}  // namespace morvane

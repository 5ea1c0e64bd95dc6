#pragma once
// How long the pouch stays open after the user confirmed. `onSleep` is no
// longer offered; the engine stores it as `withMac`.

#include <array>

#include "model/EnumText.h"

namespace morvane {

enum class LockMode { withMac, onSleep, always };

template <>
struct EnumText<LockMode> {
    static constexpr EnumNames<LockMode, 3> names{{{
        {LockMode::withMac, "withMac"},
        {LockMode::onSleep, "onSleep"},
        {LockMode::always, "always"},
    }}};
};

// The modes the settings offer, in order.
inline constexpr std::array<LockMode, 2> lockModeChoices{LockMode::withMac, LockMode::always};

// The offered choice that stands for this mode.
constexpr LockMode offered(LockMode m) { return m == LockMode::onSleep ? LockMode::withMac : m; }

}  // namespace morvane
